#pragma once
// A simulated sensor with its bootloader served over the in-memory link: the device side of the
// framing with a JSON REST server, the host's whole client stack on the other end. Every connect()
// is a new connection on a fresh link, so a test can break one and go on with the next.

#include <memory>
#include <vector>

#include "brivane_firmware_api/rest/rest_client.hpp"
#include "sim/serial/sensor.hpp"
#include "tests/support/linked_server.hpp"

namespace brivane_test {

using namespace brivane_firmware_api;

struct LinkedSensor {
  explicit LinkedSensor(sim::SensorIdentity identity = {}) : sensor(std::move(identity)) {
    sensor.bootloader().set_link_dropper([this] { served.cut(); });
  }

  std::shared_ptr<RestClient> connect(MemoryLinkOptions link_options = {},
                                      std::vector<std::shared_ptr<RestModule>> extra = {}) {
    return served.connect({.link = link_options, .extra = std::move(extra)});
  }
  void disconnect() { served.disconnect(); }

  sim::SimulatedSensor sensor;
  LinkedServer served{{sensor.module(), sensor.bootloader().module()}};
};

}  // namespace brivane_test
