#pragma once
// Small helpers shared across the device library.

#include <exception>
#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>

#include "brivane_firmware_api/core/log.hpp"

namespace brivane_firmware_api {

// The error's class name (without namespaces), ": ", and its message; an empty message
// becomes "<no detail available>".
std::string exception_to_oneliner(const std::exception& error);
std::string exception_to_oneliner(std::exception_ptr error);
// The class name, and the message, of what `error` holds ("unknown error" for an object of no
// exception class): the two halves of a failure a screen shows.
std::string exception_kind(std::exception_ptr error);
std::string exception_message(std::exception_ptr error);

// Logs `message` and, on the following line, the one-line form of `error`: the error-with-trace
// lines of the log.
void log_exception(Logger& logger, LogLevel level, std::string_view message,
                   std::exception_ptr error = std::current_exception());

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Keeps other programs off the serial port open on `fd`: an advisory lock (flock) that ends when
// the descriptor is closed or the process ends, however it ends. Unlike the exclusive-open flag of
// a terminal it never outlives its program and binds root as well. Throws IoError "Port P is in
// use by another program" at once when another open of the port holds it.
void lock_port(int fd, const std::string& port);

// Names the calling thread for debuggers, top and /proc (at most 15 bytes are kept).
void set_thread_name(const char* name);

// The unqualified, demangled name of a type.
std::string type_name(const std::type_info& type);

// NFKC, then keep letters, digits, underscores, white space and hyphens; strip; every run of
// hyphens and white space becomes one hyphen. "My file #1 (test)" -> "My-file-1-test".
std::string normalize_filename(std::string_view name);

// Marker for an argument that was not given (as opposed to one given as absent).
struct NotSetType {
  explicit constexpr operator bool() const { return false; }
  constexpr bool operator==(const NotSetType&) const { return true; }
  std::string_view str() const { return "NotSet"; }
};
inline constexpr NotSetType NotSet{};

// Marker for a request to choose a value automatically.
struct AutomaticType {
  explicit constexpr operator bool() const { return false; }
  constexpr bool operator==(const AutomaticType&) const { return true; }
  std::string_view str() const { return "Automatic"; }
};
inline constexpr AutomaticType Automatic{};

// Runs a block of work up to `retry_count` extra times:
//
//   retry_helper retry(3);
//   while (retry) retry.attempt<BleError>([&] { connect(); }, {.message = "Connect failed"});
//
// Failures of the listed kinds are logged (or passed to the hook) and swallowed while attempts
// remain; the last one propagates, and so does any error of another kind.
// Options of one retry_helper attempt. Defined outside the class: clang refuses a nested class
// with member initializers as the default argument of a member of the enclosing class.
struct RetryOptions {
  std::function<void(std::exception_ptr)> logging_hook;
  Logger* logger = nullptr;
  std::string message = "Attempt failed";
};

class retry_helper {
 public:
  using Options = RetryOptions;

  explicit retry_helper(int retry_count) : _retry_count(retry_count) {}

  explicit operator bool() const { return !_success && _attempts <= _retry_count; }
  bool success() const { return _success; }
  int attempts() const { return _attempts; }
  std::exception_ptr last_exception() const { return _last_exception; }

  template <typename... ExceptionsToRetry, typename Block>
  void attempt(Block&& block, const Options& options = {}) {
    _last_exception = nullptr;
    ++_attempts;
    try {
      std::forward<Block>(block)();
      _success = true;
      return;
    } catch (...) {
      if (!_is_one_of<ExceptionsToRetry...>(std::current_exception())) throw;
      _last_exception = std::current_exception();
      if (!*this) throw;
      _report(options);
    }
  }

 private:
  template <typename... Es>
  static bool _is_one_of(std::exception_ptr error) {
    return (_is<Es>(error) || ...);
  }
  template <typename E>
  static bool _is(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }
  void _report(const Options& options);

  int _retry_count;
  int _attempts = 0;
  bool _success = false;
  std::exception_ptr _last_exception;
};

}  // namespace brivane_firmware_api
