#pragma once
// A sensor as the sample tool knows it from a scan: its name and address. Two records of the same
// sensor (equal addresses) are the same device, whatever name they carry.

#include <string>

namespace brivane_firmware_api::sample {

struct SampleDevice {
  std::string device_name;
  std::string device_address;

  const std::string& name() const { return device_name; }
  const std::string& address() const { return device_address; }
  bool operator==(const SampleDevice& other) const { return device_address == other.device_address; }
};

// "TAVO 12:34 (C4:7A:11:22:12:34)": how a device is shown in the lists.
std::string device_label(const SampleDevice& device);

}  // namespace brivane_firmware_api::sample
