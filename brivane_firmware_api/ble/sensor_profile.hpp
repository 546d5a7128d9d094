#pragma once
// What the sensor's firmware fixes for BLE, so that the host library, the application and the
// simulator agree on it: its GATT services and the company identifier of its advertising (the
// status enumeration, which every road carries, is in rest/device_status.hpp).

#include <cstdint>

namespace brivane_firmware_api {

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
