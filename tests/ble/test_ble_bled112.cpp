/*
 * Runs the BLED112 client against a simulated dongle that it opens by port path like a real one.
 * The fixture registers two byte stream sensors, then opens and starts the client; its tests act
 * on the radio side through the simulator and on the program side through the client, covering
 * scans, a two-way byte stream, connect timeouts, lookups and closing. The remaining tests stand
 * without the fixture. They check how adapters are picked out by USB identity and which errors
 * opening a port gives, using a missing path, a pseudo terminal that answers wrongly and a dongle
 * opened twice.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stop_token>
#include <thread>

#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"
#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "sim/bled112/virtual_bled112.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pty_pair.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using brivane_test::LogCapture;

namespace {

// Sensor addresses, least significant octet first as the radio carries them.
const Bytes kSensorA{0x34, 0x12, 0x33, 0x22, 0x11, 0xC4};  // C4:11:22:33:12:34
const Bytes kSensorB{0x78, 0x56, 0x33, 0x22, 0x11, 0xC4};  // C4:11:22:33:56:78
const Bytes kForeign{0x01, 0x00, 0x00, 0x00, 0x00, 0xC5};  // C5:00:00:00:00:01
const Bytes kBroken{0x02, 0x00, 0x00, 0x00, 0x00, 0xC5};   // C5:00:00:00:00:02
// The octets alone do not tell a public address from a random one; the P in the text form stands
// for address type 0.
const Bytes kPublic{0x03, 0x00, 0x00, 0x00, 0x00, 0x00};   // 00:00:00:00:00:03P

// Builds one advertising element: a length octet, type 0x09 (complete local name) and the text.
// The length counts the type octet too, so "pub" becomes 04 09 70 75 62. The cast keeps eight
// bits, so a name may have at most 254 characters.
Bytes name_element(const std::string& name) {
  Bytes e{static_cast<std::uint8_t>(name.size() + 1), 0x09};
  e.insert(e.end(), name.begin(), name.end());
  return e;
}

// The first part is taken by value, so the copy grows and the caller's bytes stay as they were.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Members are destroyed in reverse order, so the fixture lets go of its client before the dongle
// whose port that client opened.
struct DongleFixture : ::testing::Test {
  sim::VirtualBled112 dongle;
  // Belongs to sensor A: sensor B's database is built without it, so handle comparisons hold for
  // A.
  sim::ByteStreamHandles handles;
  std::shared_ptr<sim::SimPeripheral> sensor_a, sensor_b;
  std::shared_ptr<BleBlueGigaClient> client;

  // Shortens just the connect timeout, to one second; the other options keep their defaults.
  static bgapi::BlueGigaModule::Options fast() {
    bgapi::BlueGigaModule::Options o;
    o.timeouts.connect = 1.0;
    return o;
  }

  // The sensors differ on purpose. A sends its name in the scan response, so the client has to
  // join two packets, while B has service and name in a single advertising packet.
  void SetUp() override {
    sensor_a = dongle.add_peripheral({.address = kSensorA, .address_type = 1,
                                      .adv_data = sim::byte_stream_advertising(),
                                      .scan_response = name_element("TAVO 12:34")},
                                     sim::byte_stream_database(&handles));
    sensor_b = dongle.add_peripheral({.address = kSensorB, .address_type = 1,
                                      .adv_data = concat(sim::byte_stream_advertising(), name_element("TAVO 56:78"))},
                                     sim::byte_stream_database());
    client = BleBlueGigaClient::open(dongle.port(), fast());
    client->start();
  }
  // GoogleTest calls TearDown even when SetUp failed, so the client may not exist yet. A test may
  // also have closed it already; a repeated close has no further effect.
  void TearDown() override {
    if (client) client->close();
  }

  // Reduces a device set to its address texts, so that an expected set can be written down without
  // device objects.
  static std::set<std::string> addresses(const BleDeviceSet& set) {
    std::set<std::string> out;
    for (auto& d : set) out.insert(d->address());
    return out;
  }
};

}  // namespace

using Bled112Client = DongleFixture;

// Two kinds of odd data end differently. The advertiser with the unlisted element type is left out
// of the result, although a valid flags element follows; the one with the zero length element
// stays in. Neither may keep the others from being found.
TEST_F(Bled112Client, ScanFindsSensorsDespiteForeignAndMalformedAdvertisers) {
  // A heart-rate monitor, a device whose data holds an element type no table lists, and a
  // public device whose data ends early with an element of length 0.
  dongle.add_peripheral({.address = kForeign, .address_type = 1, .adv_data = {0x02, 0x01, 0x06, 0x03, 0x03, 0x0D, 0x18}},
                        sim::GattDatabase{});
  dongle.add_peripheral({.address = kBroken, .address_type = 1, .adv_data = {0x02, 0x0B, 0x00, 0x02, 0x01, 0x06}},
                        sim::GattDatabase{});
  dongle.add_peripheral({.address = kPublic, .address_type = 0, .adv_data = concat(name_element("early end"), {0x00, 0x09})},
                        sim::GattDatabase{});

  auto all = client->scan_devices({.timeout = 0.6});
  EXPECT_EQ(addresses(all.devices),
            (std::set<std::string>{"C4:11:22:33:12:34", "C4:11:22:33:56:78", "C5:00:00:00:00:01",
                                   "00:00:00:00:00:03P"}));
  auto sensors = BleByteStream::static_scan_devices(*client, NotSet, std::nullopt, 0.6).devices;
  EXPECT_EQ(addresses(sensors), (std::set<std::string>{"C4:11:22:33:12:34", "C4:11:22:33:56:78"}));
  // The foreign device's 03 03 0D 18 is an element of type 0x03, a list of 16-bit service UUIDs,
  // holding 0x180D with the least significant octet first. The lower case filter text still
  // matches it.
  auto heart = client->scan_devices({.service_uuid = "180d", .timeout = 0.4});
  EXPECT_EQ(addresses(heart.devices), std::set<std::string>{"C5:00:00:00:00:01"});
  // The same service written out on the Base UUID finds nothing with this client, so a caller has
  // to pass the short form.
  auto full_form = client->scan_devices({.service_uuid = "0000180d-0000-1000-8000-00805f9b34fb", .timeout = 0.4});
  EXPECT_TRUE(full_form.devices.empty());

  for (const auto& d : sensors) {
    auto adv = d->advertisement();
    ASSERT_TRUE(adv.has_value()) << d->str();
    EXPECT_EQ(adv->rssi, -60);
    EXPECT_EQ(adv->service_uuids, std::set<std::string>{BYTE_STREAM_SERVICE_UUID});
    if (d->address() == "C4:11:22:33:12:34") {
      // The name came in the scan response only; its elements follow the advertising packet's.
      EXPECT_EQ(d->name(), std::optional<std::string>("TAVO 12:34"));
      EXPECT_EQ(adv->local_name, std::optional<std::string>("TAVO 12:34"));
      // Flags, the list of 128-bit services (type 0x07) and the name: two elements from the
      // advertising packet and one from the scan response.
      ASSERT_EQ(adv->elements.size(), 3u);
      EXPECT_EQ(adv->elements[0], (AdElement{0x01, {0x06}}));
      EXPECT_EQ(adv->elements[1].type, 0x07);
      EXPECT_EQ(adv->elements[2], (AdElement{0x09, Bytes{'T', 'A', 'V', 'O', ' ', '1', '2', ':', '3', '4'}}));
    }
  }
  // A device made from an address never seen has nothing advertised.
  EXPECT_FALSE(client->device_from_address("C4:00:00:00:00:99")->advertisement().has_value());
  // The client remembers what its scans saw, so a new device object for a scanned address has the
  // data at once. This check depends on the scans above.
  EXPECT_TRUE(client->device_from_address("C4:11:22:33:12:34")->advertisement().has_value());
}

TEST_F(Bled112Client, AddressScanReturnsEarlyAndPublicAddressesNeedTheirSuffix) {
  dongle.add_peripheral({.address = kPublic, .address_type = 0, .adv_data = name_element("pub")}, sim::GattDatabase{});
  auto begin = std::chrono::steady_clock::now();
  auto found = client->scan_devices({.device_address = "C4:11:22:33:56:78", .timeout = 30});
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 25s);  // far below the scan time: it stopped early
  EXPECT_EQ(addresses(found.devices), std::set<std::string>{"C4:11:22:33:56:78"});
  // Returning early is not enough: the dongle must also be told to end the procedure, or it would
  // go on scanning after the call.
  EXPECT_GE(dongle.count_command("gap_end_procedure"), 1u);
  EXPECT_FALSE(dongle.scanning());

  // Without the suffix the text means a random address with the same octets, which is a different
  // device, so nothing is found.
  EXPECT_TRUE(client->scan_devices({.device_address = "00:00:00:00:00:03", .timeout = 0.4}).devices.empty());
  EXPECT_EQ(client->scan_devices({.device_address = "00:00:00:00:00:03P", .timeout = 5}).devices.size(), 1u);
}

// Sends 50 bytes to the sensor and 45 back. The handles are named from the sensor's side: the
// program writes to in_value and is notified from out_value, which start subscribes to.
TEST_F(Bled112Client, ByteStreamOverTheDongleCarriesBytesBothWays) {
  std::mutex mutex;
  Bytes written;
  // The callback appends to written while the test polls it, so both take the mutex.
  sensor_a->on_write([&](std::uint16_t handle, const Bytes& data) {
    if (handle != handles.in_value) return;
    std::lock_guard lock(mutex);
    written.insert(written.end(), data.begin(), data.end());
  });
  BleByteStream stream(client, false, "C4:11:22:33:12:34");
  stream.start();
  EXPECT_TRUE(sensor_a->is_subscribed(handles.out_value));

  Bytes out(50);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
  std::size_t sent = 0;
  // write may take only part of what it is given and returns how much it took, so the loop
  // advances by that number. A link at the minimum MTU of 23 has 20 bytes left after the 3-octet
  // write header; 50 bytes therefore need at least three calls.
  while (sent < out.size()) {
    std::size_t n = stream.write(ByteView(out).subspan(sent));
    EXPECT_LE(n, 20u);
    sent += n;
  }
  Bytes in(45, 0x5A);
  sensor_a->notify(handles.out_value, in);
  // The sequence is opened after the notification was sent, so the stream has to keep events that
  // arrive before there is a reader. How the 45 bytes are split over events is left open; the loop
  // joins them.
  EventSequence seq = stream.event_source();
  Bytes received;
  while (received.size() < in.size()) {
    auto e = seq.next();
    ASSERT_TRUE(e);
    received.insert(received.end(), e->data.begin(), e->data.end());
  }
  EXPECT_EQ(received, in);
  // The last write may return before the sensor has its bytes, so this polls for up to 200 times
  // 10 ms, about two seconds. The lock is released before each sleep to let the callback in, and
  // if time runs out the comparison below fails instead of the test hanging.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mutex);
      if (written.size() == out.size()) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(written, out);
  }

  // Link loss ends the stream's events and the device knows it is gone.
  sensor_a->drop_link();
  // Reads off whatever is still queued until next gives nothing, which marks the end of the
  // events.
  while (seq.next()) {
  }
  EXPECT_FALSE(stream.device()->is_connected());
  EXPECT_THROW(stream.write(Bytes{1}), IoError);
  stream.close();
}

TEST_F(Bled112Client, ConnectTimeoutCancelsThePendingAttempt) {
  // The sensor ignores one attempt only. The half second passed to connect applies instead of the
  // fixture's one second, and the 0 after it means no retries, so the first failure reaches the
  // test.
  sensor_b->refuse_connects(1);
  auto device = client->device_from_address("C4:11:22:33:56:78");
  EXPECT_FALSE(device->name().has_value());  // never scanned
  try {
    device->connect(0.5, 0);
    FAIL();
  } catch (const BleConnectError& e) {
    EXPECT_STREQ(e.what(), "Connection timeout for C4:11:22:33:56:78");
  }
  EXPECT_FALSE(device->is_connected());
  // The timed-out attempt has to be ended on the dongle as well; otherwise it would still be
  // pending when the next connect begins.
  EXPECT_GE(dongle.count_command("gap_end_procedure"), 1u);
  device->connect(2, 0);  // the next attempt goes through
  EXPECT_TRUE(device->is_connected());
  device->disconnect();
  EXPECT_FALSE(device->is_connected());
}

TEST_F(Bled112Client, MissingCharacteristicIsALookupErrorAndCloseActsOnce) {
  auto device = client->device_from_address("C4:11:22:33:12:34");
  device->connect(2, 0);
  device->discover_all(5);
  // The library names its characteristics from the program's side, so its IN is the value the
  // sensor sends out.
  EXPECT_EQ(device->lookup_char_value_handle(BleByteStream::IN_CHAR_UUID), handles.out_value);
  try {
    // 2A37 is a well-formed UUID that this sensor does not have, hence a LookupError and not a
    // complaint about the text.
    device->lookup_char_value_handle("2A37");
    FAIL();
  } catch (const LookupError& e) {
    EXPECT_STREQ(e.what(), "characteristic with UUID 2A37 not found!");
  }
  client->close();
  client->close();
  // The exact count shows that the second close sends nothing; a repeated disconnect would make it
  // ten.
  EXPECT_EQ(dongle.count_command("connection_disconnect"), 9u);  // eight at start, one at close
  EXPECT_FALSE(device->is_connected());
}

// Vendor and product must both match. ttyACM1 has the right vendor with another product, ttyACM2
// the reverse, and ttyS0 has no USB identity at all. The lister is passed in, so the ports of the
// machine running the test play no part.
TEST(Bled112Adapters, EnumeratedByUsbIdentity) {
  auto lister = [] {
    return std::vector<SerialPortInfo>{{"/dev/ttyACM0", 0x2458, 0x0001},
                                       {"/dev/ttyS0", std::nullopt, std::nullopt},
                                       {"/dev/ttyACM1", 0x2458, 0x0002},
                                       {"/dev/ttyACM2", 0x1915, 0x0001},
                                       {"/dev/ttyACM3", 0x2458, 0x0001}};
  };
  EXPECT_EQ(enumerate_bled112_adapters(lister), (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM3"}));
  EXPECT_TRUE(enumerate_bled112_adapters([] { return std::vector<SerialPortInfo>{}; }).empty());
}

TEST(Bled112Open, MissingPortIsAConnectError) {
  try {
    BleBlueGigaClient::open("/dev/no-such-dongle");
    FAIL();
  } catch (const BleConnectError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Opening serial port '/dev/no-such-dongle' failed ("));
  }
}

// Whatever sits on the port, if it does not answer as a dongle, opening it fails with the
// start-up's text: silence, garbage, and a serial sensor's framing all look alike to the user.
TEST(Bled112Open, APortThatDoesNotAnswerAsADongleIsNoDongle) {
  // The garbage answer grows with what was received: one byte gives 1 * 3 + 7 = 10 bytes of 0xA5.
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& received)> answer;  // nothing: stays silent
  } cases[] = {
      {"silent", nullptr},
      {"garbage", [](const Bytes& received) { return Bytes(received.size() * 3 + 7, 0xA5); }},
      {"a serial sensor's resync request", [](const Bytes&) { return Bytes(245, 0xFF); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture(LogLevel::error);
    brivane_test::PtyPair pty;
    // The thread is declared after the pty, so it is stopped and joined before the pty goes away.
    // The read waits 50 ms at most, which lets the loop notice the stop request even when nothing
    // arrives.
    std::jthread far_end([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Bytes got = pty.read_master(1, 50ms);
        if (!got.empty() && c.answer) pty.write_master(c.answer(got));
      }
    });
    bgapi::BlueGigaModule::Options options;
    // A silent far end is noticed only when this wait runs out, so it is kept short.
    options.timeouts.address = 0.3;
    try {
      BleBlueGigaClient::open(pty.slave_path(), options);
      ADD_FAILURE() << "opened";
    } catch (const BleConnectError& e) {
      EXPECT_STREQ(e.what(), "BLE dongle(s) plugged in, but not working. Already used?");
    }
    // The user's text is the same for each case; the port and the actual reason go to the error
    // log.
    EXPECT_TRUE(capture.contains("The dongle on " + pty.slave_path() +
                                 " does not answer as a BLED112: No response to get_ble_address!"));
  }
}

// One program per dongle: a second one is turned away at once with the reason, and the dongle
// is free again once the first has closed it.
TEST(Bled112Open, ADongleInUseByAnotherProgramIsRefusedAtOnce) {
  sim::VirtualBled112 dongle;
  // Opening alone takes the port; the first client is never started here.
  auto first = BleBlueGigaClient::open(dongle.port());
  try {
    BleBlueGigaClient::open(dongle.port());
    ADD_FAILURE() << "opened twice";
  } catch (const BleConnectError& e) {
    EXPECT_EQ(std::string(e.what()), "Opening serial port '" + dongle.port() + "' failed (Port " + dongle.port() +
                                         " is in use by another program)");
  }
  first->close();
  first.reset();
  EXPECT_NO_THROW(BleBlueGigaClient::open(dongle.port())->close());
}
