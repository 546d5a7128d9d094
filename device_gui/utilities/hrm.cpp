#include "device_gui/utilities/hrm.hpp"

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "device_gui/model/resources.hpp"
#include "device_gui/utilities/settings.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& log() { return get_logger("brivane.device_gui.utilities"); }

// A count the sensor cannot hold would turn into thousands of reads.
constexpr long long MAX_MONITORS = 64;

Json read_map(RestClient& client, const std::string& path) {
  Json answer = client.read(path)->response();
  if (!answer.is_object()) throw InvalidValue(fmt::format("The answer of {} is no map", path));
  return answer;
}

long long integer(const Json& map, const char* key, const std::string& path) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_number_integer()) {
    throw InvalidValue(fmt::format("\"{}\" of {} is no whole number", key, path));
  }
  return it->get<long long>();
}

std::string text(const Json& map, const char* key, const std::string& path) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_string()) throw InvalidValue(fmt::format("\"{}\" of {} is no text", key, path));
  return it->get<std::string>();
}

bool boolean(const Json& map, const char* key, const std::string& path) {
  auto it = map.find(key);
  if (it == map.end() || !it->is_boolean()) throw InvalidValue(fmt::format("\"{}\" of {} is no flag", key, path));
  return it->get<bool>();
}

long long count(const Json& map, const std::string& path) {
  long long n = integer(map, key::NUM, path);
  if (n < 0 || n > MAX_MONITORS) throw InvalidValue(fmt::format("\"num\" of {} out of range: {}", path, n));
  return n;
}

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

void pause(const HrOptions& options, double seconds) {
  if (options.sleep) {
    options.sleep(std::chrono::duration<double>(seconds));
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

}  // namespace

std::string ble_item(const std::string& addr, const std::string& name) {
  std::string written;
  for (std::size_t k = 0; k < addr.size(); k += 2) {
    if (k) written += ':';
    written += addr.substr(k, 2);
  }
  return written + "(" + name + ")";
}

namespace {

std::string remove_colons(const std::string& address) {
  std::string out;
  for (char c : address) {
    if (c != ':') out += c;
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

long read_ant_entry(RestClient& client, const std::string& path) {
  Json entry = read_map(client, path);
  return ant_identifier(static_cast<long>(integer(entry, "dev_number", path)),
                        static_cast<long>(integer(entry, "tx_type", path)));
}

}  // namespace

Json PairingRequest::to_json() const {
  Json b = Json::array();
  for (const auto& m : ble) b.push_back(Json::array({m.address, m.name}));
  return Json{{"ant", ant}, {"ble", b}};
}

PairingRead read_pairing_request(const std::string& entry) {
  static const std::regex BLE(R"(([0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5})(?:\s*\((.*)\))?)");
  PairingRead out;
  PairingRequest request;
  std::string all = trim(entry);
  std::size_t start = 0;
  while (!all.empty() && start <= all.size()) {
    std::size_t comma = all.find(',', start);
    std::string piece = trim(all.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    start = comma == std::string::npos ? all.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    if (piece.find_first_not_of("0123456789") == std::string::npos) {
      // More digits than any identifier has are invalid, not an overflow.
      long id = piece.size() > 7 ? 0 : std::stol(piece);
      if (id >= 1 && id <= ANT_ID_MAX) {
        request.ant.push_back(id);
        continue;
      }
      out.invalid.push_back(piece);
      continue;
    }
    std::smatch m;
    if (std::regex_match(piece, m, BLE)) {
      std::string name = m[2].matched ? m[2].str() : std::string();
      bool printable = true;
      for (unsigned char c : name) printable = printable && c >= 0x20 && c != 0x7f;
      if (printable) {
        request.ble.push_back({m[1].str(), name});
        continue;
      }
    }
    out.invalid.push_back(piece);
  }
  if (out.invalid.empty()) out.request = request;
  return out;
}

Json ant_pair_command(long id) {
  long low = id & 0xFFFF;
  return Json{{"cmd", 1},
              {"dev_number", low > 32767 ? low - 65536 : low},
              {"tx_type", 1 | (((id >> 16) & 0xF) << 4)},
              {"dev_type", 120}};
}

Json ble_pair_command(const BleMonitor& monitor) {
  return Json{{"cmd", 1}, {"addr", remove_colons(monitor.address)}, {"name", monitor.name}};
}

long ant_identifier(long dev_number, long tx_type) {
  if (dev_number < 0) dev_number += 65536;
  return ((tx_type >> 4) << 16) | dev_number;
}

PairedMonitors read_paired_monitors(RestClient& client) {
  PairedMonitors out;
  long long ant = 0, ble = 0;
  try {
    ant = count(read_map(client, resource::HR_ANT_PAIR), resource::HR_ANT_PAIR);
    ble = count(read_map(client, resource::HR_BLE_PAIR), resource::HR_BLE_PAIR);
  } catch (const RequestError&) {
    out.older = true;
    ant = count(read_map(client, resource::HR_PAIR), resource::HR_PAIR);
    ble = 0;
  }
  for (long long i = 0; i < ant; ++i) {
    out.ant.push_back(
        read_ant_entry(client, fmt::format("{}/{}", out.older ? resource::HR_PAIR : resource::HR_ANT_PAIR, i)));
  }
  for (long long i = 0; i < ble; ++i) {
    std::string path = fmt::format("{}/{}", resource::HR_BLE_PAIR, i);
    Json entry = read_map(client, path);
    out.ble.push_back({text(entry, "addr", path), text(entry, "name", path)});
  }
  return out;
}

// ---- pairing -----------------------------------------------------------------------------------

namespace {
void add_monitors(RestClient& client, const PairingRequest& request, bool older, const HrOptions& options,
                  std::size_t& added) {
  for (long id : request.ant) {
    client.create(older ? resource::HR_PAIR : resource::HR_ANT_PAIR, ant_pair_command(id))->wait();
    ++added;
    pause(options, 0.1);
  }
  // The older interface knows no BLE monitors; the entries are dropped (the notes said so).
  if (older) return;
  for (const auto& m : request.ble) {
    client.create(resource::HR_BLE_PAIR, ble_pair_command(m))->wait();
    ++added;
    pause(options, 0.1);
  }
}
}  // namespace

void hr_pairing_device(RestClient& client, const UtilityDevice& device, const PairingRequest& request,
                       const HrOptions& options, UtilityNotes& notes) {
  bool older = false;
  try {
    client.create(std::string(resource::HR_ANT_PAIR) + "/clear", Json::object())->wait();
    client.create(std::string(resource::HR_BLE_PAIR) + "/clear", Json::object())->wait();
  } catch (const NotFoundError&) {
    older = true;
  }
  if (older) {
    notes.note(device, "FW version does not support BLE HRMs, only pairing ANT.");
    try {
      client.create(std::string(resource::HR_PAIR) + "/clear", Json::object())->wait();
    } catch (const NotFoundError&) {
      long long n = count(read_map(client, resource::HR_PAIR), resource::HR_PAIR);
      for (long long i = 0; i < n; ++i) {
        Json removal{{"cmd", 2}};
        Json entry = read_map(client, std::string(resource::HR_PAIR) + "/0");
        for (const auto& [k, v] : entry.items()) removal[k] = v;
        client.create(resource::HR_PAIR, removal)->wait();
        pause(options, 0.1);
      }
    }
  }
  // From here on the sensor's old list is gone: a failure must say the list is left part-filled.
  std::size_t added = 0;
  try {
    add_monitors(client, request, older, options, added);
  } catch (const std::exception& e) {
    throw InvalidValue(fmt::format("The pairing list was cleared and holds only {} of the {} entered monitors: {}",
                                   added, request.ant.size() + (older ? 0 : request.ble.size()), e.what()));
  }
  // The lists as the sensor holds them now: only what it really took counts as paired.
  PairedMonitors held = read_paired_monitors(client);
  bool same = held.ant == request.ant;
  if (!older) {
    same = same && held.ble.size() == request.ble.size();
    for (std::size_t i = 0; same && i < held.ble.size(); ++i) {
      same = upper(held.ble[i].address) == upper(remove_colons(request.ble[i].address)) &&
             held.ble[i].name == request.ble[i].name;
    }
  }
  if (!same) {
    std::vector<std::string> items;
    for (const auto& m : held.ble) items.push_back(ble_item(m.address, m.name));
    throw InvalidValue(fmt::format("The sensor holds ANT [{}], BLE [{}] instead of the entered monitors",
                                   fmt::join(held.ant, ", "), fmt::join(items, ", ")));
  }
  notes.note(device, "HRMs successfully paired.");
}

std::string run_hr_pairing(const std::optional<PairingRequest>& request, const std::vector<UtilityDevice>& devices,
                           const HrOptions& options, UtilityNotes& notes, UtilityRunner& runner) {
  log().info("hr_pairing: '{}' for {}", request ? request->to_json().dump() : "None", join_addresses(devices));
  if (!request) return CANCELLED_BY_USER;
  announce(devices, notes);
  runner.run(devices, [&](const UtilityDevice& device) {
    with_device(device, notes, [&](const std::shared_ptr<RestClient>& client) {
      hr_pairing_device(*client, device, *request, options, notes);
    });
  });
  return HR_PAIRING_FINISHED;
}

std::string run_hr_list(const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
  log().info("hr_list: for {}", join_addresses(devices));
  announce(devices, notes);
  runner.run(devices, [&](const UtilityDevice& device) {
    with_device(device, notes, [&](const std::shared_ptr<RestClient>& client) {
      paired_hr_monitors(*client, [&](const std::string& line) { notes.note(device, line); });
    });
  });
  return HR_LIST_READ;
}

// ---- scanning ----------------------------------------------------------------------------------

void hr_scanning_device(RestClient& client, const UtilityDevice& device, const HrOptions& options,
                        const HrScanProgress& progress, UtilityNotes& notes) {
  bool older = false;
  try {
    client.create(resource::HR_ANT_SCAN, Json::object())->wait();
  } catch (const NotFoundError&) {
    older = true;
  }
  if (older) {
    try {
      client.create(resource::HR_SCAN, Json::object())->wait();
    } catch (const NotFoundError&) {
      throw InvalidValue(HR_NOT_SUPPORTED);
    }
    notes.note(device, "FW version does not support BLE HRMs, only scanning ANT.");
  }
  const std::string ant_path = older ? resource::HR_SCAN : resource::HR_ANT_SCAN;
  auto poll = [&](const std::string& path, const std::function<bool(const Json&)>& running, double step) {
    for (int polls = 0;; ++polls) {
      Json state = read_map(client, path);
      if (!running(state)) return count(state, path);
      if (polls >= options.max_polls) {
        throw InvalidValue(fmt::format("The sensor's scan ({}) did not end after {} polls", path, options.max_polls));
      }
      pause(options, 0.5);
      if (progress.advance) progress.advance(step);
    }
  };
  long long ant_n = poll(
      ant_path, [&](const Json& s) { return integer(s, "status", ant_path) == 3; },
      0.5 / ANT_SCAN_DURATION / (older ? 1 : 2));
  notes.note(device, "ANT scan finished");
  std::vector<std::string> ant;
  for (long long i = 0; i < ant_n; ++i) {
    ant.push_back(std::to_string(read_ant_entry(client, fmt::format("{}/{}", ant_path, i))));
  }
  std::vector<std::string> ble;
  if (!older) {
    if (progress.set) progress.set(0.5);
    client.create(resource::HR_BLE_SCAN, Json::object())->wait();
    const std::string path = resource::HR_BLE_SCAN;
    long long ble_n = poll(
        path, [&](const Json& s) { return boolean(s, "scanning", path); }, 0.5 / BLE_SCAN_DURATION / 2);
    notes.note(device, "BLE scan finished");
    for (long long i = 0; i < ble_n; ++i) {
      std::string item_path = fmt::format("{}/{}", path, i);
      Json entry = read_map(client, item_path);
      ble.push_back(ble_item(text(entry, "addr", item_path), text(entry, "name", item_path)));
    }
  }
  notes.note(device, fmt::format("ANT devices: {}", fmt::join(ant, ", ")));
  if (!older) notes.note(device, fmt::format("BLE devices: {}", fmt::join(ble, ", ")));
  std::string summary = fmt::format("Discovered HRMs: {} ANT", ant.size());
  if (!older) summary += fmt::format(", {} BLE", ble.size());
  notes.note(device, summary);
}

namespace {

// A failure of the program's own machinery (a stopped event loop, a broken promise), as opposed to
// one of the sensor, the link or REST, is no use to the user as it is: they are told to restart.
class ScanNotes : public UtilityNotes {
 public:
  explicit ScanNotes(UtilityNotes& notes) : _notes(notes) {}
  void text(const std::string& t) override { _notes.text(t); }
  void progress(double v) override { _notes.progress(v); }
  void processing(const std::string& n, int i, int c) override { _notes.processing(n, i, c); }
  void note(const UtilityDevice& d, const std::string& t) override { _notes.note(d, t); }
  void failure(const UtilityDevice& d, const std::string& message, const std::exception& error) override {
    bool of_the_device = dynamic_cast<const InvalidValue*>(&error) || dynamic_cast<const IoError*>(&error) ||
                         dynamic_cast<const BleError*>(&error);
    if (of_the_device) {
      _notes.failure(d, message, error);
      return;
    }
    log().error("[{}] {}: {}", d.address, type_name(typeid(error)), error.what());
    _notes.note(d, "Error: please restart tool and retry");
  }

 private:
  UtilityNotes& _notes;
};

}  // namespace

std::string run_hr_scanning(const std::vector<UtilityDevice>& devices, const HrOptions& options, UtilityNotes& notes,
                            UtilityRunner& runner) {
  log().info("hr_scanning: for {}", join_addresses(devices));
  announce(devices, notes);
  // One bar for all devices scanning at once.
  std::mutex mutex;
  double bar = 0;
  HrScanProgress progress{[&](double step) {
                            double value;
                            {
                              std::lock_guard lock(mutex);
                              value = bar += step;
                            }
                            notes.progress(value);
                          },
                          [&](double value) {
                            {
                              std::lock_guard lock(mutex);
                              bar = value;
                            }
                            notes.progress(value);
                          }};
  ScanNotes scan_notes(notes);
  runner.run(devices, [&](const UtilityDevice& device) {
    with_device(device, scan_notes, [&](const std::shared_ptr<RestClient>& client) {
      hr_scanning_device(*client, device, options, progress, scan_notes);
    });
  });
  return HR_SCANNING_FINISHED;
}

}  // namespace device_gui
