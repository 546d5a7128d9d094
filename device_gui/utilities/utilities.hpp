#pragma once
// The everyday work of the Utilities tab on the selected sensors, without widgets: the device
// information, setting the device state, and copying the device management server's settings
// into the sensors. The tab and `tavo-cli device` run this one path and see the same lines.
//
//   DeviceInfo info(channel_map);                          // or DeviceInfo::from_server(dms, &warning)
//   ExecutorUtilityRunner runner(executor, channel);       // or SequentialUtilityRunner
//   std::string result = run_device_info(info, devices, notes, runner);   // "Device info fetched"
//   run_set_status(devices, DeviceStatus::LOGGING, options, notes, runner);
//   run_sync_dms(devices, sync, notes, runner);
//
// Each device's work runs on its own channel; what fails on one device is reported in its lines
// and the other devices go on. A question ("data will be lost ...") is asked before anything on
// the sensor is changed.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brivane_firmware_api/core/json.hpp"
#include "brivane_firmware_api/rest/device_status.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/download/executor_runner.hpp"
#include "device_gui/utilities/settings_enums.hpp"

namespace brivane_firmware_api {
class RestClient;
class DeviceManagementServerApi;
struct InstallationSettings;
}  // namespace brivane_firmware_api

namespace device_gui {

using brivane_firmware_api::DeviceStatus;
using brivane_firmware_api::Json;

// ---- texts and enumerations --------------------------------------------------------------------

inline constexpr const char* NO_DEVICES_SELECTED = "No device(s) selected";
inline constexpr const char* DEVICE_INFO_FETCHED = "Device info fetched";
inline constexpr const char* STATUS_SETTING_FINISHED = "Status setting finished";
inline constexpr const char* DMS_SYNC_FINISHED = "DMS sync finished";
inline constexpr const char* USER_ABORTED_STATE_CHANGE = "User aborted change of device state.";
inline constexpr const char* FACTORY_RESET_QUESTION =
    "Are you sure you want to perform a factory reset? This will erase all data and all settings like paired heart "
    "rate monitors and standby mode.";
inline constexpr const char* CONTAINS_LOGGING_DATA = "Cannot sync while device contains logging data.";

// The texts of the "Device state" box, in their order, and the status each sets.
const std::vector<std::pair<std::string, DeviceStatus>>& STATUS_LOOKUP();
// The status of a text of the box; std::nullopt for another text.
std::optional<DeviceStatus> status_of_text(const std::string& text);

// Whether a firmware version predates the sensor's own status handling (before 0.4.0): the
// storage is then stopped, or erased and started, by the host. Versions compare by their numbers,
// so 0.10.0 is newer than 0.4.0.
bool is_legacy_version(const std::string& version);

// ---- reads ----------------------------------------------------------------------------------------

struct CurrentData {
  double t_skin = 0;             // °C
  std::optional<double> t_core;  // °C; a raw 0 stays 0
  std::optional<Json> hf;
  std::optional<Json> quality;
  std::optional<Json> hr;
};

// The sensor's current measurement ("/cbta/data" for the scaling, "/cbta/data/curr").
// InvalidValue for a value that is no number.
CurrentData get_current_data(brivane_firmware_api::RestClient& client);

// The heart-rate monitors paired to the sensor, as the lines "Paired ANT HRMs: [...]" and (newer
// firmware) "Paired BLE HRMs: [...]" through `notify`. REST errors of the first reads propagate.
void paired_hr_monitors(brivane_firmware_api::RestClient& client, const std::function<void(const std::string&)>& notify);

// ---- devices, notes and runners -----------------------------------------------------------------

// One sensor to work on.
struct UtilityDevice {
  std::string name;     // shown in the notes
  std::string address;  // BLE address; empty on a serial road
  // A started channel to the sensor; the work stops it when it ends.
  std::function<std::shared_ptr<brivane_firmware_api::RestClient>()> open;
};

// What the operations report, in the shapes of the tab's progress handler. Called from the
// devices' threads, several at once.
class UtilityNotes {
 public:
  virtual ~UtilityNotes() = default;
  virtual void text(const std::string& /*text*/) {}
  virtual void progress(double /*value*/) {}
  // The device's turn in the run (position from 1).
  virtual void processing(const std::string& /*name*/, int /*position*/, int /*count*/) {}
  // A line of the device's log.
  virtual void note(const UtilityDevice& device, const std::string& text) = 0;
  // "{message} {failure}" in the device's log.
  virtual void failure(const UtilityDevice& device, const std::string& message, const std::exception& error) = 0;
};

// Runs one job per device: one after another, or in parallel on a back end's adapters. Returns
// when every job ended; a job's own errors are its business (the work catches them).
class UtilityRunner {
 public:
  using Job = std::function<void(const UtilityDevice& device)>;
  virtual ~UtilityRunner() = default;
  virtual void run(const std::vector<UtilityDevice>& devices, const Job& job) = 0;
};

class SequentialUtilityRunner : public UtilityRunner {
 public:
  void run(const std::vector<UtilityDevice>& devices, const Job& job) override;
};

// The jobs through the work executor's `map`; each device's `open` is replaced by a channel on the
// adapter its job holds.
class ExecutorUtilityRunner : public UtilityRunner {
 public:
  ExecutorUtilityRunner(BleWorkExecutor& executor, ChannelSettings settings, std::string job_name = "utilities");
  void run(const std::vector<UtilityDevice>& devices, const Job& job) override;

 private:
  BleWorkExecutor& _executor;
  ChannelSettings _settings;
  std::string _job_name;
};

// The common frame of every device's work: "Connecting to device '...'", the started channel
// (stopped at the end), and every failure as (device, "Error:", failure).
void with_device(const UtilityDevice& device, UtilityNotes& notes,
                 const std::function<void(const std::shared_ptr<brivane_firmware_api::RestClient>&)>& work);
// (name, i, n) for every device in turn.
void announce(const std::vector<UtilityDevice>& devices, UtilityNotes& notes);
// The devices' addresses as the log lines show them: ['C0:11:...', ...].
std::string join_addresses(const std::vector<UtilityDevice>& devices);

// ---- device information -------------------------------------------------------------------------

class DeviceInfo {
 public:
  using ChannelMap = std::map<std::string, std::string>;
  explicit DeviceInfo(ChannelMap channels) : _channels(std::move(channels)) {}
  // The channel map from the server. When it cannot be had the names show as "unknown" and
  // `warning` (when given) says why; nothing is raised.
  static DeviceInfo from_server(brivane_firmware_api::DeviceManagementServerApi& dms, std::string* warning);

  const ChannelMap& channels() const { return _channels; }
  // The channel's name, "unknown" when the server does not know it.
  std::string channel_name(const std::optional<std::string>& id) const;

  // The lines of one sensor, in order, through `notify`; the first failing step raises (the lines
  // before it are out already). `address` is the BLE address ("ANT ID" line; none on a serial
  // road).
  void device_info(brivane_firmware_api::RestClient& client, const std::string& address,
                   const std::function<void(const std::string&)>& notify) const;

 private:
  ChannelMap _channels;
};

// The "Get device info" operation: "device_info: for ..." logged, (name, i, n) per device, the
// lines of every device, "Device info fetched".
std::string run_device_info(const DeviceInfo& info, const std::vector<UtilityDevice>& devices, UtilityNotes& notes,
                            UtilityRunner& runner);

// ---- device state and settings from the server --------------------------------------------------

struct StatusOptions {
  // A yes/no question (title, message): true for yes. Absent: every question is answered no.
  std::function<bool(const std::string& title, const std::string& message)> ask;
  // The host clock in microseconds since 1970 UTC.
  std::function<std::int64_t()> now_us;
  // Copies the server's settings into the sensor; absent: "No device management server is set".
  std::function<void(brivane_firmware_api::RestClient&)> sync_settings;
  // Waits between the storage polls of a legacy sensor; tests pass one that does not sleep.
  std::function<void(std::chrono::duration<double>)> sleep;
  // How long the legacy storage may stay "initializing" or "erasing" (one poll a second).
  int storage_poll_limit = 120;
  // Erase attempts of a legacy sensor, each on a new storage object after a REST error.
  int erase_attempts = 3;
  // Ends the storage waits early ("Cancelled"), so a window that closes need not sit them out.
  std::stop_token stop;
};

// The question asked before changing `current` to `target` on the sensor at `address`, when the
// change loses its recording; absent when nothing is lost. A factory reset is asked once for the
// whole operation (FACTORY_RESET_QUESTION), not here.
std::optional<std::string> data_loss_question(DeviceStatus current, DeviceStatus target, const std::string& address);

// One sensor to `target`.
void set_status_device(const std::shared_ptr<brivane_firmware_api::RestClient>& client, const UtilityDevice& device,
                       DeviceStatus target, const StatusOptions& options, UtilityNotes& notes);
// The "Set state" operation: the factory-reset question first, then every device.
std::string run_set_status(const std::vector<UtilityDevice>& devices, DeviceStatus target, const StatusOptions& options,
                           UtilityNotes& notes, UtilityRunner& runner);

// One sensor's server settings; raises when it holds recorded data or the copy fails.
void sync_dms_device(brivane_firmware_api::RestClient& client, const UtilityDevice& device,
                     const StatusOptions& options, UtilityNotes& notes);
std::string run_sync_dms(const std::vector<UtilityDevice>& devices, const StatusOptions& options, UtilityNotes& notes,
                         UtilityRunner& runner);

// ---- the server as the installation names it ------------------------------------------------------

// The device information with the channel map of the installation's server and `dms_token`; no
// server set, or one that cannot be asked, gives "unknown" names and a `warning`.
DeviceInfo device_info_from_settings(const brivane_firmware_api::InstallationSettings& settings,
                                     const std::string& dms_token, std::string* warning);
// The copy of a sensor's settings from the installation's server, a client per sensor. Without a
// server set it raises "No device management server is set (dms_url)".
std::function<void(brivane_firmware_api::RestClient&)> dms_settings_sync(
    const brivane_firmware_api::InstallationSettings& settings, const std::string& dms_token);

// ---- the notes as the tab's updates --------------------------------------------------------------

struct ProcessingUpdate {
  std::string name;
  int position = 0;
  int count = 0;
};
struct DeviceMessage {
  std::string address;
  std::string name;
  std::string message;
};
struct DeviceError {
  std::string address;
  std::string name;
  std::string message;
  std::string kind;   // the error's kind name
  std::string error;  // its text
};
// Every shape the tab's progress handler takes.
using UtilityUpdate = std::variant<std::string, double, ProcessingUpdate, DeviceMessage, DeviceError>;

// Notes handed on as updates (to the tab's operation's notify, from any thread).
class UpdateNotes : public UtilityNotes {
 public:
  explicit UpdateNotes(std::function<void(UtilityUpdate)> sink) : _sink(std::move(sink)) {}
  void text(const std::string& text) override { _sink(text); }
  void progress(double value) override { _sink(value); }
  void processing(const std::string& name, int position, int count) override {
    _sink(ProcessingUpdate{name, position, count});
  }
  void note(const UtilityDevice& device, const std::string& text) override {
    _sink(DeviceMessage{device.address, device.name, text});
  }
  void failure(const UtilityDevice& device, const std::string& message, const std::exception& error) override;

 private:
  std::function<void(UtilityUpdate)> _sink;
};

}  // namespace device_gui
