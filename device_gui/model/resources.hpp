#pragma once
// The sensor's resources that the tool uses: their paths and the keys of their JSON maps, in one
// place, and the reads that choose an older resource when the firmware lacks the newer one.
//
//   bool standby = read_standby_allowed(client);   // "/device/settings", else "/standby/settings"
//   int format = read_storage_format(client);      // 0 when "/cbta/data" or its key is missing
//
// The signal storage ("/mem...") and the firmware upload ("/fw/...") keep their resources with
// their own code.

#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/rest/device_status.hpp"

namespace brivane_firmware_api {
class RestClient;
}

namespace device_gui {

namespace resource {
// Identity, firmware, power and permission.
inline constexpr const char* VERSION = "/version";
inline constexpr const char* FW = "/fw";
inline constexpr const char* BATTERY = "/battery";
inline constexpr const char* PERM = "/perm";
inline constexpr const char* PERM_SETTINGS = "/perm/settings";
inline constexpr const char* INFO_SETTINGS = "/info/settings";
inline constexpr const char* TIME = "/time";
// Settings of the sensor and its wearer.
inline constexpr const char* DEVICE_SETTINGS = "/device/settings";
inline constexpr const char* STANDBY_SETTINGS = "/standby/settings";  // older firmware
inline constexpr const char* USER_SETTINGS = "/user/settings";
inline constexpr const char* CBTA_SETTINGS = "/cbta/settings";
inline constexpr const char* CBTAP0_SETTINGS = "/cbtap0/settings";
inline constexpr const char* CBTAP1_SETTINGS = "/cbtap1/settings";
// Measurement.
inline constexpr const char* CBTA_DATA = "/cbta/data";
inline constexpr const char* CBTA_DATA_CURR = "/cbta/data/curr";
// The storage's base, read for its fill level.
inline constexpr const char* MEM = "/mem";
// Heart-rate monitors: the older generation (ANT only) and the newer one (ANT and BLE apart).
inline constexpr const char* HR_PAIR = "/hr/pair";
inline constexpr const char* HR_SCAN = "/hr/scan";
inline constexpr const char* HR_ANT_PAIR = "/hr/ant/pair";
inline constexpr const char* HR_ANT_SCAN = "/hr/ant/scan";
inline constexpr const char* HR_BLE_PAIR = "/hr/ble/pair";
inline constexpr const char* HR_BLE_SCAN = "/hr/ble/scan";
}  // namespace resource

namespace key {
inline constexpr const char* VERSION = "version";
inline constexpr const char* DEVICE_ID = "device_id";
inline constexpr const char* RX_WINDOW = "rx_window";
inline constexpr const char* BATTERY_VOLTAGE = "v";
inline constexpr const char* BATTERY_PERCENT = "p";
inline constexpr const char* PERMISSION = "permission";
inline constexpr const char* PERMISSION_KEY = "rkey";
inline constexpr const char* STATUS = "s";
inline constexpr const char* TIME = "t";
inline constexpr const char* STANDBY = "standby";
inline constexpr const char* HRMODE = "hrmode";
inline constexpr const char* ANTMOX = "antmox";
inline constexpr const char* STANDBY_ALLOWED = "allowed";
inline constexpr const char* FORMAT = "format";
inline constexpr const char* NUM = "num";
}  // namespace key

// The JSON type of a key's value.
enum class KeyType { integer, real, text, flag };

struct KeySpec {
  std::string key;
  KeyType type;
  bool required = true;  // false: the sensor may leave it out
};

// A resource the tool reads, with the keys it reads of the answer.
struct ReadResource {
  std::string path;
  std::vector<KeySpec> keys;
};

// Every resource the tool reads whose keys it relies on (the storage's and the firmware upload's
// are specified with their own code; the heart-rate entries below their lists are read by index).
const std::vector<ReadResource>& READ_RESOURCES();

// The sensor's status from "/info/settings".
brivane_firmware_api::DeviceStatus read_device_status(brivane_firmware_api::RestClient& client);

// The standby flag: "standby" of "/device/settings"; when that resource is missing (404) or has
// no such key, "allowed" of "/standby/settings".
bool read_standby_allowed(brivane_firmware_api::RestClient& client);

// The storage format number of "/cbta/data"; 0 when the resource is missing (404) or has no
// "format".
int read_storage_format(brivane_firmware_api::RestClient& client);

// The number of paired heart-rate monitors. The newer firmware answers "/hr/ant/pair" and
// "/hr/ble/pair"; an older one answers 404 there and has ANT pairings under "/hr/pair" only.
struct HrPairCounts {
  bool newer = true;
  int ant = 0;
  std::optional<int> ble;  // absent on the older generation: no BLE monitors
};
HrPairCounts read_hr_pair_counts(brivane_firmware_api::RestClient& client);

}  // namespace device_gui
