/*
 * Downloads the recorded buckets of sensors over REST and saves them as one export file per sensor
 * and endpoint. Each device and endpoint gets a job that connects, checks the sensor's status,
 * streams the buckets, reads the metadata, writes the file and, for logging data, sets the sensor
 * back to ready. Every bucket read is first put into a working folder along with a bookmark, so
 * that a later attempt or a later run can go on from there. What one attempt has achieved stays in
 * the job, and a retry does only the steps still open.
 */
#include "device_gui/download/download_job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "brivane_firmware_api/ble/sensor_profile.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/rest.hpp"

namespace device_gui {

namespace fs = std::filesystem;
using namespace brivane_firmware_api;

namespace {

Logger& log() { return get_logger("brivane.device_gui.download"); }

constexpr const char* WORK_FOLDER_NAME = ".tavo-download";

std::string errno_text(int error) { return std::strerror(error); }

// Writes `content` to `path` through a temporary file beside it, flushed to the disk before the
// rename, so the path holds the old or the new content, never a part.
void write_atomically(const fs::path& path, std::string_view content) {
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw FileWriteError(tmp, errno_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept at once, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw FileWriteError(tmp, errno_text(e));
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw FileWriteError(tmp, errno_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw FileWriteError(path, errno_text(e));
  }
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw FileWriteError(folder, ec.message());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The read of one resource; null for a resource this firmware lacks.
std::optional<Json> read_optional(RestClient& client, const std::string& uri) {
  // Only a missing resource turns into null. Any other failure, such as a lost link, propagates
  // and so ends the attempt.
  try {
    return client.read(uri)->response();
  } catch (const NotFoundError&) {
    return std::nullopt;
  }
}

bool is_download_status(int s) {
  return s == static_cast<int>(DeviceStatus::DOWNLOAD_READY) || s == static_cast<int>(DeviceStatus::DOWNLOADING);
}

// What one pass over the stream yielded. The elements are those with data only, while the state
// covers all that were passed, and progress counts from the first element stored in the working
// folder, with data or without.
struct ReadResult {
  std::vector<BucketStreamElement> elements;
  ReadoutState state;
  bool progress_made = false;
};

// The download of one endpoint from one device. The members below the references carry results
// from one attempt to the next, so an object serves a single run. The device, options, notes and
// cancel flag are held by reference and must outlive it.
class Job {
 public:
  Job(const DownloadDevice& device, std::string_view endpoint, const DownloadOptions& options, DownloadNotes& notes,
      const std::atomic<bool>& cancel)
      : _device(device), _endpoint(endpoint), _options(options), _notes(notes), _cancel(cancel) {}

  // Repeats attempts until one gives an outcome, the attempts are used up or the run is cancelled.
  // With no attempts allowed it returns failed without connecting. A file that cannot be written
  // is the one error that leaves this method; other standard exceptions end up as text in the
  // result.
  DeviceResult run() {
    auto started = std::chrono::steady_clock::now();
    _note(fmt::format("Connecting to device '{}'", _device.name));
    int attempts = _options.attempts;
    DeviceResult result;
    while (attempts > 0 && !_cancel.load()) {
      try {
        auto client = _device.open();
        if (!client) throw InvalidValue("No channel to the device");
        // Stops the client on each way out of the attempt. Unwinding runs this before the handlers
        // below, so the client is already stopped when the adapter is restarted.
        struct Stop {
          RestClient& c;
          ~Stop() { c.stop(); }
        } stop{*client};
        _log_link("after connect", *client);
        if (auto outcome = _attempt(*client, attempts)) {
          result = *outcome;
          log().debug("[{}] download of \"{}\" took {:.1f} s", _device.address, _endpoint,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
          return result;
        }
      } catch (const FileWriteError& e) {
        log().error("Could not write to file. {}", e.what());
        _note("Download failed. Retry after closing file.");
        // Not retried, since reading the sensor again would not make the file writable. This
        // handler has to stand before the general one, which would catch the error too.
        throw;
      } catch (const std::exception& e) {
        // Once a cancel is asked for, an error counts as its consequence and is not reported as a
        // failure.
        if (_cancel.load()) {
          _note("Download cancelled.");
          return {DeviceOutcome::cancelled, std::nullopt, {}};
        }
        _notes.failure(_device, "There has been an error", e);
        log().error("[{}] {}: {}", _device.address, type_name(typeid(e)), e.what());
        result.error = exception_to_oneliner(e);
        // The last failed attempt skips the restart and the wait, as nothing follows it.
        if (--attempts > 0) {
          _note("Restarting adapter and retrying in 10s");
          // A failed restart is only logged: the next attempt tries to open the device anyway and
          // reports its own error.
          try {
            if (_device.restart) _device.restart();
          } catch (const std::exception& restart_error) {
            log().warning("[{}] restarting the adapter failed: {}", _device.address, restart_error.what());
          }
          _sleep(_options.retry_wait);
        }
      }
    }
    if (_cancel.load()) {
      _note("Download cancelled.");
      return {DeviceOutcome::cancelled, std::nullopt, {}};
    }
    result.outcome = DeviceOutcome::failed;
    return result;
  }

 private:
  // One attempt; an outcome ends the device, null asks for no retry either (never happens: a
  // failure raises).
  std::optional<DeviceResult> _attempt(RestClient& client, int& attempts) {
    // The attempt counter is passed by reference, because a read that gets further refills it.
    bool logging = _endpoint == LOGGING_ENDPOINT;
    if (_work == nullptr) _open_work_folder(client);
    // When only the final status change failed, the retry skips this whole block, so the data is
    // neither read nor saved a second time.
    if (!_saved) {
      int s = client.read("/info/settings")->response().value("s", -1);
      if (logging) {
        // A sensor left "downloading" by a broken run is downloaded again.
        if (!is_download_status(s)) {
          _note("Device is not 'Download ready'. Skip Logging Data download.");
          return DeviceResult{DeviceOutcome::skipped, std::nullopt, {}};
        }
        // A refused status change is logged and the read-out goes on. Other kinds of error still
        // end the attempt.
        try {
          client.update("/info/settings", Json{{"s", static_cast<int>(DeviceStatus::DOWNLOADING)}})->wait();
        } catch (const RequestError& e) {
          log().info("[{}] setting the status downloading failed: {}", _device.address, e.what());
        }
      } else {
        bool measuring = s == static_cast<int>(DeviceStatus::MEASURING);
        // A preview can be taken in more states than logging data: also while the sensor is
        // logging, and while it is measuring if history download is chosen.
        if (!(is_download_status(s) || s == static_cast<int>(DeviceStatus::LOGGING) ||
              (measuring && _options.history_download))) {
          _note("Device is not in 'Logging' or 'Download ready'. Skip.");
          return DeviceResult{DeviceOutcome::skipped, std::nullopt, {}};
        }
        // The offset is the host's time minus the sensor's: a host at 900 us and a sensor at 200
        // us give 700 us. It is taken once, so a retry keeps the first value; in the other states
        // the export gets 0.
        if (measuring && !_offset) {
          std::int64_t sensor_time = client.read("/time")->response().at("t").get<std::int64_t>();
          _offset = _now_us() - sensor_time;
          log().debug("[{}] clock offset {} us", _device.address, *_offset);
        }
      }

      // The estimate is given only until a first read has returned; later attempts go on in the
      // middle of the data.
      if (!_state) {
        Json mem = client.read("/mem")->response();
        if (!mem.is_object() || !mem.contains("bucket_usage") || !mem["bucket_usage"].is_number()) {
          _note("Estimated download time: not supported");
        } else {
          _note(estimate_text(calculate_download_time(mem["bucket_usage"].get<std::uint64_t>(), _endpoint)));
        }
      }

      // A read that is already complete is not repeated when a later step, such as the metadata,
      // made the attempt fail.
      if (!(_state && _state->done())) {
        ReadResult read = _read_data(client);
        // Attempts are counted between advances, not over the whole download. With 3 allowed and 1
        // left, a read that stores a bucket and then breaks off sets the counter to 3, and the
        // error thrown below lowers it to 2.
        if (read.progress_made) attempts = _options.attempts;
        // The buckets of a broken read are kept too; the next read starts behind them.
        for (auto& e : read.elements) _elements.push_back(std::move(e));
        _state = std::move(read.state);
      }
      if (_state->done() && !_elements.empty()) {
        _note(logging ? "Logging data download from device finished." : "Preview data download from device finished.");
      } else if (_state->done()) {
        _note("Data downloaded is empty");
      } else {
        // A broken stream does not raise by itself, so this turns the unfinished state into an
        // error that the retry loop handles.
        throw InvalidValue("Data download incomplete.");
      }

      if (!_metadata) {
        _metadata = read_metadata(client, _device.address, [this](const std::string& text) { _note(text); });
        // A preview carries a fixed text in place of the sensor's settings.
        if (!logging) (*_metadata)["settings_str"] = PREVIEW_SETTINGS_TEXT;
      }
      if (!_elements.empty()) {
        _file = _save_and_upload();
      } else {
        // Nothing to export, so the bookmark must not stay behind for a later run to resume.
        _work->remove();
      }
      // Also set when there was no data: it means that reading and saving are over, not that a
      // file exists.
      _saved = true;
    }
    _log_link("after download", client);
    if (logging) {
      _note("Put device into READY mode.");
      // Sent only after the data is on disk or found empty, so a sensor whose download failed
      // keeps a status that allows another one. If this request fails, the retry comes straight
      // back to it.
      client.update("/info/settings", Json{{"s", static_cast<int>(DeviceStatus::READY)}})->wait();
      _note("Download complete");
    } else {
      _note("Preview download complete.");
    }
    return DeviceResult{_file ? DeviceOutcome::saved : DeviceOutcome::empty, _file, {}};
  }

  // The working folder of this sensor and endpoint, and what an earlier run left in it.
  void _open_work_folder(RestClient& client) {
    // The address names the folder; without one it is the device id, then the device's name. The
    // key has to be the same in the next run, or the earlier files are not found.
    std::string key = _device.address;
    if (key.empty()) {
      Json version = client.read("/version")->response();
      if (version.is_object() && version.contains("device_id") && version["device_id"].is_string()) {
        key = version["device_id"].get<std::string>();
      }
      if (key.empty()) key = _device.name;
    }
    _work = std::make_unique<WorkFolder>(_options.save_folder, key, _endpoint);
    if (_state) return;
    // Only reads what is there; whether it still fits the sensor is decided in _read_data. A
    // folder that cannot be understood costs the saved progress but does not fail the download.
    try {
      if (auto saved = _work->load()) {
        _resumed = ReadoutState::from_json(saved->bookmark);
        _resumed_elements = std::move(saved->elements);
      }
    } catch (const std::exception& e) {
      log().warning("[{}] the working folder {} is not usable ({}); starting afresh", _device.address,
                    _work->path().string(), e.what());
    }
  }

  // Reads buckets from the current bookmark until the end or the first error. An error within the
  // stream is logged and the part read so far is returned; errors before it, such as a sensor
  // still recording, are thrown.
  ReadResult _read_data(RestClient& client) {
    // A pointer that shares no ownership: the client belongs to run(), so the storage object must
    // not outlive this call.
    std::shared_ptr<RestClient> shared(std::shared_ptr<RestClient>{}, &client);
    SignalStorage storage(shared, _options.storage);
    if (_endpoint == LOGGING_ENDPOINT && storage.is_recording()) {
      throw InvalidValue("Stop any running measurement before read-out");
    }
    auto sensors = storage.sensor_list();
    if (std::find(sensors.begin(), sensors.end(), _endpoint) == sensors.end()) {
      throw InvalidValue(fmt::format("Sensor not available on device: '{}'", _endpoint));
    }
    if (!_state && _resumed) {
      // A bookmark of this endpoint that still fits the storage: the sensor was not erased since.
      auto markers = storage.get_current_position_markers(std::vector<std::string>{_endpoint});
      const ReadoutEntry* entry = _resumed->size() == 1 ? &_resumed->entry(0) : nullptr;
      // The bookmark fits when its top is not beyond the storage's current position. A top of 96
      // is accepted at marker 96 or 120 and refused at marker 10, where the storage holds less
      // than when the bookmark was made.
      if (entry != nullptr && entry->sensor_id == _endpoint && entry->top <= markers[_endpoint]) {
        _state = std::move(_resumed);
        _elements = std::move(_resumed_elements);
        // Rewrites the file with just the buckets taken over, before new ones are appended.
        _work->keep(_elements);
        _note(fmt::format("Resuming an earlier download: {} buckets were read before", _elements.size()));
      } else {
        _note("An earlier download's working files do not fit the device's storage any more; starting afresh");
      }
      // The earlier run's data is either taken over or given up at this point, so a later attempt
      // does not compare it again.
      _resumed.reset();
      _resumed_elements.clear();
    }
    ReadoutState state = _state ? *_state : storage.readout_initialize({std::string(_endpoint)});
    // Only for a fresh read-out: this empties the working files, which a continued one still
    // needs.
    if (!_state) _work->begin(state.to_json());
    if (state.done()) return {{}, state, false};

    ReadResult result{{}, state, false};
    // The bookmark of the last element that reached the working folder. The returned state is made
    // from it, so memory and disk agree on where to go on.
    Json last = state.to_json();
    auto last_note = std::chrono::steady_clock::now();
    try {
      auto readout = storage.readout_stream_buckets(state);
      while (auto element = readout.next()) {
        if (std::chrono::steady_clock::now() - last_note >= _options.progress_interval) {
          _notes.progress(_device, element->progress);
          last_note = std::chrono::steady_clock::now();
        }
        // Stored before the bookmark in memory moves on; if storing fails, the bucket does not
        // count as read.
        _work->add(*element);
        last = element->state_json;
        result.progress_made = true;
        // Copied now, because the element may be moved away on the next line.
        std::uint64_t seq = element->seq;
        if (element->data) result.elements.push_back(std::move(*element));
        if (_options.on_bucket) _options.on_bucket(_endpoint, seq);
        // Thrown after the bucket is stored, so a cancelled download can be resumed behind it. The
        // handler below catches it like a broken link, and run() then reports the cancel.
        if (_cancel.load()) throw InvalidValue("Cancelled");
      }
    } catch (const FileWriteError&) {
      // A full or unwritable disk must not pass for a broken link, which would be retried.
      throw;
    } catch (const std::exception& e) {
      log().warning("'{}' during BLE download: {}", type_name(typeid(e)), e.what());
    }
    result.state = ReadoutState::from_json(last);
    return result;
  }

  std::optional<fs::path> _save_and_upload() {
    int format = (*_metadata).value("storage_format", 0);
    std::ostringstream text;
    // Writes the rows to memory and returns the time that goes into the file name.
    std::int64_t first = write_export(text, _elements, _endpoint, format, *_metadata, _offset.value_or(0), _options.zone);
    if (first == MISSING) {
      // Every preview row predates the sensor's clock being set: there is no time to name a file.
      _note("Data downloaded is empty");
      _work->remove();
      return std::nullopt;
    }
    // Without a BLE address (a serial road) the device id names the file.
    std::string id = _device.address;
    if (id.empty() && (*_metadata)["device_id"].is_string()) id = normalize_filename((*_metadata)["device_id"].get<std::string>());
    if (id.empty()) id = normalize_filename(_device.name);
    std::string name = timestamped_filename(first, id, _endpoint);
    fs::path path;
    try {
      path = save_file(_options.save_folder, name, text.view());
    } catch (const FileWriteError& e) {
      _note(fmt::format("Could not write to file: {}. Did you forget to close it?", e.path().string()));
      throw;
    }
    _note(fmt::format("Data saved as {}", path.string()));
    // The working folder goes only after the export is in place; until then it is the only copy on
    // disk.
    _work->remove();
    if (_options.upload) {
      try {
        _options.upload(path, _endpoint);
        _note("Uploaded data to server.");
      } catch (const std::exception& e) {
        // The file is saved: an endpoint that cannot take it costs the researcher nothing.
        log().error("[{}] Upload failed: {}", _device.address, e.what());
        _note(fmt::format("Upload failed: {}", e.what()));
      }
    }
    return path;
  }

  void _log_link(std::string_view label, RestClient& client) {
    // Not every client has link settings; without them nothing is logged.
    if (auto* settings = client.settings()) {
      log().debug("[{}] link {}: max payload {}, pending buffers {}, pending bytes {}", _device.address, label,
                  settings->max_payload, settings->max_pending_buffers.load(), settings->max_pending_bytes.load());
    }
  }

  void _note(const std::string& text) { _notes.note(_device, text); }
  void _sleep(std::chrono::duration<double> d) {
    if (_options.sleep) {
      _options.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }
  std::int64_t _now_us() const {
    if (_options.now_us) return _options.now_us();
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  const DownloadDevice& _device;
  std::string _endpoint;
  const DownloadOptions& _options;
  DownloadNotes& _notes;
  const std::atomic<bool>& _cancel;

  std::unique_ptr<WorkFolder> _work;
  // What an earlier run left, held until the first read checks it against the sensor's storage.
  std::optional<ReadoutState> _resumed;
  std::vector<BucketStreamElement> _resumed_elements;
  // Empty until a read has returned or an earlier bookmark was accepted; afterwards the place
  // where the next read starts.
  std::optional<ReadoutState> _state;
  // All buckets with data so far, from an earlier run and from every attempt of this one.
  std::vector<BucketStreamElement> _elements;
  std::optional<Json> _metadata;
  std::optional<std::int64_t> _offset;
  std::optional<fs::path> _file;
  bool _saved = false;
};

// A map resource's value, or null when the resource is missing or is no map.
Json map_resource(RestClient& client, const std::string& uri, const std::function<void(const std::string&)>& missing) {
  auto value = read_optional(client, uri);
  if (!value) {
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

}  // namespace

FileWriteError::FileWriteError(const fs::path& path, const std::string& detail)
    : std::runtime_error(fmt::format("{}: {}", path.string(), detail)), _path(path) {}

bool DownloadRun::all_saved() const {
  auto ok = [](const DeviceResult& r) { return r.outcome == DeviceOutcome::saved; };
  // Skipped, empty and cancelled devices count as not saved. An empty list passes, so a run for
  // previews only depends on the previews alone.
  return std::all_of(preview.begin(), preview.end(), ok) && std::all_of(logging.begin(), logging.end(), ok);
}

// Collects the header values of the export. A resource the firmware lacks leaves its values null
// and is reported through the callback; other request errors propagate.
Json read_metadata(RestClient& client, const std::string& address,
                   const std::function<void(const std::string&)>& missing) {
  Json version = map_resource(client, "/version", missing);
  Json fw = map_resource(client, "/fw", missing);
  Json user = map_resource(client, "/user/settings", missing);
  Json perm = map_resource(client, "/perm", missing);
  Json merged = Json::object();
  for (const char* uri : {"/cbta/settings", "/cbtap0/settings", "/cbtap1/settings"}) {
    Json settings = map_resource(client, uri, missing);
    // Later resources win: if the first answers pos 1 and the last pos 3, the merged map holds 3.
    for (const auto& [key, value] : settings.items()) merged[key] = value;
  }
  int storage_format = 0;
  if (auto data = read_optional(client, "/cbta/data")) {
    if (data->is_object() && data->contains("format")) {
      if ((*data)["format"].is_number_integer()) {
        storage_format = (*data)["format"].get<int>();
      } else {
        missing("'/cbta/data' answered a storage format that is no whole number; format 0 is used");
      }
    }
  }
  Json metadata = Json::object();
  metadata["ble_address"] = address;
  metadata["device_id"] = value_or_null(version, "device_id");
  metadata["measurement_id"] = value_or_null(user, "id");
  metadata["core_temp"] = value_or_null(merged, "T");
  metadata["age"] = value_or_null(user, "age");
  metadata["weight"] = value_or_null(user, "weight");
  metadata["height"] = value_or_null(user, "height");
  metadata["gender"] = value_or_null(user, "sex");
  metadata["position"] = value_or_null(merged, "pos");
  metadata["permission_level"] = value_or_null(perm, "permission");
  metadata["firmware_version"] = value_or_null(version, "version");
  // Unlike the other values, a missing channel becomes an empty text and not null.
  metadata["firmware_channel"] = fw.contains("channel") ? fw["channel"] : Json("");
  metadata["settings_str"] = settings_text(merged);
  metadata["storage_format"] = storage_format;
  return metadata;
}

// Creates the folder when needed and returns the full path. A file of the same name is replaced.
fs::path save_file(const fs::path& folder, const std::string& name, std::string_view content) {
  create_folder(folder);
  fs::path path = folder / name;
  write_atomically(path, content);
  return path;
}

// ---- working folder ---------------------------------------------------------------------------

WorkFolder::WorkFolder(const fs::path& save_folder, const std::string& key, std::string_view endpoint)
    : _path(save_folder / WORK_FOLDER_NAME / normalize_filename(key + "_" + std::string(endpoint))) {}

// Null when there is no bookmark; throws when the bookmark or a complete line cannot be decoded,
// which the caller takes as a reason to start afresh.
std::optional<WorkFolder::Saved> WorkFolder::load() const {
  std::error_code ec;
  if (!fs::exists(_path / "bookmark.json", ec)) return std::nullopt;
  Saved saved;
  saved.bookmark = Json::parse(read_text(_path / "bookmark.json"));
  // Only buckets with a number above this one count as read. With the bookmark at 40 and lines for
  // 42, 41 and 40, the line for 40 is dropped and that bucket is read again.
  std::uint64_t current = ReadoutState::from_json(saved.bookmark).entry(0).current;
  std::istringstream lines(read_text(_path / "elements.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    if (lines.eof()) break;  // no line end: cut off by a crash while it was written
    BucketStreamElement e = decode_element(line);
    // Buckets kept after the bookmark was last written are read again.
    if (e.seq > current) saved.elements.push_back(std::move(e));
  }
  // A bucket read again after a crash between its line and its bookmark is kept once.
  std::map<std::uint64_t, BucketStreamElement> by_seq;
  // For a repeated number the later line wins, and the map hands the buckets back in rising order.
  for (auto& e : saved.elements) by_seq[e.seq] = std::move(e);
  saved.elements.clear();
  for (auto& [seq, e] : by_seq) saved.elements.push_back(std::move(e));
  return saved;
}

void WorkFolder::begin(const Json& bookmark) {
  create_folder(_path);
  write_atomically(_path / "elements.jsonl", "");
  // Written last: in a new folder load() finds nothing to resume until both files exist.
  write_atomically(_path / "bookmark.json", bookmark.dump());
}

// Replaces the whole file, which also drops a line cut off by a crash. Without that, add() would
// append the next bucket to the broken line and spoil both.
void WorkFolder::keep(const std::vector<BucketStreamElement>& elements) {
  std::string lines;
  for (const auto& e : elements) {
    if (e.data) lines += encode_element(e) + "\n";
  }
  write_atomically(_path / "elements.jsonl", lines);
}

// Stores the bucket first and the bookmark second. A crash between the two leaves a line that
// load() ignores; the other order would leave a bookmark that skips a bucket never stored. An
// element without data only moves the bookmark.
void WorkFolder::add(const BucketStreamElement& element) {
  if (element.data) {
    fs::path file = _path / "elements.jsonl";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) throw FileWriteError(file, errno_text(errno));
    std::string line = encode_element(element) + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(fd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        ::close(fd);
        throw FileWriteError(file, errno_text(e));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw FileWriteError(file, errno_text(errno));
  }
  write_atomically(_path / "bookmark.json", element.state_json.dump());
}

void WorkFolder::remove() {
  std::error_code ec;
  fs::remove_all(_path, ec);
  if (ec) log().warning("could not remove the working folder {}: {}", _path.string(), ec.message());
  fs::remove(_path.parent_path(), ec);  // only when no other download left files there
}

// One bucket as one line of JSON, without a line end. The element must have data, as its table is
// used unchecked.
std::string encode_element(const BucketStreamElement& element) {
  const ColumnTable& t = *element.data;
  Json values = Json::array();
  for (std::size_t r = 0; r < t.rows(); ++r) {
    // Row by row: in a table of 2 rows and 3 columns, row 1 column 0 is at position 3.
    // decode_element fills the table's values in this same order, so both must change together.
    for (std::size_t c = 0; c < t.columns(); ++c) values.push_back(t.value(r, c));
  }
  Json index = Json::array();
  if (t.index_dtype() != DType::none) {
    for (auto v : t.index()) index.push_back(v);
  }
  Json line{{"seq", element.seq},
            {"dtype", static_cast<int>(t.dtype())},
            {"rows", t.rows()},
            {"columns", t.columns()},
            {"index_dtype", static_cast<int>(t.index_dtype())},
            {"index", std::move(index)},
            {"values", std::move(values)}};
  return line.dump();
}

// The reverse of encode_element. Only the number and the table are restored, not the progress or
// the bookmark. Any standard exception comes out as InvalidValue.
BucketStreamElement decode_element(std::string_view line) {
  try {
    Json j = Json::parse(line);
    auto dtype = static_cast<DType>(j.at("dtype").get<int>());
    auto index_dtype = static_cast<DType>(j.at("index_dtype").get<int>());
    auto rows = j.at("rows").get<std::size_t>();
    auto columns = j.at("columns").get<std::size_t>();
    const Json& values = j.at("values");
    // Checked before the table is filled, because the loop below takes its length from the table:
    // 2 rows and 3 columns need exactly 6 values.
    if (values.size() != rows * columns) throw InvalidValue("value count does not match the shape");
    if (dtype != DType::ts && dtype != DType::s16 && dtype != DType::s32) throw InvalidValue("unknown element type");
    auto table = std::make_shared<ColumnTable>(dtype, rows, columns);
    table->set_index(index_dtype, j.at("index").get<std::vector<std::int64_t>>());
    auto fill = [&](auto span) {
      using T = typename decltype(span)::element_type;
      for (std::size_t i = 0; i < span.size(); ++i) span[i] = static_cast<T>(values[i].get<std::int64_t>());
    };
    switch (dtype) {
      case DType::s16:
        fill(table->mutable_values<std::int16_t>());
        break;
      case DType::s32:
        fill(table->mutable_values<std::int32_t>());
        break;
      // Only the timestamp type is left here, as the check above refuses the others.
      default:
        fill(table->mutable_values<std::int64_t>());
        break;
    }
    BucketStreamElement e;
    e.seq = j.at("seq").get<std::uint64_t>();
    e.data = std::move(table);
    return e;
  } catch (const InvalidValue&) {
    throw;
  } catch (const std::exception& e) {
    throw InvalidValue(fmt::format("damaged bucket in the working folder: {}", e.what()));
  }
}

DeviceResult download_device(const DownloadDevice& device, std::string_view endpoint, const DownloadOptions& options,
                             DownloadNotes& notes, const std::atomic<bool>& cancel) {
  return Job(device, endpoint, options, notes, cancel).run();
}

// Runs the devices one after another and keeps one result for each in the order given. An
// unwritable file ends the whole run by its exception, while a device that fails otherwise does
// not stop the next. After a cancel the remaining devices are still listed, as cancelled.
DownloadRun run_download(const std::vector<DownloadDevice>& devices, bool only_history, const DownloadOptions& options,
                         DownloadNotes& notes, const std::atomic<bool>& cancel) {
  std::string addresses;
  for (const auto& d : devices) addresses += (addresses.empty() ? "" : ", ") + d.address;
  log().info("download_module: for [{}]. Only history?: {}", addresses, only_history ? "Yes" : "No");
  DownloadRun run;
  int count = static_cast<int>(devices.size());
  for (int i = 0; i < count; ++i) {
    notes.device_started(devices[static_cast<std::size_t>(i)], i + 1, count);
    run.preview.push_back(download_device(devices[static_cast<std::size_t>(i)], PREVIEW_ENDPOINT, options, notes, cancel));
  }
  if (only_history) {
    run.result = "Download Preview finished";
  } else {
    // Logging data comes after all previews, because its last step sets the sensor to ready, a
    // status in which a preview is skipped.
    for (int i = 0; i < count; ++i) {
      notes.device_started(devices[static_cast<std::size_t>(i)], i + 1, count);
      run.logging.push_back(download_device(devices[static_cast<std::size_t>(i)], LOGGING_ENDPOINT, options, notes, cancel));
    }
    run.result = "Download finished";
  }
  notes.text(run.result);
  return run;
}

}  // namespace device_gui
