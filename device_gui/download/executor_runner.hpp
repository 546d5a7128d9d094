#pragma once
// The download's jobs on a BLE back end: one job per sensor on the work executor's pool, as many
// at once as the back end has adapters, each on a channel over the adapter its job holds.
//
//   BleWorkExecutor executor(make_backend("sim"));
//   ExecutorRunner runner(executor, {});
//   DownloadRun run = run_download(devices, false, options, notes, runner, stop);

#include <optional>

#include "brivane_firmware_api/link/transmission.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/download/download_job.hpp"

namespace device_gui {

struct ChannelSettings {
  double connect_timeout = 3;  // seconds per connection attempt
  int connect_retries = 3;
  std::optional<brivane_firmware_api::TransmissionSettings> framing;  // null: the link's defaults
  brivane_firmware_api::RestClientOptions client;
};

class ExecutorRunner : public DeviceRunner {
 public:
  ExecutorRunner(BleWorkExecutor& executor, ChannelSettings settings);
  // The devices' own `open` and `restart` are replaced by ones on the job's adapter.
  std::vector<DeviceResult> run(const std::vector<DownloadDevice>& devices, const Job& job) override;

 private:
  BleWorkExecutor& _executor;
  ChannelSettings _settings;
};

}  // namespace device_gui
