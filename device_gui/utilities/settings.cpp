#include "device_gui/utilities/settings.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "device_gui/app/helpers.hpp"
#include "device_gui/model/resources.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& log() { return get_logger("brivane.device_gui.utilities"); }

Json read_map(RestClient& client, const std::string& path) {
  Json answer = client.read(path)->response();
  if (!answer.is_object()) throw InvalidValue(fmt::format("The answer of {} is no map", path));
  return answer;
}

// The keys of `wanted` that `held` lacks or holds otherwise, as "key=held (sent sent)".
std::vector<std::string> differences(const Json& wanted, const Json& held) {
  std::vector<std::string> out;
  for (const auto& [k, v] : wanted.items()) {
    auto it = held.find(k);
    if (it == held.end()) {
      out.push_back(fmt::format("{} missing (sent {})", k, v.dump()));
    } else if (*it != v) {
      out.push_back(fmt::format("{}={} (sent {})", k, it->dump(), v.dump()));
    }
  }
  return out;
}

// Reads `path` back and raises unless it holds every key of `wanted` as sent.
void check_read_back(RestClient& client, const std::string& path, const Json& wanted) {
  Json held = read_map(client, path);
  auto diff = differences(wanted, held);
  if (!diff.empty()) {
    throw InvalidValue(fmt::format("The sensor did not take the settings of {}: {}", path, fmt::join(diff, ", ")));
  }
}

std::string trim(const std::string& text) {
  auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

}  // namespace

// ---- device settings ---------------------------------------------------------------------------

Json DeviceSettingsMap::to_json() const {
  Json out = Json::object();
  if (standby) out[key::STANDBY] = *standby;
  if (hrmode) out[key::HRMODE] = static_cast<int>(*hrmode);
  if (antmox) out[key::ANTMOX] = static_cast<int>(*antmox);
  return out;
}

std::vector<std::string> standby_choices() { return {"allowed", "disabled"}; }
std::vector<std::string> algo_mode_choices() {
  std::vector<std::string> out;
  for (AlgoMode m : ALGO_MODES) out.push_back(desc(m));
  return out;
}
std::vector<std::string> moxy_mode_choices() {
  std::vector<std::string> out;
  for (MoxyMode m : MOXYMODES_UI_ORDERED) out.push_back(desc(m));
  return out;
}

DeviceSettingsMap read_device_settings(const DeviceSettingsChoices& choices) {
  DeviceSettingsMap out;
  auto in = [](const std::optional<int>& p, std::size_t n) { return p && *p >= 0 && static_cast<std::size_t>(*p) < n; };
  if (in(choices.standby, 2)) out.standby = *choices.standby == 0;
  if (in(choices.hrmode, ALGO_MODES.size())) out.hrmode = ALGO_MODES[static_cast<std::size_t>(*choices.hrmode)];
  if (in(choices.antmox, MOXYMODES_UI_ORDERED.size())) {
    out.antmox = MOXYMODES_UI_ORDERED[static_cast<std::size_t>(*choices.antmox)];
  }
  return out;
}

// ---- user settings -----------------------------------------------------------------------------

Json UserSettingsMap::user_json() const {
  return Json{{"id", id}, {"age", age}, {"weight", weight}, {"height", height}, {"sex", static_cast<int>(sex)}};
}

Json UserSettingsMap::to_json() const {
  Json out = user_json();
  out["pos"] = static_cast<int>(pos);
  return out;
}

UserSettingsTexts default_user_texts() {
  return {"", "0", "0", "0", static_cast<int>(Sex::male), static_cast<int>(Position::chest)};
}

std::optional<long> read_whole_number(const std::string& text) {
  std::string t = trim(text);
  std::size_t start = 0;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    start = 1;
  }
  if (start >= t.size()) return std::nullopt;
  long value = 0;
  auto [end, ec] = std::from_chars(t.data() + start, t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return negative ? -value : value;
}

UserSettingsRead read_user_settings(const UserSettingsTexts& texts) {
  UserSettingsRead out;
  UserSettingsMap map;
  // The id goes to the sensor as typed: a cut or an unprintable byte would spoil the recording's
  // subject without anyone noticing.
  map.id = texts.id;
  if (texts.id.empty()) {
    out.errors.push_back({"Id", "empty; enter the subject or measurement identifier"});
  } else if (texts.id.size() > SUBJECT_ID_MAX) {
    out.errors.push_back({"Id", fmt::format("longer than {} characters", SUBJECT_ID_MAX)});
  } else {
    for (unsigned char c : texts.id) {
      if (c < 0x20 || c > 0x7e) {
        out.errors.push_back({"Id", "only letters, digits, blanks and punctuation of plain ASCII can be stored"});
        break;
      }
    }
  }
  auto number = [&](const char* field, const std::string& text, long& into) {
    auto v = read_whole_number(text);
    if (!v) {
      out.errors.push_back({field, "not a whole number: " + text});
    } else if (*v < SUBJECT_NUMBER_MIN || *v > SUBJECT_NUMBER_MAX) {
      out.errors.push_back(
          {field, fmt::format("out of range {} to {}: {}", SUBJECT_NUMBER_MIN, SUBJECT_NUMBER_MAX, *v)});
    } else {
      into = *v;
    }
  };
  number("Age", texts.age, map.age);
  number("Weight (kg)", texts.weight, map.weight);
  number("Height (cm)", texts.height, map.height);
  if (texts.sex < 0 || texts.sex >= static_cast<int>(SEXES.size())) {
    out.errors.push_back({"Gender", "no choice"});
  } else {
    map.sex = SEXES[static_cast<std::size_t>(texts.sex)];
  }
  if (texts.pos < 0 || texts.pos >= static_cast<int>(POSITIONS.size())) {
    out.errors.push_back({"Position", "no choice"});
  } else {
    map.pos = POSITIONS[static_cast<std::size_t>(texts.pos)];
  }
  if (out.errors.empty()) out.settings = map;
  return out;
}

std::string describe(const std::vector<FieldError>& errors) {
  std::vector<std::string> lines;
  for (const auto& e : errors) lines.push_back(e.field + ": " + e.problem);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// ---- the work on the sensors -------------------------------------------------------------------

void device_settings_device(RestClient& client, const UtilityDevice& device, const DeviceSettingsMap& settings,
                            UtilityNotes& notes) {
  Json body = settings.to_json();
  notes.note(device, "Transferring settings " + format_key_values_dict(body));
  try {
    client.update(resource::DEVICE_SETTINGS, body)->wait();
  } catch (const NotFoundError&) {
    // Older firmware knows the standby permission only.
    if (!settings.standby) {
      notes.note(device, "Only 'standby' setting supported, which did not change.");
      return;
    }
    Json standby{{key::STANDBY_ALLOWED, *settings.standby}};
    client.update(resource::STANDBY_SETTINGS, standby)->wait();
    check_read_back(client, resource::STANDBY_SETTINGS, standby);
    notes.note(device, "Updated only 'standby' (other settings not supported).");
    return;
  }
  check_read_back(client, resource::DEVICE_SETTINGS, body);
  notes.note(device, "Settings successfully updated.");
}

std::string run_device_settings(const std::optional<DeviceSettingsMap>& settings,
                                const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
  log().info("device_settings: '{}' for {}", settings ? settings->to_json().dump() : "None", join_addresses(devices));
  if (!settings || settings->empty()) return CANCELLED_BY_USER;
  announce(devices, notes);
  runner.run(devices, [&](const UtilityDevice& device) {
    with_device(device, notes, [&](const std::shared_ptr<RestClient>& client) {
      device_settings_device(*client, device, *settings, notes);
    });
  });
  return DEVICE_SETTINGS_FINISHED;
}

void user_settings_device(RestClient& client, const UtilityDevice& device, const UserSettingsMap& settings,
                          UtilityNotes& notes) {
  Json user = settings.user_json();
  Json cbta{{"pos", static_cast<int>(settings.pos)}};
  client.update(resource::USER_SETTINGS, user)->wait();
  try {
    client.update(resource::CBTA_SETTINGS, cbta)->wait();
  } catch (const std::exception& e) {
    // The subject is on the sensor already; say so rather than leave it looking untouched.
    throw InvalidValue(fmt::format("{} was written, the position was not: {}", resource::USER_SETTINGS, e.what()));
  }
  check_read_back(client, resource::USER_SETTINGS, user);
  check_read_back(client, resource::CBTA_SETTINGS, cbta);
  notes.note(device, "User settings successfully updated.");
}

std::string run_user_settings(const std::optional<UserSettingsMap>& settings, const std::vector<UtilityDevice>& devices,
                              UtilityNotes& notes, UtilityRunner& runner) {
  log().info("user_settings: '{}' for {}", settings ? settings->to_json().dump() : "None", join_addresses(devices));
  if (!settings) return CANCELLED_BY_USER;
  announce(devices, notes);
  runner.run(devices, [&](const UtilityDevice& device) {
    with_device(device, notes, [&](const std::shared_ptr<RestClient>& client) {
      user_settings_device(*client, device, *settings, notes);
    });
  });
  return USER_SETTINGS_FINISHED;
}

}  // namespace device_gui
