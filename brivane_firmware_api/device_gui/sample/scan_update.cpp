#include "brivane_firmware_api/device_gui/sample/scan_update.hpp"

#include <fmt/format.h>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/cloud/firmware_update.hpp"
#include "brivane_firmware_api/cloud/http.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"

namespace brivane_firmware_api::sample {

OpenChannel dongle_channel(const std::string& port, double connect_timeout, int connect_retries,
                           std::optional<TransmissionSettings> transmission_settings) {
  return [=](const SampleDevice& device) {
    return ble_with_bled112_device(port, device.address(), connect_timeout, connect_retries, transmission_settings);
  };
}

ScanPass bled112_scan_pass() {
  return [](const std::string& port, double timeout) {
    std::vector<SampleDevice> devices;
    for (const BleDevicePtr& device : ble_with_bled112_scan(port, timeout)) {
      devices.push_back(SampleDevice{device->name().value_or(""), device->address()});
    }
    return devices;
  };
}

std::string scan_until_stopped(const std::string& port, double timeout, const CancelFlag& stop,
                               const std::function<void(const std::vector<SampleDevice>&)>& found,
                               const ScanPass& pass) {
  while (!stop.is_set()) found(pass(port, timeout));
  return "Scan stopped";
}

std::string adapter_count_message(std::size_t dongles) {
  if (dongles == 0) return "No BLE adapter found. Plug in a BLE adapter.";
  if (dongles > 1) return "Multiple BLE adapter found. Please unplug all but one.";
  return "";
}

namespace {

std::string version_of(RestClient& client) {
  const Json answer = client.read("/version")->response();
  const Json* version = answer.is_object() && answer.contains("version") ? &answer.at("version") : nullptr;
  if (version == nullptr) return "";
  return version->is_string() ? version->get<std::string>() : version->dump();
}

// An error status the server answered: the whole update stops, the server will answer the next
// sensor no better.
bool is_server_status_error(const std::exception& e) {
  if (dynamic_cast<const http::HttpStatusError*>(&e) != nullptr) return true;
  const auto* dms = dynamic_cast<const DeviceManagementError*>(&e);
  return dms != nullptr && dms->status_code().has_value();
}

}  // namespace

std::string update_devices(const UpdateRequest& request, const OpenChannel& open, const MakeDms& make_dms,
                           const std::function<void(const UpdateNote&)>& note) {
  const std::size_t n = request.devices.size();
  for (std::size_t i = 0; i < n; ++i) {
    const SampleDevice& device = request.devices[i];
    auto device_note = [&](std::string text) { note(DeviceNote{device, std::move(text)}); };
    try {
      note(UpdateStep{device.device_name, i + 1, n});
      device_note("Connecting to device");
      auto client = open(device);
      RestClient::Scope scope(*client);
      note("Current firmware version: " + version_of(*client));
      note(std::string("Checking for firmware upgrade"));
      auto dms = make_dms(request.token.empty() ? request.start_token : request.token);
      FirmwareUpdate update(*client, dms.get());
      bool started = false;
      const bool uploaded = update.check_update_firmware(request.channel, request.allow_draft, {}, [&](double value) {
        if (!started) {
          started = true;
          device_note("Uploading new firmware");
        }
        if (value >= 0) note(value);
      });
      if (uploaded) {
        note(std::string("Firmware uploaded"));
      } else {
        note("Firmware is up to date (" + version_of(*client) + ")");
      }
    } catch (const RequestError& e) {
      device_note(std::string("There has been a request error: ") + e.what());
    } catch (const BleConnectError& e) {
      device_note(std::string("There has been a connect error: ") + e.what());
    } catch (const InvalidValue& e) {
      device_note(std::string("There has been an unrecoverable error: ") + e.what());
    } catch (const std::exception& e) {
      if (!is_server_status_error(e)) throw;
      device_note(e.what());
      return "Update failed";
    }
  }
  return "Update complete";
}

}  // namespace brivane_firmware_api::sample
