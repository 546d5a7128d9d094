/*
 * Answers scans and address look-ups from the in_range list and logs what was asked; an unknown
 * address gets a new device, which later scans see too.
 */
#include "tests/ble/fake_ble.hpp"

namespace brivane_test {

BleScanResult FakeBleClient::scan_devices(const BleScanRequest& request) {
  scans.push_back(request);
  BleScanResult result;
  for (auto& d : in_range) {
    auto services = d->ad_services();
    if (request.service_uuid && !services.count(*request.service_uuid)) continue;
    // The address filter applies to devices alone, so service_only also holds matches at other
    // addresses.
    result.service_only.insert(d);
    if (!request.device_address || *request.device_address == d->address()) result.devices.insert(d);
  }
  return result;
}

BleDevicePtr FakeBleClient::device_from_address(const std::string& address, std::optional<BleAddressType>) {
  from_address_calls.push_back(address);
  for (auto& d : in_range) {
    if (d->address() == address) return d;
  }
  auto d = std::make_shared<FakeBleDevice>(address);
  in_range.push_back(d);
  return d;
}

}  // namespace brivane_test
