#pragma once
// The work behind the sample tool's scan frame and "Update" tab, without widgets: scanning through
// the one dongle until stopped, and bringing sensors to the newest firmware of a channel.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brivane_firmware_api/device_gui/sample/record.hpp"
#include "brivane_firmware_api/device_gui/sample/sample_device.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace brivane_firmware_api {
class DeviceManagementServerApi;
}

namespace brivane_firmware_api::sample {

// A channel to each device through the dongle on `port`.
OpenChannel dongle_channel(const std::string& port, double connect_timeout, int connect_retries,
                           std::optional<TransmissionSettings> transmission_settings);

// One scan pass of `timeout` seconds through the dongle on `port`: the sensors that offer the
// byte-stream service.
using ScanPass = std::function<std::vector<SampleDevice>(const std::string& port, double timeout)>;
ScanPass bled112_scan_pass();

// Scans pass after pass until `stop` is set, reporting each pass's sensors; "Scan stopped".
std::string scan_until_stopped(const std::string& port, double timeout, const CancelFlag& stop,
                               const std::function<void(const std::vector<SampleDevice>&)>& found,
                               const ScanPass& pass = bled112_scan_pass());

// The dongle of the sample tool: exactly one must be plugged in. The message for any other count,
// empty for one.
std::string adapter_count_message(std::size_t dongles);

// Which sensor of how many the update is at (counting from 1).
struct UpdateStep {
  std::string name;
  std::size_t i = 0;
  std::size_t n = 0;
};
using UpdateNote = std::variant<std::string, double, UpdateStep, DeviceNote>;

struct UpdateRequest {
  std::vector<SampleDevice> devices;
  std::string channel;
  bool allow_draft = false;
  std::string token;  // typed in the tab; empty: the token given at start
  std::string start_token;
};

using MakeDms = std::function<std::unique_ptr<DeviceManagementServerApi>(const std::string& token)>;

// Sensor after sensor: the current version, then the channel's newest firmware through the
// server. "Update complete", or "Update failed" when the server answered an error status.
std::string update_devices(const UpdateRequest& request, const OpenChannel& open, const MakeDms& make_dms,
                           const std::function<void(const UpdateNote&)>& note);

}  // namespace brivane_firmware_api::sample
