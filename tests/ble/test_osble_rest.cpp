// One REST request through the whole host stack on the OS-adapter client, to a simulated sensor
// behind the scripted stack: the sensor's framing and server run on an in-memory link whose far
// end the fake peripheral feeds with the host's writes and drains into notifications.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "sim/serial/sensor.hpp"
#include "tests/ble/fake_osble.hpp"
#include "tests/support/linked_server.hpp"
#include "tests/support/memory_stream.hpp"

using namespace brivane_firmware_api;
using namespace brivane_test;

namespace {

const std::string kSensor = "C4:11:22:33:12:34";

TEST(OsBleRest, ARequestReachesASimulatedSensorThroughTheClientAndUsesTheNegotiatedMtu) {
  MemoryLink link;
  sim::SimulatedSensor sensor;
  sensor.set_battery(3712, 64);
  EventLoopThread device_loop("sensor");
  auto device_side = std::make_shared<TransmissionSerial>(link.b(), quick_settings());
  JsonRestServer server(device_side, nullptr, &device_loop.loop());
  server.register_module(sensor.module());
  server.start();

  auto stack = std::make_shared<FakeOsStack>();
  auto peripheral = byte_stream_peripheral(kSensor);
  peripheral.mtu = 247;
  auto host_end = link.a();
  peripheral.on_write = [host_end](const std::string& uuid, const Bytes& value) {
    if (uuid != "00004202-f366-40b2-ac37-70cce0aa83b1") return;
    for (std::size_t taken = 0; taken < value.size();) {
      taken += host_end->write(ByteView(value).subspan(taken));
    }
  };
  stack->add_peripheral(peripheral);
  auto client = stack->make_client();
  client->start();

  // What the sensor sends becomes notifications of …4201.
  std::jthread pump([&] {
    for (const auto& event : host_end->event_source()) {
      try {
        stack->notify(kSensor, "00004201-F366-40B2-AC37-70CCE0AA83B1", event.data);
      } catch (const std::exception&) {
        return;
      }
    }
  });

  {
    auto rest = ble_device(client, false, kSensor, 3, 3, quick_settings());
    RestClient::Scope scope(*rest);
    auto battery = rest->read("/battery");
    battery->wait(false);
    ASSERT_EQ(battery->status_code(), STATUS_CODE_OK) << battery->status_message();
    EXPECT_NE(battery->response().dump().find("3712"), std::string::npos) << battery->response().dump();
  }

  // The host wrote in chunks the MTU allows: larger than the minimum's 20 bytes, never above 244.
  std::size_t largest = 0;
  for (const auto& line : stack->log_matching("write-nr 4202 ")) {
    largest = std::max<std::size_t>(largest, std::stoul(line.substr(line.rfind(' ') + 1)));
  }
  EXPECT_GT(largest, 20u);
  EXPECT_LE(largest, 244u);
  // Leaving the channel unsubscribed and disconnected; the shared client stays usable.
  EXPECT_EQ(stack->log_matching("cccd 4201 0000").size(), 1u);
  EXPECT_EQ(stack->log_matching("disconnect " + kSensor).size(), 1u);
  EXPECT_TRUE(client->running());

  server.stop();
  link.cut();
  pump.join();
  stack->stop_clock();
}

}  // namespace
