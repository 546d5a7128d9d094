/*
 * Works through a list of devices one after the other on the calling thread and turns what it
 * reads into CSV files. Listing, clearing and starting share one frame that turns a device's REST
 * and value errors into notes. Stop and save reads each device in attempts that share one
 * StorageElement, so a retry resumes after the last delivered bucket, and then writes the files
 * from those elements. The cancel flag has its own mutex, so another thread can set it meanwhile;
 * it ends the reading and the waits between retries, but the saving still runs.
 */
#include "brivane_firmware_api/device_gui/sample/record.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <date/tz.h>
#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"

namespace brivane_firmware_api::sample {

namespace {

Logger& record_log() { return get_logger("brivane.device_gui.record_module"); }

const date::time_zone* zone_or_local(const date::time_zone* zone) { return zone ? zone : local_time_zone(); }

void note_device(const NoteFn& note, const SampleDevice& device, std::string text) {
  note(DeviceNote{device, std::move(text)});
}

bool default_wait(std::chrono::milliseconds duration, const CancelFlag& cancel) { return cancel.wait_for(duration); }

// The per-device frame of clear, start and the sensor list: REST and value errors are the
// device's, the next device follows; anything else ends the operation.
template <typename Body>
void for_each_device(const std::vector<SampleDevice>& devices, const NoteFn& note, Body body) {
  // The try sits inside the loop, so a caught error costs only this device the rest of its steps.
  // An exception of another type leaves the loop, and later devices are not visited.
  for (const SampleDevice& device : devices) {
    try {
      note_device(note, device, "Connecting to device");
      body(device);
    } catch (const RequestError& e) {
      note_device(note, device, fmt::format("There has been a request error: {}", e.what()));
    } catch (const InvalidValue& e) {
      note_device(note, device, fmt::format("There has been an unrecoverable error: {}", e.what()));
    }
  }
}

bool is_retried_server_status(const RequestError& e) {
  // An error that carries no status at all is not retried.
  const auto& status = e.status_code();
  return status && (*status == 500 || *status == 502 || *status == 504);
}

std::string format_time_value(std::int64_t us, const date::time_zone* zone) {
  if (us == NOT_A_TIME) return "";
  // The microsecond duration of `t` makes %S print six decimals: 7.25 seconds come out as
  // 07.250000.
  date::zoned_time<std::chrono::microseconds> t(zone, EPOCH_UTC + std::chrono::microseconds(us));
  return date::format("%Y-%m-%d %H:%M:%S", t);
}

}  // namespace

// ---- cancel flag --------------------------------------------------------------------------------

void CancelFlag::set() {
  {
    // Set under the mutex: a waiter that has just found the flag unset cannot miss the
    // notification before it sleeps.
    std::lock_guard lock(_mutex);
    _set = true;
  }
  _cv.notify_all();
}

void CancelFlag::clear() {
  std::lock_guard lock(_mutex);
  _set = false;
}

bool CancelFlag::is_set() const {
  std::lock_guard lock(_mutex);
  return _set;
}

bool CancelFlag::wait_for(std::chrono::milliseconds duration) const {
  std::unique_lock lock(_mutex);
  // The predicate is tested before sleeping and after each wake-up, so a flag that is already set
  // returns true at once and a spurious wake-up does not end the wait early.
  return _cv.wait_for(lock, duration, [this] { return _set; });
}

// ---- files ----------------------------------------------------------------------------------------

std::string record_file_name(std::chrono::system_clock::time_point saved, const date::time_zone* zone,
                             const std::string& entry, const SampleDevice& device, const std::string& endpoint,
                             bool incomplete) {
  // The name goes down to the minute only: 09:15:59 gives 0915. Two saves within one minute can
  // therefore ask for the same name, which write_new_csv resolves with a counter.
  const date::zoned_time<std::chrono::seconds> local(zone_or_local(zone),
                                                     std::chrono::floor<std::chrono::seconds>(saved));
  std::string address = device.device_address;
  std::erase(address, ':');
  std::string endpoint_part = endpoint;
  std::replace(endpoint_part.begin(), endpoint_part.end(), ':', '-');
  std::string name = fmt::format("{}_{}_{}_{}_{}", date::format("%y%m%d_%H%M", local), entry, device.device_name,
                                 address, endpoint_part);
  if (incomplete) name += INCOMPLETE_SUFFIX;
  return normalize_filename(name);
}

std::filesystem::path write_new_csv(const std::filesystem::path& folder, const std::string& name,
                                    const std::string& content) {
  // Tries trial.csv, then trial_1.csv, trial_2.csv and so on. Only a name that is already taken
  // moves the counter on; any other failure to create the file, such as a missing folder, throws
  // at once.
  for (int counter = 0;; ++counter) {
    const std::string file = counter == 0 ? name + ".csv" : fmt::format("{}_{}.csv", name, counter);
    const std::filesystem::path path = folder.empty() ? std::filesystem::path(file) : folder / file;
    // "x": the file is made here or not at all; a name taken between looking and writing is
    // never written over.
    std::FILE* out = std::fopen(path.c_str(), "wx");
    if (out == nullptr) {
      if (errno == EEXIST) continue;
      throw std::system_error(errno, std::generic_category(), "Cannot create " + path.string());
    }
    // Both results are taken before either is tested, so the file is closed after a failed write
    // too. The close counts as well, because buffered bytes may reach the disk only then.
    const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) throw IoError("Writing " + path.string() + " failed");
    return path;
  }
}

std::string record_csv_text(std::vector<BucketStreamElement> elements, const date::time_zone* zone) {
  std::string text = "sep=,\n";
  std::sort(elements.begin(), elements.end(),
            [](const BucketStreamElement& a, const BucketStreamElement& b) { return a.seq < b.seq; });
  std::vector<const ColumnTable*> tables;
  // Elements without data or without rows are left out, so the index()[0] read below exists. The
  // pointers refer to tables held by `elements`, which must stay alive until the rows are written.
  for (const BucketStreamElement& element : elements) {
    if (element.data && element.data->rows() > 0) tables.push_back(element.data.get());
  }
  // An endpoint that delivered no rows still gets a file, holding just the separator line.
  if (tables.empty()) return text;
  zone = zone_or_local(zone);
  try {
    // The tables are joined row after row; buckets of one endpoint may carry different payload
    // formats, which a table join would refuse, while their rows mean the same.
    const ColumnTable& first = *tables.front();
    // Stays empty when the index holds no times or starts with NOT_A_TIME; two columns then give
    // the header "UTC-OFS=,0,1".
    std::string offset;
    if (first.index_dtype() == DType::ts && first.index()[0] != NOT_A_TIME) {
      date::zoned_time<std::chrono::microseconds> t(zone, EPOCH_UTC + std::chrono::microseconds(first.index()[0]));
      offset = date::format("%z", t);
    }
    text += "UTC-OFS=" + offset;
    for (std::size_t column = 0; column < first.columns(); ++column) text += fmt::format(",{}", column);
    text += '\n';
    // Counts on across the tables: if the first has 2 rows, the second starts at 2. It is printed
    // only for tables without an index.
    std::size_t row_number = 0;
    for (const ColumnTable* table : tables) {
      if (table->columns() != first.columns()) {
        throw InvalidValue(fmt::format("a bucket has {} columns, the first {}", table->columns(), first.columns()));
      }
      for (std::size_t row = 0; row < table->rows(); ++row, ++row_number) {
        // Chosen for each table by its own index type, since the joined buckets may differ in
        // format.
        switch (table->index_dtype()) {
          case DType::ts: text += format_time_value(table->index()[row], zone); break;
          case DType::none: text += std::to_string(row_number); break;
          default: text += std::to_string(table->index()[row]); break;
        }
        for (std::size_t column = 0; column < table->columns(); ++column) {
          text += fmt::format(",{}", table->value(row, column));
        }
        text += '\n';
      }
    }
  } catch (const std::exception& e) {
    // The column mismatch thrown above passes through here too, so callers see one message form
    // with the cause in brackets.
    throw InvalidValue(fmt::format("Failes to store the data in a csv-file ({})", exception_to_oneliner(e)));
  }
  return text;
}

// ---- operations ---------------------------------------------------------------------------------

std::string update_sensor_list(const std::vector<SampleDevice>& devices, const OpenChannel& open, const NoteFn& note,
                               const RecordOptions& options) {
  for_each_device(devices, note, [&](const SampleDevice& device) {
    auto client = open(device);
    // Declared before the storage object, so the scope is destroyed after it, also when an
    // exception leaves the body.
    RestClient::Scope scope(*client);
    SignalStorage storage(client, options.storage);
    note(storage.sensor_list());
    note_device(note, device, "Sensors added");
  });
  return "Done";
}

std::string clear_storage(const std::vector<SampleDevice>& devices, const OpenChannel& open, const NoteFn& note,
                          const RecordOptions& options) {
  for_each_device(devices, note, [&](const SampleDevice& device) {
    auto client = open(device);
    RestClient::Scope scope(*client);
    note_device(note, device, "Erasing storage");
    SignalStorage storage(client, options.storage);
    storage.record(true);
    storage.erase();
    note_device(note, device, "Erase complete");
  });
  return "Storage on all devices erased";
}

std::string start_record(const std::vector<SampleDevice>& devices, const OpenChannel& open, const NoteFn& note,
                         const RecordOptions& options) {
  for_each_device(devices, note, [&](const SampleDevice& device) {
    auto client = open(device);
    RestClient::Scope scope(*client);
    SignalStorage storage(client, options.storage);
    storage.record();
    note_device(note, device, "Recording started");
  });
  return "Recording started";
}

namespace {

// One readout attempt of one device: reads until the readout ends or the cancel flag is set, and
// leaves the element's state at the last delivered bucket whatever happens.
void read_device_once(bool first_attempt, const SampleDevice& device,
                      const std::vector<std::string>& chosen, const CancelFlag& cancel, const OpenChannel& open,
                      const NoteFn& note, const RecordOptions& options, const std::function<void()>& delivered,
                      std::map<std::size_t, StorageElement>& elements, std::size_t index) {
  auto client = open(device);
  RestClient::Scope scope(*client);
  std::optional<SignalStorage> storage;
  if (first_attempt) {
    note_device(note, device, "Reading from device");
    storage.emplace(client, options.storage);
    storage->record(true);
    const std::vector<std::string> offered = storage->sensor_list();
    std::set<std::string> endpoints;
    // Chosen endpoints the device does not offer are dropped without an error, and the set removes
    // duplicates. One choice can thus serve devices with different endpoints; a dropped one gets
    // no file for this device.
    for (const std::string& id : chosen) {
      if (std::find(offered.begin(), offered.end(), id) != offered.end()) endpoints.insert(id);
    }
    auto state = storage->readout_initialize(std::vector<std::string>(endpoints.begin(), endpoints.end()));
    // Entered only once the readout is initialised. A failure before this line leaves no element,
    // so the next attempt is again a first one and repeats the whole preparation.
    elements[index] = StorageElement{device, endpoints, std::move(state), {}, {}};
  } else {
    note_device(note, device, "Retrying reading from device");
    storage.emplace(client, options.storage);
  }
  StorageElement* element = &elements.at(index);
  // The readout works on a copy; the element's own state changes only through keep_snapshot.
  SignalStorage::ReadoutState state = *element->readout_state;
  std::optional<Json> last_snapshot;
  auto keep_snapshot = [&] {
    // Without a bucket in this attempt the element keeps its earlier state, and a further retry
    // starts from the same place.
    if (last_snapshot) element->readout_state = SignalStorage::ReadoutState::from_json(*last_snapshot);
  };
  try {
    auto readout = storage->readout_stream_buckets(state);
    auto last_progress = std::chrono::steady_clock::time_point{};
    while (auto bucket = readout.next()) {
      const auto now = std::chrono::steady_clock::now();
      // The zero time point lets the first bucket report at once. With the default 500 ms, buckets
      // arriving at 0, 200 and 600 ms report at 0 and 600.
      if (last_progress == std::chrono::steady_clock::time_point{} || now - last_progress >= options.progress_interval) {
        note(bucket->progress);
        last_progress = now;
      }
      // One bucket with an error marks its endpoint for good: the file gets the incomplete suffix
      // even if the readout then runs to its end.
      if (!bucket->error.is_null()) element->skipped.insert(bucket->sensor_id);
      // Kept as JSON for each bucket; only the last one is parsed, when the attempt ends.
      last_snapshot = bucket->state_json;
      delivered();
      // Must come before the next line, which moves the bucket's contents into the element.
      if (options.bucket_delivered) options.bucket_delivered(*bucket);
      if (bucket->data) element->bucket_elements[bucket->sensor_id].push_back(std::move(*bucket));
      if (cancel.is_set()) {
        note_device(note, device, "Reading cancelled");
        break;
      }
    }
  } catch (...) {
    // Saves the resume point before the caller decides on a retry. Without it the next attempt
    // would read again the buckets already stored in the element, and their rows would appear
    // twice.
    keep_snapshot();
    throw;
  }
  keep_snapshot();
  note_device(note, device, "Data read");
}

}  // namespace

std::string read_and_save(const std::vector<SampleDevice>& devices, const std::vector<std::string>& chosen_endpoints,
                          const std::string& data_path, const std::string& file_name, const CancelFlag& cancel,
                          const OpenChannel& open, const NoteFn& note, const RecordOptions& options) {
  const auto wait = options.wait ? options.wait : default_wait;
  // Keyed by position in `devices`, so a device listed twice gets two elements. A device whose
  // readout was never initialised has no entry and gets no files.
  std::map<std::size_t, StorageElement> elements;
  std::exception_ptr failure;

  for (std::size_t index = 0; index < devices.size() && !failure; ++index) {
    const SampleDevice& device = devices[index];
    note_device(note, device, "Connecting to device");
    // Both counters limit failures in a row, as a delivered bucket resets them. With 3 value-error
    // attempts there are up to four tries: the first and three retries.
    int attempts = VALUE_ERROR_ATTEMPTS;
    int server_retries = 0;
    bool retry = true;
    while (retry && !cancel.is_set()) {
      // One pass is the normal case; only the handlers below ask for another.
      retry = false;
      const bool first_attempt = elements.find(index) == elements.end();
      try {
        read_device_once(first_attempt, device, chosen_endpoints, cancel, open, note, options,
                         [&] {
                           attempts = VALUE_ERROR_ATTEMPTS;
                           server_retries = 0;
                         },
                         elements, index);
      } catch (const RequestError& e) {
        note_device(note, device, fmt::format("There has been a request error: {}", e.what()));
        if (is_retried_server_status(e)) {
          if (server_retries < options.server_error_retries) {
            ++server_retries;
            note_device(note, device, "Retrying in 2s");
            // The wait returns true on a cancel, so a cancelled wait ends the retries.
            retry = !wait(SERVER_ERROR_WAIT, cancel);
          } else {
            note_device(note, device, fmt::format("Giving up after {} retries", server_retries));
          }
        }
      } catch (const InvalidValue& e) {
        note_device(note, device, fmt::format("There has been an unrecoverable error: {}", e.what()));
        if (attempts > 0) {
          --attempts;
          note_device(note, device, "Retrying in 10s");
          retry = !wait(VALUE_ERROR_WAIT, cancel);
        }
      } catch (const std::exception& e) {
        log_exception(record_log(), LogLevel::error, "unexpected error");
        note_device(note, device, fmt::format("There has been an unrecoverable error: {}", e.what()));
        // Ends the retries and, through the outer loop's condition, the visits to further devices.
        // It is rethrown only after the saving below.
        failure = std::current_exception();
      }
    }
    if (cancel.is_set()) break;
  }
  note(std::string("Data read"));

  // Saved in every case: what was read before a failure or a cancel is the user's data.
  const auto saved = options.now ? options.now() : std::chrono::system_clock::now();
  // Read once for all files, so after a cancel every file is marked incomplete, also those of
  // devices read to their end.
  const bool cancelled = cancel.is_set();
  for (auto& [index, element] : elements) {
    try {
      for (const std::string& endpoint : element.sensors) {
        const bool incomplete = cancelled || !element.readout_state || !element.readout_state->done() ||
                                element.skipped.count(endpoint) > 0;
        const std::string name =
            record_file_name(saved, options.zone, file_name, element.device, endpoint, incomplete);
        const std::filesystem::path folder(data_path);
        // An empty data path skips this and gives a bare file name, which lands in the current
        // working directory.
        if (!folder.empty()) std::filesystem::create_directories(folder);
        note_device(note, element.device, "Saving data to csv...");
        auto found = element.bucket_elements.find(endpoint);
        std::vector<BucketStreamElement> buckets;
        if (found != element.bucket_elements.end()) buckets = found->second;
        const auto path = write_new_csv(folder, name, record_csv_text(std::move(buckets), options.zone));
        note("Saved " + path.string());
      }
      note_device(note, element.device, "Data saved");
    } catch (const std::exception& e) {
      // One device's files failing does not cost the other devices theirs.
      log_exception(record_log(), LogLevel::error, "unexpected error");
      note_device(note, element.device, fmt::format("Unexpected exception: {}", e.what()));
      // The first failure wins: an error from the reading is not replaced by a later one from
      // saving.
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return "Data saved";
}

}  // namespace brivane_firmware_api::sample
