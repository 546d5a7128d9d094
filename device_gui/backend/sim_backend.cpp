#include "device_gui/backend/sim_backend.hpp"

#include <algorithm>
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
    DeviceStatus status = ready ? DeviceStatus::DOWNLOAD_READY : others[other++ % std::size(others)];
    // The sensors differ as a real batch does: firmware generations (every fifth, from the fourth, an older one
    // with the older storage layout, without the device settings and the newer heart-rate resources; every
    // seventh a newer one), the wearers, battery charge and how full the storage is.
    const bool older = i % 5 == 3;
    const int storage_format = older ? 0 : 1;
    auto storage = sim::StorageSimOptions::sensor(storage_format, options.seed.value_or(0) * 131 + i);
    // While logging, the storage goes on recording as it is read.
    if (status == DeviceStatus::LOGGING) storage.record_every_requests = 25;
    sim::FleetSensorOptions sensor_options{.status = status, .storage = storage};
    const sim::Wearer wearer{storage.wearer_seed, storage.start_time_us};
    const auto now = sim::body_at(wearer, storage.start_time_us + 3'600'000'000);
    sensor_options.resources["/cbta/data"] = brivane_firmware_api::Json{{"format", storage_format}};
    sensor_options.resources["/cbta/data/curr"] = sim::current_data(storage_format, now);
    if (older) {
      sensor_options.firmware_version = "0.3.9";
      for (const char* path : {"/device/settings", "/hr/ant/pair", "/hr/ble/pair"}) sensor_options.resources[path] = nullptr;
    } else if (i % 7 == 6) {
      sensor_options.firmware_version = "0.5.1";
    }
    auto& sensor = fleet->add_sensor(sensor_options);
    int millivolts = 3600 + static_cast<int>((i * 137) % 550);
    // Some report no charge of their own (0): the tool derives it from the voltage.
    sensor.sensor().set_battery(millivolts, i % 3 == 1 ? 0 : static_cast<int>((millivolts - 3550) * 100 / 550));
    // Storage fill varies between half and all of the recording asked for: fewer than four buckets
    // would leave the preview empty (the endpoints take turns d, d, h, index).
    const std::size_t spread = std::max<std::size_t>(1, options.recorded_buckets / 2);
    std::size_t buckets = options.recorded_buckets;
    if (options.varied_fill && buckets > 0) buckets -= (i * 23) % spread;
    if (buckets > 0) sensor.sensor().storage().record(buckets);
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
