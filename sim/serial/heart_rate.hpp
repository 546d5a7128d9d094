#pragma once
// The simulated sensor's heart-rate monitors: the pairing lists and the scans of either generation
// of the interface (the older one, ANT only, under "/hr/pair" and "/hr/scan"; the newer one under
// "/hr/ant/..." and "/hr/ble/..."). Which resources exist follows the sensor's resource map: a
// generation whose list resource is null there is not served (404), as on a firmware without it.
//
// A scan reports "running" for a few reads after it was started and then the monitors around the
// sensor, so a host sees it end after a moment without anything waiting on a clock.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brivane_firmware_api/core/json.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"

namespace sim {

struct HeartRateSimOptions {
  // Found by an ANT scan: {"dev_number", "tx_type"} entries; by a BLE scan: {"addr", "name"}.
  std::vector<brivane_firmware_api::Json> ant_around = {
      {{"dev_number", 12345}, {"tx_type", 1}}, {{"dev_number", 4464}, {"tx_type", 17}},  // 70000
  };
  std::vector<brivane_firmware_api::Json> ble_around = {{{"addr", "123456789ABC"}, {"name", "Polar HRM"}}};
  // Reads of a started scan that still report it running.
  int scan_reads = 2;
  // Whether the older interface has "/hr/pair/clear" (some of its firmware only removes one by one).
  bool older_clear = true;
};

class SimulatedHeartRate {
 public:
  using Resources = std::map<std::string, brivane_firmware_api::Json>;
  // `resources` decides the generations served and the monitors paired at first ("/hr/ant/pair/0").
  SimulatedHeartRate(const Resources& resources, HeartRateSimOptions options);

  // Adds the routes to `module`; `hook` hears "C /hr/ant/pair {...}" before each request.
  void add_routes(brivane_firmware_api::RestModule& module, std::function<void(const std::string&)> hook);

  // The paired entries of a list: "/hr/pair", "/hr/ant/pair" or "/hr/ble/pair".
  std::vector<brivane_firmware_api::Json> paired(const std::string& list) const;

 private:
  struct Scan {
    bool served = false;
    int reads_left = 0;
    bool started = false;
    std::vector<brivane_firmware_api::Json> found;
  };
  struct List {
    bool served = false;
    std::vector<brivane_firmware_api::Json> entries;
  };
  brivane_firmware_api::Json _scan_state(const std::string& path, bool ble);

  HeartRateSimOptions _options;
  mutable std::mutex _mutex;
  std::map<std::string, List> _lists;  // by list path
  std::map<std::string, Scan> _scans;  // by scan path
};

}  // namespace sim
