/*
 * Assembles BLE device channels and finds the adapters they run on. A channel is a BLE byte stream
 * wrapped in serial framing with a REST client stacked on top; the dongle variant opens its
 * adapter first and then takes the same path. Raw access skips the framing and the REST layer.
 * Scanning opens a dongle just for the scan and closes it again, while adapter discovery filters a
 * list of serial ports by USB ids.
 */
#include "brivane_firmware_api/ble_channels.hpp"

#include <libserialport.h>

#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "brivane_firmware_api/log.hpp"
#include "brivane_firmware_api/util.hpp"

namespace brivane_firmware_api {

std::shared_ptr<RestClient> ble_device(std::shared_ptr<BleClient> ble_client, bool manage_client,
                                       std::optional<std::string> device_address, double connect_timeout,
                                       int connect_retries,
                                       std::optional<TransmissionSettings> transmission_serial_settings,
                                       std::string_view client, RestClientOptions options) {
  auto stream = std::make_shared<BleByteStream>(std::move(ble_client), manage_client, std::move(device_address),
                                                std::nullopt, connect_timeout, connect_retries);
  // Framing sits between the two because the BLE stream carries bytes, while the REST client works
  // on packets.
  auto framing = std::make_shared<TransmissionSerial>(stream, std::move(transmission_serial_settings));
  return stack_rest_client(framing, client, options);
}

std::shared_ptr<RestClient> ble_with_bled112_device(const std::string& adapter_port,
                                                    std::optional<std::string> device_address,
                                                    double connect_timeout, int connect_retries,
                                                    std::optional<TransmissionSettings> transmission_serial_settings,
                                                    std::string_view client, RestClientOptions options,
                                                    bgapi::BlueGigaModule::Options dongle_options) {
  auto dongle = BleBlueGigaClient::open(adapter_port, dongle_options);
  // The dongle client is created here and the caller gets no separate handle to it, so the channel
  // is told to manage it.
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
  // Closes the dongle on every way out of the function, including an exception from start() or the
  // scan.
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
  // Comes after the guard, so a failed start also closes the dongle. The guard holds a plain
  // reference, which stays valid because locals are destroyed in reverse order and `dongle` goes
  // last.
  dongle->start();
  return BleByteStream::static_scan_devices(*dongle, NotSet, std::nullopt, timeout).devices;
}

std::vector<SerialPortInfo> list_serial_ports() {
  std::vector<SerialPortInfo> out;
  sp_port** ports = nullptr;
  // A failed listing returns an empty vector, which callers can't tell from a machine without
  // ports. There is no list to free in that case.
  if (sp_list_ports(&ports) != SP_OK) return out;
  // libserialport ends the array with a null pointer and gives no count.
  for (sp_port** p = ports; *p != nullptr; ++p) {
    SerialPortInfo info;
    const char* name = sp_get_port_name(*p);
    // A null name becomes empty text, and the port stays in the list.
    info.name = name != nullptr ? name : "";
    int vid = 0, pid = 0;
    // The ids are asked for only on USB ports. Other ports, and USB ports whose ids can't be read,
    // are still listed, with the id fields left as constructed.
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB && sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
      info.usb_vid = vid;
      info.usb_pid = pid;
    }
    out.push_back(std::move(info));
  }
  // Freed only after the loop, since the port entries and the name pointers belong to this list.
  sp_free_port_list(ports);
  return out;
}

// Works on whatever `lister` returns, so it can run without real hardware. Both vendor and product
// id must match, and names keep the lister's order.
std::vector<std::string> enumerate_bled112_adapters(const SerialPortLister& lister) {
  std::vector<std::string> out;
  for (const auto& port : lister()) {
    if (port.usb_vid == BLED112_USB_VID && port.usb_pid == BLED112_USB_PID) out.push_back(port.name);
  }
  return out;
}

}  // namespace brivane_firmware_api
