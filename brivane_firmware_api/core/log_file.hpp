#pragma once
// The handler of the application log file, with the limits that keep any input (a line flooding
// garbage, a device name with line breaks) from filling a disk or forging a line.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "brivane_firmware_api/core/log.hpp"

namespace brivane_firmware_api {

struct FileLogLimits {
  // Lines of one kind (same logger, level and text apart from its numbers) written per second;
  // the rest of that second is counted and summarised in one line.
  int burst = 5;
  // The current file is renamed to "<name>.1" (older ones move up) once it grows beyond this.
  std::uintmax_t max_bytes = 5 * 1024 * 1024;
  int backups = 3;  // rotated files kept
};

class FileLogHandler : public LogHandler {
 public:
  // Writes the summaries still held back (the repeated lines of the current second).
  virtual void flush() = 0;
};

// Appends to the log file at `path` within `limits`. Control characters of a message are escaped
// (\r, \t, \xNN), and every line break of a message starts an indented continuation line, so no
// message can pass for a line of its own. Throws std::filesystem::filesystem_error when the file
// cannot be opened.
std::shared_ptr<FileLogHandler> make_file_handler(const std::filesystem::path& path, FileLogLimits limits = {});

}  // namespace brivane_firmware_api
