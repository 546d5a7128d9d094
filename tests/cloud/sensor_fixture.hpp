#pragma once
// A simulated sensor with its bootloader served over the in-memory link: the device side of the
// framing with a JSON REST server, the host's whole client stack on the other end. Every connect()
// is a new connection on a fresh link, so a test can break one and go on with the next.

#include <memory>
#include <mutex>

#include "brivane_firmware_api/core/event_loop.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "brivane_firmware_api/rest/rest_server.hpp"
#include "sim/serial/sensor.hpp"
#include "tests/support/memory_stream.hpp"

namespace brivane_test {

using namespace brivane_firmware_api;

inline TransmissionSettings link_settings() { return TransmissionSettings(230, 8, 512, 8, 2, /*ack_timeout=*/0.3); }

struct LinkedSensor {
  explicit LinkedSensor(sim::SensorIdentity identity = {}) : sensor(std::move(identity)) {
    sensor.bootloader().set_link_dropper([this] {
      std::lock_guard lock(link_mutex);
      if (link) link->cut();
    });
  }
  ~LinkedSensor() { disconnect(); }

  std::shared_ptr<RestClient> connect(MemoryLinkOptions link_options = {},
                                      std::vector<std::shared_ptr<RestModule>> extra = {}) {
    disconnect();
    {
      std::lock_guard lock(link_mutex);
      link = std::make_unique<MemoryLink>(link_options);
    }
    device = std::make_shared<TransmissionSerial>(link->b(), link_settings());
    server = std::make_unique<JsonRestServer>(device, nullptr, &device_loop.loop());
    server->register_module(sensor.module());
    server->register_module(sensor.bootloader().module());
    for (const auto& m : extra) server->register_module(m);
    server->start();
    RestClientOptions options;
    options.request_timeout = 5;
    client = stack_rest_client(std::make_shared<TransmissionSerial>(link->a(), link_settings()), "rest:pjt", options);
    client->start();
    return client;
  }

  void disconnect() {
    if (client) client->stop();
    client.reset();
    if (server && (server->running() || server->accepting())) server->stop();
    server.reset();
    if (device) device->close();
    device.reset();
    std::lock_guard lock(link_mutex);
    link.reset();
  }

  std::mutex link_mutex;  // the bootloader may cut the link from the server's thread
  sim::SimulatedSensor sensor;
  EventLoopThread device_loop{"device"};
  std::unique_ptr<MemoryLink> link;
  std::shared_ptr<TransmissionSerial> device;
  std::unique_ptr<JsonRestServer> server;
  std::shared_ptr<RestClient> client;
};

}  // namespace brivane_test
