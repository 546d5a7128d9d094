#pragma once
// The work behind the sample tool's "Record" tab, without widgets: the four operations on the
// remembered devices (list the storage endpoints, clear, start, stop and save), the names of the
// saved files and their CSV form. The tab runs these on the assets' device thread and shows their
// notes; tests run them directly against simulated sensors.
//
//   auto result = read_and_save(devices, {"cbta:d"}, "/data", "trial 3", cancel, open, note);
//   // one file per device and endpoint, e.g. /data/240131_0915_trial-3_TAVO-12-34_C47A11221234_cbta-d.csv

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "brivane_firmware_api/device_gui/sample/sample_device.hpp"
#include "brivane_firmware_api/storage/readout.hpp"
#include "brivane_firmware_api/storage/storage.hpp"
#include "brivane_firmware_api/storage/timeseries.hpp"

namespace brivane_firmware_api {
class RestClient;
}

namespace brivane_firmware_api::sample {

// A text for the device's row in the status log.
struct DeviceNote {
  SampleDevice device;
  std::string text;
};

// What an operation reports while it runs: a plain text, the readout's progress (0..1), the
// endpoints of a device, or a text for one device.
using RecordNote = std::variant<std::string, double, std::vector<std::string>, DeviceNote>;
using NoteFn = std::function<void(const RecordNote&)>;

// Gives an unstarted REST client for one device (through the tool's dongle).
using OpenChannel = std::function<std::shared_ptr<RestClient>(const SampleDevice&)>;

// Set by "Cancel and save"; a wait on it ends as soon as it is set.
class CancelFlag {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits `duration` or until the flag is set; true when it is set.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  mutable std::mutex _mutex;
  mutable std::condition_variable _cv;
  bool _set = false;
};

// What one device's readout collected during a stop-and-save run.
struct StorageElement {
  SampleDevice device;
  std::set<std::string> sensors;  // the chosen endpoints the device offers
  std::optional<SignalStorage::ReadoutState> readout_state;
  std::map<std::string, std::vector<BucketStreamElement>> bucket_elements;
  // Endpoints the readout skipped buckets of (bad buckets, a broken chain): never complete.
  std::set<std::string> skipped;
};

struct RecordOptions {
  // The waits between retries; the default waits on the cancel flag. Returns true when the wait
  // ended because of a cancel.
  std::function<bool(std::chrono::milliseconds, const CancelFlag&)> wait;
  // The time of saving and the zone the files' names and times are written in (null: local).
  std::function<std::chrono::system_clock::time_point()> now;
  const date::time_zone* zone = nullptr;
  // Retries of a readout answered 500, 502 or 504 in a row, without a bucket delivered between
  // them: a sensor that keeps failing must not hold the tool for ever.
  int server_error_retries = 5;
  std::chrono::milliseconds progress_interval{500};
  // Called on the operation's thread after every bucket a readout delivered (to watch a readout).
  std::function<void(const BucketStreamElement&)> bucket_delivered;
  // For the storage client (its erase poll); tests pass one that does not sleep.
  SignalStorage::Options storage;
};

inline constexpr int VALUE_ERROR_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds SERVER_ERROR_WAIT{2000};
inline constexpr std::chrono::milliseconds VALUE_ERROR_WAIT{10000};
inline constexpr const char* INCOMPLETE_SUFFIX = "_INCOMPLETE_DATA";

// The name (without folder and extension) of one endpoint's file: the time of saving as
// "%y%m%d_%H%M", the file-name entry, the device name, its address without colons and the
// endpoint with "-" for ":", joined by "_", "_INCOMPLETE_DATA" appended when incomplete, then
// normalised (normalize_filename).
std::string record_file_name(std::chrono::system_clock::time_point saved, const date::time_zone* zone,
                             const std::string& entry, const SampleDevice& device, const std::string& endpoint,
                             bool incomplete);

// Creates `folder`/`name`.csv, or `name`_1.csv, _2 ... when taken, with `content`. The file is
// created exclusively, so an existing file (also one another program made a moment ago) is never
// overwritten. Returns the path written.
std::filesystem::path write_new_csv(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& content);

// The file's text: "sep=,", then, with elements, a header "UTC-OFS=<%z of the first time>" and
// the column labels, and one row per sample (local time "%Y-%m-%d %H:%M:%S.ffffff", values),
// the elements in `seq` order. InvalidValue "Failes to store the data in a csv-file" (with the
// cause) when the buckets' tables do not line up.
std::string record_csv_text(std::vector<BucketStreamElement> elements, const date::time_zone* zone = nullptr);

// The four operations. Each visits `devices` in order and returns its result text; per-device
// failures are notes, anything else ends the operation.
std::string update_sensor_list(const std::vector<SampleDevice>& devices, const OpenChannel& open, const NoteFn& note,
                               const RecordOptions& options = {});
std::string clear_storage(const std::vector<SampleDevice>& devices, const OpenChannel& open, const NoteFn& note,
                          const RecordOptions& options = {});
std::string start_record(const std::vector<SampleDevice>& devices, const OpenChannel& open, const NoteFn& note,
                         const RecordOptions& options = {});
// Stops recording and reads the chosen endpoints of every device, then saves what was read in
// every case (also after a failure or a cancel) and returns "Data saved" or raises the failure.
std::string read_and_save(const std::vector<SampleDevice>& devices, const std::vector<std::string>& chosen_endpoints,
                          const std::string& data_path, const std::string& file_name, const CancelFlag& cancel,
                          const OpenChannel& open, const NoteFn& note, const RecordOptions& options = {});

}  // namespace brivane_firmware_api::sample
