/*
 * Builds the installation settings in layers, each overriding the one before: defaults, the "key =
 * value" file, then the environment. Loading hands each file entry to apply(), and the TEXT_KEYS
 * table drives reading, overriding and saving of the plain text settings. The environment comes in
 * as a lookup function, which lets save_save_folder() load the file alone, change one value and
 * write everything back. Bad input ends in SettingsError, while doubtful but usable input goes to
 * the log and the optional warn callback.
 */
#include "brivane_firmware_api/cloud/settings.hpp"

#include "brivane_firmware_api/core/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"

namespace brivane_firmware_api {

namespace fs = std::filesystem;

namespace {

// The member pointer lets one loop read or write whichever setting a row names.
struct Key {
  const char* name;
  const char* env;
  std::string InstallationSettings::*field;
};

// A row added here is at once accepted in the file, overridable by its variable and written on
// save. The folder and the time-out stand apart because they are not plain strings.
const Key TEXT_KEYS[] = {
    {"dms_url", "TAVO_DMS_URL", &InstallationSettings::dms_url},
    {"dms_token", "TAVO_DMS_TOKEN", &InstallationSettings::dms_token},
    {"upload_url", "TAVO_UPLOAD_URL", &InstallationSettings::upload_url},
    {"version_url", "TAVO_VERSION_URL", &InstallationSettings::version_url},
    {"download_page", "TAVO_DOWNLOAD_PAGE", &InstallationSettings::download_page},
    {"cloud_portal", "TAVO_CLOUD_PORTAL", &InstallationSettings::cloud_portal},
    {"ca_bundle", "TAVO_CA_BUNDLE", &InstallationSettings::ca_bundle},
};
constexpr const char* SAVE_FOLDER_KEY = "save_folder";
constexpr const char* SAVE_FOLDER_ENV = "TAVO_SAVE_FOLDER";
constexpr const char* UPLOAD_TIMEOUT_KEY = "upload_timeout";
constexpr const char* UPLOAD_TIMEOUT_ENV = "TAVO_UPLOAD_TIMEOUT";
// The longest upload time-out taken; like every other time of the programs.
constexpr double MAX_UPLOAD_TIMEOUT = 86400;

Logger& settings_log() { return get_logger("brivane.settings"); }

double parse_upload_timeout(const std::string& text) {
  double value = 0;
  std::size_t used = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // std::stod stops at the first character it cannot use, so "30s" gives used = 2 against a size
  // of 3 and is refused. It also accepts "nan" and "inf", which isfinite() catches.
  if (used == 0 || used != text.size() || !std::isfinite(value) || value <= 0) {
    throw SettingsError("upload_timeout must be a finite number of seconds above 0");
  }
  // Too long a time is shortened, not refused: 100000 becomes 86400.
  return std::min(value, MAX_UPLOAD_TIMEOUT);
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

InstallationSettings defaults(const EnvLookup& env) {
  InstallationSettings s;
  // With HOME unset or empty the default folder is relative to the working directory.
  auto home = env("HOME");
  // DEFAULT_SAVEPATH of the Download tab.
  s.save_folder = (fs::path(home && !home->empty() ? *home : ".") / "Documents" / "Zintora_Research_Tool").lexically_normal();
  return s;
}

void apply(InstallationSettings& s, const std::string& key, const std::string& value) {
  for (const Key& k : TEXT_KEYS) {
    if (key == k.name) {
      s.*k.field = value;
      return;
    }
  }
  if (key == SAVE_FOLDER_KEY) {
    s.save_folder = value;
    return;
  }
  if (key == UPLOAD_TIMEOUT_KEY) {
    s.upload_timeout = parse_upload_timeout(value);
    return;
  }
  // An unknown key stops the load, so a misspelt one does not go unnoticed.
  throw SettingsError(fmt::format("unknown key \"{}\"", key));
}

}  // namespace

std::string InstallationSettings::dms_base_url() const {
  std::string url = dms_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Leaves exactly one slash at the end: "host/api//" becomes "host/api/". An empty setting stays
  // empty, so callers can still tell that no server is set.
  return url.empty() ? url : url + "/";
}

EnvLookup process_environment() {
  // Keeps an unset variable (nullopt) apart from one set to empty text, a difference the loader
  // relies on.
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

fs::path installation_settings_path() { return join_to_log_dir("settings.cfg"); }

InstallationSettings load_installation_settings(const fs::path& file, const EnvLookup& env, const SettingsWarn& warn) {
  InstallationSettings s = defaults(env);
  auto warning = [&](const std::string& line) {
    settings_log().warning("{}", line);
    if (warn) warn(line);
  };
  std::error_code ec;
  // A missing file is no error; the defaults and the environment then decide alone.
  if (fs::exists(file, ec)) {
    std::ifstream in(file);
    if (!in) throw SettingsError(fmt::format("Cannot read the settings file {}", file.string()));
    std::string line;
    int number = 0;
    std::map<std::string, int> seen;  // key -> the line that set it
    while (std::getline(in, line)) {
      // Skipped lines are counted too, so the numbers in messages match those in an editor.
      ++number;
      std::string t = trim(line);
      // Section headings are skipped like comments, so a key means the same under any of them.
      if (t.empty() || t[0] == '#' || t[0] == ';' || t[0] == '[') continue;
      // Only the first "=" separates, so a value may contain more of them: "a = b=c" sets "b=c".
      auto eq = t.find('=');
      // The message names the line, never its text: it may hold the token.
      if (eq == std::string::npos) {
        throw SettingsError(fmt::format("{} line {}: expected \"key = value\"", file.string(), number));
      }
      std::string key = trim(t.substr(0, eq));
      try {
        apply(s, key, trim(t.substr(eq + 1)));
      } catch (const SettingsError& e) {
        throw SettingsError(fmt::format("{} line {}: {}", file.string(), number, e.what()));
      }
      // apply() has already stored the new value, so the later line wins. A third occurrence is
      // reported against the second, because seen holds the latest line.
      if (auto it = seen.find(key); it != seen.end()) {
        warning(fmt::format("{}: \"{}\" is given twice (lines {} and {}); line {} is used", file.string(), key,
                            it->second, number, number));
      }
      seen[key] = number;
    }
    // getline ends the loop at the end of the file and on a read error alike; bad() tells them
    // apart, so a partly read file is not taken as complete.
    if (in.bad()) throw SettingsError(fmt::format("Cannot read the settings file {}", file.string()));
    struct stat st {};
    // Runs before the environment is applied, so a token found here came from the file. Mode 0640
    // triggers the warning, 0600 does not.
    if (!s.dms_token.empty() && ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      warning(fmt::format("{} holds the server token and can be read by others (mode {:03o}); run: chmod 600 {}",
                          file.string(), st.st_mode & 0777, file.string()));
    }
  }
  for (const Key& k : TEXT_KEYS) {
    // A variable set to empty text clears the file's value here, whereas the folder and time-out
    // below ignore an empty one.
    if (auto v = env(k.env)) s.*k.field = *v;
  }
  if (auto v = env(SAVE_FOLDER_ENV); v && !v->empty()) s.save_folder = *v;
  if (auto v = env(UPLOAD_TIMEOUT_ENV); v && !v->empty()) {
    try {
      s.upload_timeout = parse_upload_timeout(*v);
    } catch (const SettingsError& e) {
      // Names the variable, so the user knows the bad value is not in the file.
      throw SettingsError(fmt::format("{}: {}", UPLOAD_TIMEOUT_ENV, e.what()));
    }
  }
  return s;
}

InstallationSettings load_installation_settings(const SettingsWarn& warn) {
  return load_installation_settings(installation_settings_path(), process_environment(), warn);
}

// Composes the whole file anew from the struct, so settings must hold every value that is to be
// kept.
void save_installation_settings(const fs::path& file, const InstallationSettings& settings) {
  std::ostringstream text;
  text << "# Installation settings of the research tool; the environment (TAVO_DMS_URL ...) overrides them.\n"
       << "[installation]\n";
  for (const Key& k : TEXT_KEYS) text << k.name << " = " << settings.*k.field << "\n";
  text << SAVE_FOLDER_KEY << " = " << settings.save_folder.string() << "\n";
  // fmt writes the shortest text that reads back as the same double, so repeated loading and
  // saving does not shift the value.
  text << UPLOAD_TIMEOUT_KEY << " = " << fmt::format("{}", settings.upload_timeout) << "\n";
  const std::string data = text.str();

  // A file its owner narrowed stays narrowed, token or not: rewriting one key must not open up
  // the others to the group.
  struct stat st {};
  // Mode 0600 counts as narrowed and 0644 does not; a file that does not exist yet leaves only the
  // token to decide.
  const bool narrowed = ::stat(file.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
  const bool secret = !settings.dms_token.empty() || narrowed;
  try {
    // Created owner-only and given its mode before it is named: no moment in which the token is
    // readable by others.
    write_file_durably(file, data, secret ? 0600u : 0644u);
  } catch (const FileWriteError& e) {
    throw SettingsError(fmt::format("Cannot write the settings file {}: {}", file.string(), std::strerror(e.error())));
  }
}

void save_save_folder(const fs::path& file, const fs::path& folder) {
  // The file alone, without the environment: a token or address that only the environment gives
  // must not end up written into the file.
  const EnvLookup nothing = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  // A file that cannot be read or parsed throws here, before anything is written, and so stays as
  // it was.
  InstallationSettings settings = load_installation_settings(file, nothing);
  settings.save_folder = folder;
  std::error_code ec;
  // A bare file name has no parent to create. The error_code form keeps create_directories() from
  // throwing its own exception type.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  save_installation_settings(file, settings);
}

}  // namespace brivane_firmware_api
