#pragma once
// Heart-rate monitors around and paired to the sensors, without widgets: the pairing dialog's
// entry read into a request, the scan ("Discover HRM") and the pairing ("Pair HRM") on every
// selected sensor, over either generation of the sensor's heart-rate interface (the newer one with
// ANT and BLE apart is tried first; a not-found answer means the older, ANT-only one).
//
//   auto read = read_pairing_request("123, 12:34:56:78:AB:CD(Polar HRM)");
//   run_hr_pairing(read.request, devices, options, notes, runner);   // "HR pairing finished"
//   run_hr_scanning(devices, options, notes, runner);                // "HR scanning finished"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "device_gui/utilities/utilities.hpp"

namespace device_gui {

inline constexpr const char* HR_PAIRING_FINISHED = "HR pairing finished";
inline constexpr const char* HR_SCANNING_FINISHED = "HR scanning finished";
inline constexpr const char* IDS_INVALID = "Some IDs are invalid.";
inline constexpr const char* HR_NOT_SUPPORTED = "HR monitors not supported";
// The nominal length of the sensor's scans, in seconds: the progress bar's steps.
inline constexpr double ANT_SCAN_DURATION = 5;
inline constexpr double BLE_SCAN_DURATION = 5;
inline constexpr long ANT_ID_MAX = 1048575;

struct BleMonitor {
  std::string address;  // as typed, colons included
  std::string name;     // empty when none was given
  bool operator==(const BleMonitor&) const = default;
};

struct PairingRequest {
  std::vector<long> ant;
  std::vector<BleMonitor> ble;
  bool operator==(const PairingRequest&) const = default;
  Json to_json() const;  // {"ant": [...], "ble": [[address, name], ...]}
};

struct PairingRead {
  std::optional<PairingRequest> request;
  std::vector<std::string> invalid;  // the pieces that are neither
};
// Comma-separated ANT numbers (1 to 1048575) and BLE addresses (six hexadecimal pairs joined by
// colons, an optional "(name)" behind); an empty entry clears.
PairingRead read_pairing_request(const std::string& entry);

// The ANT and BLE pairing commands of the sensor.
Json ant_pair_command(long id);
Json ble_pair_command(const BleMonitor& monitor);
// The 20-bit identifier of an entry's "dev_number" (signed 16-bit) and "tx_type".
long ant_identifier(long dev_number, long tx_type);

// A BLE monitor as the sensor sends it ("123456789ABC", "Polar HRM") as the lines show it:
// "12:34:56:78:9A:BC(Polar HRM)".
std::string ble_item(const std::string& addr, const std::string& name);

// What a sensor holds paired; its BLE monitors' addresses as the sensor sends them.
struct PairedMonitors {
  bool older = false;  // the ANT-only interface
  std::vector<long> ant;
  std::vector<BleMonitor> ble;
};
// Reads the pairing lists; the first reads' request errors propagate (no heart-rate interface).
PairedMonitors read_paired_monitors(brivane_firmware_api::RestClient& client);

inline constexpr const char* HR_LIST_READ = "HR pairing lists read";
// The paired monitors of every sensor, the lines of "Get device info" ("Paired ANT HRMs: ...").
std::string run_hr_list(const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner);

struct HrOptions {
  // Waits between commands and polls; tests pass one that does not sleep.
  std::function<void(std::chrono::duration<double>)> sleep;
  // Polls of one scan before the sensor counts as stuck (the sensor ends a scan after about 5 s).
  int max_polls = 60;
};

void hr_pairing_device(brivane_firmware_api::RestClient& client, const UtilityDevice& device,
                       const PairingRequest& request, const HrOptions& options, UtilityNotes& notes);
// No request: "Cancelled by user"; an empty one clears every sensor's lists.
std::string run_hr_pairing(const std::optional<PairingRequest>& request, const std::vector<UtilityDevice>& devices,
                           const HrOptions& options, UtilityNotes& notes, UtilityRunner& runner);

// What one sensor found; `progress` advances the shared bar by a step or (set) to a value.
struct HrScanProgress {
  std::function<void(double step)> advance;
  std::function<void(double value)> set;
};
void hr_scanning_device(brivane_firmware_api::RestClient& client, const UtilityDevice& device, const HrOptions& options,
                        const HrScanProgress& progress, UtilityNotes& notes);
std::string run_hr_scanning(const std::vector<UtilityDevice>& devices, const HrOptions& options, UtilityNotes& notes,
                            UtilityRunner& runner);

}  // namespace device_gui
