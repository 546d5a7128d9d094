/*
 * Turns the error codes of the seam into short English phrases, with one overload of to_string per
 * enumeration. The views returned point at string literals, so they stay valid for the whole run
 * and need no copy. The functions hold no state and can be called from any thread.
 */
#include "brivane_firmware_api/ble/osble/osble_seam.hpp"

namespace brivane_firmware_api::osble {

std::string_view to_string(ScanError error) {
  switch (error) {
    case ScanError::powered_off: return "the Bluetooth adapter is switched off";
    case ScanError::invalid_adapter: return "no valid Bluetooth adapter";
    case ScanError::input_output: return "input/output error of the Bluetooth adapter";
    case ScanError::unsupported_platform: return "scanning is not supported on this platform";
    case ScanError::unsupported_method: return "low-energy scanning is not supported by the adapter";
    case ScanError::location_off: return "location services are switched off";
    case ScanError::missing_permissions: return "the program lacks the permission to use Bluetooth";
    // Without a default label, a compiler that checks switches over enumerations can point out an
    // enumerator added without a text. This case and any value outside the enumeration both reach
    // the return below.
    case ScanError::unknown: break;
  }
  return "unknown Bluetooth error";
}

std::string_view to_string(LinkError error) {
  switch (error) {
    case LinkError::unknown_remote_device: return "the remote device is unknown";
    case LinkError::network: return "input/output error on the connection";
    case LinkError::invalid_adapter: return "no valid Bluetooth adapter";
    case LinkError::connection: return "the connection attempt failed";
    case LinkError::remote_host_closed: return "the remote device closed the connection";
    case LinkError::authorization: return "the remote device refused the authorization";
    case LinkError::missing_permissions: return "the program lacks the permission to use Bluetooth";
    case LinkError::unknown: break;
  }
  return "unknown Bluetooth error";
}

std::string_view to_string(GattError error) {
  switch (error) {
    // These phrases name the operation, not its failure, so a message built from them has to add
    // that it failed.
    case GattError::operation: return "GATT operation";
    case GattError::characteristic_read: return "characteristic read";
    case GattError::characteristic_write: return "characteristic write";
    case GattError::descriptor_write: return "descriptor write";
    case GattError::unknown: break;
  }
  return "unknown GATT operation";
}

}  // namespace brivane_firmware_api::osble
