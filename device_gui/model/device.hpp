#pragma once
// The scanned sensor as the research tool sees it: its status enumeration, the status and
// measurement summary it broadcasts in its advertising, and the transport-neutral record that
// the screens keep per sensor.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "brivane_firmware_api/ble/ble.hpp"

namespace device_gui {

using brivane_firmware_api::Bytes;
using brivane_firmware_api::ByteView;

enum class DeviceStatus : int {
  UNKNOWN = 0,
  READY = 1,
  LOGGING = 2,
  DOWNLOAD_READY = 3,
  MEASURING = 4,
  SHIPPING = 5,
  DOWNLOADING = 6,
  STANDBY = 7,
  FACTORY_RESET = 8,
  ERROR = 9,
  INITIALIZATION = 10,
};

// "UNKNOWN", "READY", ... ; the screens show it lower-cased.
std::string_view status_name(DeviceStatus status);
std::string status_lower_name(DeviceStatus status);
// The status of an integer value; InvalidValue for values outside the enumeration.
DeviceStatus device_status_from_int(int value);

extern const std::map<char, DeviceStatus> STATUS_LETTERS;

inline constexpr const char* TAVO_SERVICE_UUID = "00002100-5B1E-4347-B07C-97B514DAE121";
inline const std::vector<int> TAVO_MANUF_DATA_SUPPORTED_VERSIONS = {0};
inline constexpr int ZINTORA_BLE_COMPANY_ID = 3062;

struct TavoAdvertisedData {
  std::optional<int> manufacturer_id;
  std::optional<Bytes> short_addr;
  std::optional<int> format_version;
  std::optional<DeviceStatus> status;
  std::optional<bool> bytestream_occupied;
  std::optional<double> core_temp;
  std::optional<int> quality;

  // Each throws InvalidValue (or LookupError for a missing element) on bad input.
  static TavoAdvertisedData from_manufacturer_data(int company_id, ByteView data, const std::string& name);
  // `adv_payload`: the parsed AD elements of an advertising packet, each {"Type": name, "Data": [bytes]}.
  static TavoAdvertisedData from_raw_payload(const nlohmann::json& adv_payload);
  // From the name alone: the status letter between square brackets, else UNKNOWN.
  static TavoAdvertisedData from_name(const std::string& name);
};

// The data of the one element of `ad_type` in a parsed payload; InvalidValue
// "Could not fetch from ad_type" when there are none or several.
Bytes extract_ad_element(const nlohmann::json& adv_payload, const std::string& ad_type);

// The ANT identifier: the last five characters of the address text without the colon, in hex.
int ble_addr_to_ant(const std::string& ble_address);

class TavoDevice {
 public:
  explicit TavoDevice(brivane_firmware_api::BleDevicePtr device);

  const brivane_firmware_api::BleDevicePtr& ble_device() const { return _device; }
  const std::string& address() const { return address_; }
  const std::string& name() const { return name_; }
  const std::set<std::string>& ad_services() const { return ad_services_; }
  const TavoAdvertisedData& adv_data() const { return adv_data_; }

  // "TAVO device (download_ready, occ) [C0:11:22:33:12:34]"
  std::string str() const;

  bool operator==(const TavoDevice& other) const { return address_ == other.address_; }
  bool operator<(const TavoDevice& other) const { return address_ < other.address_; }

 private:
  brivane_firmware_api::BleDevicePtr _device;
  std::string address_;
  std::string name_;
  std::set<std::string> ad_services_;
  TavoAdvertisedData adv_data_;
};

}  // namespace device_gui
