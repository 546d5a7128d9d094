/*
 * Answers the heart-rate pairing and scan requests of a simulated sensor from lists held in
 * memory. The constructor settles which paths are served and seeds the paired entries; the route
 * handlers then change those lists, and paired() hands out a copy of them. Each handler calls the
 * hook first, without the lock, then takes the one mutex and checks that its path is served before
 * it touches the state. The handlers capture the object itself, so it must outlive the requests
 * made through the module.
 */
#include "sim/serial/heart_rate.hpp"

#include "brivane_firmware_api/rest/rest.hpp"

namespace sim {

using brivane_firmware_api::BadRequestError;
using brivane_firmware_api::HandlerArgs;
using brivane_firmware_api::Json;
using brivane_firmware_api::NotFoundError;
using brivane_firmware_api::RestModule;

namespace {

constexpr const char* OLDER_LIST = "/hr/pair";
constexpr const char* ANT_LIST = "/hr/ant/pair";
constexpr const char* BLE_LIST = "/hr/ble/pair";
constexpr const char* OLDER_SCAN = "/hr/scan";
constexpr const char* ANT_SCAN = "/hr/ant/scan";
constexpr const char* BLE_SCAN = "/hr/ble/scan";
// What the sensor can hold; more is refused as the firmware does.
constexpr std::size_t MAX_PAIRED = 8;

// A path that is absent and a path mapped to null count the same: not served.
bool served(const SimulatedHeartRate::Resources& resources, const std::string& path) {
  auto it = resources.find(path);
  return it != resources.end() && !it->second.is_null();
}

const Json& map_body(const HandlerArgs& args) {
  if (!args.body->is_object()) throw BadRequestError("expected a map");
  return *args.body;
}

std::int64_t integer(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number_integer())
    throw BadRequestError(std::string("expected an integer \"") + key + "\"");
  return it->get<std::int64_t>();
}

}  // namespace

SimulatedHeartRate::SimulatedHeartRate(const Resources& resources, HeartRateSimOptions options)
    : _options(std::move(options)) {
  for (const char* list : {OLDER_LIST, ANT_LIST, BLE_LIST}) {
    List& l = _lists[list];
    l.served = served(resources, list);
    if (!l.served) continue;
    auto it = resources.find(list);
    // Without an integer "num" in a map the list starts empty, whatever indexed entries the
    // resources hold.
    std::int64_t n = it->second.is_object() && it->second.contains("num") && it->second["num"].is_number_integer()
                         ? it->second["num"].get<std::int64_t>()
                         : 0;
    for (std::int64_t i = 0; i < n; ++i) {
      // With "num" 2 this looks up "/hr/ant/pair/0" and "/hr/ant/pair/1". A missing or null entry
      // is skipped and the later ones move up, so the served indexes stay without gaps.
      auto entry = resources.find(std::string(list) + "/" + std::to_string(i));
      if (entry != resources.end() && !entry->second.is_null()) l.entries.push_back(entry->second);
    }
  }
  // A scan needs its own resource and its list's as well, so these lines must follow the loop that
  // fills in the lists.
  _scans[OLDER_SCAN].served = served(resources, OLDER_SCAN) && _lists[OLDER_LIST].served;
  _scans[ANT_SCAN].served = served(resources, ANT_SCAN) && _lists[ANT_LIST].served;
  _scans[BLE_SCAN].served = served(resources, BLE_SCAN) && _lists[BLE_LIST].served;
}

std::vector<Json> SimulatedHeartRate::paired(const std::string& list) const {
  std::lock_guard lock(_mutex);
  auto it = _lists.find(list);
  return it == _lists.end() ? std::vector<Json>{} : it->second.entries;
}

// The caller holds `_mutex`. Each read of a running scan uses up one of `reads_left`: with
// `scan_reads` 2 the first two reads report it running with "num" 0, and the third reports it
// ended with the number found.
Json SimulatedHeartRate::_scan_state(const std::string& path, bool ble) {
  Scan& scan = _scans[path];
  bool running = scan.started && scan.reads_left > 0;
  if (running) --scan.reads_left;
  std::size_t num = running ? 0 : scan.found.size();
  if (ble) return Json{{"scanning", running}, {"num", num}};
  return Json{{"status", running ? 3 : 0}, {"num", num}};
}

void SimulatedHeartRate::add_routes(RestModule& m, std::function<void(const std::string&)> hook) {
  // Call with `_mutex` held. Routes are registered for unserved paths too, and this check at
  // request time is what turns them into a 404.
  auto need = [this](const std::string& path, bool list) {
    bool ok = list ? _lists[path].served : _scans[path].served;
    if (!ok) throw NotFoundError("no " + path + " on this firmware");
  };
  // A std::string rather than the constant's pointer, so the comparisons with the constants below
  // compare text.
  for (std::string list : {OLDER_LIST, ANT_LIST, BLE_LIST}) {
    bool ble = list == BLE_LIST;
    bool clearable = list != OLDER_LIST || _options.older_clear;
    if (clearable) {
      m.route("hr_a_clear" + list, list + "/clear", "C", [this, list, hook, need](const HandlerArgs&) {
        hook("C " + list + "/clear");
        std::lock_guard lock(_mutex);
        need(list, true);
        _lists[list].entries.clear();
        return Json();
      });
    }
    m.route("hr_b_list" + list, list, "R", [this, list, hook, need](const HandlerArgs&) {
      hook("R " + list);
      std::lock_guard lock(_mutex);
      need(list, true);
      return Json{{"num", _lists[list].entries.size()}};
    });
    m.route("hr_c_entry" + list, list + "/#index", "R", [this, list, hook, need](const HandlerArgs& args) {
      hook("R " + list + "/" + std::to_string(args.index("index")));
      std::lock_guard lock(_mutex);
      need(list, true);
      auto& entries = _lists[list].entries;
      auto i = args.index("index");
      // The sign is tested before the cast, since a negative index would turn into a huge unsigned
      // one.
      if (i < 0 || static_cast<std::size_t>(i) >= entries.size()) throw NotFoundError("no such entry");
      return entries[static_cast<std::size_t>(i)];
    });
    m.route("hr_d_command" + list, list, "C", [this, list, ble, hook, need](const HandlerArgs& args) {
      // The hook hears the body before it is checked, so refused commands are heard as well.
      hook("C " + list + " " + args.body->dump());
      const Json& body = map_body(args);
      std::lock_guard lock(_mutex);
      need(list, true);
      auto& entries = _lists[list].entries;
      std::int64_t cmd = integer(body, "cmd");
      if (cmd == 1) {
        // Checked ahead of the fields: with 8 entries even a malformed pairing is answered with
        // "pairing list full".
        if (entries.size() >= MAX_PAIRED) throw BadRequestError("pairing list full");
        Json entry = Json::object();
        if (ble) {
          if (!body.contains("addr") || !body["addr"].is_string() || body["addr"].get<std::string>().size() != 12 ||
              !body.contains("name") || !body["name"].is_string()) {
            throw BadRequestError("expected a 12-digit \"addr\" and a \"name\"");
          }
          entry = Json{{"addr", body["addr"]}, {"name", body["name"]}};
        } else {
          std::int64_t dev = integer(body, "dev_number");
          std::int64_t tx = integer(body, "tx_type");
          // "dev_number" has the signed 16-bit range, so 40000 is refused, and "tx_type" that of
          // one byte. "dev_type" is checked but not stored.
          if (dev < -32768 || dev > 32767 || tx < 0 || tx > 255 || integer(body, "dev_type") != 120) {
            throw BadRequestError("ANT fields out of range");
          }
          entry = Json{{"dev_number", dev}, {"tx_type", tx}};
        }
        // Equal entries are not merged: pairing the same monitor twice takes two places.
        entries.push_back(entry);
        return Json();
      }
      // Only the older list removes single entries; on the newer ones command 2 ends as unknown.
      if (cmd == 2 && list == OLDER_LIST) {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
          // A key missing from the body becomes null here, which never equals a stored number.
          if ((*it)["dev_number"] == body.value("dev_number", Json()) &&
              (*it)["tx_type"] == body.value("tx_type", Json())) {
            // Only the first match goes. The erase invalidates `it`, so the loop must be left at
            // once.
            entries.erase(it);
            return Json();
          }
        }
        throw NotFoundError("no such pairing");
      }
      throw BadRequestError("unknown command");
    });
  }
  for (std::string scan : {OLDER_SCAN, ANT_SCAN, BLE_SCAN}) {
    bool ble = scan == BLE_SCAN;
    m.route("hr_e_scan_start" + scan, scan, "C", [this, scan, ble, hook, need](const HandlerArgs&) {
      hook("C " + scan);
      std::lock_guard lock(_mutex);
      need(scan, false);
      // Starting again restarts the countdown and replaces the earlier results. The monitors are
      // filled in now but stay hidden until the countdown reaches 0.
      Scan& s = _scans[scan];
      s.started = true;
      s.reads_left = _options.scan_reads;
      s.found = ble ? _options.ble_around : _options.ant_around;
      return Json();
    });
    m.route("hr_f_scan_state" + scan, scan, "R", [this, scan, ble, hook, need](const HandlerArgs&) {
      hook("R " + scan);
      std::lock_guard lock(_mutex);
      need(scan, false);
      return _scan_state(scan, ble);
    });
    m.route("hr_g_scan_entry" + scan, scan + "/#index", "R", [this, scan, hook, need](const HandlerArgs& args) {
      hook("R " + scan + "/" + std::to_string(args.index("index")));
      std::lock_guard lock(_mutex);
      need(scan, false);
      Scan& s = _scans[scan];
      auto i = args.index("index");
      // A scan that was never started has nothing left to count down but an empty `found`, so each
      // index fails the bound. After a start the entries open up once the last "running" read was
      // made.
      if (s.reads_left > 0 || i < 0 || static_cast<std::size_t>(i) >= s.found.size())
        throw NotFoundError("no such entry");
      return s.found[static_cast<std::size_t>(i)];
    });
  }
}

}  // namespace sim
