#pragma once
// Captures the lines of the application log while it lives, for assertions on log text.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brivane_firmware_api/core/log.hpp"

namespace brivane_test {

class LogCapture {
 public:
  // Captures at `level` and above; lowers the root threshold to it for the capture's lifetime.
  explicit LogCapture(brivane_firmware_api::LogLevel level = brivane_firmware_api::LogLevel::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<brivane_firmware_api::LogRecord> records() const;
  // Messages of the records of one logger (all loggers when empty), in order.
  std::vector<std::string> messages(const std::string& logger_name = {}) const;
  // How many captured messages equal `message` exactly.
  std::size_t count(const std::string& message) const;
  bool contains(const std::string& message) const { return count(message) > 0; }

 private:
  struct Handler;
  std::shared_ptr<Handler> _handler;
  brivane_firmware_api::LogLevel _previous_root_level;
};

}  // namespace brivane_test
