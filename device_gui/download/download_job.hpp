#pragma once
// The download of sensors' recordings into CSV files, without widgets: the Download tab and
// `tavo-cli download` run this one path on every road and see the same notes and files.
//
//   SequentialRunner runner;                          // serial, XBee, one dongle
//   ExecutorRunner runner(executor, settings);        // a BLE back end: parallel (executor_runner.hpp)
//   DownloadRun run = run_download(devices, /*only_history=*/false, options, notes, runner, stop);
//
// Order: the preview ("cbta:h") of every sensor, then the logging data ("cbta:d") of every
// sensor. Each sensor is locked in the save folder for the whole run, before any connection: a
// second program on the same sensor and folder is refused at once. Per sensor and endpoint a job
// makes up to three attempts, each on a new channel, and resumes from the last delivered bucket.
// While it reads, it keeps the delivered buckets and the bookmark in a working folder inside the
// save folder, so a later run resumes too, but only into the same recording. A file is saved through a temporary file before
// any upload is tried. Buckets that could not be read never end as a plain success: the file
// keeps what was read, the sensor is not set to ready, and the device's result says what is
// missing.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "brivane_firmware_api/storage/storage.hpp"
#include "device_gui/download/export.hpp"

namespace device_gui {

using brivane_firmware_api::FileWriteError;

// One sensor to download.
struct DownloadDevice {
  std::string name;     // shown in the notes
  std::string address;  // BLE address; empty on a serial road (the device id names the files then)
  // A started channel to the sensor; the job stops it when the attempt ends.
  std::function<std::shared_ptr<brivane_firmware_api::RestClient>()> open;
  // Before a retry: restarts the adapter's client in place. May be empty.
  std::function<void()> restart;
};

struct DeviceResult;

// Where the notes of a download go. Called from the jobs' threads, several at once on a
// parallel road.
class DownloadNotes {
 public:
  virtual ~DownloadNotes() = default;
  // A line for the status title.
  virtual void text(const std::string& /*text*/) {}
  // The device's progress, 0..1.
  virtual void progress(const DownloadDevice& /*device*/, double /*value*/) {}
  // The device's turn in the run (position from 1).
  virtual void device_started(const DownloadDevice& /*device*/, int /*position*/, int /*count*/) {}
  // A message for the device's row.
  virtual void note(const DownloadDevice& device, const std::string& text) = 0;
  // A failure for the device's row: "{text} {failure}".
  virtual void failure(const DownloadDevice& device, const std::string& text, const std::exception& error) = 0;
  // A file was saved (before any upload).
  virtual void saved(const DownloadDevice& /*device*/, const std::filesystem::path& /*file*/) {}
  // The device's job of the current pass has ended, whatever its outcome.
  virtual void device_finished(const DownloadDevice& /*device*/, const DeviceResult& /*result*/) {}
};

// Sends the saved file to the upload endpoint; raises on failure. `endpoint` chooses the path
// (preview files go to ".../preview").
using Uploader = std::function<void(const std::filesystem::path& file, std::string_view endpoint)>;

struct DownloadOptions {
  std::filesystem::path save_folder;
  const date::time_zone* zone = nullptr;  // the local-time column; null = the machine's zone
  bool history_download = false;          // a measuring sensor's preview too
  int attempts = 3;
  std::chrono::duration<double> retry_wait{10};
  std::chrono::duration<double> progress_interval{0.5};
  // Waits between attempts; tests pass one that does not sleep. Ends early on a stop request.
  std::function<void(std::chrono::duration<double>)> sleep;
  // The host clock in microseconds since 1970 UTC (the clock offset of a measuring sensor).
  std::function<std::int64_t()> now_us;
  Uploader upload;  // empty: no upload
  brivane_firmware_api::SignalStorage::Options storage;
  // Called after every delivered bucket has been kept (tests break links and runs here).
  std::function<void(std::string_view endpoint, std::uint64_t seq)> on_bucket;
};

enum class DeviceOutcome {
  saved,       // every bucket read, the file saved
  empty,       // nothing recorded
  skipped,     // not in a state to download
  incomplete,  // buckets could not be read: what was read is saved, the sensor not set to ready
  failed,
  cancelled,
};
const char* outcome_name(DeviceOutcome outcome);

struct DeviceResult {
  std::string device;    // the device's name
  std::string endpoint;  // "cbta:h" / "cbta:d"
  DeviceOutcome outcome = DeviceOutcome::failed;
  std::optional<std::filesystem::path> file;
  std::string why;           // a skip's reason, the last failure, or what could not be read
  std::string upload_error;  // a requested upload that failed (the file is saved)
  std::size_t stream_fallbacks = 0;  // streamed reads given up for bucket-by-bucket reads
};

// Runs the per-device jobs of one endpoint: one after another, or in parallel on a back end's
// adapters. The job is given the device with a working `open`/`restart` for where it runs.
class DeviceRunner {
 public:
  using Job = std::function<DeviceResult(std::size_t index, const DownloadDevice& device)>;
  virtual ~DeviceRunner() = default;
  // One result per device, in order; returns when every job ended.
  virtual std::vector<DeviceResult> run(const std::vector<DownloadDevice>& devices, const Job& job) = 0;
};

// On the calling thread, one device after another, with the devices' own `open`.
class SequentialRunner : public DeviceRunner {
 public:
  std::vector<DeviceResult> run(const std::vector<DownloadDevice>& devices, const Job& job) override;
};

// What the jobs of one run learn once per device and share between the endpoints.
struct DeviceFacts;

// The download of one endpoint ("cbta:h" or "cbta:d") of one sensor. Never raises: every failure
// ends in the result.
DeviceResult download_device(const DownloadDevice& device, std::string_view endpoint, const DownloadOptions& options,
                             DownloadNotes& notes, std::stop_token stop, std::shared_ptr<DeviceFacts> facts = nullptr);

struct DownloadRun {
  std::string result;                 // "Download finished" / "Download Preview finished"
  std::vector<DeviceResult> preview;  // per device, in order
  std::vector<DeviceResult> logging;  // per device (empty for a preview run)
  // Every device ended with its files saved (and uploaded, when an upload was asked for).
  bool all_saved() const;
  // One line per device and endpoint: saved, skipped (why), incomplete (what), failed (why).
  std::vector<std::string> summary() const;
};

// The screen operation: the preview of every device, then (unless `only_history`) the logging
// data of every device, each endpoint's jobs through `runner`.
DownloadRun run_download(const std::vector<DownloadDevice>& devices, bool only_history, const DownloadOptions& options,
                         DownloadNotes& notes, DeviceRunner& runner, std::stop_token stop = {});

// ---- the pieces, for the tests --------------------------------------------------------------

// The header metadata of a sensor (reads "/fw", "/cbta/data", "/user/settings", "/perm", the three
// algorithm settings, and "/version" unless given). A resource that answers 404, or a map where a
// value is expected that is no map, leaves its values empty and is reported through `missing`.
Json read_metadata(brivane_firmware_api::RestClient& client, const std::string& address,
                   const std::function<void(const std::string&)>& missing, const Json* version = nullptr);

// Writes a file through a temporary file in `folder`, flushed to the disk, and renames it to
// `name`; nothing is left under the final name on failure. FileWriteError.
std::filesystem::path save_file(const std::filesystem::path& folder, const std::string& name, std::string_view content);

// The working folder of a sensor's endpoint inside the save folder.
std::filesystem::path work_folder(const std::filesystem::path& save_folder, const std::string& key,
                                  std::string_view endpoint);

// The lock file of a sensor inside the save folder. A run takes it before it connects and holds
// it through both passes, so a second program downloading the same sensor into the same folder is
// refused at once, and other sensors in that folder go on side by side. `key` is the sensor's BLE
// address, else the name its road gives it (the serial port, the radio's address).
std::filesystem::path sensor_lock_file(const std::filesystem::path& save_folder, const std::string& key);

// The words a user reads for a file that could not be written: a full disk, a folder that cannot
// be written and a name that is no folder each have their own.
std::string file_write_text(const FileWriteError& error);

}  // namespace device_gui
