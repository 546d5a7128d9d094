/*
 * Carries out the operations a user starts on a selection of sensors: reading out device
 * information, changing the device state and synchronising settings with the device management
 * server. A run function logs and announces the selection, then hands a job to a runner, which
 * calls it with a device. The job goes through a wrapper that opens the channel, does the work and
 * turns exceptions into notes, so the text returned at the end says that the operation ran, not
 * that the sensors succeeded. Answers from a sensor are checked for presence and type before use,
 * and a mismatch is thrown as InvalidValue.
 */
#include "device_gui/utilities/utilities.hpp"

#include <cmath>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "brivane_firmware_api/storage/resume.hpp"
#include "brivane_firmware_api/storage/storage.hpp"
#include "device_gui/app/helpers.hpp"
#include "device_gui/model/device.hpp"
#include "device_gui/model/resources.hpp"
#include "device_gui/utilities/hrm.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& log() { return get_logger("brivane.device_gui.utilities"); }

constexpr const char* NO_SERVER = "No device management server is set (dms_url)";

// Blocks until the sensor has answered. The check for a map lets the callers go straight to
// looking up keys.
Json read(RestClient& client, const std::string& path) {
  Json answer = client.read(path)->response();
  if (!answer.is_object()) throw InvalidValue(fmt::format("The answer of {} is no map", path));
  return answer;
}

// A key holding null counts as absent, so callers need only one test. The pointer leads into `map`
// and is valid only while that object lives unchanged.
const Json* find(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() || it->is_null() ? nullptr : &*it;
}

// Returns a reference into `map`, so the answer must be kept in a variable and not passed as a
// temporary whose value is used later.
const Json& need(const Json& map, const char* key, const std::string& path) {
  const Json* value = find(map, key);
  if (!value) throw InvalidValue(fmt::format("{} has no \"{}\"", path, key));
  return *value;
}

// Accepts whole and fractional numbers, but neither flags nor numeric texts: "61.5" in quotes
// throws.
double number_of(const Json& value, const char* key, const std::string& path) {
  if (!value.is_number()) throw InvalidValue(fmt::format("\"{}\" of {} is no number: {}", key, path, value.dump()));
  return value.get<double>();
}

// Stricter than number_of: 2 passes, 2.0 arrives as a floating-point value and throws. Used for
// codes and enumerations, where a fraction has no meaning.
long long integer_of(const Json& value, const char* key, const std::string& path) {
  if (!value.is_number_integer()) {
    throw InvalidValue(fmt::format("\"{}\" of {} is no whole number: {}", key, path, value.dump()));
  }
  return value.get<long long>();
}

std::string text_of(const Json& value, const char* key, const std::string& path) {
  if (!value.is_string()) throw InvalidValue(fmt::format("\"{}\" of {} is no text: {}", key, path, value.dump()));
  return value.get<std::string>();
}

// A value as the lines show it: a text as it is, anything else as JSON (120, 61.5, true).
std::string shown(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Stops the started channel when the device's work ends; a failing stop is logged only.
class Channel {
 public:
  // When this throws on a null client, the destructor does not run, so stop() is never called
  // through a null pointer.
  explicit Channel(std::shared_ptr<RestClient> client) : _client(std::move(client)) {
    if (!_client) throw InvalidValue("No channel to the device");
  }
  // Nothing may leave this destructor: it also runs while an exception from the device's work is
  // unwinding, and a second one would end the program.
  ~Channel() {
    try {
      _client->stop();
    } catch (const std::exception& e) {
      log().warning("closing the channel failed: {}", e.what());
    } catch (...) {
      log().warning("closing the channel failed");
    }
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  const std::shared_ptr<RestClient>& client() const { return _client; }

 private:
  std::shared_ptr<RestClient> _client;
};

// The wait between two polls of the storage; tests pass a sleep that returns at once.
void pause(const StatusOptions& options, double seconds) {
  // Checked before and after the wait, because a sleep passed in by the caller knows nothing of
  // the stop request.
  if (options.stop.stop_requested()) throw OperationCancelled();
  if (options.sleep) {
    options.sleep(std::chrono::duration<double>(seconds));
  } else {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Nobody notifies this condition variable and the predicate stays false, so the wait ends
    // either when the time is up or when a stop is requested. A plain sleep would hold up a
    // cancellation for the full duration.
    wake.wait_for(lock, options.stop,
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
                  [] { return false; });
  }
  if (options.stop.stop_requested()) throw OperationCancelled();
}

std::int64_t host_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The legacy storage's erase, each poll bounded, each REST error answered with a new storage
// object (the sensor may have restarted its storage under the old one).
void erase_legacy_storage(const std::shared_ptr<RestClient>& client, const StatusOptions& options) {
  SignalStorage::Options storage_options;
  storage_options.sleep = options.sleep;
  for (int attempt = 1;; ++attempt) {
    try {
      SignalStorage storage(client, storage_options);
      auto wait_while = [&](const char* state) {
        int polls = 0;
        while (storage.get_state() == state) {
          // The limit counts pauses of one second, which is why the message can give it in
          // seconds. With a limit of 3, three pauses go by and the fourth read that still finds
          // the same state throws.
          if (++polls > options.storage_poll_limit) {
            throw InvalidValue(fmt::format("The storage was still {} after {} s", state, options.storage_poll_limit));
          }
          pause(options, 1);
        }
      };
      // An erase is requested only after the storage has left its set-up phase.
      wait_while("initializing");
      storage.erase_start();
      wait_while("erasing");
      // The storage sets itself up again after an erase; recording starts once it is ready.
      wait_while("initializing");
      storage.record();
      return;
    } catch (const RequestError& e) {
      if (attempt >= options.erase_attempts) throw;
      log().info("storage erase attempt {} failed, starting over: {}", attempt, e.what());
    }
  }
}

// Tells a refusal by the sensor (a bad request or 500 to 504) from other request errors. An error
// without a status code, where no answer gave a reason, is not a refusal.
bool is_not_allowed(const RequestError& e) {
  auto code = e.status_code();
  return code && (*code == STATUS_CODE_BADREQ || (*code >= 500 && *code <= 504));
}

}  // namespace

// Gives a list for the log such as ['A1', 'B2'], with the name standing in for an empty address;
// no devices give [].
std::string join_addresses(const std::vector<UtilityDevice>& devices) {
  std::vector<std::string> addresses;
  for (const auto& d : devices) addresses.push_back("'" + (d.address.empty() ? d.name : d.address) + "'");
  return "[" + fmt::format("{}", fmt::join(addresses, ", ")) + "]";
}

// Keeps one device's failure from reaching the runner, so the remaining devices still get their
// turn. Work passed in here can therefore simply throw to report an error.
void with_device(const UtilityDevice& device, UtilityNotes& notes,
                 const std::function<void(const std::shared_ptr<RestClient>&)>& work) {
  try {
    notes.note(device, fmt::format("Connecting to device '{}'", device.name));
    if (!device.open) throw InvalidValue("No channel to the device");
    // Lives inside the try block, so the channel is stopped before a handler below writes the
    // failure note. The work must not rely on the channel after it returns.
    Channel channel(device.open());
    work(channel.client());
  } catch (const std::exception& e) {
    notes.failure(device, "Error:", e);
  } catch (...) {
    notes.failure(device, "Error:", std::runtime_error("unknown failure"));
  }
}

// Reports the whole selection before the runner starts, with positions counted from 1: three
// devices give 1 of 3, 2 of 3 and 3 of 3.
void announce(const std::vector<UtilityDevice>& devices, UtilityNotes& notes) {
  int n = static_cast<int>(devices.size());
  for (int i = 0; i < n; ++i) notes.processing(devices[i].name, i + 1, n);
}

// ---- texts and enumerations --------------------------------------------------------------------

const std::vector<std::pair<std::string, DeviceStatus>>& STATUS_LOOKUP() {
  static const std::vector<std::pair<std::string, DeviceStatus>> lookup = {
      {"Logging", DeviceStatus::LOGGING},   {"Download ready", DeviceStatus::DOWNLOAD_READY},
      {"Measuring", DeviceStatus::MEASURING}, {"Shipping", DeviceStatus::SHIPPING},
      {"Ready", DeviceStatus::READY},       {"Factory reset", DeviceStatus::FACTORY_RESET},
  };
  return lookup;
}

// The match is exact, including upper and lower case: "Download ready" is found, "download ready"
// gives no status.
std::optional<DeviceStatus> status_of_text(const std::string& text) {
  for (const auto& [t, s] : STATUS_LOOKUP()) {
    if (t == text) return s;
  }
  return std::nullopt;
}

// The bound itself is not legacy: "0.3.9" is, "0.4.0" is not.
bool is_legacy_version(const std::string& version) { return compare_versions(version, "0.4.0") < 0; }

// ---- reads ----------------------------------------------------------------------------------------

CurrentData get_current_data(RestClient& client) {
  long long format = 0;
  try {
    Json data = read(client, resource::CBTA_DATA);
    if (const Json* f = find(data, key::FORMAT)) format = integer_of(*f, key::FORMAT, resource::CBTA_DATA);
  } catch (const NotFoundError&) {
  }
  const std::string path = resource::CBTA_DATA_CURR;
  Json curr = read(client, path);
  CurrentData out;
  double skin = number_of(need(curr, "skin", path), "skin", path);
  if (format == 0) {
    // Format 0 carries thousandths of a degree in 16 bits, so a value above 32767 arrives as
    // negative and is wrapped back: -28536 + 65536 = 37000, which gives 37.0 °C. In format 1 the
    // same temperature is 3700.
    if (skin < 0) skin += 65536;
    out.t_skin = skin / 1000;
  } else if (format == 1) {
    out.t_skin = skin / 100;
  } else {
    out.t_skin = skin;
  }
  // A missing core temperature leaves t_core unset, which later drops it from the line, while a
  // reported 0 is kept as 0.
  if (const Json* cbt = find(curr, "cbt")) {
    double v = number_of(*cbt, "cbt", path);
    if (v != 0) {
      if (v < 0) v += 65536;
      v /= 1000;
    }
    out.t_core = v;
  }
  // Checks that the value is a number but returns the JSON itself, so it is later shown as the
  // sensor sent it, 120 and not 120.0.
  auto optional_number = [&](const char* key) -> std::optional<Json> {
    const Json* v = find(curr, key);
    if (!v) return std::nullopt;
    number_of(*v, key, path);
    return *v;
  };
  out.hf = optional_number("hf");
  out.quality = optional_number("quality");
  out.hr = optional_number("bpm");
  return out;
}

// Reads everything from the sensor before the first line goes out, so a failing read leaves no
// half-finished list behind.
void paired_hr_monitors(RestClient& client, const std::function<void(const std::string&)>& notify) {
  PairedMonitors held = read_paired_monitors(client);
  notify("Paired ANT HRMs: " + (held.ant.empty() ? std::string("None") : fmt::format("[{}]", fmt::join(held.ant, ", "))));
  // With the older kind of answer only the ANT line is given; printing "None" for BLE would claim
  // something the sensor was not able to tell.
  if (held.older) return;
  std::vector<std::string> items;
  for (const auto& m : held.ble) items.push_back("'" + ble_item(m.address, m.name) + "'");
  notify("Paired BLE HRMs: " + (items.empty() ? std::string("None") : fmt::format("[{}]", fmt::join(items, ", "))));
}

// ---- runners ---------------------------------------------------------------------------------------

void SequentialUtilityRunner::run(const std::vector<UtilityDevice>& devices, const Job& job) {
  for (const auto& d : devices) job(d);
}

ExecutorUtilityRunner::ExecutorUtilityRunner(BleWorkExecutor& executor, ChannelSettings settings, std::string job_name)
    : _executor(executor), _settings(std::move(settings)), _job_name(std::move(job_name)) {}

void ExecutorUtilityRunner::run(const std::vector<UtilityDevice>& devices, const Job& job) {
  // Positions are mapped instead of devices, so the job can look up its device in the caller's
  // list.
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < devices.size(); ++i) indices.push_back(i);
  auto mapped = _executor.map(
      _job_name,
      [&](const BleClientPtr& client, std::size_t i) {
        // A copy, because `open` is filled in with the client this job was given and the caller's
        // list is const.
        UtilityDevice device = devices[i];
        // Captures by value, so the function does not depend on this runner or on the loop's data.
        // The connection is made only when the job calls it, inside with_device, where a failure
        // becomes that device's note.
        device.open = [client, address = device.address, settings = _settings] {
          auto rest = ble_device(client, false, address, settings.connect_timeout, settings.connect_retries,
                                 settings.framing, DEFAULT_CLIENT_KIND, settings.client);
          rest->start();
          log_link_params(*client, "after connect");
          return rest;
        };
        job(device);
        log_link_params(*client, "end of " + _job_name);
      },
      indices);
  // The job refers to `devices` and `job` of this call, so the method must not return while work
  // is still under way.
  mapped.wait_all();
  // A job that could not even be given a client fails the operation as a whole.
  for (const auto& f : mapped.futures()) f.result();
}

// ---- device information -------------------------------------------------------------------------

DeviceInfo DeviceInfo::from_server(DeviceManagementServerApi& dms, std::string* warning) {
  try {
    return DeviceInfo(dms.channel_list());
  } catch (const std::exception& e) {
    std::string text = fmt::format(
        "The firmware channels could not be fetched from the device management server ({}); channel names show as "
        "\"unknown\"",
        e.what());
    log().warning("{}", text);
    if (warning) *warning = text;
    return DeviceInfo({});
  }
}

// Both a missing identifier and one not in the table give "unknown", so an empty table works
// without special handling.
std::string DeviceInfo::channel_name(const std::optional<std::string>& id) const {
  if (!id) return "unknown";
  auto it = _channels.find(*id);
  return it == _channels.end() ? "unknown" : it->second;
}

// Sends each line as soon as it is known, so an exception midway keeps the lines already given and
// drops the rest. Optional parts catch their own errors below; a missing required key ends the
// read-out.
void DeviceInfo::device_info(RestClient& client, const std::string& address,
                             const std::function<void(const std::string&)>& notify) const {
  if (!address.empty()) notify(fmt::format("ANT ID: {}", ble_addr_to_ant(address)));

  Json version = read(client, resource::VERSION);
  notify("Firmware version: " + text_of(need(version, key::VERSION, resource::VERSION), key::VERSION, resource::VERSION));

  Json fw = read(client, resource::FW);
  std::optional<std::string> channel;
  if (const Json* c = find(fw, "channel")) {
    // The identifier may come as a text or a whole number. It is turned into text because the
    // channel table is keyed by strings, so 7 is looked up as "7".
    if (!c->is_string() && !c->is_number_integer()) throw InvalidValue("\"channel\" of /fw is no identifier: " + c->dump());
    channel = shown(*c);
  }
  notify(fmt::format("Firmware channel: {} (id: {})", channel_name(channel), channel.value_or("None")));

  Json battery = read(client, resource::BATTERY);
  // The sensor reports millivolts: 3912 becomes 3.912 V.
  double voltage = number_of(need(battery, key::BATTERY_VOLTAGE, resource::BATTERY), key::BATTERY_VOLTAGE,
                             resource::BATTERY) / 1000;
  double fraction = 0;
  if (const Json* p = find(battery, key::BATTERY_PERCENT)) {
    fraction = number_of(*p, key::BATTERY_PERCENT, resource::BATTERY) / 100;
  }
  // A percentage of 0 is treated like a missing one and estimated from the voltage. A reported 87
  // becomes 0.87 and is shown as 87%.
  if (fraction == 0) fraction = battery_percent_from_volt(voltage);
  notify(fmt::format("Battery voltage: {:.3f}V ({:.0f}%)", voltage, fraction * 100));

  Json perm = read(client, resource::PERM);
  std::string permission = text_of(need(perm, key::PERMISSION, resource::PERM), key::PERMISSION, resource::PERM);
  notify("Permission level: " + permission);

  Json mem = read(client, resource::MEM);
  Json info = read(client, resource::INFO_SETTINGS);
  DeviceStatus state = device_status_from_int(
      static_cast<int>(integer_of(need(info, key::STATUS, resource::INFO_SETTINGS), key::STATUS, resource::INFO_SETTINGS)));
  const Json* usage = find(mem, "bucket_usage");
  const Json* count = find(mem, "bucket_count");
  if (usage && count) {
    double used = number_of(*usage, "bucket_usage", resource::MEM);
    double total = number_of(*count, "bucket_count", resource::MEM);
    // Guards the division below against a count of 0.
    if (total <= 0) throw InvalidValue("\"bucket_count\" of /mem is not above 0");
    // With 1500 of 6000 buckets used the line reads 25% full, and if the state holds a recording,
    // 1500 * 9.6 / 3600 adds 4.0hrs.
    std::string line = fmt::format("Storage: {:.0f}% full", used / total * 100);
    if (contains_logging_data(state)) line += fmt::format(" ({:.1f}hrs of logging data)", used * 9.6 / 3600);
    notify(line);
  } else {
    notify("Storage: usage report not supported");
  }

  try {
    // Only request errors mean that heart rate is not supported; a malformed answer is no
    // RequestError of the transport and is not meant to be hidden under that text.
    paired_hr_monitors(client, notify);
  } catch (const RequestError&) {
    notify("Paired HRMs: HR not supported");
  }

  // Stays an empty map when the sensor lacks this resource, so the lookups for standby, algorithm
  // mode and Moxy profile below find nothing without further checks.
  Json device_settings = Json::object();
  try {
    device_settings = read(client, resource::DEVICE_SETTINGS);
  } catch (const NotFoundError&) {
  }

  std::string standby;
  try {
    const Json* s = find(device_settings, key::STANDBY);
    bool allowed = false;
    // Only a true flag settles the matter here. A false, missing or differently typed value leads
    // to the older resource, whose flag then decides.
    if (s && s->is_boolean() && s->get<bool>()) {
      allowed = true;
    } else {
      Json older = read(client, resource::STANDBY_SETTINGS);
      const Json& a = need(older, key::STANDBY_ALLOWED, resource::STANDBY_SETTINGS);
      if (!a.is_boolean()) throw InvalidValue("\"allowed\" of /standby/settings is no flag");
      allowed = a.get<bool>();
    }
    standby = allowed ? "allowed" : "disabled";
  } catch (const std::exception&) {
    standby = "not supported";
  }
  notify("Standby mode: " + standby);

  // An absent key gives no line at all, while a number outside the enumeration throws and ends the
  // read-out.
  if (const Json* m = find(device_settings, key::HRMODE)) {
    notify("Algorithm mode: " +
           algo_mode_desc(static_cast<int>(integer_of(*m, key::HRMODE, resource::DEVICE_SETTINGS))));
  }
  if (const Json* m = find(device_settings, key::ANTMOX)) {
    notify("Temperatures via ANT Moxy profile: " +
           moxy_mode_desc(static_cast<int>(integer_of(*m, key::ANTMOX, resource::DEVICE_SETTINGS))));
  }

  Json user = read(client, resource::USER_SETTINGS);
  Json cbta = read(client, resource::CBTA_SETTINGS);
  Json cbtap1 = read(client, resource::CBTAP1_SETTINGS);
  Json subject = Json::object();
  std::optional<std::string> pos;
  // The position is held with the cbta settings, so it replaces a "pos" among the user settings
  // and is added when they have none.
  if (const Json* p = find(cbta, "pos")) {
    pos = position_name(static_cast<int>(integer_of(*p, "pos", resource::CBTA_SETTINGS)));
  }
  for (const auto& [k, v] : user.items()) {
    if (k == "sex" && !v.is_null()) {
      subject[k] = sex_name(static_cast<int>(integer_of(v, "sex", resource::USER_SETTINGS)));
    } else if (k == "pos" && pos) {
      subject[k] = *pos;
    } else {
      subject[k] = v;
    }
  }
  if (pos && !subject.contains("pos")) subject["pos"] = *pos;
  notify("User settings: " + format_key_values_dict(subject));

  Json calibration = Json::object();
  // Picks just the calibration values, since the same answer also carries others such as the
  // position.
  for (const auto& [k, v] : cbta.items()) {
    if (k == "S0" || k == "S1" || k == "T0off" || k == "T1off") calibration[k] = v;
  }
  if (const Json* t = find(cbtap1, "Tni_off")) calibration["Tni_off"] = *t;
  notify("Calibration: " + format_key_values_dict(calibration));

  // The notes above are complete at this point; only the live values depend on the state, so
  // leaving here is a normal end.
  if (state != DeviceStatus::READY && state != DeviceStatus::LOGGING && state != DeviceStatus::MEASURING) {
    notify("Sensor data: no read-out in current device state");
    return;
  }
  // Levels A, B and C each allow a different part of the live data. Skin temperature and heart
  // rate appear for all three, HF for A and B, core temperature for A and C.
  if (permission != "A" && permission != "B" && permission != "C") {
    notify("Sensor data: all encrypted");
    return;
  }
  CurrentData data = get_current_data(client);
  std::string line = fmt::format("Sensor data: Tskin={:.2f}°C", data.t_skin);
  if (data.hf && (permission == "A" || permission == "B")) line += ", HF=" + shown(*data.hf);
  if (data.t_core && (permission == "A" || permission == "C")) {
    // The quality belongs to the core temperature and reads "None" when the sensor sent none, as
    // in Tcore=37.25°C (q4).
    line += fmt::format(", Tcore={:.2f}°C (q{})", *data.t_core, data.quality ? shown(*data.quality) : "None");
  }
  if (data.hr) line += ", HR=" + shown(*data.hr);
  notify(line);
}

// The `info` object is shared by the jobs and only read. Lines are tied to their device through
// the notes, so the result text is the same whatever happened.
std::string run_device_info(const DeviceInfo& info, const std::vector<UtilityDevice>& devices, UtilityNotes& notes,
                            UtilityRunner& runner) {
  log().info("device_info: for {}", join_addresses(devices));
  announce(devices, notes);
  runner.run(devices, [&](const UtilityDevice& device) {
    with_device(device, notes, [&](const std::shared_ptr<RestClient>& client) {
      info.device_info(*client, device.address, [&](const std::string& line) { notes.note(device, line); });
    });
  });
  return DEVICE_INFO_FETCHED;
}

// ---- device state ------------------------------------------------------------------------------

std::optional<std::string> data_loss_question(DeviceStatus current, DeviceStatus target, const std::string& address) {
  if (current == target || !contains_logging_data(current)) return std::nullopt;
  // What keeps the recording: stopping it for a download, a download itself, shipping (which
  // only powers the sensor down), and a status the firmware refuses anyway.
  bool loses = target == DeviceStatus::READY || target == DeviceStatus::MEASURING ||
               target == DeviceStatus::LOGGING || target == DeviceStatus::FACTORY_RESET;
  if (!loses) return std::nullopt;
  // A factory reset was asked about once for the whole operation.
  if (target == DeviceStatus::FACTORY_RESET) return std::nullopt;
  std::string first = current == DeviceStatus::LOGGING
                          ? fmt::format("Device [{}] is logging data.", address)
                          : fmt::format("Device [{}] has data ready for download.", address);
  return first + "\nChanging status will erase all data on device. Continue?";
}

// Asks before anything is written, prepares the clock and settings, then writes the status and
// last handles the storage of legacy firmware. Refusals become a plain note; other errors go on to
// with_device.
void set_status_device(const std::shared_ptr<RestClient>& client, const UtilityDevice& device, DeviceStatus target,
                       const StatusOptions& options, UtilityNotes& notes) {
  try {
    DeviceStatus current = read_device_status(*client);
    if (auto question = data_loss_question(current, target, device.address.empty() ? device.name : device.address)) {
      // Without a way to ask, the answer counts as no, so a recording is not erased unattended.
      if (!options.ask || !options.ask("Warning", *question)) {
        notes.note(device, "Manually skipped.");
        return;
      }
    }
    // The preparation belongs to the start of a recording. A sensor already logging skips it,
    // which leaves its clock untouched in the middle of a recording.
    if (current != DeviceStatus::LOGGING && target == DeviceStatus::LOGGING) {
      std::int64_t now = options.now_us ? options.now_us() : host_now_us();
      // The clock is set without waiting for the answer: every microsecond waited is one the
      // clock is off by.
      client->update(resource::TIME, Json{{key::TIME, now}});
      notes.note(device, "Synced device time.");
      // An own try block, because a recording can begin without the server. The failure is noted
      // and the status is still written below.
      try {
        if (!options.sync_settings) throw InvalidValue(NO_SERVER);
        options.sync_settings(*client);
        notes.note(device, "Synced DMS settings.");
      } catch (const std::exception& e) {
        notes.failure(device, "Continuing despite DMS sync error:", e);
      }
    }
    // Waits for the answer, so a refusal throws here, before the storage is touched or success is
    // noted.
    client->update(resource::INFO_SETTINGS, Json{{key::STATUS, static_cast<int>(target)}})->wait();
    Json version = read(*client, resource::VERSION);
    bool legacy = is_legacy_version(text_of(need(version, key::VERSION, resource::VERSION), key::VERSION, resource::VERSION));
    // Legacy firmware needs the storage driven separately: a record call for the download state, a
    // full erase and restart for logging. Success is noted only after that.
    if (legacy && target == DeviceStatus::DOWNLOAD_READY) {
      SignalStorage::Options storage_options;
      storage_options.sleep = options.sleep;
      SignalStorage(client, storage_options).record(true);
    }
    if (legacy && target == DeviceStatus::LOGGING) erase_legacy_storage(client, options);
    notes.note(device, fmt::format("Device successfully set to '{}'", status_name(target)));
  } catch (const RequestError& e) {
    if (!is_not_allowed(e)) throw;
    log().info("[{}] status {} refused: {}", device.address, status_name(target), e.what());
    notes.note(device, "Target device state not allowed or not supported.");
  }
}

std::string run_set_status(const std::vector<UtilityDevice>& devices, DeviceStatus target, const StatusOptions& options,
                           UtilityNotes& notes, UtilityRunner& runner) {
  // Asked once before the first device is contacted, and a missing `ask` aborts.
  // data_loss_question relies on this and stays silent for a factory reset.
  if (target == DeviceStatus::FACTORY_RESET) {
    if (!options.ask || !options.ask("Warning", FACTORY_RESET_QUESTION)) return USER_ABORTED_STATE_CHANGE;
  }
  log().info("set_status: '{}' for {}", static_cast<int>(target), join_addresses(devices));
  announce(devices, notes);
  runner.run(devices, [&](const UtilityDevice& device) {
    with_device(device, notes, [&](const std::shared_ptr<RestClient>& client) {
      set_status_device(client, device, target, options, notes);
    });
  });
  return STATUS_SETTING_FINISHED;
}

// Throws instead of asking when the sensor holds a recording, so with_device notes it as that
// device's error. Nothing has been written by then.
void sync_dms_device(RestClient& client, const UtilityDevice& device, const StatusOptions& options,
                     UtilityNotes& notes) {
  if (contains_logging_data(read_device_status(client))) throw InvalidValue(CONTAINS_LOGGING_DATA);
  if (!options.sync_settings) throw InvalidValue(NO_SERVER);
  options.sync_settings(client);
  // Read after the synchronisation, so the note gives the level the sensor now reports.
  Json perm = read(client, resource::PERM);
  notes.note(device, "Device settings updated. Permission: " +
                         text_of(need(perm, key::PERMISSION, resource::PERM), key::PERMISSION, resource::PERM));
}

std::string run_sync_dms(const std::vector<UtilityDevice>& devices, const StatusOptions& options, UtilityNotes& notes,
                         UtilityRunner& runner) {
  log().info("sync_dms: for {}", join_addresses(devices));
  announce(devices, notes);
  runner.run(devices, [&](const UtilityDevice& device) {
    with_device(device, notes,
                [&](const std::shared_ptr<RestClient>& client) { sync_dms_device(*client, device, options, notes); });
  });
  return DMS_SYNC_FINISHED;
}

namespace {
DmsOptions dms_options(const InstallationSettings& settings) {
  DmsOptions options;
  options.http.ca_bundle = settings.ca_bundle;
  return options;
}
}  // namespace

// Yields a usable object even without a server: channel names then show as "unknown" and
// `warning`, if given, receives the reason.
DeviceInfo device_info_from_settings(const InstallationSettings& settings, const std::string& dms_token,
                                     std::string* warning) {
  if (settings.dms_url.empty()) {
    std::string text = std::string(NO_SERVER) + "; firmware channel names show as \"unknown\"";
    log().warning("{}", text);
    if (warning) *warning = text;
    return DeviceInfo({});
  }
  // A failing fetch is already handled inside from_server; this block catches what goes wrong
  // before it, such as building the server object.
  try {
    DeviceManagementServerApi dms(dms_token, settings.dms_base_url(), dms_options(settings));
    return DeviceInfo::from_server(dms, warning);
  } catch (const std::exception& e) {
    std::string text = fmt::format("The device management server cannot be used ({}); firmware channel names show as "
                                   "\"unknown\"",
                                   e.what());
    log().warning("{}", text);
    if (warning) *warning = text;
    return DeviceInfo({});
  }
}

std::function<void(RestClient&)> dms_settings_sync(const InstallationSettings& settings, const std::string& dms_token) {
  // Copies the address, options and token, so the function may outlive `settings`. An empty
  // address is kept as it is and reported only on the call, where set_status_device continues
  // despite it and sync_dms_device fails.
  return [url = settings.dms_url.empty() ? std::string() : settings.dms_base_url(), options = dms_options(settings),
          dms_token](RestClient& client) {
    if (url.empty()) throw InvalidValue(NO_SERVER);
    DeviceManagementServerApi dms(dms_token, url, options);
    sync_dms_settings(client, dms);
  };
}

void UpdateNotes::failure(const UtilityDevice& device, const std::string& message, const std::exception& error) {
  // typeid on the reference gives the type actually thrown, not std::exception, and the texts are
  // passed on while `error` is still alive.
  _sink(DeviceError{device.address, device.name, message, type_name(typeid(error)), error.what()});
}

}  // namespace device_gui
