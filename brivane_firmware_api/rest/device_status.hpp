#pragma once
// The sensor's status ("s" of "/info/settings"): it travels over REST on every road (serial, XBee,
// BLE) and in the BLE advertising, so it lives beside the REST vocabulary every road shares.

#include <string>
#include <string_view>

namespace brivane_firmware_api {

// The sensor's operating state. The integer travels in device resources (key "s" of
// "/info/settings") and in the low four bits of the advertised status byte.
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

}  // namespace brivane_firmware_api
