// The OS-adapter client against a scripted stack (tests/ble/fake_osble.hpp); its fake clock makes
// the times in these tests exact, whatever the machine's speed.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "brivane_firmware_api/ble/osble/osble_client.hpp"
#include "brivane_firmware_api/ble/osble/osble_qt.hpp"
#include "tests/ble/fake_osble.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::byte_stream_peripheral;
using brivane_test::eventually;
using brivane_test::FakeOsStack;
using brivane_test::FakePeripheral;
using brivane_test::LogCapture;

namespace {

const std::string kSensor = "C4:11:22:33:12:34";
const std::string kOther = "C4:11:22:33:56:78";
const std::string kForeign = "D0:00:00:00:00:01";
// Named from the program's side: notifications arrive on kInChar and writes go to kOutChar.
const std::string kInChar = "00004201-F366-40B2-AC37-70CCE0AA83B1";
const std::string kOutChar = "00004202-F366-40B2-AC37-70CCE0AA83B1";
const std::string kService = "00004200-F366-40B2-AC37-70CCE0AA83B1";

// The log lines without their times.
std::vector<std::string> whats(const std::vector<std::string>& lines) {
  // A log line is a time, a space and the event, so "0.10 scan stop" becomes "scan stop". A line
  // without a space stays whole, because npos + 1 wraps to 0.
  std::vector<std::string> result;
  for (const auto& line : lines) result.push_back(line.substr(line.find(' ') + 1));
  return result;
}

// Gives the text of the expected error, or a marker when nothing was thrown, so that a mismatch
// shows up readably in the comparison. An exception that is not an E passes through and fails the
// test.
template <typename E, typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// The stack holds the fake clock, the peripherals and the log. The client is made on demand,
// because many tests first set options, errors or peripherals on the stack.
struct OsBleTest : ::testing::Test {
  std::shared_ptr<FakeOsStack> stack = std::make_shared<FakeOsStack>();
  std::shared_ptr<OsBleClient> client;

  // Only makes the client. Most tests go on without start, since scanning and connecting work on a
  // client that was never started.
  void make(OsBleClient::Options options = {}) { client = stack->make_client(options); }
  // The clock is stopped before the client is released. Tests that loop over cases call this at
  // the end of each round, so it has to cope with running once more on an empty client at the end
  // of the test.
  void TearDown() override {
    stack->stop_clock();
    client.reset();
  }

  // Gives a device made from its bare address, without a scan, and already connected. An existing
  // client is kept, so a test that needs its own options must call make first; otherwise the
  // defaults apply.
  BleDevicePtr connected_sensor(int mtu = 23) {
    auto p = byte_stream_peripheral(kSensor);
    p.mtu = mtu;
    stack->add_peripheral(p);
    if (!client) make();
    auto device = client->device_from_address(kSensor);
    device->connect(5, 0);
    return device;
  }
};

// ---- start, close ---------------------------------------------------------------------------------

TEST_F(OsBleTest, StartTellsMissingSupportApartFromAMissingAdapterAndAFailedDiscovery) {
  struct Case {
    const char* what;
    osble::AdapterStatus status;
    std::optional<osble::ScanError> scan_error;
    std::string expected;  // empty: starts
    bool support_missing;
  };
  const std::vector<Case> cases = {
      {"usable", osble::AdapterStatus::usable, std::nullopt, "", false},
      {"no adapter", osble::AdapterStatus::no_adapter, std::nullopt, OSBLE_NO_USABLE_ADAPTER, false},
      {"switched off", osble::AdapterStatus::powered_off, std::nullopt, OSBLE_NO_USABLE_ADAPTER, false},
      {"no stack", osble::AdapterStatus::support_missing, std::nullopt,
       osble_support_missing_message("no D-Bus system bus"), true},
      {"discovery refused", osble::AdapterStatus::usable, osble::ScanError::powered_off, OSBLE_COULD_NOT_START, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each round gets a new stack, so that no adapter state, error or log line carries over from
    // the round before.
    stack = std::make_shared<FakeOsStack>();
    // The detail text is set for missing support only; the client is expected to put it into its
    // message.
    stack->adapter = {c.status, c.status == osble::AdapterStatus::support_missing ? "no D-Bus system bus" : ""};
    // An adapter can report itself usable and still refuse to scan. Only the trial discovery in
    // start brings that out.
    stack->scan_start_error = c.scan_error;
    make();
    std::string text;
    // Missing support has an error type of its own, so a caller can tell it from a missing adapter
    // without reading the text.
    bool support_missing = false;
    try {
      client->start();
    } catch (const OsBleSupportMissingError& e) {
      text = e.what();
      support_missing = true;
    } catch (const BleError& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(support_missing, c.support_missing);
    // A start that failed must leave the client not running, whatever the reason.
    EXPECT_EQ(client->running(), c.expected.empty());
    TearDown();
  }
}

TEST(OsBleMessages, MissingSupportIsASentenceNamingThePackageTheServiceAndTheDongleRoad) {
  // The cause goes into the sentence as given. The checks look for fragments, so the wording
  // between them may change, but the package, the command and the option names may not.
  const std::string text = osble_support_missing_message("no D-Bus system bus");
  EXPECT_NE(text.find("no D-Bus system bus"), std::string::npos);
  EXPECT_NE(text.find("bluez"), std::string::npos);
  EXPECT_NE(text.find("systemctl enable --now bluetooth"), std::string::npos);
  // Both programs show it, and each names the dongle road its own way.
  EXPECT_NE(text.find("--ble-backend bled112 in the research tool"), std::string::npos);
  EXPECT_NE(text.find("--bled112 in tavo-cli"), std::string::npos);
  EXPECT_EQ(text.back(), '.');
}

TEST_F(OsBleTest, StartProvesTheAdapterWithATenthOfASecondDiscoveryAndCloseThenStartWorks) {
  make();
  client->start();
  // The times are those of the fake clock: the discovery runs from 0.00 to 0.10 s.
  EXPECT_EQ(stack->log_matching("scan"), (std::vector<std::string>{"0.00 scan start 0", "0.10 scan stop"}));
  client->close();
  EXPECT_FALSE(client->running());
  client->start();
  EXPECT_TRUE(client->running());
  // The log keeps the first start too, so two entries mean that the second start ran its own
  // discovery and did not rely on the earlier result.
  EXPECT_EQ(stack->log_matching("scan start").size(), 2u);
}

// ---- scanning -----------------------------------------------------------------------------------

TEST_F(OsBleTest, ScanForAnAddressEndsAtTheFirstCheckAfterItIsSeenAndMatchesCaseExactly) {
  // The sensor shows up at 1.0 s and the next check falls at 1.1 s, where the scan ends. The lower
  // case address never matches, so that scan runs its full 3.0 s.
  struct Case {
    std::string wanted;
    double stop_time;
    bool found;
  };
  for (const Case& c : {Case{kSensor, 1.1, true}, Case{"c4:11:22:33:12:34", 3.0, false}}) {
    SCOPED_TRACE(c.wanted);
    stack = std::make_shared<FakeOsStack>();
    auto sensor = byte_stream_peripheral(kSensor);
    sensor.seen_after = 1.0;
    auto other = byte_stream_peripheral(kOther, "TAVO 56:78");
    // Seen before the wanted sensor, so that it is among the devices with the service even when
    // the scan ends early at 1.1 s.
    other.seen_after = 0.5;
    FakePeripheral foreign;
    foreign.address = kForeign;
    foreign.name = "Kettle";
    foreign.advertised_services = {"180D"};
    // Seen first of all; its absence from both lists is therefore due to the service filter and
    // not to the time.
    foreign.seen_after = 0.2;
    stack->add_peripheral(sensor);
    stack->add_peripheral(other);
    stack->add_peripheral(foreign);
    make();

    BleScanRequest request;
    request.service_uuid = kService;
    request.device_address = c.wanted;
    request.timeout = 3;
    auto result = client->scan_devices(request);

    auto stops = stack->log_matching("scan stop");
    ASSERT_EQ(stops.size(), 1u);
    // stod reads the number at the start of the line and stops at the space, so the stop time
    // comes straight from the log entry.
    EXPECT_NEAR(std::stod(stops[0]), c.stop_time, 0.005);
    // The result has two lists: devices passed both the service and the address filter,
    // service_only passed the service filter alone. A caller can thus report what else was in
    // range.
    std::vector<std::string> found, seen;
    for (const auto& d : result.devices) found.push_back(d->address());
    for (const auto& d : result.service_only) seen.push_back(d->address());
    EXPECT_EQ(found, c.found ? std::vector<std::string>{kSensor} : std::vector<std::string>{});
    // Everything with the service seen so far; the foreign device is filtered out.
    EXPECT_EQ(seen, (std::vector<std::string>{kSensor, kOther}));
    TearDown();
  }
}

TEST_F(OsBleTest, ScannedDevicesCarryTheirAdvertisingAndAreRememberedForDeviceFromAddress) {
  auto sensor = byte_stream_peripheral(kSensor);
  sensor.manufacturer_data = {{0x0A1B, Bytes{1, 2, 3}}};
  stack->add_peripheral(sensor);
  make();
  // An empty request filters by neither service nor address.
  auto result = client->scan_devices({});
  ASSERT_EQ(result.devices.size(), 1u);
  const auto& device = *result.devices.begin();
  EXPECT_EQ(device->name(), "TAVO 12:34");
  EXPECT_EQ(device->ad_services(), std::set<std::string>{kService});
  ASSERT_TRUE(device->advertisement());
  EXPECT_EQ(device->advertisement()->manufacturer_data.at(0x0A1B), (Bytes{1, 2, 3}));

  // A new device object for a scanned address has the scanned name without another scan.
  auto again = client->device_from_address(kSensor);
  EXPECT_EQ(again->name(), "TAVO 12:34");
  again->connect(5, 0);
  // The log entry ends in "from scan": the link was made from what the scan had recorded, not from
  // the bare address.
  EXPECT_EQ(whats(stack->log_matching("link")).back(), "link " + kSensor + " from scan");

  // An address no scan has seen still gives a device; it simply has no name, services or
  // advertising data.
  auto unknown = client->device_from_address(kOther);
  EXPECT_EQ(unknown->name(), std::nullopt);
  EXPECT_TRUE(unknown->ad_services().empty());
  EXPECT_FALSE(unknown->advertisement());
}

TEST_F(OsBleTest, AnAddressNoScanSawIsWarnedAboutWhereRealAddressesAreAskedFor) {
  LogCapture capture(LogLevel::warning);
  OsBleClient::Options options;
  // This option brings out the warning. The call still returns a device, so the log is the only
  // place where the caller learns that the address was not seen.
  options.use_bdaddr = true;
  make(options);
  auto device = client->device_from_address(kSensor);
  EXPECT_EQ(device->name(), std::nullopt);
  EXPECT_TRUE(device->ad_services().empty());
  EXPECT_TRUE(capture.contains("device " + kSensor +
                               " was not seen by a scan in this session; CoreBluetooth cannot look a device up by its "
                               "address"));
}

TEST_F(OsBleTest, AFailingScanIsABleError) {
  make();
  // Set after the client was made, so the failure comes from the scan itself, and its code is
  // turned into a sentence.
  stack->scan_start_error = osble::ScanError::input_output;
  EXPECT_EQ(error_text<BleError>([&] { client->scan_devices({}); }),
            "BLE scan failed: input/output error of the Bluetooth adapter");
}

// ---- connecting ---------------------------------------------------------------------------------

TEST_F(OsBleTest, ConnectDiscoversEveryServiceInFullBeforeItReturns) {
  auto device = connected_sensor();
  EXPECT_TRUE(device->is_connected());
  device->discover_all();
  // Both services' characteristics are known, so lookups need no further discovery.
  EXPECT_EQ(device->lookup_char_value_handle(kInChar), 0x13);
  EXPECT_EQ(device->lookup_char_value_handle(kOutChar), 0x16);
  // A 4-digit UUID stands for its full form on the Base UUID.
  EXPECT_EQ(device->lookup_char_value_handle("2A00"), 0x10);
  // A service can be given to narrow the lookup, in either letter case.
  EXPECT_EQ(device->lookup_char_value_handle(kInChar, kService), 0x13);
  EXPECT_EQ(device->lookup_char_value_handle(kInChar, "00004200-f366-40b2-ac37-70cce0aa83b1"), 0x13);
  // The characteristic exists, but not under service 1800, so the narrowed lookup fails even
  // though the plain one above succeeds.
  EXPECT_EQ(error_text<LookupError>([&] { device->lookup_char_value_handle(kInChar, "1800"); }),
            "Characteristic with UUID " + kInChar + " not found (service discovery incomplete on " + kSensor +
                "; reconnect)");
  // Five digits form no UUID. A malformed text raises InvalidValue, which lets a caller tell a
  // typing error from a missing characteristic.
  EXPECT_EQ(error_text<InvalidValue>([&] { device->lookup_char_value_handle("4201F"); }), "Invalid UUID string '4201F'");
}

TEST_F(OsBleTest, ConnectRefusesWhatItDoesNotDoAndMapsTheStacksFailures) {
  make();
  auto quiet = byte_stream_peripheral(kSensor);
  // One sensor never answers and the other one fails at once, which have to end in different
  // errors: a timeout and a failed connect.
  quiet.connect = FakePeripheral::Connect::never;
  stack->add_peripheral(quiet);
  auto refusing = byte_stream_peripheral(kOther);
  refusing.connect = FakePeripheral::Connect::fail;
  refusing.connect_error = osble::LinkError::remote_host_closed;
  stack->add_peripheral(refusing);

  auto device = client->device_from_address(kSensor);
  // Arguments the client cannot honour are refused before the stack is touched, so the count of
  // links below is still zero.
  EXPECT_EQ(error_text<NotSupportedError>([&] { device->connect(5, 2); }),
            "retry_count is not supported by the osble client; retry in the caller instead");
  EXPECT_EQ(error_text<NotSupportedError>([&] { device->connect(5, 0, [](BleDevice&) {}); }),
            "init_fn is not supported by the osble client");
  EXPECT_EQ(stack->links_made(), 0u);

  // Measured on the fake clock, so the attempt must last exactly the five seconds that were asked
  // for.
  const double before = stack->now();
  EXPECT_EQ(error_text<BleTimeoutError>([&] { device->connect(5, 0); }),
            "connecting to " + kSensor + " timed out after 5 s");
  EXPECT_NEAR(stack->now() - before, 5.0, 0.005);
  EXPECT_FALSE(device->is_connected());

  auto other = client->device_from_address(kOther);
  EXPECT_EQ(error_text<BleConnectError>([&] { other->connect(5, 0); }),
            "connecting to " + kOther + " failed: the remote device closed the connection");
  // Both are invalid-value errors as well.
  EXPECT_THROW(other->connect(5, 0), InvalidValue);
  EXPECT_EQ(error_text<NotSupportedError>([&] { other->create_bond(); }),
            "create_bond is not supported by the osble client");
}

TEST_F(OsBleTest, ADiscoveryCutShortIsALookupErrorAndAnEmptyDatabaseIsAConnectError) {
  auto partial = byte_stream_peripheral(kSensor);
  // The details of the byte stream service fail to arrive while the other service completes.
  // connect and discover_all both accept that, so 2A00 is still found and the gap shows only when
  // something in the failed service is looked up.
  partial.failing_details = {"00004200-f366-40b2-ac37-70cce0aa83b1"};
  stack->add_peripheral(partial);
  auto empty = byte_stream_peripheral(kOther);
  empty.services.clear();
  stack->add_peripheral(empty);
  make();

  auto device = client->device_from_address(kSensor);
  device->connect(5, 0);
  device->discover_all();
  EXPECT_EQ(device->lookup_char_value_handle("2A00"), 0x10);
  EXPECT_THROW(device->lookup_char_value_handle(kOutChar), LookupError);

  auto bare = client->device_from_address(kOther);
  // The link itself comes up, so connect succeeds; discover_all is the call that reports a
  // database without services.
  bare->connect(5, 0);
  EXPECT_EQ(error_text<BleConnectError>([&] { bare->discover_all(); }),
            kOther + ": service discovery returned no services");
}

TEST_F(OsBleTest, EveryConnectMakesANewConnectionObjectAndDisconnectLeavesTheDeviceReusable) {
  auto device = connected_sensor();
  device->disconnect();
  EXPECT_FALSE(device->is_connected());
  device->connect(5, 0);
  EXPECT_TRUE(device->is_connected());
  // The second connect discovers again by itself; no call to discover_all is needed before the
  // lookup.
  EXPECT_EQ(device->lookup_char_value_handle(kInChar), 0x13);
  EXPECT_EQ(stack->links_made(), 2u);
}

TEST_F(OsBleTest, MtuIsTheStacksButNeverBelowTheMinimum) {
  struct Case {
    int stack_mtu;
    int expected;
  };
  // 23 is the minimum the standard allows. Larger values pass unchanged, while 20 and -1 are both
  // raised to 23.
  for (const Case& c : {Case{247, 247}, Case{23, 23}, Case{20, 23}, Case{-1, 23}}) {
    SCOPED_TRACE(c.stack_mtu);
    stack = std::make_shared<FakeOsStack>();
    client.reset();
    auto p = byte_stream_peripheral(kSensor);
    p.mtu = c.stack_mtu;
    stack->add_peripheral(p);
    make();
    auto device = client->device_from_address(kSensor);
    // The minimum also holds before there is a link, even where the stack will later settle on
    // 247.
    EXPECT_EQ(device->mtu(), 23);  // before connecting
    device->connect(5, 0);
    EXPECT_EQ(device->mtu(), c.expected);
    TearDown();
  }
}

TEST_F(OsBleTest, AnMtuTheStackSettlesAfterConnectingIsFollowedByTheNextWrite) {
  auto device = connected_sensor(23);
  // Changes the value while the link is up. The write below sends 20 bytes, which fit the old MTU
  // of 23 less its 3-octet header, and the client has picked up the new value by the time it
  // returns.
  stack->peripheral(kSensor).mtu = 185;
  device->write_no_response(device->lookup_char_value_handle(kOutChar), Bytes(20, 0));
  EXPECT_EQ(device->mtu(), 185);
}

// ---- subscriptions, reads and writes --------------------------------------------------------------

TEST_F(OsBleTest, NotificationsReachTheHandlerOnTheClientsThreadUntilUnsubscribed) {
  auto device = connected_sensor();
  auto handle = device->lookup_char_value_handle(kInChar);
  // The last two arguments choose notifications and indications. Asking for indications is
  // refused, so no descriptor write for it appears in the log below.
  EXPECT_EQ(error_text<NotSupportedError>([&] { device->subscribe(handle, [](const auto&) {}, false, true); }),
            "indications are not supported by the osble client");

  std::thread::id client_thread;
  // run_on_thread returns after the function has run, so the id can be read below without a lock.
  client->run_on_thread([&] { client_thread = std::this_thread::get_id(); });
  std::mutex mutex;
  std::vector<std::optional<Bytes>> received;
  std::vector<std::thread::id> threads;
  device->subscribe(
      handle,
      [&](const std::optional<Bytes>& value) {
        // The handler runs on the client's thread while the vectors belong to the test's thread,
        // hence the lock here and before the checks.
        std::lock_guard lock(mutex);
        received.push_back(value);
        threads.push_back(std::this_thread::get_id());
      },
      true);
  stack->notify(kSensor, kInChar, Bytes{1, 2});
  stack->notify(kSensor, kInChar, Bytes{3});
  device->subscribe(handle);  // no handler: off
  // Sent after unsubscribing, so this value must not turn up among the received ones.
  stack->notify(kSensor, kInChar, Bytes{4});

  // The client configuration descriptor is written least significant octet first: 01 00 switches
  // notifications on, 00 00 switches everything off. One write each shows that nothing is
  // repeated.
  EXPECT_EQ(whats(stack->log_matching("cccd")), (std::vector<std::string>{"cccd 4201 0100", "cccd 4201 0000"}));
  std::lock_guard lock(mutex);
  EXPECT_EQ(received, (std::vector<std::optional<Bytes>>{Bytes{1, 2}, Bytes{3}}));
  for (auto id : threads) EXPECT_EQ(id, client_thread);
}

TEST_F(OsBleTest, ALostConnectionEndsEverySubscriptionOnceAndFailsLaterWrites) {
  auto device = connected_sensor();
  auto in = device->lookup_char_value_handle(kInChar);
  auto out = device->lookup_char_value_handle(kOutChar);
  std::atomic<int> ends{0};
  // An empty value tells the handler that its subscription has ended. Only those calls are
  // counted; notifications with data add 0.
  device->subscribe(
      in, [&](const std::optional<Bytes>& value) { ends += value ? 0 : 1; }, true);
  stack->drop(kSensor);
  EXPECT_FALSE(device->is_connected());
  EXPECT_EQ(ends.load(), 1);
  // After the loss, calls fail with a connect error instead of waiting for an answer that cannot
  // come.
  EXPECT_THROW(device->write_no_response(out, Bytes{1}), BleConnectError);
  EXPECT_THROW(device->subscribe(in), BleConnectError);
  // The failed calls must not announce the end a second time.
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(OsBleTest, ReadsAndWritesGoToTheCharacteristicOfTheHandle) {
  auto device = connected_sensor();
  EXPECT_EQ(device->read(device->lookup_char_value_handle("2A00")), (Bytes{'T', 'A', 'V', 'O'}));
  auto out = device->lookup_char_value_handle(kOutChar);
  device->write(out, Bytes{1, 2, 3});
  device->write_no_response(out, Bytes{4});
  // The log tells the two kinds apart: write asks for a response, write-nr does not. Both reach
  // 4202, with 3 bytes and 1 byte.
  EXPECT_EQ(whats(stack->log_matching("write")), (std::vector<std::string>{"write 4202 3", "write-nr 4202 1"}));
  // No characteristic has this handle, so the read fails with an error.
  EXPECT_THROW(device->read(0x99), BleError);
  stack->peripheral(kSensor).fail_reads = true;
  // The text gives the handle in decimal: 0x16 appears as 22.
  EXPECT_EQ(error_text<BleError>([&] { device->read(out); }),
            kSensor + ": characteristic read failed on handle " + std::to_string(out));
}

TEST_F(OsBleTest, AStackThatNeverAnswersFailsTheCallInsteadOfHangingIt) {
  OsBleClient::Options options;
  // The time a call may go unanswered; the error text quotes the same 0.2 s. It has to be set
  // through make before connected_sensor, which would otherwise build a client with the default.
  options.call_margin = 0.2;
  make(options);
  auto device = connected_sensor();
  stack->peripheral(kSensor).hang_reads = true;
  EXPECT_EQ(error_text<BleTimeoutError>([&] { device->read(device->lookup_char_value_handle("2A00")); }),
            "The operating system's Bluetooth stack did not answer within 0.2 s");
  // The client goes on serving other calls.
  EXPECT_TRUE(device->is_connected());
  EXPECT_EQ(device->lookup_char_value_handle(kInChar), 0x13);
}

TEST_F(OsBleTest, ABlockingCallFromAHandlerIsRefusedRatherThanDeadlocked) {
  auto device = connected_sensor();
  auto in = device->lookup_char_value_handle(kInChar);
  std::string refused;
  std::mutex mutex;
  device->subscribe(
      in,
      [&](const std::optional<Bytes>& value) {
        // The end of a subscription comes without a value; no read is tried then.
        if (!value) return;
        try {
          // The handler is already on the client's thread, and read would wait for that same
          // thread to do the work. It has to throw at once, and the handler catches the error
          // itself to keep its text for the check below.
          device->read(in);
        } catch (const BleError& e) {
          std::lock_guard lock(mutex);
          refused = e.what();
        }
      },
      true);
  // The check follows without waiting, so it relies on notify returning only after the handler has
  // run.
  stack->notify(kSensor, kInChar, Bytes{1});
  std::lock_guard lock(mutex);
  EXPECT_EQ(refused, "A blocking Bluetooth call on the client's own thread would wait for itself");
}

TEST_F(OsBleTest, DevicesOutlivingTheClientFailCleanly) {
  auto device = connected_sensor();
  // The same order as in TearDown, which later finds the client already gone. Releasing the test's
  // pointer is enough to shut the client down, so a device does not keep it alive, and its calls
  // must end in an error instead of reaching for a client that no longer exists.
  stack->stop_clock();
  client.reset();
  EXPECT_EQ(error_text<BleError>([&] { device->read(0x10); }),
            "The operating system's Bluetooth client has been shut down");
}

// ---- Qt's errors ----------------------------------------------------------------------------------

TEST(OsBleQtMapping, QtErrorsMapOntoTheSeamsAndTheirTexts) {
  using A = QBluetoothDeviceDiscoveryAgent;
  // These functions turn one value into another, so the mapping can be checked without an adapter
  // or any Qt Bluetooth object.
  EXPECT_EQ(osble::scan_error_from_qt(A::PoweredOffError), osble::ScanError::powered_off);
  EXPECT_EQ(osble::scan_error_from_qt(A::InvalidBluetoothAdapterError), osble::ScanError::invalid_adapter);
  EXPECT_EQ(osble::scan_error_from_qt(A::MissingPermissionsError), osble::ScanError::missing_permissions);
  EXPECT_EQ(osble::scan_error_from_qt(A::UnknownError), osble::ScanError::unknown);
  using C = QLowEnergyController;
  EXPECT_EQ(osble::link_error_from_qt(C::ConnectionError), osble::LinkError::connection);
  EXPECT_EQ(osble::link_error_from_qt(C::RemoteHostClosedError), osble::LinkError::remote_host_closed);
  EXPECT_EQ(osble::link_error_from_qt(C::UnknownRemoteDeviceError), osble::LinkError::unknown_remote_device);
  // Advertising belongs to the peripheral role, so this error falls under unknown.
  EXPECT_EQ(osble::link_error_from_qt(C::AdvertisingError), osble::LinkError::unknown);
  using S = QLowEnergyService;
  EXPECT_EQ(osble::gatt_error_from_qt(S::CharacteristicWriteError), osble::GattError::characteristic_write);
  EXPECT_EQ(osble::gatt_error_from_qt(S::DescriptorWriteError), osble::GattError::descriptor_write);
  EXPECT_EQ(osble::gatt_error_from_qt(S::OperationError), osble::GattError::operation);
}

// ---- the real stack on this machine ---------------------------------------------------------------

TEST(OsBleRealStack, StartOnAMachineWithoutAUsableAdapterFailsWithOneOfTheUsersTexts) {
  // Uses the default client on the machine's own Bluetooth stack, so the outcome depends on where
  // the test runs.
  auto client = std::make_shared<OsBleClient>();
  std::string text;
  try {
    client->start();
    // The skip leaves the test at once; the checks below run only when start has thrown.
    GTEST_SKIP() << "this machine has a usable Bluetooth adapter";
  } catch (const BleError& e) {
    text = e.what();
  }
  // Two of the texts are fixed and compared whole. The third carries a reason in parentheses that
  // depends on the machine, so only its beginning is compared: rfind with position 0 can match
  // nowhere but at the start.
  const bool known = text == OSBLE_NO_USABLE_ADAPTER || text == OSBLE_COULD_NOT_START ||
                     text.rfind("The operating system's Bluetooth support is not available (", 0) == 0;
  EXPECT_TRUE(known) << text;
  EXPECT_FALSE(client->running());
}

}  // namespace
