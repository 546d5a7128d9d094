#pragma once
// A simulated sensor: the state behind the device resources and the REST module that serves them.
// The module is transport-neutral, so the same sensor can be served over a serial link, a BLE
// byte stream or by a fleet of simulated devices.
//
//   SimulatedSensor sensor;                        // default identity
//   server.register_module(sensor.module());       // any RestServer
//   sensor.set_battery(3700, 40);                   // change what it reports, from any thread

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "brivane_firmware_api/rest/device_status.hpp"
#include "sim/firmware/bootloader.hpp"
#include "sim/serial/heart_rate.hpp"
#include "sim/storage/signal_storage.hpp"

namespace sim {

// The sensor's operating states, as they travel in "/info/settings".
using brivane_firmware_api::DeviceStatus;

struct SensorIdentity {
  std::string version = "0.4.2";
  std::string device_id = "TAVO-SIM-0001";
  int rx_window = 2048;  // bytes the sensor's receive window holds
  StorageSimOptions storage;
  // The firmware description's model, channel and key (its devid and version are the above).
  std::string model = "TAVO-2";
  std::string channel = "1";  // the server's channel id
  BootloaderOptions bootloader;
  // Resources served as they are (a null value is not served: 404; those ending "/settings" take
  // updates of their keys), such as the
  // settings a download writes into its file header.
  std::map<std::string, brivane_firmware_api::Json> resources = default_resources();
  // The heart-rate monitors around it; its pairing lists and scans ("/hr/...") are served by
  // SimulatedHeartRate from the entries of `resources`.
  HeartRateSimOptions heart_rate;

  static std::map<std::string, brivane_firmware_api::Json> default_resources();
};

class SimulatedSensor {
 public:
  using Clock = std::function<std::int64_t()>;  // microseconds since 1970 UTC

  explicit SimulatedSensor(SensorIdentity identity = {}, Clock clock = nullptr);

  // The REST module with the sensor's resources; unknown paths are left to the server (404).
  std::shared_ptr<brivane_firmware_api::RestModule> module() const { return _module; }
  // The signal storage, served by its own module (storage().module()).
  SimulatedStorage& storage() { return *_storage; }
  // The bootloader with the firmware resources, served by its own module (bootloader().module());
  // "/version" reports the version it runs.
  SimulatedBootloader& bootloader() { return *_bootloader; }
  // The heart-rate monitors paired to it and its scans.
  SimulatedHeartRate& heart_rate() { return *_heart_rate; }

  const SensorIdentity& identity() const { return _identity; }
  void set_battery(int millivolts, int percent);
  DeviceStatus status() const;
  // From any thread, the REST update of "/info/settings" included; the listener hears each change.
  void set_status(DeviceStatus status);
  // Called after every status change (outside the sensor's lock), on the thread that made it; the
  // host of the simulation makes what the sensor advertises follow it.
  void set_status_listener(std::function<void(DeviceStatus)> listener);
  // The sensor's clock: the host clock plus the offset set through "/time".
  std::int64_t time_us() const;
  // A served resource as it is now (settings updates included); null when not served.
  brivane_firmware_api::Json resource(const std::string& path) const;
  // The permission key last written into "/perm/settings" (empty: none).
  std::string permission_key() const;
  // Called on the server's thread before a request of this module is answered, with the method
  // letter and path ("R /version", "U /info/settings"); tests break links here.
  void set_request_hook(std::function<void(const std::string&)> hook);

 private:
  void _build_module();
  void _hook(const std::string& request);

  SensorIdentity _identity;
  Clock _clock;
  mutable std::mutex _mutex;
  int _battery_mv = 3950;
  int _battery_percent = 87;
  DeviceStatus _status = DeviceStatus::READY;
  std::int64_t _clock_offset_us = 0;
  std::map<std::string, brivane_firmware_api::Json> _resources;  // guarded by _mutex
  std::string _permission_key;
  std::function<void(const std::string&)> _request_hook;
  std::function<void(DeviceStatus)> _status_listener;
  std::shared_ptr<brivane_firmware_api::RestModule> _module;
  std::unique_ptr<SimulatedStorage> _storage;
  std::unique_ptr<SimulatedBootloader> _bootloader;
  std::unique_ptr<SimulatedHeartRate> _heart_rate;
};

}  // namespace sim
