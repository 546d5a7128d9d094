#pragma once
// Asks the version service whether a newer release of the research tool exists. The check must
// never hold up or fail start-up: every failure (no setting, no connection, a time-out, an HTTP
// error, a body that is not the expected JSON) means "no newer version" and is logged at DEBUG.
//
//   if (auto notice = new_version_notice(RESEARCH_TOOL_VERSION, VersionService::from_settings(s),
//                                        s.download_page)) {
//     ... information box "New version available" with *notice ...
//   }

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "brivane_firmware_api/cloud/http.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"

namespace device_gui {

// Short enough that an unresponsive network cannot keep the window from opening for long.
inline constexpr std::chrono::milliseconds VERSION_CHECK_TIMEOUT{5000};

struct VersionService {
  std::string base_url;  // the version_url setting; empty: not configured
  brivane_firmware_api::http::Options http{.connect_timeout = VERSION_CHECK_TIMEOUT,
                                           .total_timeout = VERSION_CHECK_TIMEOUT};

  // The version_url and ca_bundle settings, with VERSION_CHECK_TIMEOUT as connect and total
  // time-out.
  static VersionService from_settings(const brivane_firmware_api::InstallationSettings& settings);
  // base_url with one "/" and then "api/versions?name=device_gui"; empty when base_url is.
  std::string url() const;
};

// True when `reported` is a later version than `current`. Both are dot-separated whole numbers
// ("0.3.10"), compared part by part as numbers, missing parts counting as 0; false when either is
// anything else (empty, "v0.3.9", "0.3.9-rc1", " 0.3.9").
bool is_newer_version(std::string_view reported, std::string_view current);

// One request to the service: true when its "version" is newer than `current_version`. When the
// service is configured but the check fails, `problem` (if given) receives the reason.
bool exists_new_version(const std::string& current_version, const VersionService& service,
                        std::string* problem = nullptr);
// The same with the installation settings (the per-user file and the environment).
bool exists_new_version(const std::string& current_version);

// One request to the service: its "info" text, absent on any failure and when the text is empty.
std::optional<std::string> get_download_info(const VersionService& service);
std::optional<std::string> get_download_info();

// The built-in hint when the service gives no "info": three lines, the middle one the download page.
std::string default_download_hint(const std::string& download_page);

// The version check of start-up: when the service reports a newer version, logs "New Research
// tool version available." at INFO and returns the text to show (the service's "info", else the
// built-in hint); absent otherwise, with the reason in `problem` when a configured service could
// not be asked.
std::optional<std::string> new_version_notice(const std::string& current_version, const VersionService& service,
                                              const std::string& download_page, std::string* problem = nullptr);

}  // namespace device_gui
