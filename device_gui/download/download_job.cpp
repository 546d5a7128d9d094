/*
 * Downloads the preview and then the logging data of each listed device into a save folder.
 * run_download takes the sensors' locks and hands the runner one pass per endpoint; each device in
 * a pass goes through download_device to a Job, which opens a channel per attempt, checks the
 * device status, reads buckets, writes the export and may upload it. The Job keeps its store and
 * readout between attempts, so a retry goes on where the last one broke off. DeviceFacts carries
 * the version and header values from the preview pass to the logging pass. A logging download sets
 * the device to READY as its last step, after the save and when no bucket was left unread.
 */
#include "device_gui/download/download_job.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "brivane_firmware_api/rest/device_status.hpp"
#include "brivane_firmware_api/core/file_lock.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/storage/resume.hpp"
#include "device_gui/model/resources.hpp"

namespace device_gui {

namespace fs = std::filesystem;
using namespace brivane_firmware_api;

// Shared by the preview and the logging job of one device. The mutex is held during the read
// itself, so a second job with the same facts would wait for the answer and reuse it. A read that
// throws leaves its field unset, and the next attempt asks again.
struct DeviceFacts {
  std::mutex mutex;
  std::optional<Json> version;   // "/version", once per device and run
  std::optional<Json> metadata;  // the header values, once per device and run
};

namespace {

Logger& log() { return get_logger("brivane.device_gui.download"); }

constexpr const char* WORK_FOLDER_NAME = ".tavo-download";
constexpr const char* SENSOR_BUSY = "another download of this sensor into this folder is running";

// The read of one resource; null for a resource this firmware lacks.
std::optional<Json> read_optional(RestClient& client, const std::string& uri) {
  // A missing resource is an answer here, not a failure. Other errors pass through and end the
  // attempt, so a broken link is not mistaken for a resource the firmware lacks.
  try {
    return client.read(uri)->response();
  } catch (const NotFoundError&) {
    return std::nullopt;
  }
}

// DOWNLOADING counts too: a logging job sets it before reading, so its own second attempt finds
// the device in that state.
bool is_download_status(int s) {
  return s == static_cast<int>(DeviceStatus::DOWNLOAD_READY) || s == static_cast<int>(DeviceStatus::DOWNLOADING);
}

// Stops the channel when an attempt ends; a failing stop is logged, never raised from here.
class ChannelScope {
 public:
  explicit ChannelScope(RestClient& client) : _client(client) {}
  ~ChannelScope() {
    // A destructor is noexcept by default and this one also runs while a failed attempt unwinds,
    // so an exception leaving it would terminate the program.
    try {
      _client.stop();
    } catch (const std::exception& e) {
      log().warning("closing the channel failed: {}", e.what());
    } catch (...) {
      log().warning("closing the channel failed");
    }
  }
  ChannelScope(const ChannelScope&) = delete;
  ChannelScope& operator=(const ChannelScope&) = delete;

 private:
  RestClient& _client;
};

// Sleeps, but wakes at once on a stop request.
void interruptible_sleep(std::chrono::duration<double> d, std::stop_token stop) {
  // The mutex and the condition are local and nobody notifies them. The predicate is constantly
  // false, so a spurious wake-up goes back to waiting, and the wait ends by the time running out
  // or by the stop token.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, std::chrono::duration_cast<std::chrono::steady_clock::duration>(d), [] { return false; });
}

// The download of one endpoint from one device, over as many attempts as it takes. The members
// from _result down carry over from one attempt to the next, while the channel does not. A Job is
// run once.
class Job {
 public:
  Job(const DownloadDevice& device, std::string_view endpoint, const DownloadOptions& options, DownloadNotes& notes,
      std::stop_token stop, std::shared_ptr<DeviceFacts> facts)
      : _device(device),
        _endpoint(endpoint),
        _options(options),
        _notes(notes),
        _stop(std::move(stop)),
        _facts(facts ? std::move(facts) : std::make_shared<DeviceFacts>()) {
    _result.device = device.name;
    _result.endpoint = _endpoint;
  }

  DeviceResult run() {
    auto started = std::chrono::steady_clock::now();
    _note(fmt::format("Connecting to device '{}'", _device.name));
    // Attempts left, passed to _attempt by reference, which refills it when _read returns true.
    // With 3 attempts, two failures leave 1; a read that returns true then sets it back to 3, and
    // a failure after that leaves 2. So a long download with many breaks is not given up while it
    // moves on.
    int attempts = _options.attempts;
    while (attempts > 0 && !_stop.stop_requested()) {
      try {
        // A device without an open function and one whose open returns null are treated alike: a
        // failed attempt, retried like a lost link.
        auto client = _device.open ? _device.open() : nullptr;
        if (!client) throw InvalidValue("No channel to the device");
        // Declared after the client, so destroyed before it: the channel is stopped while the
        // client still exists, and before any handler below restarts the adapter.
        ChannelScope scope(*client);
        if (auto outcome = _attempt(*client, attempts)) {
          _result.outcome = *outcome;
          log().debug("[{}] download of \"{}\" took {:.1f} s", _device.address, _endpoint,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
          return _result;
        }
      } catch (const FileWriteError& e) {
        // No retry for a file that cannot be written: a new connection would not change the disk.
        // This handler and the next stand before the std::exception one because the first match
        // wins.
        log().error("Could not write to file. {}", e.what());
        _note(file_write_text(e));
        _result.why = file_write_text(e);
        _result.outcome = DeviceOutcome::failed;
        return _result;
      } catch (const ExportError& e) {
        // The same buckets would fail the same way again: no retry. The working folder stays, so
        // a run after the cause is mended (a time zone, say) resumes.
        log().error("[{}] {}", _device.address, e.what());
        _note(fmt::format("Could not export the data: {}", e.what()));
        _result.why = e.what();
        _result.outcome = DeviceOutcome::failed;
        return _result;
      } catch (const OperationCancelled&) {
        // The code after the loop settles the outcome from the stop token.
        break;
      } catch (const std::exception& e) {
        // A stop request can surface as an ordinary error from the broken-off transfer. It then
        // counts as the cancellation, with no failure note and no adapter restart.
        if (_stop.stop_requested()) break;
        _notes.failure(_device, "There has been an error", e);
        log().error("[{}] {}: {}", _device.address, type_name(typeid(e)), e.what());
        _result.why = e.what();
        // The restart and the wait happen just when another attempt follows; the last failure is
        // reported without delay.
        if (--attempts > 0) {
          _note("Restarting adapter and retrying in 10s");
          try {
            // A restart that fails is logged and no more, since the next attempt may still
            // connect.
            if (_device.restart) _device.restart();
          } catch (const std::exception& restart_error) {
            log().warning("[{}] restarting the adapter failed: {}", _device.address, restart_error.what());
          }
          _sleep(_options.retry_wait);
        }
      } catch (...) {
        // Something thrown that is no std::exception has no text to show. It uses up an attempt
        // too, so the loop still ends.
        _result.why = "unknown failure";
        log().error("[{}] unknown failure", _device.address);
        --attempts;
      }
    }
    // Tested before the failure is reported: a stop during the last attempt gives cancelled and
    // replaces the reason left by earlier attempts. A finished download has already returned
    // above, so a late stop does not change its outcome.
    if (_stop.stop_requested()) {
      _note("Download cancelled.");
      _result.outcome = DeviceOutcome::cancelled;
      _result.why = "cancelled";
      return _result;
    }
    _result.outcome = DeviceOutcome::failed;
    return _result;
  }

 private:
  // One attempt; an outcome ends the device, a failure raises (and is retried).
  std::optional<DeviceOutcome> _attempt(RestClient& client, int& attempts) {
    bool logging = _endpoint == LOGGING_ENDPOINT;
    // Read before the store is opened, because the device id in it may have to name the working
    // folder.
    Json version = _version(client);
    // Empty on the first attempt alone. Later attempts keep the lock and the readout, and with
    // them the buckets already read.
    if (!_store) {
      if (auto refused = _open_store(version)) return refused;
    }
    // Set once the export is dealt with and the working folder is gone. If setting READY then
    // fails, the retry skips the whole read-out and repeats just the closing steps, instead of
    // downloading again and writing a second file.
    if (!_saved) {
      int s = static_cast<int>(read_device_status(client));
      if (logging) {
        // A sensor left "downloading" by a broken run is downloaded again.
        if (!is_download_status(s)) {
          _skip("Device is not 'Download ready'. Skip Logging Data download.");
          return DeviceOutcome::skipped;
        }
        try {
          // A device that refuses the status change is still read. Errors other than RequestError
          // end the attempt.
          client.update(resource::INFO_SETTINGS, Json{{key::STATUS, static_cast<int>(DeviceStatus::DOWNLOADING)}})->wait();
        } catch (const RequestError& e) {
          log().info("[{}] setting the status downloading failed: {}", _device.address, e.what());
        }
      } else {
        // The preview accepts DOWNLOAD_READY, DOWNLOADING and LOGGING at any time, and MEASURING
        // when history_download is on. READY is not among them, which is why run_download does the
        // previews first.
        bool measuring = s == static_cast<int>(DeviceStatus::MEASURING);
        if (!(is_download_status(s) || s == static_cast<int>(DeviceStatus::LOGGING) ||
              (measuring && _options.history_download))) {
          _skip("Device is not in 'Logging' or 'Download ready'. Skip.");
          return DeviceOutcome::skipped;
        }
        if (measuring && !_offset) {
          std::int64_t sensor_time = client.read(resource::TIME)->response().at(key::TIME).get<std::int64_t>();
          // Host time minus sensor time: a sensor clock at 5,000,000 us while the host is at
          // 1,700,000,005,000,000 us gives 1,700,000,000,000,000. It is measured once and kept, so
          // a retry exports with the same offset. In the other states it stays unset and the
          // export gets 0.
          _offset = _now_us() - sensor_time;
          log().debug("[{}] clock offset {} us", _device.address, *_offset);
        }
      }

      // Already done when an earlier attempt read everything and failed later, on the metadata for
      // instance. The storage is then not opened again.
      if (!_readout->done()) {
        // The aliasing constructor with an empty owner: a shared_ptr that points to the client
        // without owning it. The storage made from it must not outlive this attempt, and it ends
        // with this block.
        std::shared_ptr<RestClient> shared(std::shared_ptr<RestClient>{}, &client);
        SignalStorage storage(shared, _options.storage);
        const Json& root = storage.root_answer();
        // For logging data the recording must have stopped; the preview may be read while it goes
        // on. A root without a state counts as not recording.
        if (logging && root.value("state", std::string()) == "recording") {
          throw InvalidValue("Stop any running measurement before read-out");
        }
        auto sensors = storage.sensor_list();
        if (std::find(sensors.begin(), sensors.end(), _endpoint) == sensors.end()) {
          throw InvalidValue(fmt::format("Sensor not available on device: '{}'", _endpoint));
        }
        // A retry finds the readout opened and goes on reading, so the time estimate is noted once
        // per job.
        if (!_readout->opened()) {
          // The type test comes first because the value is taken as unsigned: a missing, negative
          // or fractional usage gives the note instead.
          if (!root.contains("bucket_usage") || !root["bucket_usage"].is_number_unsigned()) {
            _note("Estimated download time: not supported");
          } else {
            _note(estimate_text(calculate_download_time(root["bucket_usage"].get<std::uint64_t>(), _endpoint)));
          }
          if (auto note = _readout->open(storage)) _note(*note);
        }
        if (_read(storage)) attempts = _options.attempts;
      }

      // Elements may be present without data, so a list that is not empty does not prove there is
      // something to export.
      bool has_data = std::any_of(_readout->elements().begin(), _readout->elements().end(),
                                  [](const BucketStreamElement& e) { return e.data != nullptr; });
      const UnreadBuckets& unread = _readout->unread();
      // Raised as an error so that run() retries; the readout keeps what it has, and the next
      // attempt continues from there.
      if (!_readout->done()) throw InvalidValue("Data download incomplete.");
      if (has_data) {
        _note(logging ? "Logging data download from device finished." : "Preview data download from device finished.");
      } else if (unread.count == 0) {
        _note("Data downloaded is empty");
      }
      if (unread.count > 0) {
        _result.why = unread.summary();
        _note(_result.why);
        log().error("[{}] \"{}\": {}", _device.address, _endpoint, _result.why);
      }

      // Read before anything is written: if the link breaks here, no file exists yet, and the
      // retry finds the readout done and comes straight back to this line.
      Json metadata = _metadata(client, version);
      if (has_data) _save_and_upload(metadata);
      // The order matters: the working folder goes after the save has returned. A write or export
      // error leaves by exception before this line, so the folder is still there for a later run
      // to resume from.
      _store->remove();
      _saved = true;
    }
    _log_link("after download", client);
    // Taken from the readout, which outlives the attempt, so the answer is the same when a retry
    // comes here with _saved set.
    bool incomplete = _readout->unread().count > 0;
    if (logging) {
      if (incomplete) {
        _note("The device was not put into READY mode, so its data stays on it: check the saved file, then set the "
              "device's state by hand.");
        return DeviceOutcome::incomplete;
      }
      _note("Put device into READY mode.");
      // Last on purpose, when the file is written and no bucket is unread. A failure raises and is
      // retried, and _saved brings the retry back to this point.
      client.update(resource::INFO_SETTINGS, Json{{key::STATUS, static_cast<int>(DeviceStatus::READY)}})->wait();
      _note("Download complete");
    } else {
      _note("Preview download complete.");
    }
    if (incomplete) return DeviceOutcome::incomplete;
    // No file means either that no element had data or that _save_and_upload found no row with a
    // usable time.
    return _result.file ? DeviceOutcome::saved : DeviceOutcome::empty;
  }

  bool _read(SignalStorage& storage) {
    auto last_note = std::chrono::steady_clock::now();
    // Its destructor copies the fallback count into the result whether the read returns or throws,
    // so a failed attempt is counted too.
    struct Count {
      Job& job;
      ~Count() { job._result.stream_fallbacks = job._readout->stream_fallbacks(); }
    } count{*this};
    return _readout->read(
        storage,
        [&](const BucketStreamElement& element) {
          // The clock starts with the read, so the first progress comes after a full interval.
          // With an interval of 2 s, buckets at 0.5, 1.9 and 2.1 s give one report, at 2.1 s. The
          // on_bucket hook below is not held back this way.
          if (std::chrono::steady_clock::now() - last_note >= _options.progress_interval) {
            _notes.progress(_device, element.progress);
            last_note = std::chrono::steady_clock::now();
          }
          if (_options.on_bucket) _options.on_bucket(_endpoint, element.seq);
        },
        _stop);
  }

  Json _version(RestClient& client) {
    std::lock_guard lock(_facts->mutex);
    if (!_facts->version) {
      auto answer = read_optional(client, resource::VERSION);
      // A missing version, or one that is no map, is kept as an empty map, so the device is not
      // asked again and later lookups find no key.
      _facts->version = answer && answer->is_object() ? *answer : Json::object();
    }
    return *_facts->version;
  }

  Json _metadata(RestClient& client, const Json& version) {
    // The mutex is not recursive: calling _version from here would lock it twice, so the version
    // comes in as a parameter.
    std::lock_guard lock(_facts->mutex);
    if (!_facts->metadata) {
      _facts->metadata = read_metadata(client, _device.address, [this](const std::string& text) { _note(text); }, &version);
    }
    // A copy, because the preview runs first with the same facts: its fixed settings text written
    // into the cached map would end up in the header of the logging file.
    Json metadata = *_facts->metadata;
    if (_endpoint != LOGGING_ENDPOINT) metadata["settings_str"] = PREVIEW_SETTINGS_TEXT;
    return metadata;
  }

  // The working folder of this sensor and endpoint, locked for this job. The run's lock on the
  // sensor (run_download) is taken under the name the road gives the sensor; the working folder
  // goes by the sensor's own device id when it has no BLE address, so a program that reached the
  // same sensor under another name (another port, say) is only stopped here. A refusal when
  // another program holds it.
  std::optional<DeviceOutcome> _open_store(const Json& version) {
    std::string device_id = version.contains(key::DEVICE_ID) && version[key::DEVICE_ID].is_string()
                                ? version[key::DEVICE_ID].get<std::string>()
                                : std::string();
    _key = !_device.address.empty() ? _device.address : (!device_id.empty() ? device_id : _device.name);
    create_folder(_options.save_folder);
    auto store = std::make_unique<ResumeStore>(ResumeStore::in_folder(work_folder(_options.save_folder, _key, _endpoint)));
    // The store becomes a member after its lock is held, so _store being set means that the lock
    // is ours. A refusal is an outcome, not an error, and is therefore not retried.
    if (!store->try_lock()) {
      _result.why = SENSOR_BUSY;
      _note(fmt::format("Download refused: {}", _result.why));
      return DeviceOutcome::failed;
    }
    _store = std::move(store);
    _readout = std::make_unique<ResumableReadout>(_key, std::string(_endpoint), _store.get());
    return std::nullopt;
  }

  void _save_and_upload(const Json& metadata) {
    int format = metadata.value("storage_format", 0);
    std::ostringstream text;
    std::vector<BucketStreamElement> with_data;
    for (const auto& e : _readout->elements()) {
      if (e.data) with_data.push_back(e);
    }
    std::int64_t first = MISSING;
    try {
      // The export goes to memory first, so a failure halfway leaves no partial file in the save
      // folder.
      first = write_export(text, with_data, _endpoint, format, metadata, _offset.value_or(0), _options.zone);
      if (!text) throw std::runtime_error("the text stream failed");
    } catch (const ExportError&) {
      // Passed on as it is, so its text is not wrapped a second time. Other failures become an
      // ExportError below, which makes run() end the job instead of reading the device again.
      throw;
    } catch (const std::exception& e) {
      throw ExportError(fmt::format("Error while writing data to csv: '{}'", e.what()));
    }
    if (first == MISSING) {
      // Every preview row predates the sensor's clock being set: there is no time to name a file.
      _note("Data downloaded is empty");
      return;
    }
    // Without a BLE address (a serial road) the device id names the file.
    std::string id = _device.address;
    // read_metadata sets device_id in each case, to null when the version has none, so the lookup
    // finds the key and the type test sorts out the null.
    if (id.empty() && metadata["device_id"].is_string()) id = normalize_filename(metadata["device_id"].get<std::string>());
    if (id.empty()) id = normalize_filename(_device.name);
    std::string name = timestamped_filename(first, id, _endpoint);
    fs::path path = save_file(_options.save_folder, name, text.view());
    // Set before the upload, so a failed upload still counts as saved and is told apart by
    // upload_error.
    _result.file = path;
    _note(fmt::format("Data saved as {}", path.string()));
    _notes.saved(_device, path);
    if (_options.upload) {
      try {
        _options.upload(path, _endpoint);
        _note("Uploaded data to server.");
      } catch (const std::exception& e) {
        // The file is saved: an endpoint that cannot take it costs the researcher nothing.
        log().error("[{}] Upload failed: {}", _device.address, e.what());
        _note(fmt::format("Upload failed: {}", e.what()));
        _result.upload_error = e.what();
      }
    }
  }

  void _skip(const std::string& why) {
    _note(why);
    _result.why = why;
  }

  void _log_link(std::string_view label, RestClient& client) {
    if (auto* settings = client.settings()) {
      log().debug("[{}] link {}: max payload {}, pending buffers {}, pending bytes {}", _device.address, label,
                  settings->max_payload, settings->max_pending_buffers.load(), settings->max_pending_bytes.load());
    }
  }

  void _note(const std::string& text) { _notes.note(_device, text); }
  void _sleep(std::chrono::duration<double> d) {
    // The caller's sleep gets no stop token; a stop request during it is noticed when it returns
    // and the loop tests the token.
    if (_options.sleep) {
      _options.sleep(d);
    } else {
      interruptible_sleep(d, _stop);
    }
  }
  std::int64_t _now_us() const {
    if (_options.now_us) return _options.now_us();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // The device, options and notes are held by reference and must outlive the job.
  const DownloadDevice& _device;
  std::string _endpoint;
  const DownloadOptions& _options;
  DownloadNotes& _notes;
  std::stop_token _stop;
  std::shared_ptr<DeviceFacts> _facts;

  DeviceResult _result;
  std::string _key;
  std::unique_ptr<ResumeStore> _store;
  // Holds a plain pointer to the store, so it is declared after _store and destroyed before it.
  std::unique_ptr<ResumableReadout> _readout;
  std::optional<std::int64_t> _offset;
  bool _saved = false;
};

// A map resource's value, or null when the resource is missing or is no map.
Json map_resource(RestClient& client, const std::string& uri, const std::function<void(const std::string&)>& missing) {
  auto value = read_optional(client, uri);
  if (!value) {
    // The note tells the user why header fields are blank; the empty map makes each later lookup
    // give null, and the download goes on.
    missing(fmt::format("'{}' is not available on this device; its header values are left empty", uri));
    return Json::object();
  }
  if (!value->is_object()) {
    missing(fmt::format("'{}' answered no map; its header values are left empty", uri));
    return Json::object();
  }
  return *value;
}

Json value_or_null(const Json& map, const char* key) { return map.contains(key) ? map[key] : Json(); }

// The sensors' locks of one run, taken before any connection and held until both passes have
// ended; a device without its lock does not run. Letting go removes the working folder when
// nothing else is left in it.
class SensorClaims {
 public:
  SensorClaims(const std::vector<DownloadDevice>& devices, const DownloadOptions& options, DownloadNotes& notes)
      : _save_folder(options.save_folder), _refusals(devices.size()) {
    for (std::size_t i = 0; i < devices.size(); ++i) _claim(devices[i], i, notes);
  }
  ~SensorClaims() {
    _locks.clear();
    // With the error_code overload, a folder that still holds something is reported in ec instead
    // of thrown from the destructor.
    std::error_code ec;
    fs::remove(_save_folder / WORK_FOLDER_NAME, ec);  // only when empty
  }
  SensorClaims(const SensorClaims&) = delete;
  SensorClaims& operator=(const SensorClaims&) = delete;

  // Why the device does not run; null when it runs.
  const std::optional<std::string>& refusal(std::size_t index) const { return _refusals.at(index); }

 private:
  void _claim(const DownloadDevice& device, std::size_t index, DownloadNotes& notes) {
    // The BLE address, else the road's name for the sensor (its serial port, its radio's address).
    const std::string& key = device.address.empty() ? device.name : device.address;
    if (key.empty()) return;  // nothing to know it by before connecting: the working folder's lock guards it
    try {
      auto lock = FileLock::try_take(sensor_lock_file(_save_folder, key));
      if (!lock) {
        _refusals[index] = SENSOR_BUSY;
        notes.note(device, fmt::format("Download refused: {}", SENSOR_BUSY));
        return;
      }
      _locks.push_back(std::move(*lock));
    } catch (const FileWriteError& e) {
      // The save folder cannot take the lock, so it could not take the files either: no
      // connection is made for nothing.
      log().error("[{}] Could not write to file. {}", device.address, e.what());
      _refusals[index] = file_write_text(e);
      notes.note(device, *_refusals[index]);
    } catch (const std::invalid_argument& e) {
      // A name that makes no file name: the job fails on it with its own words.
      log().warning("[{}] no lock for the name '{}': {}", device.address, key, e.what());
    }
  }

  fs::path _save_folder;
  std::vector<std::optional<std::string>> _refusals;
  std::vector<FileLock> _locks;
};

}  // namespace

const char* outcome_name(DeviceOutcome outcome) {
  switch (outcome) {
    case DeviceOutcome::saved:
      return "saved";
    case DeviceOutcome::empty:
      return "empty";
    case DeviceOutcome::skipped:
      return "skipped";
    case DeviceOutcome::incomplete:
      return "incomplete";
    case DeviceOutcome::failed:
      return "failed";
    case DeviceOutcome::cancelled:
      return "cancelled";
  }
  // Reached for a value outside the enumeration; the switch has no default, so a compiler can warn
  // about a new outcome left out above.
  return "failed";
}

// An empty list passes, so after a run for the preview alone the missing logging results do not
// count against it. The outcomes empty, skipped and incomplete do count against it, and so does a
// failed upload.
bool DownloadRun::all_saved() const {
  auto ok = [](const DeviceResult& r) { return r.outcome == DeviceOutcome::saved && r.upload_error.empty(); };
  return std::all_of(preview.begin(), preview.end(), ok) && std::all_of(logging.begin(), logging.end(), ok);
}

std::vector<std::string> DownloadRun::summary() const {
  std::vector<std::string> lines;
  for (const auto* results : {&preview, &logging}) {
    for (const auto& r : *results) {
      std::string kind = r.endpoint == LOGGING_ENDPOINT ? "logging data" : "preview";
      std::string line = fmt::format("{} {}: {}", r.device, kind, outcome_name(r.outcome));
      if (r.file) line += fmt::format(" ({})", r.file->string());
      // The reason may be left from an attempt that failed before a later one succeeded, so it is
      // not shown for a saved file. A line may read "S1 preview: saved (a.csv); not uploaded:
      // timeout".
      if (!r.why.empty() && r.outcome != DeviceOutcome::saved) line += fmt::format(": {}", r.why);
      if (!r.upload_error.empty()) line += fmt::format("; not uploaded: {}", r.upload_error);
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

// Job here is the callable passed in, not the class above. Its index must be the position in the
// list, as run_download uses it to find the device's refusal and facts.
std::vector<DeviceResult> SequentialRunner::run(const std::vector<DownloadDevice>& devices, const Job& job) {
  std::vector<DeviceResult> results;
  for (std::size_t i = 0; i < devices.size(); ++i) results.push_back(job(i, devices[i]));
  return results;
}

Json read_metadata(RestClient& client, const std::string& address, const std::function<void(const std::string&)>& missing,
                   const Json* known_version) {
  // A known version saves a read, and with it the note about a missing one.
  Json version = known_version ? *known_version : map_resource(client, resource::VERSION, missing);
  Json fw = map_resource(client, resource::FW, missing);
  Json user = map_resource(client, resource::USER_SETTINGS, missing);
  Json perm = map_resource(client, resource::PERM, missing);
  Json merged = Json::object();
  for (const char* uri : {resource::CBTA_SETTINGS, resource::CBTAP0_SETTINGS, resource::CBTAP1_SETTINGS}) {
    Json settings = map_resource(client, uri, missing);
    // On a key that occurs twice the later resource wins: "T" as 36 in the first and 37 in the
    // last gives 37.
    for (const auto& [key, value] : settings.items()) merged[key] = value;
  }
  int storage_format = 0;
  // Read without map_resource, so a device lacking this resource gets format 0 with no note.
  if (auto data = read_optional(client, resource::CBTA_DATA)) {
    if (data->is_object() && data->contains(key::FORMAT)) {
      if ((*data)[key::FORMAT].is_number_integer()) {
        storage_format = (*data)[key::FORMAT].get<int>();
      } else {
        missing("'/cbta/data' answered a storage format that is no whole number; format 0 is used");
      }
    }
  }
  Json metadata = Json::object();
  metadata["ble_address"] = address;
  metadata["device_id"] = value_or_null(version, key::DEVICE_ID);
  metadata["measurement_id"] = value_or_null(user, "id");
  metadata["core_temp"] = value_or_null(merged, "T");
  metadata["age"] = value_or_null(user, "age");
  metadata["weight"] = value_or_null(user, "weight");
  metadata["height"] = value_or_null(user, "height");
  metadata["gender"] = value_or_null(user, "sex");
  metadata["position"] = value_or_null(merged, "pos");
  metadata["permission_level"] = value_or_null(perm, key::PERMISSION);
  metadata["firmware_version"] = value_or_null(version, key::VERSION);
  metadata["firmware_channel"] = fw.contains("channel") ? fw["channel"] : Json("");
  metadata["settings_str"] = settings_text(merged);
  metadata["storage_format"] = storage_format;
  return metadata;
}

fs::path save_file(const fs::path& folder, const std::string& name, std::string_view content) {
  create_folder(folder);
  fs::path path = folder / name;
  write_file_durably(path, content);
  return path;
}

// The endpoint is part of the name, so the resume states of preview and logging data stay apart.
fs::path work_folder(const fs::path& save_folder, const std::string& key, std::string_view endpoint) {
  return save_folder / WORK_FOLDER_NAME / normalize_filename(key + "_" + std::string(endpoint));
}

// Without the endpoint, unlike the working folder: one lock covers both passes, so a second
// program cannot fetch the preview while this one fetches the logging data into the same folder.
fs::path sensor_lock_file(const fs::path& save_folder, const std::string& key) {
  return save_folder / WORK_FOLDER_NAME / (normalize_filename(key) + ".lock");
}

std::string file_write_text(const FileWriteError& error) {
  if (error.disk_full()) return fmt::format("Download failed: the disk is full ({}).", error.what());
  if (error.not_a_folder()) return fmt::format("Download failed: {} is not a folder.", error.path().string());
  if (error.not_writable()) {
    return fmt::format("Download failed: {} cannot be written (no permission or a read-only folder).", error.path().string());
  }
  return fmt::format("Download failed: {}", error.what());
}

DeviceResult download_device(const DownloadDevice& device, std::string_view endpoint, const DownloadOptions& options,
                             DownloadNotes& notes, std::stop_token stop, std::shared_ptr<DeviceFacts> facts) {
  try {
    return Job(device, endpoint, options, notes, std::move(stop), std::move(facts)).run();
  } catch (const std::exception& e) {
    // A note that could not be shown or a failure outside any attempt: this device ends, the
    // others go on.
    log().error("[{}] download failed: {}", device.address, e.what());
    return DeviceResult{device.name, std::string(endpoint), DeviceOutcome::failed, std::nullopt, e.what(), {}};
  }
}

DownloadRun run_download(const std::vector<DownloadDevice>& devices, bool only_history, const DownloadOptions& options,
                         DownloadNotes& notes, DeviceRunner& runner, std::stop_token stop) {
  std::string addresses;
  for (const auto& d : devices) addresses += (addresses.empty() ? "" : ", ") + d.address;
  log().info("download_module: for [{}]. Only history?: {}", addresses, only_history ? "Yes" : "No");
  std::vector<std::shared_ptr<DeviceFacts>> facts;
  // A separate object for each device; one shared pointer copied into every place would mix up the
  // devices' versions.
  for (std::size_t i = 0; i < devices.size(); ++i) facts.push_back(std::make_shared<DeviceFacts>());
  int count = static_cast<int>(devices.size());
  DownloadRun run;
  {
    SensorClaims claims(devices, options, notes);
    auto phase = [&](std::string_view endpoint) {
      // The whole list is announced before the runner starts, so devices still waiting for their
      // turn are known as well.
      for (int i = 0; i < count; ++i) notes.device_started(devices[static_cast<std::size_t>(i)], i + 1, count);
      return runner.run(devices, [&, endpoint](std::size_t index, const DownloadDevice& device) {
        DeviceResult result;
        // A refused device is not connected to, yet it gets a result and a device_finished call in
        // each pass, so the result lists stay complete.
        if (const auto& refusal = claims.refusal(index)) {
          result = DeviceResult{device.name, std::string(endpoint), DeviceOutcome::failed, std::nullopt, *refusal, {}};
        } else {
          result = download_device(device, endpoint, options, notes, stop, facts.at(index));
        }
        notes.device_finished(device, result);
        return result;
      });
    };
    // The preview of all devices comes before any logging download: a finished logging download
    // leaves its device in READY, where the preview would be skipped.
    run.preview = phase(PREVIEW_ENDPOINT);
    if (only_history) {
      run.result = "Download Preview finished";
    } else {
      run.logging = phase(LOGGING_ENDPOINT);
      run.result = "Download finished";
    }
  }
  // After the block above, so the locks are already released when the end of the run is announced.
  notes.text(run.result);
  return run;
}

}  // namespace device_gui
