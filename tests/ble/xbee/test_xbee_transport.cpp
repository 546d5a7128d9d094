// The XBee transport on a pseudo-terminal: the test plays the local radio on the master side,
// reading the transmit requests the host writes and writing receive packets from remote radios.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <thread>

#include "brivane_firmware_api/ble/xbee/xbee.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pty_pair.hpp"

namespace {

using namespace brivane_firmware_api;
using brivane_test::eventually;
using brivane_test::LogCapture;
using brivane_test::PtyPair;
using namespace std::chrono_literals;

// A fixture pairs an XBeeClient on the slave end of a pseudo-terminal with a radio the test
// scripts on the master end. A transmission must be started before it can push or receive, and
// starting needs the client to be entered through its Scope. Incoming frames come back as events,
// gathered by a Collector thread; outgoing ones are read off the master and decoded. Close the
// transmission or leave the client before a Collector is destroyed, because it joins a thread that
// runs until the event sequence ends. The last two tests open the device classes directly.
constexpr const char* ADDR_A = "0013A20040A1B2C3";
constexpr const char* ADDR_B = "0013a20040a1b2c4";  // either case
constexpr std::uint64_t A = 0x0013A20040A1B2C3ULL;
constexpr std::uint64_t B = 0x0013A20040A1B2C4ULL;
// No test opens a transmission for this address, so a frame from it has nowhere to go.
constexpr std::uint64_t C = 0x0013A20040A1B2C5ULL;

Bytes receive_frame(std::uint64_t source, Bytes data) {
  return encode_api_frame(ReceivePacket{.source = source, .data = std::move(data)});
}

// Drains a transmission's events on a thread of its own until the sequence ends.
class Collector {
 public:
  // The capture calls event_source() on the constructing thread, before the new thread runs, so
  // the sequence is already taken when the constructor returns and the test writes its frames.
  explicit Collector(Transmission& tm) : _thread([this, seq = tm.event_source()]() mutable {
    while (auto event = seq.next()) {
      std::lock_guard lock(_mutex);
      _events.push_back(*event);
    }
    // Set after the last push_back, so once ended() is true the list no longer grows.
    _ended = true;
  }) {}
  // Joining does not end the sequence: with the transmission still open this would block.
  ~Collector() {
    if (_thread.joinable()) _thread.join();
  }
  // Returns a copy made under the lock, so a test can compare it while the thread is still
  // appending.
  std::vector<Event> events() const {
    std::lock_guard lock(_mutex);
    return _events;
  }
  std::size_t size() const { return events().size(); }
  bool ended() const { return _ended.load(); }

 private:
  mutable std::mutex _mutex;
  std::vector<Event> _events;
  std::atomic<bool> _ended{false};
  // Declared last so that the mutex, the list and the flag exist before the thread starts using
  // them.
  std::thread _thread;
};

class XBeeTransport : public ::testing::Test {
 protected:
  PtyPair radio;
  std::shared_ptr<XBeeClient> client = std::make_shared<XBeeClient>(radio.slave_path(), 9600);

  // Frames the host wrote to the radio, until `count` came.
  std::vector<XBeeApiFrame> read_frames(std::size_t count) {
    std::vector<XBeeApiFrame> frames;
    // At the deadline the frames read so far are returned, perhaps fewer than asked for, so
    // callers check the size before indexing.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (frames.size() < count && std::chrono::steady_clock::now() < deadline) {
      // One read may complete several frames, so the result can also hold more than `count`.
      for (auto& e : _decoder.feed(radio.read_master(1, 100ms))) {
        if (e.kind == XBeeFrameEvent::Kind::frame) frames.push_back(parse_api_frame(e.frame_data));
      }
    }
    return frames;
  }

 private:
  // Kept between calls, so a frame cut off at the end of one read is completed by the next.
  XBeeFrameDecoder _decoder;
};

TEST_F(XBeeTransport, EachTransmissionGetsOnlyItsOwnRadiosFrames) {
  LogCapture log(LogLevel::info);
  XBeeClient::Scope local(*client);
  auto a = std::make_shared<TransmissionXBee>(client, ADDR_A);
  auto b = std::make_shared<TransmissionXBee>(client, ADDR_B);
  a->start();
  b->start();
  {
    Collector got_a(*a), got_b(*b);
    Bytes line;
    // Six frames go out in a single write: two with data for A, two for B, one from C and an empty
    // one from A. The empty packet must give no event, which is why A is expected to end with two
    // events and not three.
    for (const Bytes& frame : {receive_frame(A, {0xA1}), receive_frame(B, {0xB1}), receive_frame(C, {0xC1}),
                               receive_frame(A, {}), receive_frame(A, {0xA2}), receive_frame(B, {0xB2, 0xB3})}) {
      line.insert(line.end(), frame.begin(), frame.end());
    }
    radio.write_master(line);
    // Delivery runs on another thread, so both collectors must have their events before the
    // transmissions are closed.
    ASSERT_TRUE(eventually([&] { return got_a.size() == 2 && got_b.size() == 2; }));
    a->close();
    b->close();
    ASSERT_TRUE(eventually([&] { return got_a.ended() && got_b.ended(); }));
    EXPECT_EQ(got_a.events(), (std::vector<Event>{{{0xA1}, "incoming"}, {{0xA2}, "incoming"}}));
    EXPECT_EQ(got_b.events(), (std::vector<Event>{{{0xB1}, "incoming"}, {{0xB2, 0xB3}, "incoming"}}));
  }
  EXPECT_TRUE(log.contains(
      "Received message for 0013A20040A1B2C5 but no open transmission found. Message discarded."));
}

TEST_F(XBeeTransport, PushSendsATransmitRequestToTheRemoteRadio) {
  XBeeClient::Scope local(*client);
  auto a = std::make_shared<TransmissionXBee>(client, ADDR_A);
  auto b = std::make_shared<TransmissionXBee>(client, ADDR_B);
  a->start();
  b->start();
  // 0x7E is also the start delimiter, so it travels escaped and must come back as plain data after
  // decoding.
  a->push(Bytes{0x01, 0x7E, 0x02});
  b->push(Bytes{0x03});
  auto frames = read_frames(2);
  ASSERT_EQ(frames.size(), 2u);
  // std::get throws if the host wrote any other kind of frame, which also fails the test.
  auto first = std::get<TransmitRequest>(frames[0]);
  auto second = std::get<TransmitRequest>(frames[1]);
  EXPECT_EQ(first.destination, A);
  EXPECT_EQ(first.data, (Bytes{0x01, 0x7E, 0x02}));
  EXPECT_EQ(first.destination_16, 0xFFFE);
  EXPECT_EQ(second.destination, B);
  EXPECT_EQ(second.data, (Bytes{0x03}));
  // The radio reports on each with a transmit status: ids are never 0 and not reused back to back.
  EXPECT_NE(first.frame_id, 0);
  EXPECT_NE(second.frame_id, 0);
  EXPECT_NE(first.frame_id, second.frame_id);
  a->close();
  b->close();
}

// Closing while frames are still being written: a write that finishes as the port closes must
// not find its queue emptied under it (it freed a frame twice, seen once in a loaded run). The
// radio reads slowly, so writes wait for room and finish while the client leaves.
TEST_F(XBeeTransport, LeavingWhileFramesAreBeingWrittenIsSafe) {
  std::atomic<bool> reading{true};
  std::thread radio_side([&] {
    while (reading) radio.read_master(64, 1ms);
  });
  // Each round pushes 100 blocks of 100 bytes, 10,000 bytes of payload, without waiting for the
  // radio to read them.
  const Bytes data(100, 0x5A);
  for (int round = 0; round < 40; ++round) {
    XBeeClient::Scope local(*client);
    auto a = std::make_shared<TransmissionXBee>(client, ADDR_A);
    a->start();
    for (int i = 0; i < 100; ++i) a->push(data);
    // Closing follows the last push directly, and the Scope ends with the round, so frames may
    // still be queued at that moment. There is nothing to compare: the test passes by getting
    // through all rounds.
    a->close();
  }
  // Cleared only after the last round, since the writes need someone draining the master side.
  reading = false;
  radio_side.join();
}

TEST_F(XBeeTransport, OpeningAndClosingFollowTheRules) {
  auto a = std::make_shared<TransmissionXBee>(client, ADDR_A);
  // Gives the text of an InvalidValue, or "no error" if nothing was thrown; any other exception
  // passes through and fails the test.
  auto message_of = [](auto&& action) {
    try {
      action();
    } catch (const InvalidValue& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of([&] { a->push(Bytes{1}); }), "Connection to remote device 0013A20040A1B2C3 is not open");
  EXPECT_EQ(message_of([&] { a->start(); }), "Local XBee is closed.");
  EXPECT_FALSE(a->is_open());

  XBeeClient::Scope local(*client);
  a->start();
  EXPECT_EQ(message_of([&] { a->start(); }), "XBee transmission for 0013A20040A1B2C3 is already open.");
  // The same address without its leading zeros: 14 digits stand for the same 64-bit value, so the
  // duplicate is found by value and not by spelling.
  auto again = std::make_shared<TransmissionXBee>(client, "13A20040A1B2C3");
  EXPECT_EQ(message_of([&] { again->start(); }), "XBee is already connnected to 0013A20040A1B2C3");
  EXPECT_FALSE(again->is_open());

  {
    Collector first(*a);
    a->close();
    a->close();  // does nothing
    ASSERT_TRUE(eventually([&] { return first.ended(); }));
    EXPECT_TRUE(first.events().empty());
  }
  // Closed: the address is free again, for another transmission and for this one.
  again->start();
  again->close();
  a->start();
  Collector second(*a);
  // The second collector must see just this frame, so a restarted transmission begins with a fresh
  // sequence instead of one already ended.
  radio.write_master(receive_frame(A, {0x42}));
  ASSERT_TRUE(eventually([&] { return second.size() == 1; }));
  a->close();
  ASSERT_TRUE(eventually([&] { return second.ended(); }));
  EXPECT_EQ(second.events(), (std::vector<Event>{{{0x42}, "incoming"}}));

  // Addresses are checked on construction: text that is not hex is refused, and so are 18 digits,
  // more than 64 bits hold.
  EXPECT_THROW(TransmissionXBee(client, "not hex"), InvalidValue);
  EXPECT_THROW(TransmissionXBee(client, "0013A20040A1B2C3FF"), InvalidValue);
}

TEST_F(XBeeTransport, DamagedFramesFromTheRadioAreSkippedAndTheNextIsDelivered) {
  LogCapture log(LogLevel::info);
  XBeeClient::Scope local(*client);
  auto a = std::make_shared<TransmissionXBee>(client, ADDR_A);
  a->start();
  Collector got(*a);
  Bytes bad_checksum = receive_frame(A, {0x01});
  bad_checksum.back() ^= 0x01;
  // The three header bytes are skipped for the impossible length and the two after them as
  // garbage, so the log below says 3 bytes while the counter takes all five.
  const Bytes impossible_length = {0x7E, 0xFF, 0xFF, 0x90, 0x00};
  // Length and checksum are right here, but three bytes are too few for a receive packet. It
  // therefore counts as a malformed frame and adds nothing to the discarded bytes.
  const Bytes short_receive_packet = encode_frame_data(Bytes{0x90, 0x00, 0x13});
  const Bytes failed_status = encode_api_frame(TransmitStatus{.frame_id = 7, .retry_count = 2, .delivery_status = 0x24});
  Bytes line;
  for (const Bytes& part : {bad_checksum, impossible_length, short_receive_packet, failed_status,
                            receive_frame(A, {0x02})}) {
    line.insert(line.end(), part.begin(), part.end());
  }
  radio.write_master(line);
  // The good frame is last in the line, so its arrival is the sign that the damaged ones before it
  // were dealt with and the counters can be read.
  ASSERT_TRUE(eventually([&] { return got.size() == 1; }));
  EXPECT_EQ(got.events()[0].data, (Bytes{0x02}));
  auto device = client->device();
  EXPECT_EQ(device->discarded_bytes(), bad_checksum.size() + impossible_length.size());
  EXPECT_EQ(device->malformed_frames(), 1u);
  EXPECT_EQ(device->failed_deliveries(), 1u);
  const std::string port = radio.slave_path();
  EXPECT_TRUE(log.contains(fmt::format("XBee port {}: skipped {} bytes (bad checksum)", port, bad_checksum.size())));
  EXPECT_TRUE(log.contains(fmt::format("XBee port {}: skipped 3 bytes (impossible length)", port)));
  EXPECT_TRUE(log.contains("XBee transmit of frame 7 failed: address not found (delivery status 0x24, 2 retries)"));
  a->close();
}

TEST_F(XBeeTransport, LeavingTheClientEndsAndForgetsItsTransmissions) {
  auto a = std::make_shared<TransmissionXBee>(client, ADDR_A);
  auto b = std::make_shared<TransmissionXBee>(client, ADDR_B);
  {
    XBeeClient::Scope local(*client);
    a->start();
    b->start();
    Collector reading(*a);
    radio.write_master(receive_frame(A, {0xA1}));
    ASSERT_TRUE(eventually([&] { return reading.size() == 1; }));
    // Destroyed while started and never closed, so leave() meets an entry whose transmission no
    // longer exists.
    b.reset();  // one that is gone is skipped
    client->leave();
    // The reader waiting on the sequence is let go.
    ASSERT_TRUE(eventually([&] { return reading.ended(); }));
    EXPECT_EQ(reading.events(), (std::vector<Event>{{{0xA1}, "incoming"}}));
  }
  // The transmission is closed: pushing fails at once rather than vanishing.
  EXPECT_FALSE(a->is_open());
  try {
    a->push(Bytes{1});
    // ADD_FAILURE lets the test go on to the reopening below, where FAIL would return.
    ADD_FAILURE() << "a push after leaving was taken";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Connection to remote device 0013A20040A1B2C3 is not open");
  }
  a->close();
  // Entered again, the same address can be opened anew.
  XBeeClient::Scope local(*client);
  a->start();
  a->close();
}

TEST_F(XBeeTransport, ARadioPortIsHeldByOneProgram) {
  XBeeDevice first(radio.slave_path(), 9600);
  XBeeDevice::Scope open(first);
  XBeeDevice second(radio.slave_path(), 9600);
  try {
    second.open();
    FAIL() << "the second open succeeded";
  } catch (const IoError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("is in use by another program"));
  }
  // Opening the same object twice is a misuse and gives InvalidValue, unlike the IoError for a
  // port held elsewhere.
  EXPECT_THROW(first.open(), InvalidValue);
}

TEST(ProgrammableXBee, BootSequenceComesBeforeAnythingElse) {
  PtyPair radio;
  std::vector<Bytes> at_pauses;
  std::vector<double> pauses;
  // The callback stands in for the sleep and runs inside the constructor. Reading the master there
  // shows what had been written before each pause.
  ProgrammableXBeeDevice device(radio.slave_path(), 9600, {}, [&](std::chrono::duration<double> pause) {
    pauses.push_back(pause.count());
    at_pauses.push_back(radio.read_master(2, 5s));
  });
  EXPECT_EQ(pauses, (std::vector<double>{0.1, 0.1}));
  EXPECT_EQ(at_pauses, (std::vector<Bytes>{{'\r', '\n'}, {'\r', '\n'}}));
  // The expected order is CR LF, 0.1 s, CR LF, 0.1 s, then 'B', which is read here because it
  // follows the last pause.
  EXPECT_EQ(radio.read_master(1, 5s), (Bytes{'B'}));
  // The port was closed again: the radio itself can be opened now.
  XBeeDevice::Scope open(device);
  EXPECT_TRUE(device.is_open());
}

}  // namespace
