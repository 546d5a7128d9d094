#pragma once
// The commands of tavo-cli. Each returns the process exit status; output goes to the given
// streams (the command's result to `out`, status messages to `err`), log lines to the
// application log only.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

#include "cli/road.hpp"
#include "tavo_version.hpp"

namespace tavo_cli {

// The version text of the application package that tavo-cli belongs to.
inline constexpr const char* VERSION = TAVO_VERSION;

// The longest time-out or simulator run a command takes; a longer one is a usage error, since
// cutting it quietly would end a run earlier than asked. Every wait below stays far from the
// limits of the clocks' tick counts.
inline constexpr double MAX_SECONDS = 86400;

// A time in seconds as typed: a finite number above 0 (or at least 0 with `zero_allowed`) and at
// most MAX_SECONDS. Throws std::invalid_argument with a one-line reason naming that range for
// anything else ("nan", "inf", "1e9", negatives, text).
double parse_seconds(const std::string& text, bool zero_allowed);

struct RestCommand {
  Road road;
  double timeout = 10;  // the whole command's deadline: opening, connecting, the request, closing
  std::string method;  // GET, PUT, POST or DELETE
  std::string uri;
  std::optional<std::string> body;  // JSON text, already checked
};

// Status 200: the answer body as one line of JSON on `out`, 0. Any other status: the status
// message on `err`, 1. Not done within the time-out: "Timed out: ..." on `err` and the process
// ends at once with 1 (the work still running is abandoned).
int run_rest(const RestCommand& command, std::ostream& out, std::ostream& err);

struct ScanCommand {
  std::string port;  // empty: the first dongle found
  std::optional<std::string> backend;  // a BLE back end's name instead of the dongle
  std::optional<int> sensors;          // of the simulated back end
  double timeout = 3;
  bool json = false;
};

// One line per sensor found on `out` (with `json` one JSON object per line), 0. No dongle or a
// failed scan: the reason on `err`, 1.
int run_scan(const ScanCommand& command, std::ostream& out, std::ostream& err);

struct SimSerialCommand {
  std::optional<double> seconds;  // absent: until SIGINT or SIGTERM
  bool download_ready = false;    // recording stopped, status download-ready: ready for a download
  // Absent: "TAVO-SIM-" and a random suffix, so that simulators running side by side are told
  // apart (their downloads into one folder do not overwrite each other).
  std::optional<std::string> device_id;
};

// "TAVO-SIM-" followed by four random hex digits.
std::string random_sim_device_id();

// Prints the pseudo-terminal's path as the first line of `out` and serves a simulated sensor on it.
int run_sim_serial(const SimSerialCommand& command, std::ostream& out, std::ostream& err);

struct SimXBeeCommand {
  int sensors = 2;
  std::optional<double> seconds;  // absent: until SIGINT or SIGTERM
  bool download_ready = false;    // every sensor stopped recording and is download-ready
};

// Prints the local radio's port as the first line of `out`, then the 64-bit address of each remote
// radio, one a line, and serves the simulated sensors behind them.
int run_sim_xbee(const SimXBeeCommand& command, std::ostream& out, std::ostream& err);

struct SimBled112Command {
  int sensors = 3;
  // Each sensor drops its link once, after serving this many buckets of a readout.
  std::optional<int> drop_link_after_buckets;
  std::optional<double> seconds;  // absent: until SIGINT or SIGTERM
  bool download_ready = false;    // every sensor stopped recording and is download-ready
};

// Prints the virtual dongle's port as the first line of `out` and hosts the simulated sensors.
int run_sim_bled112(const SimBled112Command& command, std::ostream& out, std::ostream& err);

}  // namespace tavo_cli
