#pragma once
// The outermost frame of tavo-cli: whatever a command lets escape, of any type, becomes a line on
// the error stream, a log line and exit status 1, never a terminated process.

#include <exception>
#include <ostream>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace tavo_cli {

inline constexpr int EXIT_FAILED = 1;

// Runs `body` (returning the exit status) and turns an escaping exception into EXIT_FAILED.
template <typename Body>
int run_guarded(Body&& body, std::ostream& err) noexcept {
  try {
    try {
      return body();
    } catch (const std::exception& e) {
      brivane_firmware_api::log_exception(brivane_firmware_api::logger(), brivane_firmware_api::LogLevel::error,
                                          "command failed");
      err << e.what() << std::endl;
    } catch (...) {
      brivane_firmware_api::log_exception(brivane_firmware_api::logger(), brivane_firmware_api::LogLevel::error,
                                          "command failed");
      err << "command failed: " << brivane_firmware_api::exception_to_oneliner(std::current_exception())
          << std::endl;
    }
  } catch (...) {
    // The report itself failed (no memory, a broken error stream): the status still tells.
  }
  return EXIT_FAILED;
}

}  // namespace tavo_cli
