#include "device_gui/app/startup.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>
#include <typeinfo>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "device_gui/backend/backend.hpp"

namespace device_gui {

namespace fs = std::filesystem;
using brivane_firmware_api::EnvLookup;
using brivane_firmware_api::InstallationSettings;
using brivane_firmware_api::logger;

namespace {

constexpr int EXIT_USAGE = 2;
// A day; beyond that a time-out is a typing slip, and very large values overflow the clocks they
// end up in.
constexpr double MAX_SECONDS = 86400;
// Each job holds a thread and a connection; a single adapter already suffers above 4.
constexpr int MAX_CONCURRENT = 64;

constexpr const char* HELP_DMS_TOKEN = "Device Management Server Auth Token to use.";
constexpr const char* HELP_CONNECT_TIMEOUT =
    "BLE connect timeout in seconds (default: 5). The old default of 3 was sized for the BLED112 dongle; a connect "
    "through the operating system adapter on Windows takes 2-3 s when it goes well and tripped it regularly. Raise "
    "this further to reach a device that only advertises intermittently.";
constexpr const char* HELP_CONNECT_RETRIES = "BLE connect retry count (default: 3).";
constexpr const char* HELP_BLE_BACKEND =
    "BLE adapter to use: bled112 for a BlueGiga dongle, osble for the adapter the operating system manages. The "
    "default, auto, uses a dongle when one is plugged in and the operating system adapter otherwise.";
constexpr const char* HELP_BLE_MAX_CONCURRENT =
    "How many devices to work on at once (osble backend only, default 3). With bled112 the dongle count is the "
    "limit. Much above 4 tends to destabilise a single adapter rather than go faster.";
constexpr const char* HELP_SCAN_TIMEOUT = "BLE scan timeout in seconds (default: 3).";

// A time-out: a finite number of seconds above zero and at most a day.
CLI::Validator seconds_check() {
  // CLI11 takes an empty return as acceptance and any other text as the error to report. The
  // number must fill the whole argument: for "5s" from_chars stops at the "s", short of the end,
  // and the value is refused.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        double value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) return "Value " + text + " is not a number";
        // from_chars also accepts "inf" and "nan", and nan would slip past both comparisons, so
        // the finite test is needed. 0 is refused, 0.5 and 86400 pass, 86400.5 is refused.
        if (!std::isfinite(value) || value <= 0 || value > MAX_SECONDS) {
          return fmt::format("Value {} must be above 0 and at most {} seconds", text, MAX_SECONDS);
        }
        return {};
      },
      "");
}

EnvLookup no_environment() {
  return [](const char*) -> std::optional<std::string> { return std::nullopt; };
}

// The settings of `source`; when the file cannot be read, the environment over the defaults and a
// warning that says why.
InstallationSettings load_settings(const SettingsSource& source, std::optional<std::string>& warning) {
  const EnvLookup env = source.env ? source.env : no_environment();
  try {
    return brivane_firmware_api::load_installation_settings(source.file, env);
  } catch (const std::exception& e) {
    warning = fmt::format("The installation settings could not be read ({}); going on without them.", e.what());
  }
  logger().warning("{}", *warning);
  try {
    // The empty path leaves the file out of this second attempt. If the environment is what fails,
    // the built-in defaults returned below are the last resort and parsing still goes on.
    return brivane_firmware_api::load_installation_settings(fs::path(), env);
  } catch (const std::exception& e) {
    logger().warning("The installation settings from the environment could not be read either: {}", e.what());
    return {};
  }
}

// Takes the last path component: "/opt/tools/research_tool" gives "research_tool". A missing
// argv[0], or one that ends in a slash and so has no file name, gets the fixed name.
std::string program_name(int argc, const char* const* argv) {
  if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
    std::string name = fs::path(argv[0]).filename().string();
    if (!name.empty()) return name;
  }
  return "research_tool";
}

// Escapes the text so that it stays on one line and an inner quote cannot be taken for the closing
// one: it's becomes 'it\'s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control characters would break the log line apart or hide text in a terminal.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative and
          // being escaped. An escape byte becomes \x1b, with two digits even for small values.
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "'";
}

// fmt writes 5.0 as "5", which would read as a whole number, so ".0" is added; "2.5" and "1e+20"
// already show what they are and stay unchanged.
std::string decimal(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": inf and nan
  return text;
}

std::string render(const StartLineValue& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "None"; }
    std::string operator()(bool flag) const { return flag ? "True" : "False"; }
    std::string operator()(long long number) const { return std::to_string(number); }
    std::string operator()(double number) const { return decimal(number); }
    std::string operator()(const std::string& text) const { return quoted(text); }
  };
  return std::visit(Visitor{}, value);
}

// The causes nested in `error`, one line each, innermost last.
void append_causes(const std::exception& error, std::string& text) {
  // rethrow_if_nested does nothing when `error` carries no nested exception, and that ends the
  // recursion. Otherwise the cause arrives in a handler below, is written down and is searched for
  // its own cause in turn.
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    text += "\nCaused by " + brivane_firmware_api::exception_to_oneliner(cause);
    append_causes(cause, text);
  } catch (...) {
    text += "\nCaused by an error of unknown type";
  }
}

}  // namespace

std::string window_title(const std::string& version) {
  return fmt::format("{} (v{})", TAVO_PROGRAM_TITLE, version);
}

ParsedCommandLine parse_research_tool_options(int argc, const char* const* argv, const SettingsSource& source,
                                              const std::vector<std::string>& backends) {
  ParsedCommandLine result;
  result.settings = load_settings(source, result.settings_warning);

  ResearchToolOptions options;
  // Set before add_option binds the field: CLI11 writes to a bound variable only when the option
  // is given, so this value survives unless --dms-token replaces it.
  options.dms_token = result.settings.dms_token;

  // unique drops only neighbouring duplicates, hence the sort first. "auto" is removed wherever it
  // landed and put back in front, so {sim, auto, osble, sim} becomes {auto, osble, sim}.
  std::vector<std::string> choices = backends;
  std::sort(choices.begin(), choices.end());
  choices.erase(std::unique(choices.begin(), choices.end()), choices.end());
  choices.erase(std::remove(choices.begin(), choices.end(), "auto"), choices.end());
  choices.insert(choices.begin(), "auto");

  const std::string name = program_name(argc, argv);
  CLI::App app{"Update and Recording Tool", name};
  // The usage line names every option the way the parser takes it.
  std::string usage = "Usage: " + name + " [-h]";
  // The usage text is built by hand, so an option that takes a value needs this call beside its
  // add_option; the order of the calls is the order shown.
  auto with_value = [&usage](const std::string& option, const std::string& metavar) {
    usage += " [" + option + " " + metavar + "]";
  };
  // Defaults are never shown by the parser: the token's default is a secret.
  app.add_option("--dms-token", options.dms_token, HELP_DMS_TOKEN);
  with_value("--dms-token", "TEXT");
  app.add_flag("--debug", options.debug);
  usage += " [--debug]";
  app.add_flag("--history-download", options.history_download);
  usage += " [--history-download]";
  app.add_option("--connect-timeout", options.connect_timeout, HELP_CONNECT_TIMEOUT)
      ->type_name("SECONDS")
      ->check(seconds_check());
  with_value("--connect-timeout", "SECONDS");
  app.add_option("--connect-retries", options.connect_retries, HELP_CONNECT_RETRIES)
      ->type_name("N")
      ->check(CLI::NonNegativeNumber);
  with_value("--connect-retries", "N");
  app.add_option("--ble-backend", options.ble_backend, HELP_BLE_BACKEND)->check(CLI::IsMember(choices));
  with_value("--ble-backend", "{" + fmt::format("{}", fmt::join(choices, ",")) + "}");
  // CLI11 fills a plain int, and the option's count tells afterwards whether it was given. If not,
  // the field stays absent, which the start line shows as None and a back end can answer with its
  // own limit.
  int max_concurrent = 0;
  CLI::Option* max_concurrent_opt = app.add_option("--ble-max-concurrent", max_concurrent, HELP_BLE_MAX_CONCURRENT)
                                        ->type_name("N")
                                        ->check(CLI::Range(1, MAX_CONCURRENT));
  with_value("--ble-max-concurrent", "N");
  app.add_option("--scan-timeout", options.scan_timeout, HELP_SCAN_TIMEOUT)
      ->type_name("SECONDS")
      ->check(seconds_check());
  with_value("--scan-timeout", "SECONDS");

  // CLI11's vector overload expects the arguments last to first: "--scan-timeout 5" goes in as
  // {"5", "--scan-timeout"}. Stopping at 1 leaves out the program name, and a null entry becomes
  // "" because std::string cannot be built from null.
  std::vector<std::string> reversed;
  for (int i = argc - 1; i >= 1; --i) reversed.emplace_back(argv[i] != nullptr ? argv[i] : "");
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to stand first; otherwise --help
    // would end as a usage error with status 2.
    result.output = app.help();
    result.exit_status = 0;
    return result;
  } catch (const CLI::ParseError& e) {
    result.errors = fmt::format("{}: error: {}\n{}\nRun with --help for more information.\n", name, e.what(), usage);
    result.exit_status = EXIT_USAGE;
    return result;
  }
  if (max_concurrent_opt->count() > 0) options.ble_max_concurrent = max_concurrent;
  // Filled in on this path alone, which lets the caller take absent options as the sign to stop.
  result.options = std::move(options);
  return result;
}

ParsedCommandLine parse_research_tool_options(int argc, const char* const* argv) {
  SettingsSource source{fs::path(), brivane_firmware_api::process_environment()};
  // Kept until the parse has produced a result to put it in. source.file stays empty meanwhile, so
  // the environment still counts.
  std::optional<std::string> path_problem;
  try {
    source.file = brivane_firmware_api::installation_settings_path();
  } catch (const std::exception& e) {
    path_problem = e.what();
  }
  std::vector<std::string> names;
  for (const auto& [name, factory] : BLE_BACKENDS()) names.push_back(name);
  ParsedCommandLine parsed = parse_research_tool_options(argc, argv, source, names);
  if (path_problem && !parsed.settings_warning) {
    parsed.settings_warning =
        fmt::format("The installation settings could not be read ({}); going on without them.", *path_problem);
    logger().warning("{}", *parsed.settings_warning);
  }
  return parsed;
}

std::string resolve_ble_backend(const std::string& requested, const DongleLister& dongles) {
  // An explicit name is returned before any dongle is listed, so "bled112" stands even with none
  // plugged in.
  if (requested != "auto") return requested;
  std::vector<std::string> found;
  try {
    found = dongles ? dongles() : brivane_firmware_api::enumerate_bled112_adapters();
  } catch (const std::exception& e) {
    logger().warning("Listing the BLE dongles failed: {}", e.what());
  }
  std::string chosen = found.empty() ? "osble" : "bled112";
  logger().info("BLE backend auto-selected: {}", chosen);
  return chosen;
}

StartLineOptions start_line_options(const ResearchToolOptions& options, const std::string& resolved_backend) {
  StartLineOptions out;
  // A fixed run of asterisks, so that not even the token's length reaches the log.
  out.emplace_back("dms_token", options.dms_token.empty() ? std::string() : std::string("*****"));
  out.emplace_back("debug", options.debug);
  if (options.history_download) out.emplace_back("history_download", true);
  out.emplace_back("connect_timeout", options.connect_timeout);
  out.emplace_back("connect_retries", static_cast<long long>(options.connect_retries));
  out.emplace_back("ble_backend", resolved_backend);
  out.emplace_back("ble_max_concurrent", options.ble_max_concurrent
                                             ? StartLineValue(static_cast<long long>(*options.ble_max_concurrent))
                                             : StartLineValue(std::monostate{}));
  out.emplace_back("scan_timeout", options.scan_timeout);
  return out;
}

std::string format_start_line(const std::string& version, const std::string& exe_path,
                              const StartLineOptions& options) {
  std::string map = "{";
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (i > 0) map += ", ";
    map += quoted(options[i].first) + ": " + render(options[i].second);
  }
  map += "}";
  return fmt::format("Research tool v{} ({}) started with args {}", version, exe_path, map);
}

fs::path running_executable_path(const char* argv0) {
  std::error_code ec;
  // Where this link does not exist the call sets `ec` instead of throwing, and argv0 is used.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !self.empty()) return self;
  if (argv0 == nullptr || argv0[0] == '\0') return {};
  // Resolved against the current directory: "./research_tool" started in /opt becomes
  // "/opt/./research_tool" and, normalised, "/opt/research_tool". If that fails, argv0 is returned
  // as given.
  fs::path given = fs::absolute(argv0, ec);
  return ec ? fs::path(argv0) : given.lexically_normal();
}

std::string announce_start(const ResearchToolOptions& options, const fs::path& exe_path, const DongleLister& dongles) {
  // Comes first so that the threshold already applies while the back end is being resolved.
  if (options.debug) brivane_firmware_api::set_debug(logger());
  std::string backend = resolve_ble_backend(options.ble_backend, dongles);
  // The line is passed as an argument and not as the format string: it contains braces, which fmt
  // would try to read as fields.
  logger().info("{}",
                format_start_line(RESEARCH_TOOL_VERSION, exe_path.string(), start_line_options(options, backend)));
  return backend;
}

std::string report_startup_failure(const std::exception& error, bool debug) {
  const std::string type = brivane_firmware_api::type_name(typeid(error));
  std::string line = fmt::format("DeviceGui init: {} {}", type, error.what());
  if (debug) {
    line += "\n" + brivane_firmware_api::exception_to_oneliner(error);
    append_causes(error, line);
  }
  logger().error("{}", line);
  // Built apart from `line`, so the message box stays at one type and text even when `debug` adds
  // causes to the log.
  return type + ": " + error.what();
}

}  // namespace device_gui
