#pragma once
// `tavo-cli storage`: the sensor's signal storage on either road (serial port or BLED112).
//
//   info                      one JSON line: version, endpoints, state, usage
//   start | stop | erase      control (erase returns once the storage has left "erasing")
//   read ENDPOINT --out FILE [--per-bucket] [--resume BOOKMARK_FILE]
//       the whole chain of one endpoint as CSV in time order ("time_us" and the column names,
//       one row per sample). With --resume the latest bookmark is kept in BOOKMARK_FILE while
//       reading; after a broken link the same command goes on from it, and the finished file is
//       byte-identical to an unbroken read.

#include <iosfwd>
#include <optional>
#include <string>

#include "cli/road.hpp"

namespace tavo_cli {

struct StorageCommand {
  Road road;
  double timeout = 3;
  std::string action;  // info, start, stop, erase, read
  std::string endpoint;
  std::string out;
  bool per_bucket = false;
  std::optional<std::string> resume;
};

// 0 on success; 1 with the reason on `err` otherwise.
int run_storage(const StorageCommand& command, std::ostream& out, std::ostream& err);

}  // namespace tavo_cli
