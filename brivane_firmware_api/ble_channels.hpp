#pragma once
// Channel factories over BLE: a ready, unstarted REST client for one sensor reached through any
// BLE central or through a BLED112 dongle, a raw BLE connection without REST, a one-shot scan
// through a dongle, and the listing of plugged-in dongles.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble.hpp"
#include "brivane_firmware_api/ble_bled112.hpp"
#include "brivane_firmware_api/channels.hpp"

namespace brivane_firmware_api {

// The USB identity of a BLED112 dongle.
inline constexpr int BLED112_USB_VID = 0x2458;
inline constexpr int BLED112_USB_PID = 0x0001;

// REST client over the byte stream of one sensor reached through `ble_client`. With
// `manage_client` the client is started and closed with the channel.
std::shared_ptr<RestClient> ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client = false,
                                       std::optional<std::string> device_address = std::nullopt,
                                       double connect_timeout = 3, int connect_retries = 3,
                                       std::optional<TransmissionSettings> transmission_serial_settings = std::nullopt,
                                       std::string_view client = DEFAULT_CLIENT_KIND, RestClientOptions options = {});

// As `ble_device` on a new BLED112 client for the dongle on `adapter_port`; the dongle is managed
// by the channel. Throws BleConnectError when the port cannot be opened.
std::shared_ptr<RestClient> ble_with_bled112_device(
    const std::string& adapter_port, std::optional<std::string> device_address = std::nullopt,
    double connect_timeout = 3, int connect_retries = 3,
    std::optional<TransmissionSettings> transmission_serial_settings = std::nullopt,
    std::string_view client = "rest:pjt:json", RestClientOptions options = {},
    bgapi::BlueGigaModule::Options dongle_options = {});

// A device manager whose start() yields the connected and discovered device, without REST.
std::shared_ptr<RawBleDeviceManager> raw_ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client = false,
                                                    std::optional<std::string> device_address = std::nullopt,
                                                    double connect_timeout = 3, int connect_retries = 3);

// Opens the dongle, scans for devices offering the byte-stream service, and closes the dongle in
// every case.
BleDeviceSet ble_with_bled112_scan(const std::string& adapter_port, double timeout = 3,
                                   bgapi::BlueGigaModule::Options dongle_options = {});

struct SerialPortInfo {
  std::string name;
  std::optional<int> usb_vid;
  std::optional<int> usb_pid;
};
using SerialPortLister = std::function<std::vector<SerialPortInfo>()>;

// The serial ports of this machine with their USB ids, in the serial-port library's order.
std::vector<SerialPortInfo> list_serial_ports();

// Port names of every serial port that identifies as a BLED112 dongle; opens nothing.
std::vector<std::string> enumerate_bled112_adapters(const SerialPortLister& lister = list_serial_ports);

}  // namespace brivane_firmware_api
