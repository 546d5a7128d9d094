/*
 * Builds REST and raw connections over BLE and runs a one-shot scan. A REST channel is stacked
 * from the bottom up: a BleByteStream around the BLE client, a TransmissionSerial framing on that,
 * and the REST client on top. Nothing here starts that stack, so connecting is left to the caller.
 * The dongle variant opens its client first and then takes the same path, while the scan opens,
 * starts, uses and closes its dongle within one call.
 */
#include "brivane_firmware_api/ble_service/ble_channels.hpp"

#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

std::shared_ptr<RestClient> ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client,
                                       std::optional<std::string> device_address, double connect_timeout,
                                       int connect_retries,
                                       std::optional<TransmissionSettings> transmission_serial_settings,
                                       std::string_view client, RestClientOptions options) {
  // The nullopt is the address type, which callers of this factory cannot choose.
  auto stream = std::make_shared<BleByteStream>(std::move(ble_client), manage_client, std::move(device_address),
                                                std::nullopt, connect_timeout, connect_retries);
  auto framing = std::make_shared<TransmissionSerial>(stream, std::move(transmission_serial_settings));
  return stack_rest_client(framing, client, options);
}

std::shared_ptr<RestClient> ble_with_bled112_device(const std::string& adapter_port,
                                                    std::optional<std::string> device_address,
                                                    double connect_timeout, int connect_retries,
                                                    std::optional<TransmissionSettings> transmission_serial_settings,
                                                    std::string_view client, RestClientOptions options,
                                                    bgapi::BlueGigaModule::Options dongle_options) {
  // The port is opened during this call, so a port that cannot be opened fails here and not at a
  // later start.
  auto dongle = BleBlueGigaClient::open(adapter_port, dongle_options);
  // Passing true gives the channel the dongle's start and close, since the caller gets no separate
  // handle to it.
  return ble_device(dongle, true, std::move(device_address), connect_timeout, connect_retries,
                    std::move(transmission_serial_settings), client, options);
}

std::shared_ptr<RawBleDeviceManager> raw_ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client,
                                                    std::optional<std::string> device_address,
                                                    double connect_timeout, int connect_retries) {
  return std::make_shared<RawBleDeviceManager>(std::move(ble_client), manage_client, std::move(device_address),
                                               std::nullopt, connect_timeout, connect_retries);
}

BleDeviceSet ble_with_bled112_scan(const std::string& adapter_port, double timeout,
                                   bgapi::BlueGigaModule::Options dongle_options) {
  auto dongle = BleBlueGigaClient::open(adapter_port, dongle_options);
  // Declared after the open and before start(), so the dongle is also closed when start() or the
  // scan throws. An exception leaving a destructor would end the program, so a failing close is
  // logged and the scan result or the first error still reaches the caller.
  struct CloseDongle {
    BleBlueGigaClient& dongle;
    ~CloseDongle() {
      try {
        dongle.close();
      } catch (...) {
        log_exception(get_logger("brivane.ble.bgapi"), LogLevel::warning, "Closing the dongle after a scan failed");
      }
    }
  } close_dongle{*dongle};
  dongle->start();
  // NotSet picks the byte-stream service as filter, and the nullopt after it means no address
  // filter. The device set is taken out of the result before the guard closes the dongle.
  return BleByteStream::static_scan_devices(*dongle, NotSet, std::nullopt, timeout).devices;
}

}  // namespace brivane_firmware_api
