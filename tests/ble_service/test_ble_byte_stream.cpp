/*
 * Runs the central and peripheral sides of the BLE byte stream against in-memory fakes, so no
 * radio is needed. The fixture puts one fake device in range of a fake client; a test sets
 * switches on the device, opens a stream by address, calls start() before writing or reading
 * events, and then compares the takes, events, log lines and the fakes' counters. The last test
 * turns the roles round: a fake server captures the services that the peripheral registers, and
 * the test plays the central by calling the characteristics' handlers directly.
 */
#include <gtest/gtest.h>

#include <future>

#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "tests/ble/fake_ble.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using brivane_test::FakeBleClient;
using brivane_test::FakeBleDevice;
using brivane_test::LogCapture;

namespace {

constexpr const char* kAddr = "C4:00:00:00:00:01";

// GoogleTest builds a new instance for each test, so counters and failure switches start afresh
// and cannot leak from one test into the next.
struct Fixture : ::testing::Test {
  std::shared_ptr<FakeBleClient> client = std::make_shared<FakeBleClient>();
  std::shared_ptr<FakeBleDevice> device = std::make_shared<FakeBleDevice>(kAddr, "TAVO");
  Fixture() { client->in_range = {device}; }
};

// Offers the rest of the data until it has all been taken, and records what each call accepted. A
// take of 0 is recorded too and the same bytes are offered again, so a stream that refuses for
// good would keep this loop running.
std::vector<std::size_t> write_all(ByteStream& stream, std::size_t n) {
  Bytes data(n, 0xAB);
  std::vector<std::size_t> takes;
  std::size_t done = 0;
  while (done < n) {
    std::size_t t = stream.write(ByteView(data).subspan(done));
    takes.push_back(t);
    done += t;
  }
  return takes;
}

}  // namespace

using BleByteStreamTest = Fixture;

// An ATT write carries 3 bytes of header, so MTU 23 leaves 20 (50 = 20+20+10) and MTU 40 leaves 37
// (50 = 37+13). With 247 all 50 bytes fit in one write. An MTU of 10, below the BLE minimum of 23,
// must still give chunks of 20.
TEST_F(BleByteStreamTest, WritesAreChunkedByTheDeviceMtu) {
  struct Case {
    int mtu;
    std::vector<std::size_t> takes;
  } cases[] = {{23, {20, 20, 10}}, {247, {50}}, {10, {20, 20, 10}}, {40, {37, 13}}};
  for (const auto& c : cases) {
    device->mtu_value = c.mtu;
    BleByteStream stream(client, false, kAddr);
    stream.start();
    EXPECT_EQ(write_all(stream, 50), c.takes) << "mtu " << c.mtu;
    stream.close();
  }
}

TEST_F(BleByteStreamTest, NotStartedStreamRefusesWritesAndHasAnEndedSequence) {
  BleByteStream stream(client, false, kAddr);
  try {
    stream.write(Bytes{1});
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Device not connected!");
  }
  // With no start() there is nothing to wait for: next() has to report the end instead of
  // blocking.
  EXPECT_FALSE(stream.event_source().next().has_value());
}

TEST_F(BleByteStreamTest, NotificationsBecomeEventsAndConnectionLossEndsTheSequence) {
  BleByteStream stream(client, false, kAddr);
  stream.start();
  EXPECT_EQ(device->subscribe_log, std::vector<std::string>{"on:17"});
  // The sequence is read after all three deliveries, so events have to be queued and the loss must
  // not overtake the data that came before it.
  EventSequence seq = stream.event_source();
  device->deliver(Bytes{1, 2, 3});
  device->deliver(Bytes{4});
  device->deliver(std::nullopt);  // the link is lost
  auto a = seq.next();
  auto b = seq.next();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, (Bytes{1, 2, 3}));
  EXPECT_EQ(b->data, (Bytes{4}));
  EXPECT_FALSE(seq.next().has_value());
  // A later close still unsubscribes and disconnects.
  stream.close();
  EXPECT_EQ(device->subscribe_log, (std::vector<std::string>{"on:17", "off:17"}));
  EXPECT_EQ(device->disconnects, 1);
}

TEST_F(BleByteStreamTest, BackEndWriteFailuresReachTheFramingAsIoErrors) {
  BleByteStream stream(client, false, kAddr);
  stream.start();
  // An IoError and a system_error from the back end collapse into one fixed text, while a
  // BleConnectError keeps its type name and message.
  struct Case {
    std::function<void()> fail;
    const char* text;
  } cases[] = {
      {[] { throw IoError("EIO"); }, "OSError!?"},
      {[] { throw std::system_error(std::make_error_code(std::errc::broken_pipe)); }, "OSError!?"},
      {[] { throw BleConnectError("not connected"); }, "BleConnectError: not connected"},
  };
  for (const auto& c : cases) {
    device->on_write_no_response = [&](ByteView) { c.fail(); };
    try {
      stream.write(Bytes{1});
      FAIL();
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(BleByteStreamTest, MissingCharacteristicReconnectsUntilTheServiceIsUsable) {
  LogCapture capture;
  // Two discoveries without the characteristic cost two connections, each dropped again, and the
  // third succeeds: 3 connects, 2 disconnects and 2 log entries.
  device->discoveries_missing_out = 2;
  BleByteStream stream(client, false, kAddr);
  stream.start();
  EXPECT_EQ(device->connects, 3);
  EXPECT_EQ(device->disconnects, 2);
  EXPECT_EQ(capture.count("Byte stream service not usable on this connection, reconnecting\n"
                          "LookupError: 00004202-F366-40B2-AC37-70CCE0AA83B1"),
            2u);
  EXPECT_EQ(stream.write(Bytes{7}), 1u);
}

TEST_F(BleByteStreamTest, WithoutRetriesTheLookupErrorGoesToTheCaller) {
  device->discoveries_missing_out = 1;
  // The final 0 allows no retry, so a single failed discovery, which the test above gets past,
  // ends start() with the error. The stream cleans up by itself, as close() is not called here.
  BleByteStream stream(client, true, kAddr, std::nullopt, 3, 0);
  EXPECT_THROW(stream.start(), LookupError);
  EXPECT_EQ(device->disconnects, 1);
  EXPECT_EQ(client->closes, 1);  // the managed client is closed with the failed connection
}

TEST_F(BleByteStreamTest, UnsubscribeFailureStillEndsTheSequenceAndDisconnects) {
  BleByteStream stream(client, true, kAddr);
  stream.start();
  EventSequence seq = stream.event_source();
  device->fail_unsubscribe = true;
  // The exception must come after the rest of the teardown: the sequence has ended, the device is
  // disconnected and the client is closed, all despite the failure.
  EXPECT_THROW(stream.close(), BleError);
  EXPECT_FALSE(seq.next().has_value());
  EXPECT_EQ(device->disconnects, 1);
  EXPECT_EQ(client->closes, 1);
  EXPECT_NO_THROW(stream.close());  // nothing left to close but the manager
}

TEST_F(BleByteStreamTest, StaticScanFiltersOnTheServiceUnlessToldOtherwise) {
  auto foreign = std::make_shared<FakeBleDevice>("C4:00:00:00:00:02");
  foreign->advertised = {"180D"};
  client->in_range.push_back(foreign);
  EXPECT_EQ(BleByteStream::static_scan_devices(*client).devices.size(), 1u);
  EXPECT_EQ(client->scans.back().service_uuid, std::optional<std::string>(BleByteStream::SERVICE_UUID));
  // An explicitly empty optional switches the service filter off, which is different from leaving
  // the argument out: then the stream's own service UUID is the filter.
  EXPECT_EQ(BleByteStream::static_scan_devices(*client, std::optional<std::string>{}).devices.size(), 2u);
  BleByteStream stream(client, false, std::nullopt, std::nullopt, 0.25);
  stream.scan();
  EXPECT_EQ(client->scans.back().timeout, 0.25);
}

// ---- peripheral side ---------------------------------------------------------------------------

namespace {

// Stands in for the BLE server and keeps the registered services, so that the test can reach the
// characteristics. The registration counts into this object through a pointer, so the server has
// to outlive it.
struct FakeServer : BleServer {
  struct Registration : BlePeripheralRegistration {
    BlePeripheral& p;
    int* destroyed;
    Registration(BlePeripheral& peripheral, int* d) : p(peripheral), destroyed(d) {}
    std::string peripheral_class_path_and_name() const override { return "test.Peripheral"; }
    BlePeripheral& peripheral() const override { return p; }
    void destroy() override { ++*destroyed; }
  };
  int registered = 0, destroyed = 0;
  std::vector<std::shared_ptr<BlePeripheral::Service>> services;
  BleServer& start() override { return *this; }
  BleServer& close() override { return *this; }
  std::unique_ptr<BlePeripheralRegistration> register_peripheral(BlePeripheral& peripheral) override {
    ++registered;
    services = peripheral.services();
    EXPECT_EQ(peripheral.ad_services(), std::vector<std::string>{BleByteStreamService::SERVICE_UUID});
    return std::make_unique<Registration>(peripheral, &destroyed);
  }
};

}  // namespace

TEST(BleByteStreamPeripheral, ServiceLayoutNotificationsAndReceivedWrites) {
  LogCapture capture;
  FakeServer server;
  {
    // The peripheral lives in an inner block so that its destructor runs before the destroy count
    // is checked, while the server still exists.
    BleByteStreamPeripheral peripheral(server);
    BleByteStreamService& service = peripheral.enter();
    EXPECT_THROW(peripheral.enter(), std::logic_error);
    ASSERT_EQ(server.services.size(), 1u);
    auto& chars = server.services[0]->characteristics();
    ASSERT_EQ(chars.size(), 2u);
    EXPECT_EQ(chars[0]->uuid(), "00004201-F366-40B2-AC37-70CCE0AA83B1");
    EXPECT_EQ(chars[0]->user_description(), std::optional<std::string>("out"));
    EXPECT_EQ(chars[1]->uuid(), "00004202-F366-40B2-AC37-70CCE0AA83B1");
    EXPECT_EQ(chars[1]->properties(), (std::set{BlePeripheral::CharProp::WRITE_WITHOUT_RESPONSE,
                                                BlePeripheral::CharProp::WRITE}));

    // No central subscribed: bytes count as written, one info line.
    EXPECT_EQ(write_all(service, 45), (std::vector<std::size_t>{20, 20, 5}));
    EXPECT_EQ(capture.count("Discarding BleByteStream data since no subscribers are listening ..."), 1u);

    std::vector<Bytes> notified;
    int no_buffer = 1;
    // The first notification is refused for lack of a buffer, so that write takes 0 bytes and
    // write_all offers the same 20 again: 0, 20, 20, 5, with 3 notifications delivered.
    chars[0]->on_notify(true, [&](ByteView v) {
      if (no_buffer-- > 0) return BlePeripheral::NotifyResult::NO_BUFFER;
      notified.emplace_back(v.begin(), v.end());
      return BlePeripheral::NotifyResult::OK;
    });
    EXPECT_EQ(write_all(service, 45), (std::vector<std::size_t>{0, 20, 20, 5}));
    EXPECT_EQ(notified.size(), 3u);

    chars[1]->on_write(Bytes{9});  // before start: dropped
    service.start();
    chars[1]->on_write(Bytes{1, 2});
    service.close();
    // Taken after close(), the sequence still hands out what was queued before it ends. The first
    // event being {1, 2} shows that the early {9} was dropped.
    EventSequence seq = service.event_source();
    auto e = seq.next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->data, (Bytes{1, 2}));
    EXPECT_FALSE(seq.next());
  }
  EXPECT_EQ(server.registered, 1);
  EXPECT_EQ(server.destroyed, 1);
}
