// Catalogue encoders and decoders, the packet reader with its resynchronisation, and the API on a
// pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "bgapi/api.hpp"
#include "bgapi/reader.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pty_pair.hpp"

namespace {

using bgapi::Bytes;
using bgapi::ByteView;
using brivane_test::LogCapture;
using brivane_test::PtyPair;

// Spaces are skipped, so packets can be written as they appear in the logs. The second argument is
// the name an error message would give the text.
Bytes from_hex(std::string_view text) { return bgapi::unhexlify(text, "test bytes", " "); }

// Stands in for the API with no port behind it. The encoders hand their finished payload to
// send_command, and this one frames it as a command and stores it, so a test can compare the exact
// bytes.
class RecordingCommands : public bgapi::BlueGigaCommands {
 public:
  void send_command(std::uint8_t c, std::uint8_t i, ByteView payload) override {
    packets.push_back(bgapi::frame_packet(false, c, i, payload));
  }
  std::vector<Bytes> packets;
};

// A null packet means that only the size of the result is checked, which saves writing out the
// 255-byte case.
struct EncodeCase {
  const char* what;
  std::function<void(bgapi::BlueGigaCommands&)> call;
  const char* packet;
};

TEST(BgapiCatalogue, EncodersWriteTheCatalogueLayout) {
  const Bytes addr = from_hex("13 71 DA 7D 1A 00");
  // After the 4 header bytes, numbers go low byte first and byte strings have a length byte in
  // front. An address has none and fills exactly 6 bytes: shorter ones are padded with zeros,
  // longer ones cut. Connect direct thus has 6 + 1 + 4 * 2 = 15 payload bytes, the 0F in its
  // header.
  const EncodeCase cases[] = {
      {"hello", [](auto& a) { a.ble_cmd_system_hello(); }, "00 00 00 01"},
      {"connect direct", [&](auto& a) { a.ble_cmd_gap_connect_direct(addr, 1, 6, 48, 100, 0); },
       "00 0F 06 03 13 71 DA 7D 1A 00 01 06 00 30 00 64 00 00 00"},
      {"scan parameters", [](auto& a) { a.ble_cmd_gap_set_scan_parameters(75, 50, 1); }, "00 05 06 07 4B 00 32 00 01"},
      {"write command", [](auto& a) { a.ble_cmd_attclient_write_command(0, 0x11, from_hex("61 62 63")); },
       "00 07 04 06 00 11 00 03 61 62 63"},
      {"raw send_command", [](auto& a) { a.send_command(6, 2, from_hex("02")); }, "00 01 06 02 02"},
      {"class 0 u16+u8", [](auto& a) { a.ble_cmd_system_reg_write(0x1234, 5); }, "00 03 00 03 34 12 05"},
      {"class 0 u32", [](auto& a) { a.ble_cmd_system_read_memory(0x01020304, 8); }, "00 05 00 07 04 03 02 01 08"},
      {"class 1 length+bytes", [](auto& a) { a.ble_cmd_flash_ps_save(0x8000, from_hex("01 02")); },
       "00 05 01 03 00 80 02 01 02"},
      {"class 2", [](auto& a) { a.ble_cmd_attributes_write(0x0010, 2, from_hex("AA")); }, "00 05 02 00 10 00 02 01 AA"},
      {"class 3", [](auto& a) { a.ble_cmd_connection_update(1, 6, 12, 0, 100); }, "00 09 03 02 01 06 00 0C 00 00 00 64 00"},
      {"class 4 prepare", [](auto& a) { a.ble_cmd_attclient_prepare_write(0, 0x12, 20, from_hex("01")); },
       "00 07 04 09 00 12 00 14 00 01 01"},
      {"class 4 group type", [](auto& a) { a.ble_cmd_attclient_read_by_group_type(2, 1, 0xFFFF, from_hex("00 28")); },
       "00 08 04 01 02 01 00 FF FF 02 00 28"},
      {"class 5 u32", [](auto& a) { a.ble_cmd_sm_passkey_entry(1, 0x01020304); }, "00 05 05 04 01 04 03 02 01"},
      {"class 6 short address padded", [](auto& a) { a.ble_cmd_gap_set_directed_connectable_mode(from_hex("01 02 03"), 1); },
       "00 07 06 0A 01 02 03 00 00 00 01"},
      {"class 0 long address cut", [](auto& a) { a.ble_cmd_system_whitelist_append(from_hex("01 02 03 04 05 06 07 08"), 0); },
       "00 07 00 0A 01 02 03 04 05 06 00"},
      {"class 7", [](auto& a) { a.ble_cmd_hardware_timer_comparator(1, 2, 3, 0x0400); }, "00 05 07 0D 01 02 03 00 04"},
      {"class 8 empty value", [](auto& a) { a.ble_cmd_test_debug(Bytes{}); }, "00 01 08 05 00"},
      {"255-byte value fits", [](auto& a) { a.ble_cmd_sm_set_oob_data(Bytes(255, 0)); }, nullptr},
  };
  for (const auto& c : cases) {
    RecordingCommands commands;
    c.call(commands);
    // Stops the test unless exactly one packet was sent, since the lines below read the first
    // element.
    ASSERT_EQ(commands.packets.size(), 1u) << c.what;
    if (c.packet != nullptr) {
      EXPECT_EQ(bgapi::hexlify_nice(commands.packets[0]), bgapi::hexlify_nice(from_hex(c.packet))) << c.what;
    } else {
      // The sum is the header, the length byte and the value. The payload of 256 bytes no longer
      // fits the low length byte of the header, so this case also needs the high length bits in
      // the first byte.
      EXPECT_EQ(commands.packets[0].size(), 4u + 1u + 255u) << c.what;
    }
  }
}

TEST(BgapiCatalogue, OverlongLengthFieldFailsBeforeAnythingIsSent) {
  RecordingCommands commands;
  // A length byte holds at most 255, and 256 would wrap to 0. The encoder has to throw before it
  // reaches send_command, which the empty packet list at the end confirms.
  EXPECT_THROW(commands.ble_cmd_attclient_attribute_write(0, 1, Bytes(256, 0)), bgapi::EncodeError);
  EXPECT_THROW(commands.ble_cmd_gap_set_adv_data(0, Bytes(300, 0)), bgapi::EncodeError);
  EXPECT_TRUE(commands.packets.empty());
}

TEST(BgapiCatalogue, HexlifyNice) {
  // Pairs are upper case with one space between them and none at the end. The log lines use the
  // same form, so their text can be compared exactly.
  EXPECT_EQ(bgapi::hexlify_nice(from_hex("01 AB")), "01 AB");
  EXPECT_EQ(bgapi::hexlify_nice(Bytes{}), "");
}

TEST(BgapiCatalogue, UnhexlifyReadsDigitPairsAndNamesWhatIsWrong) {
  // Upper and lower case digits may be mixed, and the characters in the last argument are skipped
  // wherever they stand. Without that argument nothing is skipped.
  EXPECT_EQ(bgapi::unhexlify("0aFf-10", "UUID", "-"), (Bytes{0x0A, 0xFF, 0x10}));
  EXPECT_EQ(bgapi::unhexlify("", "UUID"), Bytes{});
  // The message begins with the name the caller gave and quotes the text as passed in, skipped
  // characters included. The digits are counted after skipping: "0-a1" has three and is refused as
  // odd.
  struct Case {
    const char* text;
    const char* ignored;
    const char* message;
  };
  for (const Case& c : {
           Case{"0a-10", "", "URN is not hexadecimal: 0a-10"},
           Case{"0g", "-", "URN is not hexadecimal: 0g"},
           Case{"0a1", "", "URN has an odd number of hex digits: 0a1"},
           Case{"0-a1", "-", "URN has an odd number of hex digits: 0-a1"},
       }) {
    try {
      bgapi::unhexlify(c.text, "URN", c.ignored);
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const brivane_firmware_api::InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Decoding through the API's dispatch, checked by the default handlers' log lines.
class BgapiApiFixture : public ::testing::Test {
 protected:
  // Declared before the API, whose constructor opens the slave side, and so also destroyed after
  // it. The API has no callbacks here and its reader is not started: tests pass packets to the
  // parser on their own thread.
  PtyPair pty;
  bgapi::BlueGigaAPI api{pty.slave_path(), nullptr, 115200, 0.05};
};

TEST_F(BgapiApiFixture, DecodersFeedTheDefaultHandlersOfEveryClass) {
  struct Case {
    const char* packet;
    const char* line;
  };
  // The first byte is 80 for an event and 00 for a response. The printed order of bytes differs by
  // field: the address in Address Get and the scan data keep packet order, while the connection
  // address, UUIDs and the value of Attributes Read are reversed, so 01 02 prints as 0201.
  const Case cases[] = {
      {"00 00 00 01", "RSP-System Hello"},
      {"00 06 00 02 01 02 03 04 05 06", "RSP-System Address Get - 010203040506"},
      {"00 0C 00 08 01 00 03 00 05 00 07 00 02 00 01 02", "RSP-System Get Info: 1.3.5.7, ll:2, proto:1, hw:2"},
      {"00 02 00 03 FF FF", "RSP-System Register Write: [Unknown result 0xFFFF]"},
      {"80 04 00 01 03 61 00 62", "EVT-System Debug:b'a\\x00b'"},
      {"00 05 01 04 00 00 02 AA BB", "RSP-Flash PS Load: [OK]"},
      {"00 09 02 01 10 00 02 00 00 00 02 01 02", "RSP-Attributes Read [OK] - Handle:16 - Offset:2 - Value:0201"},
      {"80 08 02 00 01 01 10 00 00 00 01 AA",
       "EVT-Attributes Value - Connection:1 - Reason:[Write Command] - Handle:16 - Offset:0 - Value:AA"},
      {"80 03 02 02 10 00 01", "EVT-Attributes Status - Handle:16 - Flags:[Notification]"},
      {"00 03 03 00 00 86 01", "RSP-Connection Disconnect - Connection:0 - [Not Connected]"},
      {"80 03 03 04 00 13 02", "EVT-Connection Disconnected - Connection:0 - Reason:Remote User Terminated Connection"},
      {"80 10 03 00 00 05 13 71 DA 7D 1A 00 01 30 00 64 00 00 00 FF",
       "EVT-Connection Status - Handle:0 - Flags:05 - Address:001A7DDA7113 - Address Type:1 - Interval:48 - "
       "Timeout:100 - Latency:0 - Bonding:255"},
      {"80 06 04 05 00 2A 00 01 01 7F",
       "EVT-Attribute Client Attribute Value - Connection:0 - Handle:42 - Type:1 - Value:7F"},
      {"80 05 04 01 00 0A 04 12 00",
       "EVT-Attribute Client Procedure Completed - Connection:0 - Result:[Attribute Not Found] - End Characteristic "
       "Handle:18"},
      {"80 08 04 02 00 01 00 05 00 02 00 18",
       "EVT-Attribute Client Group Found - Connection:0 - Start Handle:1 - End Handle:5 - UUID:1800"},
      {"80 06 04 04 00 03 00 02 02 29", "EVT-Attribute Client Find Information Found - Connection:0 - Handle:3 - UUID:2902"},
      {"00 03 05 00 01 05 02", "RSP-SM Encryption Start: [Authentication Failure] (1)"},
      {"80 04 05 04 01 10 01 03", "EVT-SM Bond Status - Bond:1 - Key Size:16 - MITM:1 - Keys Used Mask:03"},
      {"00 00 06 00", "RSP-GAP Set Privacy Flags"},
      {"00 03 06 03 00 00 02", "RSP-GAP Connect Direct: [OK] (2)"},
      {"80 0E 06 00 C4 00 55 44 33 22 11 C4 00 FF 03 02 01 06",
       "EVT-GAP Scan Response - RSSI:-60 - Packet Type:0 - Sender:c4:11:22:33:44:55 - Address Type:0 - Bond:255 - "
       "Data:020106"},
      {"00 04 07 07 00 00 01 FF", "RSP-Hardware IO Port Read: [OK]"},
      {"80 03 07 02 01 FE FF", "EVT-Hardware ADC Result"},
      {"00 02 08 02 10 00", "RSP-Test Phy End: 16"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a line logged by an earlier packet from satisfying a later
    // check.
    LogCapture cap;
    api.parse_bgapi_packet(from_hex(c.packet));
    EXPECT_TRUE(cap.contains(c.line)) << c.packet << "\n got: " << (cap.messages("bgapi").empty() ? "" : cap.messages("bgapi").back());
  }
}

// With a running reader these handlers are called on its thread, so the records are guarded by the
// mutex. The hello counter is atomic instead, which lets tests poll it without locking.
class RecordingCallbacks : public bgapi::BlueGigaCallbacks {
 public:
  void ble_evt_gap_scan_response(const bgapi::ble_evt_gap_scan_response_t& m) override {
    std::lock_guard lock(mutex);
    scan.push_back(m);
  }
  void ble_evt_attclient_attribute_value(const bgapi::ble_evt_attclient_attribute_value_t& m) override {
    std::lock_guard lock(mutex);
    values.push_back(m);
  }
  void ble_evt_connection_feature_ind(const bgapi::ble_evt_connection_feature_ind_t& m) override {
    std::lock_guard lock(mutex);
    features = m.features;
  }
  void ble_rsp_system_hello(const bgapi::ble_rsp_system_hello_t&) override { ++hellos; }
  void bgapi_port_failed(const std::string& reason) override {
    std::lock_guard lock(mutex);
    failure = reason;
  }
  std::mutex mutex;
  std::vector<bgapi::ble_evt_gap_scan_response_t> scan;
  std::vector<bgapi::ble_evt_attclient_attribute_value_t> values;
  Bytes features;
  std::string failure;
  std::atomic<int> hellos{0};
};

TEST_F(BgapiApiFixture, DecodersHandTypedFieldsToOverriddenHandlers) {
  RecordingCallbacks cb;
  // Callbacks given with the call are used for this packet, although the API was built without
  // any. The signal strength is a signed byte: C4 is 196, less 256 gives -60.
  api.parse_bgapi_packet(from_hex("80 0E 06 00 C4 04 55 44 33 22 11 C4 01 FF 03 02 01 06"), &cb);
  api.parse_bgapi_packet(from_hex("80 06 04 05 00 2A 00 01 01 7F"), &cb);
  // Of the 4 payload bytes, the first is the connection and the second the length of the feature
  // data, so only 01 02 reach the handler's field.
  api.parse_bgapi_packet(from_hex("80 04 03 02 00 02 01 02"), &cb);
  ASSERT_EQ(cb.scan.size(), 1u);
  EXPECT_EQ(cb.scan[0].rssi, -60);
  EXPECT_EQ(cb.scan[0].packet_type, 4);
  EXPECT_EQ(cb.scan[0].sender, from_hex("55 44 33 22 11 C4"));
  EXPECT_EQ(cb.scan[0].address_type, 1);
  EXPECT_EQ(cb.scan[0].data, from_hex("02 01 06"));
  ASSERT_EQ(cb.values.size(), 1u);
  EXPECT_EQ(cb.values[0].atthandle, 42);
  EXPECT_EQ(cb.values[0].type, 1);
  EXPECT_EQ(cb.values[0].value, from_hex("7F"));
  EXPECT_EQ(cb.features, from_hex("01 02"));
}

TEST_F(BgapiApiFixture, BadPacketsAreRejectedOrIgnored) {
  LogCapture cap;
  api.parse_bgapi_packet(from_hex("00 00 09 00"));  // class 9: not in the catalogue
  EXPECT_TRUE(cap.messages("bgapi").empty() || cap.messages("bgapi").size() == 1);  // only the debug frame line
  try {
    // The technology type sits in bits 3 to 6 of the first byte, so 08 gives type 1. Only type 0
    // is accepted.
    api.parse_bgapi_packet(from_hex("08 00 00 01"));
    FAIL() << "technology type 1 accepted";
  } catch (const brivane_firmware_api::InvalidValue& error) {
    EXPECT_STREQ(error.what(), "Unsupported techlogy type: 0x01");
  }
  // A scan response needs 11 bytes before its data: strength, packet type, 6 address bytes,
  // address type, bond and data length. With only 2 present the decoder must throw instead of
  // reading past the end.
  EXPECT_THROW(api.parse_bgapi_packet(from_hex("80 02 06 00 C4 00")), bgapi::DecodeError);
}

// ---- reader -------------------------------------------------------------------------------

struct ReaderFixture : ::testing::Test {
  // Declared before the reader because the reader's sink writes to it. The sink is given a view of
  // the bytes, so it stores a copy of each packet.
  std::vector<Bytes> packets;
  bgapi::BgapiPacketReader reader{bgapi::BgapiPacketReader::Direction::from_dongle,
                                  [this](ByteView p) { packets.emplace_back(p.begin(), p.end()); }};
};

TEST_F(ReaderFixture, PacketArrivingByteByByteIsDispatchedOnceAtItsLastByte) {
  // The length byte says 3, so the packet is complete at 4 + 3 = 7 bytes. The loop checks before
  // each byte that nothing has been dispatched early.
  Bytes event = from_hex("80 03 03 04 00 13 02");
  for (std::size_t i = 0; i < event.size(); ++i) {
    EXPECT_TRUE(packets.empty()) << i;
    reader.feed(ByteView(event).subspan(i, 1));
  }
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], event);
}

TEST_F(ReaderFixture, LongestPayloadIsAccepted) {
  // The low three bits of the first byte are the high bits of the length. 87 FF marks an event
  // with 0x7FF = 2047 payload bytes, which makes 2051 with the header.
  Bytes packet = from_hex("87 FF 00 01");  // system_debug event with 2047 payload bytes
  packet.resize(bgapi::MAX_BGAPI_PACKET_SIZE, 0x41);
  reader.feed(ByteView(packet).first(1000));
  EXPECT_TRUE(packets.empty());
  // wanted() is the number of bytes still missing from the packet at the front: 2051 - 1000 =
  // 1051.
  EXPECT_EQ(reader.wanted(), bgapi::MAX_BGAPI_PACKET_SIZE - 1000);
  reader.feed(ByteView(packet).subspan(1000));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].size(), 2051u);
}

TEST_F(ReaderFixture, ResynchronisesAfterBadHeaders) {
  struct Case {
    const char* what;
    const char* garbage;
    const char* log;
  };
  const Case cases[] = {
      {"technology type", "08 FF", "Unsupported techlogy type: 0x01"},
      {"unknown event class", "80 00 0C 05 FF FF", "Unknown BGAPI event class 12 id 5"},
      {"event shorter than its fixed fields", "80 01 06 00 FF FF FF", "BGAPI event gap_scan_response with 1 payload byte(s), needs 11"},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    // The cases share one reader, so packets and bytes left by the case before are cleared first.
    packets.clear();
    reader.clear();
    Bytes stream = from_hex(c.garbage);
    Bytes hello = from_hex("00 00 00 01");
    stream.insert(stream.end(), hello.begin(), hello.end());
    // The good packet follows the garbage in the same call. The reader has to find it by skipping
    // forward from the bad header, with no quiet line to help, and must leave nothing in its
    // buffer.
    reader.feed(stream);
    ASSERT_EQ(packets.size(), 1u) << c.what;
    EXPECT_EQ(packets[0], hello) << c.what;
    EXPECT_TRUE(cap.contains(c.log)) << c.what;
    EXPECT_EQ(reader.buffered(), 0u) << c.what;
  }
}

TEST_F(ReaderFixture, TruncatedPacketIsDroppedWhenTheLineGoesQuiet) {
  LogCapture cap;
  reader.feed(from_hex("80 06 04 05 00 2A"));  // attribute value cut short
  // Without this call the reader would keep waiting for the 4 missing payload bytes. The 4 bytes
  // of the next response would fill that gap exactly and be lost inside the truncated packet.
  reader.idle();
  EXPECT_EQ(reader.buffered(), 0u);
  reader.feed(from_hex("00 00 00 01"));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], from_hex("00 00 00 01"));
  EXPECT_TRUE(cap.contains("Incomplete BGAPI packet [ 80 06 04 05 00 2A ] timed out; resynchronising"));
}

TEST_F(ReaderFixture, WholePacketInsideAStaleBufferSurvivesTheDrain) {
  // A bogus header swallowed a real packet; when the line goes quiet the real one is found again.
  reader.feed(from_hex("00 09 08 05"));  // debug response claiming 9 payload bytes
  reader.feed(from_hex("00 00 00 01"));
  EXPECT_TRUE(packets.empty());
  reader.idle();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(packets.back(), from_hex("00 00 00 01"));
}

TEST(BgapiReader, HandlerErrorCostsOnlyThatPacket) {
  LogCapture cap;
  int calls = 0;
  bgapi::BgapiPacketReader reader(bgapi::BgapiPacketReader::Direction::from_dongle, [&](ByteView) {
    // Only the first call throws. Both packets arrive in one feed(), so the count of 2 shows that
    // the exception was caught inside the reader and that it went on with the bytes behind.
    if (++calls == 1) throw std::runtime_error("boom");
  });
  reader.feed(from_hex("00 00 00 01 00 00 00 01"));
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(cap.contains("Failed to handle BGAPI packet [ 00 00 00 01 ]: boom"));
}

// ---- API on a pseudo-terminal -------------------------------------------------------------

TEST_F(BgapiApiFixture, SendCommandWritesThePacketAndLogsIt) {
  LogCapture cap;
  api.send_command(6, 2, from_hex("02"));
  // One payload byte and 4 header bytes make 5. Sending needs no running reader: the API of this
  // fixture never had its daemon started.
  EXPECT_EQ(pty.read_master(5, std::chrono::seconds(5)), from_hex("00 01 06 02 02"));
  EXPECT_TRUE(cap.contains("=>[ 00 01 06 02 02 ]"));
}

TEST_F(BgapiApiFixture, SendCommandFromManyThreadsNeverInterleavesPackets) {
  constexpr int THREADS = 4, PER_THREAD = 100;
  std::vector<Bytes> received;
  std::atomic<bool> reading{true};
  // The packets have to be read while they are being written. Each has 4 + 4 + 200 bytes, so 400
  // of them make 83200, far more than a pseudo-terminal buffers, and the writers would block with
  // nobody reading.
  std::thread master_reader([&] {
    // The direction has to be given because a command and its response can look the same: 00 00 00
    // 01 is both the hello command and its answer.
    bgapi::BgapiPacketReader reader(bgapi::BgapiPacketReader::Direction::to_dongle,
                                    [&](ByteView p) { received.emplace_back(p.begin(), p.end()); });
    while (received.size() < THREADS * PER_THREAD) {
      Bytes chunk = pty.read_master(4096, std::chrono::milliseconds(200));
      // An empty read ends the loop only after the writers are done. If packets are missing, the
      // test then fails on the count instead of waiting for ever.
      if (chunk.empty() && !reading.load()) break;
      reader.feed(chunk);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < THREADS; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // The thread number fills the value and the running number replaces its first byte. Both
        // are also sent as connection and handle, so each packet can be checked against itself.
        Bytes value(200, static_cast<std::uint8_t>(t));
        value[0] = static_cast<std::uint8_t>(i);
        api.ble_cmd_attclient_write_command(static_cast<std::uint8_t>(t), static_cast<std::uint16_t>(i), value);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Cleared only after the writers have been joined, or the reader could stop in a pause between
  // packets. received is read without a lock below, which is sound because its only writer is
  // joined first.
  reading.store(false);
  master_reader.join();
  ASSERT_EQ(received.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  std::vector<int> next(THREADS, 0);
  for (const auto& p : received) {
    // The decoder takes the payload alone, so the 4 header bytes are skipped. Packets of different
    // threads may come in a mixed order, but within one thread the handles must count up from 0,
    // which next tracks per connection.
    auto cmd = bgapi::ble_cmd_attclient_write_command_t::decode(ByteView(p).subspan(4));
    ASSERT_LT(cmd.connection, THREADS);
    EXPECT_EQ(cmd.atthandle, next[cmd.connection]++);  // each thread's commands whole and in order
    ASSERT_EQ(cmd.data.size(), 200u);
    EXPECT_EQ(cmd.data[0], static_cast<std::uint8_t>(cmd.atthandle));
    EXPECT_EQ(cmd.data[199], cmd.connection);
  }
}

TEST(BgapiApi, ReaderThreadDispatchesAndStopsWithThePortClosed) {
  PtyPair pty;
  RecordingCallbacks cb;
  bgapi::BlueGigaAPI api(pty.slave_path(), &cb, 115200, 0.05);
  api.start_daemon();
  EXPECT_TRUE(api.daemon_running());
  pty.write_master(from_hex("00 00 00 01 FF 00 00 00 01"));  // a stray byte between two responses
  // Waits up to 500 * 10 ms = 5 s and leaves early once both responses are in. The stray byte lies
  // between them, so it has been counted by the time the second is dispatched.
  for (int i = 0; i < 500 && cb.hellos.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cb.hellos.load(), 2);
  EXPECT_EQ(api.dropped_bytes(), 1u);
  api.stop_daemon();
  EXPECT_FALSE(api.daemon_running());
  // The reader closes the port as it ends; stop_daemon waits for that only one read time-out.
  EXPECT_TRUE(brivane_test::eventually([&] {
    try {
      api.send_command(0, 1);
      return false;
    } catch (const brivane_firmware_api::IoError&) {
      return true;
    }
  }));
}

TEST(BgapiApi, UnpluggedDongleEndsTheReaderAndReportsIt) {
  PtyPair pty;
  RecordingCallbacks cb;
  bgapi::BlueGigaAPI api(pty.slave_path(), &cb, 115200, 0.05);
  api.start_daemon();
  // Closing the master side makes the reader's port fail, so its thread ends without having been
  // asked to stop.
  pty.close_master();
  for (int i = 0; i < 500 && api.daemon_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(api.daemon_running());
  {
    // The reason is checked without polling, so the reader must report the failure before it
    // counts as no longer running.
    std::lock_guard lock(cb.mutex);
    EXPECT_FALSE(cb.failure.empty());
  }
  EXPECT_THROW(api.send_command(0, 1), brivane_firmware_api::IoError);
  api.stop_daemon();  // still fine: joins the ended thread
}

// A handler that closes the API it is called from: the module does that when the dongle reports
// a fatal condition. The reader must neither join itself nor touch the freed API, and it reads
// nothing more after that handler.
TEST(BgapiApi, HandlerMayStopOrDestroyTheApiItRunsOn) {
  // done is set after on_hello returns, which shows that stopping from inside the handler did not
  // wait for its own thread. The handler touches only its own members afterwards, since the API
  // may be gone by then.
  struct Closing : bgapi::BlueGigaCallbacks {
    std::function<void()> on_hello;
    std::atomic<int> hellos{0};
    std::atomic<bool> done{false};
    void ble_rsp_system_hello(const bgapi::ble_rsp_system_hello_t&) override {
      // Only the first response triggers the action, but each one is counted. A second dispatch
      // would therefore show as 2 in the last check.
      if (++hellos == 1) on_hello();
      done = true;
    }
  };
  struct Case {
    const char* what;
    std::function<void(std::unique_ptr<bgapi::BlueGigaAPI>&)> act;
  };
  const Case cases[] = {
      {"stopped", [](std::unique_ptr<bgapi::BlueGigaAPI>& api) { api->stop_daemon(); }},
      {"destroyed", [](std::unique_ptr<bgapi::BlueGigaAPI>& api) { api.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PtyPair pty;
    Closing cb;
    auto api = std::make_unique<bgapi::BlueGigaAPI>(pty.slave_path(), &cb, 115200, 0.05);
    // Set before the reader starts, because the first response calls it on the reader's thread.
    cb.on_hello = [&] { c.act(api); };
    api->start_daemon();
    // Sent together so that the second response can already be in the reader's buffer when the
    // first one's handler ends the API.
    pty.write_master(from_hex("00 00 00 01 00 00 00 01"));  // two responses in one write
    EXPECT_TRUE(brivane_test::eventually([&] { return cb.done.load(); }));
    // Whatever is left of the reader ends without dispatching the second response.
    EXPECT_TRUE(brivane_test::eventually([&] { return !api || !api->daemon_running(); }));
    // In the "stopped" case this destroys the API and with it the last chance of a late dispatch
    // before the count is checked. In the "destroyed" case the pointer is already null.
    api.reset();
    EXPECT_EQ(cb.hellos.load(), 1);
  }
}

TEST(BgapiApi, MissingPortFailsTheConstructor) {
  // The constructor itself opens the port, so a wrong path shows here and not only when the reader
  // is started or a command is sent.
  EXPECT_THROW(bgapi::BlueGigaAPI("/dev/does-not-exist-bgapi"), brivane_firmware_api::IoError);
}

}  // namespace
