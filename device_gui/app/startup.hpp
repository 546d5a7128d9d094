#pragma once
// The research tool's start-up without a window: the command line, the choice of BLE back end,
// the start line of the log and the window title. The window's main() calls these before any
// window toolkit object exists (the toolkit cannot start without a display, the parser can).
//
//   ParsedCommandLine parsed = parse_research_tool_options(argc, argv);
//   if (!parsed.options) {                      // --help, or a usage error
//     std::cout << parsed.output;
//     std::cerr << parsed.errors;
//     return parsed.exit_status;
//   }
//   if (parsed.settings_warning) ...            // show it, go on with parsed.settings
//   std::string backend = announce_start(*parsed.options, running_executable_path(argv[0]));
//   ... make_backend(backend, parsed.options->ble_max_concurrent), the window ...

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "brivane_firmware_api/cloud/settings.hpp"
#include "tavo_version.hpp"

namespace device_gui {

// Version text of the research tool.
inline constexpr const char* RESEARCH_TOOL_VERSION = TAVO_VERSION;

// "Rave Duro Dizevavevez Ezuvadid Ivod (v0.3.8)" for the default version.
std::string window_title(const std::string& version = RESEARCH_TOOL_VERSION);

// The options of the command line, in the order of the start line.
struct ResearchToolOptions {
  std::string dms_token;  // default: the installation's token, or empty
  bool debug = false;
  bool history_download = false;
  double connect_timeout = 5;  // seconds
  int connect_retries = 3;
  std::string ble_backend = "auto";  // "auto" or a name registered in BLE_BACKENDS()
  std::optional<int> ble_max_concurrent;
  double scan_timeout = 3;  // seconds
};

// What the command line came to. With `options` the program goes on; without, it prints `output`
// on standard output and `errors` on the error stream and ends with `exit_status` (0 after
// --help, 2 after a usage error).
struct ParsedCommandLine {
  std::optional<ResearchToolOptions> options;
  int exit_status = 0;
  std::string output;
  std::string errors;
  // The installation settings in force: the settings file, overridden by the environment; only
  // the environment over the built-in defaults when the file could not be read.
  brivane_firmware_api::InstallationSettings settings;
  // Set when the settings file could not be read, for the user: the program goes on without it.
  std::optional<std::string> settings_warning;
};

// Where the installation settings come from.
struct SettingsSource {
  std::filesystem::path file;
  brivane_firmware_api::EnvLookup env;
};

// Parses argv[1..argc-1]. argv[0] names the program in the usage line. `backends` are the
// registered back-end names; "--ble-backend" takes "auto" or one of them.
ParsedCommandLine parse_research_tool_options(int argc, const char* const* argv, const SettingsSource& settings,
                                              const std::vector<std::string>& backends);
// The same with the per-user settings file, the process environment and BLE_BACKENDS().
ParsedCommandLine parse_research_tool_options(int argc, const char* const* argv);

// Lists the plugged-in BLED112 dongles (their ports).
using DongleLister = std::function<std::vector<std::string>()>;

// The back end to build: `requested` itself, except "auto", which becomes "bled112" when `dongles`
// lists one (even one that cannot be opened) and "osble" otherwise; that choice is logged at INFO
// as "BLE backend auto-selected: NAME". A lister that fails counts as no dongle (logged as a
// warning). Absent lister: enumerate_bled112_adapters().
std::string resolve_ble_backend(const std::string& requested, const DongleLister& dongles = nullptr);

// A value of the start line: absent, flag, whole number, decimal number or text.
using StartLineValue = std::variant<std::monostate, bool, long long, double, std::string>;
using StartLineOptions = std::vector<std::pair<std::string, StartLineValue>>;

// The options in their order, with `resolved_backend` as "ble_backend". A non-empty token reads
// "*****" (an empty one stays empty); "history_download" is there only when it is on.
StartLineOptions start_line_options(const ResearchToolOptions& options, const std::string& resolved_backend);

// "Research tool v0.3.8 (/path/research_tool) started with args {'dms_token': '*****', ...}".
// Names and texts are written between single quotes (a quote or backslash inside is escaped with a
// backslash), flags as True and False, an absent value as None, whole numbers as they are and
// decimal numbers in their shortest form with at least one decimal ("5.0", "2.5").
std::string format_start_line(const std::string& version, const std::string& exe_path, const StartLineOptions& options);

// The full path of the running program (from the operating system; `argv0` made absolute when it
// cannot tell).
std::filesystem::path running_executable_path(const char* argv0);

// The steps between parsing and building the window: the debug threshold when asked for, the
// back end resolved (and logged when automatic), then the start line at INFO. Returns the back
// end to build.
std::string announce_start(const ResearchToolOptions& options, const std::filesystem::path& exe_path,
                           const DongleLister& dongles = nullptr);

// Building the back end or the window failed: logs "DeviceGui init: TYPE TEXT" at ERROR (TYPE the
// error's class name without namespaces) and, when `debug`, the error and the causes nested in it
// on the lines below, one each. Returns the text of the "Error" box: "TYPE: TEXT".
std::string report_startup_failure(const std::exception& error, bool debug);

}  // namespace device_gui
