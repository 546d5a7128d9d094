/*
 * Hooks a handler into the application logger and stores a copy of each record it receives. The
 * handler stays registered from construction to destruction. Queries work on a snapshot taken
 * under its mutex, so other threads may keep logging meanwhile.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>

namespace brivane_test {

using namespace brivane_firmware_api;

struct LogCapture::Handler : LogHandler {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
  void emit(const LogRecord& record) override {
    std::lock_guard lock(mutex);
    records.push_back(record);
  }
};

LogCapture::LogCapture(LogLevel level) : _handler(std::make_shared<Handler>()) {
  // Saved before set_level overwrites it, so the destructor can put it back.
  _previous_root_level = logger().level();
  logger().set_level(level);
  logger().add_handler(_handler);
}

LogCapture::~LogCapture() {
  logger().remove_handler(_handler);
  logger().set_level(_previous_root_level);
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(_handler->mutex);
  return _handler->records;
}

std::vector<std::string> LogCapture::messages(const std::string& logger_name) const {
  std::vector<std::string> out;
  for (auto& r : records()) {
    if (logger_name.empty() || r.logger_name == logger_name) out.push_back(r.message);
  }
  return out;
}

std::size_t LogCapture::count(const std::string& message) const {
  // With no name given, messages covers all loggers.
  auto all = messages();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
}

}  // namespace brivane_test
