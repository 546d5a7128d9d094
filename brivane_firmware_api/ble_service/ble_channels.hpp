#pragma once
// Channel factories over BLE: a ready, unstarted REST client for one sensor reached through any
// BLE central or through a BLED112 dongle, a raw BLE connection without REST, and a one-shot scan
// through a dongle.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"
#include "brivane_firmware_api/rest/channels.hpp"

namespace brivane_firmware_api {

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

}  // namespace brivane_firmware_api
