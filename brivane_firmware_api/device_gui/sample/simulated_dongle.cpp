#include "brivane_firmware_api/device_gui/sample/simulated_dongle.hpp"

#include "sim/fleet/fleet.hpp"

namespace brivane_firmware_api::sample {

SimulatedDongle::SimulatedDongle(std::size_t sensors) : _fleet(std::make_unique<sim::SensorFleet>(sim::SensorFleet::Options{.seed = 7})) {
  for (std::size_t i = 0; i < sensors; ++i) {
    sim::FleetSensorOptions options;
    // A new bucket every few requests while recording: a recording grows while the tool watches.
    options.storage.record_every_requests = 4;
    auto& sensor = _fleet->add_sensor(options);
    sensor.sensor().storage().record(12 + 4 * i);
  }
}

SimulatedDongle::~SimulatedDongle() { _fleet->close(); }

const std::string& SimulatedDongle::port() const { return _fleet->port(); }

}  // namespace brivane_firmware_api::sample
