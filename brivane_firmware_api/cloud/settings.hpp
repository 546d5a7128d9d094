#pragma once
// Installation settings: where the program's web services are and the token for the device
// management server. They come from "settings.cfg" in the per-user folder, then from the
// environment, which overrides the file. Nothing secret is built in: the default token is empty,
// and so are the service addresses, so a missing setting is a clear error instead of a request
// to a host nobody configured.
//
// The file holds "key = value" lines; blank lines, lines starting with '#' or ';' and section
// headers ("[installation]") are skipped. Keys and their environment variables:
//
//   dms_url        TAVO_DMS_URL         device management server base URL (path ends "/api/v1/")
//   dms_token      TAVO_DMS_TOKEN       device management server token
//   upload_url     TAVO_UPLOAD_URL      upload endpoint of downloaded recordings
//   version_url    TAVO_VERSION_URL     version service base URL
//   download_page  TAVO_DOWNLOAD_PAGE   page shown when a newer program version exists
//   cloud_portal   TAVO_CLOUD_PORTAL    cloud portal address
//   ca_bundle      TAVO_CA_BUNDLE       PEM file of certificate authorities (empty: the system's)
//   save_folder    TAVO_SAVE_FOLDER     where downloads are saved (default: ~/Documents/Zintora_Research_Tool)
//   upload_timeout TAVO_UPLOAD_TIMEOUT  seconds each upload of a recording may take (default 30)
//
// A file that holds a token readable by group or others, and a key given twice (the last one is
// used), are warned about: on `warn` when given, and in the application log.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace brivane_firmware_api {

struct InstallationSettings {
  std::string dms_url;
  std::string dms_token;
  std::string upload_url;
  std::string version_url;
  std::string download_page;
  std::string cloud_portal;
  std::string ca_bundle;
  std::filesystem::path save_folder;
  double upload_timeout = 30;

  // dms_url with exactly one trailing '/', so relative paths can be appended.
  std::string dms_base_url() const;
};

// Reads an environment variable; replaceable in tests.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_environment();

class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "settings.cfg" in the per-user folder (join_to_log_dir).
std::filesystem::path installation_settings_path();

// The defaults, then `file` when it exists, then the environment. Throws SettingsError for a file
// that exists but cannot be read or has a line that is not "key = value" (naming the line, never
// its value) or an unknown key.
// Each warning about the file is handed to `warn` (one line, never a value) besides the log.
using SettingsWarn = std::function<void(const std::string& line)>;
InstallationSettings load_installation_settings(const std::filesystem::path& file, const EnvLookup& env,
                                                const SettingsWarn& warn = {});
// The per-user file and the process environment.
InstallationSettings load_installation_settings(const SettingsWarn& warn = {});

// Writes every key to `file` through a temporary file beside it. The file is created owner-only
// (0600) when it holds a token, and an existing file is narrowed to that too.
// A file that is owner-only already stays so.
void save_installation_settings(const std::filesystem::path& file, const InstallationSettings& settings);

// Sets `save_folder` in `file` and keeps every other key the file holds (values the environment
// overrides are not written into it). SettingsError when the file cannot be read or written.
void save_save_folder(const std::filesystem::path& file, const std::filesystem::path& folder);

}  // namespace brivane_firmware_api
