/*
 * Passes each log line that meets its logger's threshold to the handlers of that logger and then
 * of each ancestor up to the root. Loggers sit in one process-wide registry, which creates them on
 * first lookup under its mutex and never frees them, so references and parent pointers stay
 * usable. The file handler escapes messages, holds back repeats within a second as a count, and
 * renames the file away once it grows too large; its own mutex covers all of that. Start-up code
 * ties the two together by attaching one file handler to the root and flushing it at exit.
 */
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/log_file.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <stdexcept>
#include <system_error>

namespace brivane_firmware_api {

namespace {

void report_handler_failure(const std::string& logger, std::exception_ptr error) {
  try {
    // Rethrowing is the only portable way to get at the error behind an exception_ptr.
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
    // There is no default case: notset, and a number cast from outside the enumerators, both end
    // at the return below.
    case LogLevel::notset: break;
  }
  return "NOTSET";
}

Logger::Logger(std::string name, Logger* parent) : _name(std::move(name)), _parent(parent) {}

// Takes the first threshold set on the way up: with "a.b" unset and "a" at warning, "a.b" gets
// warning. If none is set up to the root the result is notset, which is 0 and lets every level
// through.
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

// Duplicates are not filtered: a handler added twice gets each record twice, and one
// remove_handler call takes out both entries.
void Logger::add_handler(std::shared_ptr<LogHandler> handler) {
  std::lock_guard lock(_handlers_mutex);
  _handlers.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<LogHandler>& handler) {
  std::lock_guard lock(_handlers_mutex);
  std::erase(_handlers, handler);
}

void Logger::log(LogLevel level, std::string message) {
  // The only threshold test on the way up. Ancestors hand the record to their handlers without
  // asking their own level, so a logger set to debug gets its debug lines into the root's file
  // even while the root stands at info.
  if (!is_enabled_for(level)) return;
  LogRecord record{_name, level, std::move(message), std::chrono::system_clock::now()};
  for (Logger* l = this; l != nullptr; l = l->_parent) l->_handle(record);
}

void Logger::_handle(const LogRecord& record) {
  std::vector<std::shared_ptr<LogHandler>> handlers;
  {
    std::lock_guard lock(_handlers_mutex);
    // Handlers run on a copy, outside the lock, so one may log or change the handler list without
    // deadlocking. The copied pointers also keep a handler alive that is removed meanwhile; it can
    // still receive this record after remove_handler has returned.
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
  // Children keep raw pointers to their parents, so each logger needs a fixed address, which the
  // unique_ptr gives. The transparent std::less<> lets find take a string_view without building a
  // string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  Logger root{"root", nullptr};

  Registry() { root.set_level(LogLevel::warning); }
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers are used by exiting threads
  return *r;
}

// Needs r.mutex held, and recurses for the parents under that same lock, since std::mutex cannot
// be locked twice. The first request for "a.b.c" creates "a", then "a.b", then "a.b.c".
Logger& get_logger_locked(Registry& r, std::string_view name) {
  if (name.empty() || name == "root") return r.root;
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  auto dot = name.rfind('.');
  Logger& parent = dot == std::string_view::npos ? r.root : get_logger_locked(r, name.substr(0, dot));
  auto [pos, inserted] = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name), &parent));
  return *pos->second;
}

// A message's control characters as escapes; each line break starts an indented line.
std::string escape_message(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    // Where char is signed, the bytes of multi-byte UTF-8 are negative and would pass the test for
    // control characters below; unsigned, they are copied as they are.
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\n    ";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The kind of a line: its logger, level and text with every run of digits made alike, so that
// "discarding 3 bytes!" and "discarding 17 bytes!" count as one.
std::string line_kind(const LogRecord& record) {
  std::string kind = record.logger_name;
  // The NUL keeps the fields apart. Without it logger "x2" at level 0 and logger "x" at level 20
  // would both start with "x20".
  kind.push_back('\0');
  kind += std::to_string(static_cast<int>(record.level));
  kind.push_back('\0');
  // Only decimal digits fold into "#", so "1F" and "2A" in hexadecimal text still give two kinds,
  // "#F" and "#A".
  bool in_digits = false;
  for (char c : record.message) {
    bool digit = c >= '0' && c <= '9';
    if (!digit) kind.push_back(c);
    if (digit && !in_digits) kind.push_back('#');
    in_digits = digit;
  }
  return kind;
}

// The mutex is taken by emit and flush; the private methods rely on it being held, apart from the
// constructor's call of _open, when no other thread has the object yet.
class FileHandler : public FileLogHandler {
 public:
  FileHandler(std::filesystem::path path, FileLogLimits limits) : _path(std::move(path)), _limits(limits) {
    _open();
  }
  ~FileHandler() override {
    flush();
    if (_file != nullptr) std::fclose(_file);
  }

  void emit(const LogRecord& record) override {
    std::lock_guard lock(_mutex);
    auto second = std::chrono::floor<std::chrono::seconds>(record.time);
    if (second != _current_second) {
      // No timer writes the summaries: a count held back waits for a record of a later second or
      // for flush.
      _summarise_before(second);
      _current_second = second;
    }
    Burst& burst = _bursts[line_kind(record)];
    // A kind not seen before gets an entry dated at the clock's epoch, so it starts its count here
    // too.
    if (burst.second != second) burst = Burst{second, 0, 0, {}};
    // With a burst of 5, eight alike lines in one second give five written lines and a count of 3,
    // later summarised as "3 more like this within 1 s".
    if (burst.written < _limits.burst) {
      ++burst.written;
      _write(format_log_line(LogRecord{record.logger_name, record.level, escape_message(record.message), record.time}));
    } else {
      ++burst.suppressed;
      // Kept unescaped, because the summary escapes it; a second pass would indent its
      // continuation lines twice.
      burst.last = record;
    }
  }

  void flush() override {
    std::lock_guard lock(_mutex);
    // Every burst lies before the largest time point, so all are summarised and erased. That also
    // renews the allowance: a kind may be written in full again within the same second.
    _summarise_before(std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>::max());
  }

 private:
  struct Burst {
    std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> second;
    int written = 0;
    long suppressed = 0;
    LogRecord last;
  };

  void _open() {
    _file = std::fopen(_path.c_str(), "a");
    if (_file == nullptr) {
      throw std::filesystem::filesystem_error("cannot open log file", _path,
                                              std::error_code(errno, std::generic_category()));
    }
    std::error_code ignored_size_error;  // a size that cannot be read counts from zero
    // Appending continues a file from earlier runs, so its present size counts towards the limit.
    auto size = std::filesystem::file_size(_path, ignored_size_error);
    _size = ignored_size_error ? 0 : size;
  }

  // With _mutex held: one line per kind of the seconds before `second` that had lines counted.
  void _summarise_before(std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> second) {
    for (auto it = _bursts.begin(); it != _bursts.end();) {
      Burst& burst = it->second;
      if (burst.second >= second) {
        ++it;
        continue;
      }
      if (burst.suppressed > 0) {
        // The copy gives the summary the time and level of the last line held back.
        LogRecord summary = burst.last;
        summary.message = fmt::format("{} more like this within 1 s, the last: {}", burst.suppressed,
                                      escape_message(burst.last.message));
        _write(format_log_line(summary));
      }
      // Bursts without held-back lines go as well, which keeps the map from growing with every
      // kind ever logged.
      it = _bursts.erase(it);
    }
  }

  // With _mutex held.
  void _write(std::string line) {
    // Null after a rotation that could not reopen the file; lines are then dropped.
    if (_file == nullptr) return;
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), _file);
    std::fflush(_file);
    _size += line.size();
    // Tested after the write, so a line is never split between files and the file may exceed the
    // limit by part of its last line.
    if (_size > _limits.max_bytes) _rotate();
  }

  // With _mutex held: tavotool.log -> tavotool.log.1 -> .2 ...; the oldest goes.
  void _rotate() {
    std::fclose(_file);
    _file = nullptr;
    auto numbered = [this](int n) { return std::filesystem::path(_path.string() + "." + std::to_string(n)); };
    std::error_code error;
    if (_limits.backups > 0) {
      std::filesystem::remove(numbered(_limits.backups), error);
      // Runs from the highest number down so that no rename lands on a file still to be moved.
      // With 3 backups: .3 is removed, .2 becomes .3, .1 becomes .2, and the current file becomes
      // .1.
      for (int n = _limits.backups - 1; n >= 1; --n) {
        if (std::filesystem::exists(numbered(n), error)) std::filesystem::rename(numbered(n), numbered(n + 1), error);
      }
      std::filesystem::rename(_path, numbered(1), error);
    } else {
      std::filesystem::remove(_path, error);
    }
    if (error) std::fprintf(stderr, "log rotation of %s failed: %s\n", _path.c_str(), error.message().c_str());
    // Caught here because flush also leads here, from the destructor and the exit hook, where an
    // escaping exception would terminate the program.
    try {
      _open();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    }
  }

  std::mutex _mutex;
  std::filesystem::path _path;
  FileLogLimits _limits;
  std::FILE* _file = nullptr;
  std::uintmax_t _size = 0;
  std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> _current_second{};
  std::map<std::string, Burst> _bursts;
};

}  // namespace

std::shared_ptr<FileLogHandler> make_file_handler(const std::filesystem::path& path, FileLogLimits limits) {
  return std::make_shared<FileHandler>(path, limits);
}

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
    // Unset and empty variables look the same to the code below.
    return v != nullptr ? std::string(v) : std::string();
  };
  fs::path home = env("HOME");
  fs::path folder;
  // Throws when HOME is needed (XDG_CONFIG_HOME does not name an absolute folder) but unset or
  // relative.
  // Without a home the folder would be relative, and the log would land in whatever folder the
  // program was started from.
  auto need_home = [&home] {
    if (home.empty() || home.is_relative()) throw std::runtime_error("HOME is not set to a folder");
  };
#if defined(__APPLE__)
  need_home();
  folder = home / "Library/Application Support" / "Zintora/Research_Tool";
#elif defined(_WIN32)
  std::string local = env("LOCALAPPDATA");
  folder = (local.empty() ? home / "AppData/Local" : fs::path(local)) / "Programs/Zintora/Research_Tool";
#elif defined(__linux__)
  std::string xdg = env("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, as if unset, and .config under HOME is used.
  if (xdg.empty() || fs::path(xdg).is_relative()) need_home();
  folder = (xdg.empty() || fs::path(xdg).is_relative() ? home / ".config" : fs::path(xdg)) / "Zintora/Research_Tool";
#else
  folder = fs::current_path();
#endif
  fs::create_directories(folder);
  // An absolute `name` would replace the folder altogether, as path's operator/ does.
  return folder / fs::path(std::string(name));
}

void configure_application_log() {
  static std::once_flag once;
  // If the set-up throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    auto path = join_to_log_dir("tavotool.log");
    Logger& root = logger();
    // Static, so that the exit hook, a plain function pointer, can reach it without a capture. The
    // hook is registered after this object is built and therefore runs before it is destroyed. The
    // root's own reference is never released, so the handler's destructor cannot be relied on to
    // flush.
    static std::shared_ptr<FileLogHandler> file = make_file_handler(path);
    root.add_handler(file);
    root.set_level(LogLevel::info);
    // The summary of the last second's repeated lines is written when the program ends.
    std::atexit([] { file->flush(); });
  });
}

// Does no escaping; callers pass a message that already went through escape_message.
std::string format_log_line(const LogRecord& record) {
  std::time_t t = std::chrono::system_clock::to_time_t(record.time);
  std::tm local{};
  // The reentrant form, as localtime shares one buffer between threads.
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{} [{}] {}", stamp, level_name(record.level), record.message);
}

void set_debug(Logger& l) { l.set_level(LogLevel::debug); }

// Looks at the logger's own level only: one that merely inherits debug from its parent gives
// false.
bool is_debug(const Logger& l) { return l.level() == LogLevel::debug; }

}  // namespace brivane_firmware_api
