// Dongle adapters that cannot be used: one without the entry point, one built against another
// interface version.

#include "brivane_firmware_api/ble/nordic/nordic_driver.hpp"

#define FAKE_EXPORT __attribute__((visibility("default")))

#ifdef FAKE_DRIVER_WITHOUT_ENTRY
extern "C" FAKE_EXPORT int tavo_nordic_something_else() { return 1; }
#else
extern "C" FAKE_EXPORT const brivane_firmware_api::nordic_driver::Entry* tavo_nordic_driver_entry() {
  static const brivane_firmware_api::nordic_driver::Entry entry{brivane_firmware_api::nordic_driver::INTERFACE_VERSION + 998,
                                                                nullptr};
  return &entry;
}
#endif
