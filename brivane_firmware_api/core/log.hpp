#pragma once
// Named loggers with a parent chain ("a.b.c" -> "a.b" -> "a" -> root), each with
// its own threshold. Every line travels up to the root, whose handler writes the
// one application log file.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace brivane_firmware_api {

enum class LogLevel : int { notset = 0, debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" ("NOTSET" for notset).
std::string_view level_name(LogLevel level);

struct LogRecord {
  std::string logger_name;
  LogLevel level;
  std::string message;
  std::chrono::system_clock::time_point time;
};

class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual void emit(const LogRecord& record) = 0;
};

class Logger {
 public:
  Logger(std::string name, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return _name; }
  Logger* parent() const { return _parent; }

  // The logger's own threshold; notset means "ask the parent".
  void set_level(LogLevel level) { _level.store(level); }
  LogLevel level() const { return _level.load(); }
  LogLevel effective_level() const;
  bool is_enabled_for(LogLevel level) const;

  void add_handler(std::shared_ptr<LogHandler> handler);
  void remove_handler(const std::shared_ptr<LogHandler>& handler);

  void log(LogLevel level, std::string message);

  template <typename... Args>
  void logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (is_enabled_for(level)) log(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) { logf(LogLevel::debug, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) { logf(LogLevel::info, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... a) { logf(LogLevel::warning, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) { logf(LogLevel::error, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void critical(fmt::format_string<Args...> f, Args&&... a) { logf(LogLevel::critical, f, std::forward<Args>(a)...); }

 private:
  void _handle(const LogRecord& record);

  std::string _name;
  Logger* _parent;
  std::atomic<LogLevel> _level{LogLevel::notset};
  mutable std::mutex _handlers_mutex;
  std::vector<std::shared_ptr<LogHandler>> _handlers;
};

// The logger of that dotted name, created on first use; "" is the root. References stay valid
// for the life of the process.
Logger& get_logger(std::string_view name);

// The application logger: the root, which owns the file handler.
Logger& logger();

// Per-user folder (created with all missing parents on every call) joined with `name`.
std::filesystem::path join_to_log_dir(std::string_view name);

// Attaches the append-mode file handler for "tavotool.log" to the root and sets the root's
// threshold to INFO. Programs call it first thing; later calls do nothing. Throws
// std::filesystem::filesystem_error when the folder cannot be created.
void configure_application_log();

// The line layout of the log file: "YYYY-MM-DD HH:MM:SS [LEVEL] message" in local time.
std::string format_log_line(const LogRecord& record);

void set_debug(Logger& logger);
bool is_debug(const Logger& logger);

}  // namespace brivane_firmware_api
