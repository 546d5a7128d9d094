#pragma once
// The scanned sensor as the research tool sees it: its status enumeration, the status and
// measurement summary it broadcasts in its advertising, and the transport-neutral record that
// the screens keep per sensor.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/ble/sensor_profile.hpp"
#include "brivane_firmware_api/rest/device_status.hpp"

namespace brivane_firmware_api {
class RestClient;
}

namespace device_gui {

using brivane_firmware_api::Bytes;
using brivane_firmware_api::ByteView;

// The sensor's status and the constants of its firmware live in the device library, which the
// simulator shares; the application keeps their names.
using brivane_firmware_api::DeviceStatus;
using brivane_firmware_api::device_status_from_int;
using brivane_firmware_api::status_lower_name;
using brivane_firmware_api::status_name;
using brivane_firmware_api::TAVO_SERVICE_UUID;
using brivane_firmware_api::ZINTORA_BLE_COMPANY_ID;

extern const std::map<char, DeviceStatus> STATUS_LETTERS;

inline const std::vector<int> TAVO_MANUF_DATA_SUPPORTED_VERSIONS = {0};

struct TavoAdvertisedData {
  std::optional<int> manufacturer_id;
  std::optional<Bytes> short_addr;
  std::optional<int> format_version;
  std::optional<DeviceStatus> status;
  std::optional<bool> bytestream_occupied;
  std::optional<double> core_temp;
  std::optional<int> quality;

  // Each throws InvalidValue on bad input.
  static TavoAdvertisedData from_manufacturer_data(int company_id, ByteView data, const std::string& name);
  // The elements of one advertising packet: its one manufacturer-data element and its one
  // complete local name.
  static TavoAdvertisedData from_raw_payload(const std::vector<brivane_firmware_api::AdElement>& elements);
  // A scanned device's advertising, whichever back end reported it: the sensor's manufacturer
  // data, with the advertised name or else `fallback_name`. InvalidValue "No Zintora
  // manufacturer data in advertisement." without it.
  static TavoAdvertisedData from_advertisement(const brivane_firmware_api::Advertisement& advertisement,
                                               const std::string& fallback_name);
  // From the name alone: the status letter between square brackets, else UNKNOWN.
  static TavoAdvertisedData from_name(const std::string& name);
};

// The data of the one element of `ad_type` among `elements`; InvalidValue "Could not fetch from
// ad_type" when there are none or several.
Bytes extract_ad_element(const std::vector<brivane_firmware_api::AdElement>& elements, std::uint8_t ad_type);

// The ANT identifier: the last two octets of the address ("AB:CD" of C0:11:22:33:AB:CD read as
// hexadecimal). InvalidValue for a text that is no BLE address.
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

  // Two scan results of one sensor are one device, whatever their names or status.
  bool operator==(const TavoDevice& other) const { return address_ == other.address_; }
  bool operator<(const TavoDevice& other) const { return address_ < other.address_; }

 private:
  brivane_firmware_api::BleDevicePtr _device;
  std::string address_;
  std::string name_;
  std::set<std::string> ad_services_;
  TavoAdvertisedData adv_data_;
};

// The debug form is the string form.
std::ostream& operator<<(std::ostream& out, const TavoDevice& device);

// Whether the sensor holds logged data: its state is LOGGING, DOWNLOAD_READY or DOWNLOADING.
// Without a state it reads "/info/settings" through `rest_client` (its REST errors propagate);
// with neither it is the caller's error (std::invalid_argument).
bool contains_logging_data(std::optional<DeviceStatus> device_state,
                           brivane_firmware_api::RestClient* rest_client = nullptr);

}  // namespace device_gui

// Devices hash by their address, so sets of them merge two scan results of one sensor.
template <>
struct std::hash<device_gui::TavoDevice> {
  std::size_t operator()(const device_gui::TavoDevice& device) const noexcept {
    return std::hash<std::string>{}(device.address());
  }
};
