#pragma once
// What the sensor's firmware fixes, so that the host library, the application and the simulator
// agree on it: the sensor's status enumeration, its GATT services and the company identifier of
// its advertising.

#include <cstdint>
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

// The byte-stream service: the host writes into one characteristic, the sensor notifies on the
// other. "In" and "out" are named from the sensor in its own descriptions.
inline constexpr const char* BYTE_STREAM_SERVICE_UUID = "00004200-F366-40B2-AC37-70CCE0AA83B1";
inline constexpr const char* BYTE_STREAM_SENSOR_TO_HOST_UUID = "00004201-F366-40B2-AC37-70CCE0AA83B1";
inline constexpr const char* BYTE_STREAM_HOST_TO_SENSOR_UUID = "00004202-F366-40B2-AC37-70CCE0AA83B1";

// The sensor's primary GATT service.
inline constexpr const char* TAVO_SERVICE_UUID = "00002100-5B1E-4347-B07C-97B514DAE121";

// The Bluetooth company identifier under which the sensor sends its manufacturer data (3062).
inline constexpr std::uint16_t ZINTORA_BLE_COMPANY_ID = 0x0BF6;

}  // namespace brivane_firmware_api
