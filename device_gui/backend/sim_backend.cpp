/*
 * Builds a fleet of simulated sensors with a mix of statuses and recorded data, and gives the
 * ports of its virtual dongles to the BLED112 back end, which then works on them as on real ones.
 * The fleet is owned here and closed on destruction.
 */
#include "device_gui/backend/sim_backend.hpp"

#include <iterator>

#include "brivane_firmware_api/core/log.hpp"
#include "sim/fleet/fleet.hpp"

namespace device_gui {

namespace {

std::unique_ptr<sim::SensorFleet> make_fleet(const SimFleetOptions& options) {
  using sim::DeviceStatus;
  auto fleet = std::make_unique<sim::SensorFleet>(sim::SensorFleet::Options{.seed = options.seed, .dongles = options.dongles});
  const DeviceStatus others[] = {DeviceStatus::READY, DeviceStatus::LOGGING, DeviceStatus::STANDBY};
  std::size_t other = 0;
  for (std::size_t i = 0; i < options.sensors; ++i) {
    bool ready = options.download_ready_every > 0 && i % options.download_ready_every == 0;
    // With 5 sensors and one in 3 download-ready, sensors 0 and 3 are download-ready and 1, 2, 4
    // become ready, logging and standby.
    DeviceStatus status = ready ? DeviceStatus::DOWNLOAD_READY : others[other++ % std::size(others)];
    sim::StorageSimOptions storage;
    // While logging, the storage goes on recording as it is read.
    if (status == DeviceStatus::LOGGING) storage.record_every_requests = 25;
    auto& sensor = fleet->add_sensor({.status = status, .storage = storage});
    if (options.recorded_buckets > 0) sensor.sensor().storage().record(options.recorded_buckets);
    if (status == DeviceStatus::LOGGING) sensor.sensor().storage().set_state("recording");
    brivane_firmware_api::get_logger("brivane.ble").debug("Simulated sensor {} [{}] {}", sensor.name(), sensor.address(),
                                                          brivane_firmware_api::status_lower_name(status));
  }
  return fleet;
}

}  // namespace

// The base is built before the fleet exists, so the lister must not be called until construction
// is over.
SimBackend::SimBackend(std::optional<int> max_concurrent, SimFleetOptions options)
    : Bled112Backend(max_concurrent, [this] { return _fleet->ports(); }), _fleet(make_fleet(options)) {}

SimBackend::~SimBackend() { _fleet->close(); }

}  // namespace device_gui
