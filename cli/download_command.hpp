#pragma once
// `tavo-cli download`: the sensors' recordings into CSV files, as the Download button does.
//
//   download (--serial PORT | --bled112 [PORT] (--address ADDR ... | --all)) --out DIR
//            [--preview] [--upload URL | --no-upload] [--tz ZONE]
//
// One line per saved file (its path) on stdout as soon as it is saved, the notes on stderr, one
// progress bar on stderr when it is a terminal, and at the end one summary line per sensor and
// endpoint. Exit 0 only when every selected sensor ended with its files saved (and uploaded, when
// an upload was asked for).

#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/road.hpp"

namespace tavo_cli {

struct DownloadCommand {
  Road road;         // on a BLE road, its addresses are the sensors to download
  bool all = false;  // BLE: every sensor a scan finds
  double timeout = 3;  // seconds per request
  std::string out;
  bool preview = false;
  std::optional<std::string> upload_url;  // absent: the installation setting
  bool no_upload = false;
  double upload_timeout = 30;  // seconds for each upload
  std::optional<std::string> tz;  // absent: the machine's zone
};

// `stop` ends the run after the current bucket of each sensor (what was saved stays saved, the
// working folders stay to resume).
int run_download(const DownloadCommand& command, std::ostream& out, std::ostream& err, std::stop_token stop);
// The same, ended by SIGINT or SIGTERM: one line says what is kept, and the exit status is 130 or
// 143.
int run_download(const DownloadCommand& command, std::ostream& out, std::ostream& err);

}  // namespace tavo_cli
