/*
 * Asks a web service for the latest version and turns the answer into an optional notice text. The
 * settings give a VersionService, whose url() is fetched by ask(); text_of() reads a field of the
 * JSON object that comes back, and versions are compared number by number. Failures become false
 * or an absent value, with the reason in the debug log and, on the paths that pass `problem`
 * along, in that string. new_version_notice sends a second request, for the download text, only
 * after the first has reported a newer version.
 */
#include "device_gui/app/version_check.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brivane_firmware_api/core/log.hpp"

namespace device_gui {

namespace http = brivane_firmware_api::http;
using brivane_firmware_api::logger;

namespace {

constexpr const char* VERSION_PATH = "api/versions?name=device_gui";

// The parts of a version of dot-separated whole numbers; absent for anything else.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // all_of is true for an empty range, so empty parts need their own test; they turn up in "",
    // "1..2" and "1.".
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;  // too large
    parts.push_back(value);
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// `text` with the address `url` cut down to its scheme, host and port: the setting may carry a
// user name and password in the address.
std::string without_address(std::string text, const std::string& url) {
  const std::string full = http::strip_query(url);
  std::string shown = "the version service";
  try {
    http::Origin origin = http::url_origin(url);
    shown = fmt::format("{}://{}:{}", origin.scheme, origin.host, origin.port);
  } catch (const std::exception&) {
  }
  // The search goes on behind the inserted text, so a replacement that itself contains `full`
  // cannot keep the loop running.
  for (std::size_t at = text.find(full); at != std::string::npos; at = text.find(full, at + shown.size())) {
    text.replace(at, full.size(), shown);
  }
  return text;
}

// Logs why the check failed and, for a caller that shows it, keeps the reason.
void failed(std::string* problem, const std::string& reason) {
  logger().debug("Version check failed: {}", reason);
  // Written on failure only; after a success the caller's string keeps what it held.
  if (problem != nullptr) *problem = reason;
}

// The service's answer as a JSON object; absent (and logged) on any failure. Log lines never carry
// the service's address: its settings may hold credentials.
std::optional<nlohmann::json> ask(const VersionService& service, std::string* problem) {
  const std::string url = service.url();
  // No address means that the check is switched off, which is not a failure, so `problem` stays
  // untouched.
  if (url.empty()) {
    logger().debug("Version check skipped: no version service is configured");
    return std::nullopt;
  }
  http::Response response;
  try {
    http::Request request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    response = http::perform(request, service.http);
  } catch (const http::HttpError& e) {
    failed(problem, without_address(e.what(), url));
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    // This handler has to precede the one for std::exception, the base class of
    // std::invalid_argument. It reports a fixed text instead of the exception's own.
    failed(problem, "the version service's address is not an http(s) URL");
    return std::nullopt;
  } catch (const std::exception& e) {
    failed(problem, e.what());
    return std::nullopt;
  }
  if (response.status < 200 || response.status >= 300) {
    failed(problem, fmt::format("the version service answered {} {}", response.status, response.reason));
    return std::nullopt;
  }
  // With the last argument false a syntax error yields a discarded value instead of an exception.
  // An empty body ends up there as well.
  nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    failed(problem, "the answer is not a JSON object");
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> text_of(const nlohmann::json& body, const char* key, std::string* problem) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) {
    failed(problem, fmt::format("the answer has no text \"{}\"", key));
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<VersionService> configured_service() {
  try {
    return VersionService::from_settings(brivane_firmware_api::load_installation_settings());
  } catch (const std::exception& e) {
    logger().debug("Version check skipped: the installation settings could not be read ({})", e.what());
    return std::nullopt;
  }
}

}  // namespace

VersionService VersionService::from_settings(const brivane_firmware_api::InstallationSettings& settings) {
  VersionService service;
  service.base_url = settings.version_url;
  // Sets this one field and leaves the rest of `http` alone, so the time-outs from the member
  // initialiser stay in force.
  service.http.ca_bundle = settings.ca_bundle;
  return service;
}

std::string VersionService::url() const {
  // Drops every trailing slash, so "base//" gives "base/api/versions?name=device_gui". A setting
  // of nothing but slashes ends up empty and counts as not configured.
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base.empty() ? std::string() : base + "/" + VERSION_PATH;
}

bool is_newer_version(std::string_view reported, std::string_view current) {
  auto a = version_parts(reported);
  auto b = version_parts(current);
  if (!a || !b) return false;
  std::size_t n = std::max(a->size(), b->size());
  // Padding makes "0.3" and "0.3.0" equal; without it the longer vector would compare as greater.
  // The comparison runs from the left, so "0.3.10" beats "0.3.9" because 10 > 9.
  a->resize(n, 0);
  b->resize(n, 0);
  return *a > *b;
}

bool exists_new_version(const std::string& current_version, const VersionService& service, std::string* problem) {
  auto body = ask(service, problem);
  if (!body) return false;
  auto reported = text_of(*body, "version", problem);
  if (!reported) return false;
  // is_newer_version answers false for unreadable versions too, so they are tested here first to
  // give the caller a reason.
  if (!version_parts(*reported) || !version_parts(current_version)) {
    failed(problem, "the versions cannot be compared");
    return false;
  }
  return is_newer_version(*reported, current_version);
}

bool exists_new_version(const std::string& current_version) {
  auto service = configured_service();
  return service && exists_new_version(current_version, *service);
}

std::optional<std::string> get_download_info(const VersionService& service) {
  auto body = ask(service, nullptr);
  if (!body) return std::nullopt;
  auto info = text_of(*body, "info", nullptr);
  if (!info) return std::nullopt;
  // Blank text counts as none; other text is returned untrimmed.
  if (info->find_first_not_of(" \t\r\n") == std::string::npos) return std::nullopt;
  return info;
}

std::optional<std::string> get_download_info() {
  auto service = configured_service();
  return service ? get_download_info(*service) : std::nullopt;
}

std::string default_download_hint(const std::string& download_page) {
  return "Please contact Zintora or visit\n" + download_page + "\nto receive an update of this software.";
}

std::optional<std::string> new_version_notice(const std::string& current_version, const VersionService& service,
                                              const std::string& download_page, std::string* problem) {
  if (!exists_new_version(current_version, service, problem)) return std::nullopt;
  logger().info("New Research tool version available.");
  // The version is already known to be newer, so a failed second request costs only the service's
  // wording: the built-in hint takes its place and `problem` is not set.
  return get_download_info(service).value_or(default_download_hint(download_page));
}

}  // namespace device_gui
