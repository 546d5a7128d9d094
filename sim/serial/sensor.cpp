/*
 * Plays a sensor as a REST module whose routes read and change state held in memory. The
 * constructor creates the storage, the bootloader and the heart-rate part and then registers the
 * routes, most of them straight from the identity's resource map. State that changes is guarded by
 * `_mutex`, while the request hook and the status listener are copied under it and called after it
 * is released. Time is kept as an offset to a running clock, so a time that was set goes on
 * advancing.
 */
#include "sim/serial/sensor.hpp"

#include <chrono>
#include <limits>

namespace sim {

using brivane_firmware_api::BadRequestError;
using brivane_firmware_api::HandlerArgs;
using brivane_firmware_api::Json;
using brivane_firmware_api::RestModule;

namespace {

// About 146 000 years either way: any time a sensor can be set to, far from the int64 limits.
constexpr std::int64_t MAX_CLOCK_OFFSET_US = std::int64_t{1} << 62;

// Used when the constructor gets no clock. It follows the host's wall clock, so it jumps when that
// is set.
std::int64_t system_time_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The integer under `key` of a JSON map body; 400 otherwise.
std::int64_t integer_field(const HandlerArgs& args, const char* key) {
  const Json& body = *args.body;
  // The order matters: `body[key]` on a const map needs the key to exist. Unsigned values above
  // the int64 maximum are refused because the conversion would make them negative:
  // 9223372036854775808 would come out as the int64 minimum.
  if (!body.is_object() || !body.contains(key) || !body[key].is_number_integer() ||
      (body[key].is_number_unsigned() && body[key].get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
    throw BadRequestError(std::string("expected an integer \"") + key + "\"");
  }
  return body[key].get<std::int64_t>();
}

}  // namespace

// The later initialisers read `_identity` and not the parameter, which has been moved from by
// then, so `_identity` has to be declared ahead of the members built from it.
SimulatedSensor::SimulatedSensor(SensorIdentity identity, Clock clock)
    : _identity(std::move(identity)),
      _clock(clock ? std::move(clock) : Clock(system_time_us)),
      _storage(std::make_unique<SimulatedStorage>(_identity.storage)),
      _bootloader(std::make_unique<SimulatedBootloader>(
          FirmwareDescription{_identity.model, _identity.device_id, _identity.channel, _identity.version, "ble-dfu",
                              "k-" + _identity.device_id},
          _identity.bootloader)),
      _heart_rate(std::make_unique<SimulatedHeartRate>(_identity.resources, _identity.heart_rate)) {
  // Comes last, since it registers the routes of `_heart_rate` and walks the resources of
  // `_identity`.
  _build_module();
}

void SimulatedSensor::set_battery(int millivolts, int percent) {
  // Both values change under one lock, so a read of "/battery" cannot pair a new voltage with an
  // old percentage.
  std::lock_guard lock(_mutex);
  _battery_mv = millivolts;
  _battery_percent = percent;
}

DeviceStatus SimulatedSensor::status() const {
  std::lock_guard lock(_mutex);
  return _status;
}

void SimulatedSensor::set_status(DeviceStatus status) {
  std::function<void(DeviceStatus)> listener;
  {
    std::lock_guard lock(_mutex);
    _status = status;
    listener = _status_listener;
  }
  // Called without the lock, so the listener may itself ask for status(). It runs on the caller's
  // thread, and also when the status is the same as before.
  if (listener) listener(status);
}

void SimulatedSensor::set_status_listener(std::function<void(DeviceStatus)> listener) {
  std::lock_guard lock(_mutex);
  _status_listener = std::move(listener);
}

std::int64_t SimulatedSensor::time_us() const {
  std::lock_guard lock(_mutex);
  std::int64_t now = 0;
  // The clock runs with `_mutex` held, so it must not call back into methods that lock it. A sum
  // out of range is clamped: an addition overflows only when both parts have the same sign, so the
  // sign of the offset tells which limit was passed.
  if (__builtin_add_overflow(_clock(), _clock_offset_us, &now)) {
    return _clock_offset_us > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return now;
}

// For the pairing lists "num" and the indexed entries belong together: SimulatedHeartRate loads
// the entries 0 to "num" - 1, so an entry added here without raising "num" is ignored.
std::map<std::string, Json> SensorIdentity::default_resources() {
  return {
      {"/cbta/data", Json{{"format", 0}}},
      {"/user/settings", Json{{"id", "SIM-SUBJECT-01"}, {"age", 35}, {"weight", 70}, {"height", 180}, {"sex", 1}}},
      {"/perm", Json{{"permission", "A"}}},
      {"/cbta/settings", Json{{"pos", 1}, {"S0", 1.02}, {"S1", 0.98}, {"T0off", 0}, {"T1off", 0}, {"T", 37.0}, {"dt", 10}}},
      {"/cbtap0/settings", Json{{"alpha", 0.5}, {"mode", 2}}},
      {"/cbtap1/settings", Json{{"Tni_off", 0}}},
      // Storage format 0: the temperatures in m°C.
      {"/cbta/data/curr", Json{{"skin", 34560}, {"cbt", 37120}, {"hf", 120}, {"quality", 3}, {"bpm", 72}}},
      // A firmware of the newer generation; an older one lacks these (set them to null) and has
      // "/standby/settings" and "/hr/pair" only.
      {"/device/settings", Json{{"standby", true}, {"hrmode", 0}, {"antmox", 0}}},
      {"/standby/settings", Json{{"allowed", false}}},
      {"/hr/pair", Json{{"num", 1}}},
      {"/hr/scan", Json{{"status", 0}, {"num", 0}}},
      {"/hr/ant/pair", Json{{"num", 2}}},
      {"/hr/ant/scan", Json{{"status", 0}, {"num", 0}}},
      {"/hr/ble/pair", Json{{"num", 1}}},
      {"/hr/ble/scan", Json{{"scanning", false}, {"num", 0}}},
      {"/hr/pair/0", Json{{"dev_number", 12345}, {"tx_type", 0}}},
      {"/hr/ant/pair/0", Json{{"dev_number", 12345}, {"tx_type", 0}}},
      {"/hr/ant/pair/1", Json{{"dev_number", -1}, {"tx_type", 0x21}}},
      {"/hr/ble/pair/0", Json{{"addr", "123456789ABC"}, {"name", "Polar HRM"}}},
  };
}

// Gives a copy, or null for an unknown path. The "/hr/" paths are not kept in `_resources` and
// give null too.
Json SimulatedSensor::resource(const std::string& path) const {
  std::lock_guard lock(_mutex);
  auto it = _resources.find(path);
  return it == _resources.end() ? Json() : it->second;
}

std::string SimulatedSensor::permission_key() const {
  std::lock_guard lock(_mutex);
  return _permission_key;
}

void SimulatedSensor::set_request_hook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(_mutex);
  _request_hook = std::move(hook);
}

void SimulatedSensor::_hook(const std::string& request) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(_mutex);
    // The copy keeps the function alive if set_request_hook() replaces it during the call, and
    // lets the hook call methods that lock.
    hook = _request_hook;
  }
  if (hook) hook(request);
}

void SimulatedSensor::_build_module() {
  _module = std::make_shared<RestModule>("sim.serial.sensor", "SimulatedSensor");
  RestModule& m = *_module;

  // The wrapper looks up the hook on each request, so one set after construction is heard here
  // too.
  _heart_rate->add_routes(m, [this](const std::string& request) { _hook(request); });
  for (const auto& [path, value] : _identity.resources) {
    // A null resource gets no route at all. The "/hr/" paths have theirs from the line above, with
    // lists that change.
    if (value.is_null() || path.starts_with("/hr/")) continue;
    _resources[path] = value;
    // The handler owns a copy of the path, as the loop's reference is gone when a request comes.
    // It takes no lock because resource() does.
    m.route("read" + path, path, "R", [this, path = path](const HandlerArgs&) {
      _hook("R " + path);
      return resource(path);
    });
    if (path.ends_with("/settings")) {
      // A settings update changes the keys it sends and keeps the others, as the firmware does.
      m.route("update" + path, path, "U", [this, path = path](const HandlerArgs& args) {
        _hook("U " + path + " " + args.body->dump());
        if (!args.body->is_object()) throw BadRequestError("expected a map");
        std::lock_guard lock(_mutex);
        // All keys change under one lock, so a read sees the whole update or none of it. Unknown
        // keys are added, and a null value is stored rather than removing its key.
        for (const auto& [k, v] : args.body->items()) _resources[path][k] = v;
        return Json();
      });
    }
  }

  m.route("update_perm_settings", "/perm/settings", "U", [this](const HandlerArgs& args) {
    _hook("U /perm/settings " + args.body->dump());
    const Json& body = *args.body;
    if (!body.is_object() || !body.contains("rkey") || !body["rkey"].is_string()) {
      throw BadRequestError("expected a text \"rkey\"");
    }
    std::lock_guard lock(_mutex);
    // Kept apart from the resources, for permission_key(); a later update replaces it.
    _permission_key = body["rkey"].get<std::string>();
    return Json();
  });

  m.route("read_version", "/version", "R", [this](const HandlerArgs&) {
    _hook("R /version");
    // The version is asked of the bootloader on each read, not taken from the identity.
    return Json{{"version", _bootloader->version()}, {"device_id", _identity.device_id}, {"rx_window", _identity.rx_window}};
  });

  // Neither this route nor those of "/time" call the hook, so it does not hear them.
  m.route("read_battery", "/battery", "R", [this](const HandlerArgs&) {
    std::lock_guard lock(_mutex);
    return Json{{"v", _battery_mv}, {"p", _battery_percent}};
  });

  m.route("read_time", "/time", "R", [this](const HandlerArgs&) { return Json{{"t", time_us()}}; });
  m.route("update_time", "/time", "U", [this](const HandlerArgs& args) {
    std::int64_t wanted = integer_field(args, "t");
    std::lock_guard lock(_mutex);
    // The offset is added to the running clock on every read; both steps must stay in range.
    std::int64_t offset = 0;
    // With the clock at 1000000 and "t" 4000000 the offset is 3000000; when the clock reaches
    // 3000000, a read gives 6000000. A refused time leaves the earlier offset in force.
    if (__builtin_sub_overflow(wanted, _clock(), &offset) || offset > MAX_CLOCK_OFFSET_US ||
        offset < -MAX_CLOCK_OFFSET_US) {
      throw BadRequestError("time out of range");
    }
    _clock_offset_us = offset;
    return Json();
  });

  m.route("read_info_settings", "/info/settings", "R", [this](const HandlerArgs&) {
    _hook("R /info/settings");
    return Json{{"s", static_cast<int>(status())}};
  });
  m.route("update_info_settings", "/info/settings", "U", [this](const HandlerArgs& args) {
    _hook("U /info/settings " + args.body->dump());
    std::int64_t wanted = integer_field(args, "s");
    // Checked before the cast, so no number outside the enum's first and last value becomes a
    // status.
    if (wanted < static_cast<int>(DeviceStatus::UNKNOWN) || wanted > static_cast<int>(DeviceStatus::INITIALIZATION)) {
      throw BadRequestError("unknown status " + std::to_string(wanted));
    }
    // Takes the lock itself, so none is held here; the listener has run before the request is
    // answered.
    set_status(static_cast<DeviceStatus>(wanted));
    return Json();
  });
}

}  // namespace sim
