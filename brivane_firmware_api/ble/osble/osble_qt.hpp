#pragma once
// The seam of osble_seam.hpp on Qt Bluetooth: QBluetoothLocalDevice for the adapter check,
// QBluetoothDeviceDiscoveryAgent for scanning, QLowEnergyController and QLowEnergyService for
// connections. The mapping of Qt's errors onto the seam's is public so that it can be checked
// without a radio.

#include <memory>

#include <QBluetoothDeviceDiscoveryAgent>
#include <QLowEnergyController>
#include <QLowEnergyService>

#include "brivane_firmware_api/ble/osble/osble_seam.hpp"

class QObject;

namespace brivane_firmware_api::osble {

// The stack of the operating system. Every object it makes is a child of `context`, which lives
// on the thread that calls it.
std::unique_ptr<Central> make_qt_central(QObject* context);

ScanError scan_error_from_qt(QBluetoothDeviceDiscoveryAgent::Error error);
LinkError link_error_from_qt(QLowEnergyController::Error error);
GattError gatt_error_from_qt(QLowEnergyService::ServiceError error);

}  // namespace brivane_firmware_api::osble
