// The simulated sensor behind the real stack on both ends: host framing, filters and JSON client
// against the device framing and the JSON server, over an in-memory byte-stream pair.

#include <gtest/gtest.h>

#include <limits>

#include <chrono>
#include <thread>

#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "sim/serial/sensor.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_stream.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;

namespace {

// Gives each test a fresh server and client: the device framing sits on the b() end of the memory
// link and the host framing on a(). Tests may also go round the link and read or change the sensor
// object directly.
class SimSensorOverLink : public testing::Test {
 protected:
  void SetUp() override {
    device = std::make_shared<TransmissionSerial>(link.b());
    server = std::make_unique<JsonRestServer>(device, nullptr, &loop.loop());
    server->register_module(sensor.module());
    server->start();
    RestClientOptions options;
    options.request_timeout = 5;
    client = stack_rest_client(std::make_shared<TransmissionSerial>(link.a()), "rest:pjt:json", options);
    client->start();
  }
  void TearDown() override {
    // The client stops while the server can still answer. After ServerEndsWhenTheLinkFails the
    // server has already been stopped, so its stop() must tolerate a second call.
    client->stop();
    server->stop();
  }

  // Declaration order matters: members are destroyed in reverse, so the client, server and device
  // go before the sensor, loop and link they were built on.
  brivane_test::MemoryLink link;
  EventLoopThread loop{"sim"};
  // The clock stands still at 1'000'000, so /time can be compared exactly: after an update to
  // 5'000'000 it reads 5'000'000 however long the test takes.
  sim::SimulatedSensor sensor{{}, [] { return std::int64_t{1'000'000}; }};
  std::shared_ptr<TransmissionSerial> device;
  std::unique_ptr<JsonRestServer> server;
  std::shared_ptr<RestClient> client;
};

}  // namespace

TEST_F(SimSensorOverLink, ServesTheCatalogueResources) {
  EXPECT_EQ(client->read("/version")->response(),
            (Json{{"version", "0.4.2"}, {"device_id", "TAVO-SIM-0001"}, {"rx_window", 2048}}));
  EXPECT_EQ(client->read("/battery")->response(), (Json{{"v", 3950}, {"p", 87}}));
  sensor.set_battery(3600, 12);
  EXPECT_EQ(client->read("/battery")->response(), (Json{{"v", 3600}, {"p", 12}}));

  EXPECT_EQ(client->read("/time")->response(), (Json{{"t", 1'000'000}}));
  client->update("/time", Json{{"t", 5'000'000}})->wait();
  EXPECT_EQ(client->read("/time")->response(), (Json{{"t", 5'000'000}}));

  EXPECT_EQ(client->read("/info/settings")->response(), (Json{{"s", 1}}));
  client->update("/info/settings", Json{{"s", 3}})->wait();
  EXPECT_EQ(sensor.status(), sim::DeviceStatus::DOWNLOAD_READY);

  struct Refused {
    std::shared_ptr<Request> request;
    int status;
  };
  // Building the array issues the requests; their statuses are checked afterwards. Against a clock
  // of 1'000'000, the int64 maximum still leaves an offset that fits, the minimum does not, and
  // the uint64 maximum is no signed 64-bit value at all.
  const Refused refused[] = {
      {client->update("/info/settings", Json{{"s", 11}}), 400},
      {client->update("/info/settings", Json{{"x", 1}}), 400},
      {client->update("/time", Json{{"t", "soon"}}), 400},
      // Times whose offset from the sensor's clock overflows (or nearly so) are refused.
      {client->update("/time", Json{{"t", std::numeric_limits<std::int64_t>::max()}}), 400},
      {client->update("/time", Json{{"t", std::numeric_limits<std::int64_t>::min()}}), 400},
      {client->update("/time", Json{{"t", std::numeric_limits<std::uint64_t>::max()}}), 400},
      {client->read("/no/such/resource"), 404},
      {client->update("/version", Json{{"version", "9"}}), 404},  // read-only
  };
  for (const auto& r : refused) EXPECT_EQ(r.request->status_code(), r.status) << r.request->str();
  EXPECT_EQ(client->read("/time")->response(), (Json{{"t", 5'000'000}}));  // the refusals changed nothing
  // response() turns the 404 into an exception, which is why the table above compares
  // status_code() instead.
  EXPECT_THROW(client->read("/nowhere")->response(), NotFoundError);
}

TEST_F(SimSensorOverLink, ServerEndsWhenTheLinkFails) {
  brivane_test::LogCapture cap;
  EXPECT_EQ(client->read("/battery")->status_code(), 200);
  link.cut();
  // Bounds the polling, so a server that never ends fails the expectation below instead of hanging
  // the test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server->running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(server->running());
  server->stop();  // finds the link gone; its consumer thread has ended and is joined
  EXPECT_TRUE(cap.contains("Transmission shutdown"));
  EXPECT_EQ(client->read("/battery")->status_code(), 502);
}
