// The simulated fleet through the real BLED112 back end, byte stream, framing and REST client:
// what a host program sees of sensors behind a dongle.

#include <dirent.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"
#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "device_gui/model/device.hpp"
#include "sim/fleet/fleet.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using sim::DeviceStatus;
using sim::FleetSensorOptions;
using sim::SensorFleet;
using brivane_test::LogCapture;
using brivane_test::eventually;

[[maybe_unused]] std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
  }
  return n;
}

// Short answer time-outs on the host side keep failures quick; the modelled link answers within
// a few connection events.
TransmissionSettings host_settings() { return TransmissionSettings(230, 8, 512, 8, 2, /*ack_timeout=*/1.0); }

std::shared_ptr<RestClient> client_for(const SensorFleet& fleet, const std::string& address, int retries = 3) {
  RestClientOptions options;
  options.request_timeout = 10;
  return ble_with_bled112_device(fleet.port(), address, /*connect_timeout=*/1.0, retries, host_settings(),
                                 DEFAULT_CLIENT_KIND, options);
}

std::shared_ptr<Request> get(RestClient& client, const std::string& uri) {
  auto request = client.read(uri);
  request->wait(false);
  return request;
}

}  // namespace

TEST(FleetScan, FindsEverySensorAmongForeignAndMalformedAdvertisers) {
  SensorFleet fleet(SensorFleet::Options{.seed = 7});
  struct Case {
    DeviceStatus status;
    bool occupied;
    std::string shown;
  };
  const Case cases[] = {
      {DeviceStatus::READY, false, "(ready)"},
      {DeviceStatus::DOWNLOAD_READY, true, "(download_ready, occ)"},
      {DeviceStatus::LOGGING, false, "(logging)"},
  };
  // The odd devices come first, so their packets reach the host before the sensors' ones.
  fleet.add_malformed_advertiser();
  fleet.add_foreign_advertiser();
  std::map<std::string, const Case*> expected;
  for (const auto& c : cases) {
    auto& sensor = fleet.add_sensor({.status = c.status, .occupied = c.occupied});
    expected[sensor.address()] = &c;
    EXPECT_EQ(sensor.name(), "TAVO " + sensor.address().substr(12));
  }

  LogCapture cap;
  BleDeviceSet found = ble_with_bled112_scan(fleet.port(), 1.0);
  ASSERT_EQ(found.size(), 3u);
  for (const auto& device : found) {
    ASSERT_TRUE(expected.count(device->address())) << device->address();
    device_gui::TavoDevice tavo(device);
    const Case& c = *expected[device->address()];
    EXPECT_EQ(tavo.name(), "TAVO " + device->address().substr(12));
    EXPECT_EQ(tavo.str(), "TAVO device " + c.shown + " [" + device->address() + "]");
    ASSERT_TRUE(tavo.adv_data().core_temp.has_value());
    EXPECT_DOUBLE_EQ(*tavo.adv_data().core_temp, 37.123);
    EXPECT_EQ(tavo.ad_services().count(BleByteStream::SERVICE_UUID), 1u) << tavo.str();
  }
}

TEST(FleetRest, ReadsEachSensorsOwnResources) {
  SensorFleet fleet(SensorFleet::Options{.seed = 11});
  auto& a = fleet.add_sensor();
  auto& b = fleet.add_sensor({.status = DeviceStatus::STANDBY});
  b.sensor().set_battery(3600, 20);
  for (auto* sensor : {&a, &b}) {
    auto client = client_for(fleet, sensor->address());
    RestClient::Scope scope(*client);
    auto version = get(*client, "/version");
    ASSERT_EQ(version->status_code(), STATUS_CODE_OK) << version->status_message();
    EXPECT_EQ(version->response()["device_id"], "TAVO-SIM-" + sensor->address().substr(12, 2) + sensor->address().substr(15, 2));
    auto battery = get(*client, "/battery");
    ASSERT_EQ(battery->status_code(), STATUS_CODE_OK) << battery->status_message();
    EXPECT_EQ(battery->response()["v"], sensor == &a ? 3950 : 3600);
    auto settings = get(*client, "/info/settings");
    EXPECT_EQ(settings->response()["s"], sensor == &a ? 1 : 7);
  }
  EXPECT_TRUE(eventually([&] { return !a.link_running() && !b.link_running(); }));
}

// The host's eight priming packets reach the sensor and are answered, and so are the sensor's own,
// although the sensor's link starts before the host has subscribed to its notifications: nothing
// times out while the channel stays idle for longer than a packet's every try.
TEST(FleetLink, PrimingPacketsAreAcknowledgedOnAnIdleChannel) {
  SensorFleet fleet(SensorFleet::Options{.seed = 3});
  auto& sensor = fleet.add_sensor();
  LogCapture cap;
  auto client = client_for(fleet, sensor.address());
  {
    RestClient::Scope scope(*client);
    ASSERT_TRUE(eventually([&] { return sensor.link_running(); }));
    // ack_timeout 1 s with 2 re-sends on both sides: an unanswered packet fails within 3 s.
    std::this_thread::sleep_for(3500ms);
    auto battery = get(*client, "/battery");
    EXPECT_EQ(battery->status_code(), STATUS_CODE_OK) << battery->status_message();
  }
  for (const auto& message : cap.messages()) {
    EXPECT_EQ(message.rfind("timeout for packet", 0), std::string::npos) << message;
  }
  EXPECT_EQ(sensor.links_started(), 1u);
}

TEST(FleetLink, ConnectIsRetriedWhenTheFirstAttemptsNeverComplete) {
  SensorFleet fleet(SensorFleet::Options{.seed = 5});
  auto& sensor = fleet.add_sensor({.refuse_connects = 2});
  auto client = client_for(fleet, sensor.address(), /*retries=*/3);
  RestClient::Scope scope(*client);
  auto battery = get(*client, "/battery");
  EXPECT_EQ(battery->status_code(), STATUS_CODE_OK) << battery->status_message();
  EXPECT_GE(fleet.dongle().count_command("gap_connect_direct"), 3u);
  EXPECT_EQ(sensor.peripheral().stats().connections, 1u);
}

TEST(FleetLink, TooFewRetriesForARefusingSensorFailCleanly) {
  SensorFleet fleet(SensorFleet::Options{.seed = 6});
  auto& sensor = fleet.add_sensor({.refuse_connects = 5});
  std::size_t before = thread_count();
  auto client = client_for(fleet, sensor.address(), /*retries=*/1);
  EXPECT_ANY_THROW(client->start());
  client->stop();
  client.reset();
  EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads, " << before << " before";
  EXPECT_EQ(sensor.links_started(), 0u);
}

// The first connection's database lacks …4202: the byte stream gives that connection up and
// connects again, and the sensor serves the second connection on a fresh link.
void expect_reconnect_after_unusable_service(bool managed_dongle) {
  SensorFleet fleet(SensorFleet::Options{.seed = 8});
  auto& sensor = fleet.add_sensor({.first_connection_without_in = true});
  std::shared_ptr<BleBlueGigaClient> dongle;
  std::shared_ptr<RestClient> client;
  if (managed_dongle) {
    client = client_for(fleet, sensor.address());
  } else {
    dongle = BleBlueGigaClient::open(fleet.port());
    dongle->start();
    RestClientOptions options;
    options.request_timeout = 10;
    client = ble_device(dongle, false, sensor.address(), 1.0, 3, host_settings(), DEFAULT_CLIENT_KIND, options);
  }
  {
    RestClient::Scope scope(*client);
    auto battery = get(*client, "/battery");
    EXPECT_EQ(battery->status_code(), STATUS_CODE_OK) << battery->status_message();
  }
  if (dongle) dongle->close();
  EXPECT_EQ(sensor.peripheral().stats().connections, 2u);
  EXPECT_EQ(sensor.links_started(), 2u);
  EXPECT_TRUE(eventually([&] { return !sensor.link_running(); }));
}

TEST(FleetLink, ReconnectsWhenTheFirstConnectionLacksTheWritableCharacteristic) {
  expect_reconnect_after_unusable_service(false);
}

// Through the factory that owns its dongle: giving up the first connection must keep the dongle
// open for the second.
TEST(FleetLink, ReconnectsWithAnOwnedDongleWhenTheFirstConnectionLacksTheWritableCharacteristic) {
  expect_reconnect_after_unusable_service(true);
}

TEST(FleetLink, LinkLostDuringARequestEndsItWithoutHanging) {
  SensorFleet fleet(SensorFleet::Options{.seed = 9});
  auto& sensor = fleet.add_sensor();
  auto client = client_for(fleet, sensor.address());
  auto started = std::chrono::steady_clock::now();
  {
    RestClient::Scope scope(*client);
    auto first = get(*client, "/version");
    ASSERT_EQ(first->status_code(), STATUS_CODE_OK) << first->status_message();
    // The sensor's first notification after this (its answer to the request) never arrives.
    sensor.drop_link_after_notifications(1);
    auto lost = get(*client, "/version");
    EXPECT_EQ(lost->status_code(), STATUS_CODE_BADGATE);
    EXPECT_EQ(lost->status_message(), "502 Transmission is closed");
    auto after = get(*client, "/battery");
    EXPECT_EQ(after->status_code(), STATUS_CODE_BADGATE);
  }
  // Well below the request time-out of 10 s: the loss ended the request, not a timer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  EXPECT_TRUE(eventually([&] { return !sensor.link_running(); }));
  EXPECT_FALSE(sensor.peripheral().is_connected());
}

TEST(FleetScan, AScanThatFailsStillClosesTheDongle) {
  SensorFleet fleet(SensorFleet::Options{.seed = 10});
  fleet.add_sensor();
  std::size_t before = thread_count();
  std::thread unplug([&] {
    eventually([&] { return fleet.dongle().scanning(); });
    fleet.dongle().unplug();
  });
  EXPECT_ANY_THROW(ble_with_bled112_scan(fleet.port(), 5.0));
  unplug.join();
  EXPECT_TRUE(eventually([&] { return thread_count() == before; })) << thread_count() << " threads, " << before << " before";
}
