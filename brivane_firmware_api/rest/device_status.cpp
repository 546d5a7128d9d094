#include "brivane_firmware_api/rest/device_status.hpp"

#include <algorithm>
#include <cctype>

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_firmware_api {

namespace {

constexpr std::string_view STATUS_NAMES[] = {"UNKNOWN",   "READY",    "LOGGING",     "DOWNLOAD_READY",
                                             "MEASURING", "SHIPPING", "DOWNLOADING", "STANDBY",
                                             "FACTORY_RESET", "ERROR", "INITIALIZATION"};

}  // namespace

std::string_view status_name(DeviceStatus status) { return STATUS_NAMES[static_cast<int>(status)]; }

std::string status_lower_name(DeviceStatus status) {
  std::string name(status_name(status));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

DeviceStatus device_status_from_int(int value) {
  if (value < 0 || value > static_cast<int>(DeviceStatus::INITIALIZATION)) {
    throw InvalidValue(std::to_string(value) + " is not a valid DeviceStatus");
  }
  return static_cast<DeviceStatus>(value);
}

}  // namespace brivane_firmware_api
