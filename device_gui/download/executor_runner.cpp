/*
 * Runs one download job per sensor on the work executor and gathers the results in device order.
 * Each job gets a copy of its device whose open and restart use the adapter client the job was
 * given. Results are read after the wait for all jobs, and an exception becomes a failed result.
 */
#include "device_gui/download/executor_runner.hpp"

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

ExecutorRunner::ExecutorRunner(BleWorkExecutor& executor, ChannelSettings settings)
    : _executor(executor), _settings(std::move(settings)) {}

std::vector<DeviceResult> ExecutorRunner::run(const std::vector<DownloadDevice>& devices, const Job& job) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < devices.size(); ++i) indices.push_back(i);
  BleBackend& backend = _executor.backend();
  auto mapped = _executor.map(
      "download_device",
      [&](const BleClientPtr& client, std::size_t i) {
        DownloadDevice device = devices[i];
        // Each call builds and starts a new channel, so a retry does not reuse the previous one.
        // Values are captured by copy.
        device.open = [client, address = device.address, settings = _settings] {
          auto rest = ble_device(client, false, address, settings.connect_timeout, settings.connect_retries, settings.framing,
                                 DEFAULT_CLIENT_KIND, settings.client);
          rest->start();
          log_link_params(*client, "after connect");
          return rest;
        };
        device.restart = [&backend, client] { backend.restart(*client); };
        return job(i, device);
      },
      indices);
  // Every job ends before any result is looked at: one sensor's failure never stops the others.
  mapped.wait_all();
  std::vector<DeviceResult> results;
  for (std::size_t i = 0; i < mapped.futures().size(); ++i) {
    try {
      results.push_back(mapped.futures()[i].result());
    } catch (const std::exception& e) {
      // Keeps one result per device in its position; the endpoint stays empty because it is
      // unknown here.
      results.push_back(DeviceResult{devices[i].name, {}, DeviceOutcome::failed, std::nullopt, exception_to_oneliner(e), {}});
    }
  }
  return results;
}

}  // namespace device_gui
