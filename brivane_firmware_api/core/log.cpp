#include "brivane_firmware_api/core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

namespace brivane_firmware_api {

namespace {

void report_handler_failure(const std::string& logger, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "log handler of \"%s\" failed: %s\n", logger.c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "log handler of \"%s\" failed with a non-standard exception\n", logger.c_str());
  }
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
    case LogLevel::critical: return "CRITICAL";
    case LogLevel::notset: break;
  }
  return "NOTSET";
}

Logger::Logger(std::string name, Logger* parent) : _name(std::move(name)), _parent(parent) {}

LogLevel Logger::effective_level() const {
  for (const Logger* l = this; l != nullptr; l = l->_parent) {
    LogLevel own = l->level();
    if (own != LogLevel::notset) return own;
  }
  return LogLevel::notset;
}

bool Logger::is_enabled_for(LogLevel level) const {
  return static_cast<int>(level) >= static_cast<int>(effective_level());
}

void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
  std::lock_guard lock(_handlers_mutex);
  _handlers.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<LogHandler>& handler) {
  std::lock_guard lock(_handlers_mutex);
  std::erase(_handlers, handler);
}

void Logger::log(LogLevel level, std::string message) {
  if (!is_enabled_for(level)) return;
  LogRecord record{_name, level, std::move(message), std::chrono::system_clock::now()};
  for (Logger* l = this; l != nullptr; l = l->_parent) l->_handle(record);
}

void Logger::_handle(const LogRecord& record) {
  std::vector<std::shared_ptr<LogHandler>> handlers;
  {
    std::lock_guard lock(_handlers_mutex);
    handlers = _handlers;
  }
  for (auto& h : handlers) {
    try {
      h->emit(record);
    } catch (...) {
      // A failing handler must never take the logging thread down with it. Logging the failure
      // could fail the same way, so it goes to the error stream.
      report_handler_failure(_name, std::current_exception());
    }
  }
}

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger root{"root", nullptr};

  Registry() { root.set_level(LogLevel::warning); }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used by exiting threads
  return *r;
}

Logger& get_logger_locked(Registry& r, std::string_view name) {
  if (name.empty() || name == "root") return r.root;
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  auto dot = name.rfind('.');
  Logger& parent = dot == std::string_view::npos ? r.root : get_logger_locked(r, name.substr(0, dot));
  auto [pos, inserted] = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name), &parent));
  return *pos->second;
}

class FileHandler : public LogHandler {
 public:
  explicit FileHandler(const std::filesystem::path& path) : _file(std::fopen(path.c_str(), "a")) {
    if (_file == nullptr) {
      throw std::filesystem::filesystem_error("cannot open log file", path,
                                              std::error_code(errno, std::generic_category()));
    }
  }
  ~FileHandler() override { std::fclose(_file); }
  void emit(const LogRecord& record) override {
    std::string line = format_log_line(record);
    line.push_back('\n');
    std::lock_guard lock(_mutex);
    std::fwrite(line.data(), 1, line.size(), _file);
    std::fflush(_file);
  }

 private:
  std::mutex _mutex;
  std::FILE* _file;
};

}  // namespace

Logger& get_logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return get_logger_locked(r, name);
}

Logger& logger() { return get_logger(""); }

std::filesystem::path join_to_log_dir(std::string_view name) {
  namespace fs = std::filesystem;
  auto env = [](const char* var) -> std::string {
    const char* v = std::getenv(var);
    return v != nullptr ? std::string(v) : std::string();
  };
  fs::path home = env("HOME");
  fs::path folder;
#if defined(__APPLE__)
  folder = home / "Library/Application Support" / "Zintora/Research_Tool";
#elif defined(_WIN32)
  std::string local = env("LOCALAPPDATA");
  folder = (local.empty() ? home / "AppData/Local" : fs::path(local)) / "Programs/Zintora/Research_Tool";
#elif defined(__linux__)
  std::string xdg = env("XDG_CONFIG_HOME");
  folder = (xdg.empty() ? home / ".config" : fs::path(xdg)) / "Zintora/Research_Tool";
#else
  folder = fs::current_path();
#endif
  fs::create_directories(folder);
  return folder / fs::path(std::string(name));
}

void configure_application_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto path = join_to_log_dir("tavotool.log");
    Logger& root = logger();
    root.add_handler(std::make_shared<FileHandler>(path));
    root.set_level(LogLevel::info);
  });
}

std::string format_log_line(const LogRecord& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{} [{}] {}", stamp, level_name(record.level), record.message);
}

void set_debug(Logger& l) { l.set_level(LogLevel::debug); }

bool is_debug(const Logger& l) { return l.level() == LogLevel::debug; }

}  // namespace brivane_firmware_api
