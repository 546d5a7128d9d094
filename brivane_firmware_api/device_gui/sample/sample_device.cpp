#include "brivane_firmware_api/device_gui/sample/sample_device.hpp"

namespace brivane_firmware_api::sample {

std::string device_label(const SampleDevice& device) {
  return device.device_name + " (" + device.device_address + ")";
}

}  // namespace brivane_firmware_api::sample
