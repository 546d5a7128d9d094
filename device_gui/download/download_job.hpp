#pragma once
// The download of a sensor's recordings into CSV files, without widgets: the Download tab and
// tavo-cli run the same jobs and see the same notes.
//
//   DownloadDevice device{"TAVO 0001", "C0:FF:EE:01:23:45", [&] { return open_channel(); }};
//   DownloadOptions options{.save_folder = folder};
//   DeviceResult r = download_device(device, LOGGING_ENDPOINT, options, notes, cancel);
//   DownloadRun run = run_download({device}, /*only_history=*/false, options, notes, cancel);
//
// A job makes up to three attempts, each on a new channel, and resumes from the last delivered
// bucket. While it reads, it keeps the bookmark and the buckets read so far in a working folder
// inside the save folder, so a later run (after a crash or a closed program) resumes too. The
// file is saved in the save folder through a temporary file before any upload is tried.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brivane_firmware_api/rest/rest_client.hpp"
#include "brivane_firmware_api/storage/storage.hpp"
#include "device_gui/download/export.hpp"

namespace device_gui {

// One sensor to download.
struct DownloadDevice {
  std::string name;     // shown in the notes
  std::string address;  // BLE address; empty on a serial road (the device id names the files then)
  // A started channel to the sensor; the job stops it when the attempt ends.
  std::function<std::shared_ptr<brivane_firmware_api::RestClient>()> open;
  // Before a retry: restarts the adapter's client in place. May be empty.
  std::function<void()> restart;
};

// Where the notes of a download go. Called from the job's thread.
class DownloadNotes {
 public:
  virtual ~DownloadNotes() = default;
  // A line for the status title.
  virtual void text(const std::string& /*text*/) {}
  // The progress bar, 0..1.
  virtual void progress(const DownloadDevice& /*device*/, double /*value*/) {}
  // The next device of the run (position from 1).
  virtual void device_started(const DownloadDevice& /*device*/, int /*position*/, int /*count*/) {}
  // A message for the device's row.
  virtual void note(const DownloadDevice& device, const std::string& text) = 0;
  // A failure for the device's row: "{text} {failure}".
  virtual void failure(const DownloadDevice& device, const std::string& text, const std::exception& error) = 0;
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
  // Waits between attempts; tests pass one that does not sleep.
  std::function<void(std::chrono::duration<double>)> sleep;
  // The host clock in microseconds since 1970 UTC (the clock offset of a measuring sensor).
  std::function<std::int64_t()> now_us;
  Uploader upload;  // empty: no upload
  brivane_firmware_api::SignalStorage::Options storage;
  // Called after every delivered bucket has been kept (tests break links and runs here).
  std::function<void(std::string_view endpoint, std::uint64_t seq)> on_bucket;
};

// A file that cannot be written: the whole download stops.
class FileWriteError : public std::runtime_error {
 public:
  FileWriteError(const std::filesystem::path& path, const std::string& detail);
  const std::filesystem::path& path() const { return _path; }

 private:
  std::filesystem::path _path;
};

enum class DeviceOutcome { saved, empty, skipped, failed, cancelled };

struct DeviceResult {
  DeviceOutcome outcome = DeviceOutcome::failed;
  std::optional<std::filesystem::path> file;
  std::string error;  // the last failure of a failed device
};

// The download of one endpoint ("cbta:h" or "cbta:d") of one sensor. FileWriteError passes on.
DeviceResult download_device(const DownloadDevice& device, std::string_view endpoint, const DownloadOptions& options,
                             DownloadNotes& notes, const std::atomic<bool>& cancel);

struct DownloadRun {
  std::string result;                 // "Download finished" / "Download Preview finished"
  std::vector<DeviceResult> preview;  // per device, in order
  std::vector<DeviceResult> logging;  // per device (empty for a preview run)
  // Every device ended with its files saved.
  bool all_saved() const;
};

// The screen operation: the preview of every device, then (unless `only_history`) the logging
// data of every device. FileWriteError passes on.
DownloadRun run_download(const std::vector<DownloadDevice>& devices, bool only_history, const DownloadOptions& options,
                         DownloadNotes& notes, const std::atomic<bool>& cancel);

// ---- the pieces, for the tests --------------------------------------------------------------

// The header metadata of a sensor (reads "/version", "/fw", "/cbta/data", "/user/settings",
// "/perm" and the three algorithm settings). A resource that answers 404, or a map where a
// value is expected that is no map, leaves its values empty and is reported through `missing`.
Json read_metadata(brivane_firmware_api::RestClient& client, const std::string& address,
                   const std::function<void(const std::string&)>& missing);

// Writes a file through a temporary file in `folder`, flushed to the disk, and renames it to
// `name`; nothing is left under the final name on failure. FileWriteError.
std::filesystem::path save_file(const std::filesystem::path& folder, const std::string& name, std::string_view content);

// The buckets of a running download, kept on disk: the bookmark and each delivered bucket's
// table. The bookmark is the commit point: buckets written after it are read again.
class WorkFolder {
 public:
  WorkFolder(const std::filesystem::path& save_folder, const std::string& key, std::string_view endpoint);

  const std::filesystem::path& path() const { return _path; }

  struct Saved {
    Json bookmark;
    std::vector<brivane_firmware_api::BucketStreamElement> elements;
  };
  // What an earlier run left; null when nothing (or nothing usable) is there.
  std::optional<Saved> load() const;
  // Starts afresh with this bookmark. FileWriteError.
  void begin(const Json& bookmark);
  // Replaces the kept buckets by these (after a resume dropped those its bookmark does not cover).
  void keep(const std::vector<brivane_firmware_api::BucketStreamElement>& elements);
  // Keeps a delivered bucket (when it has data), then its bookmark. FileWriteError.
  void add(const brivane_firmware_api::BucketStreamElement& element);
  void remove();

 private:
  std::filesystem::path _path;
};

// The element file's line for a bucket, and back (InvalidValue on a damaged line).
std::string encode_element(const brivane_firmware_api::BucketStreamElement& element);
brivane_firmware_api::BucketStreamElement decode_element(std::string_view line);

}  // namespace device_gui
