#include "brivane_firmware_api/core/util.hpp"

#include "brivane_firmware_api/core/bytes.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sys/file.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_firmware_api {

// The lock belongs to this opening of the port, so a second open is refused even within the same
// program. The caller must keep `fd` open for as long as it needs the port.
void lock_port(int fd, const std::string& port) {
  int rc = 0;
  do {
    // LOCK_NB makes a held lock fail at once instead of waiting; only an interruption by a signal
    // is tried again.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return;
  if (errno == EWOULDBLOCK) throw IoError("Port " + port + " is in use by another program");
  throw IoError("could not lock port " + port + ": " + std::strerror(errno));
}

void set_thread_name(const char* name) {
  char truncated[16] = {};
  // Linux refuses a name longer than 15 bytes outright, so it is cut first: "download-worker-7"
  // becomes "download-worker".
  std::snprintf(truncated, sizeof truncated, "%s", name);
  pthread_setname_np(pthread_self(), truncated);
}

std::string type_name(const std::type_info& type) {
  int status = 0;
  // The demangler returns memory from malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // An error raised with std::throw_with_nested is of a library class wrapped around the one that
  // was thrown: that one is named.
  const std::string_view wrapper = "std::_Nested_exception<";
  // "std::_Nested_exception<a::B>" becomes "a::B", which the loop below shortens to "B".
  if (name.starts_with(wrapper) && name.ends_with(">")) name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
  // Drop namespaces and enclosing classes, but not the "::" inside template arguments.
  int depth = 0;
  // Ends up just behind the last "::" outside angle brackets: "a::b::C<d::E>" gives "C<d::E>".
  std::size_t start = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
  }
  return name.substr(start);
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  return is_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string exception_to_oneliner(const std::exception& error) {
  std::string message = error.what();
  if (message.empty()) message = "<no detail available>";
  // typeid on a reference to a polymorphic class gives the type actually thrown, so a
  // std::runtime_error caught as std::exception is still named "runtime_error".
  return type_name(typeid(error)) + ": " + message;
}

// `error` must not be null, as rethrowing a null pointer is undefined.
std::string exception_to_oneliner(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return exception_to_oneliner(e);
  } catch (...) {
    return "unknown: <no detail available>";
  }
}

std::string exception_kind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return type_name(typeid(e));
  } catch (...) {
    return "unknown error";
  }
}

std::string exception_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The default for `error` is the exception being handled, so leave it out only inside a catch
// block.
void log_exception(Logger& logger, LogLevel level, std::string_view message, std::exception_ptr error) {
  if (!logger.is_enabled_for(level)) return;
  logger.log(level, fmt::format("{}\n{}", message, exception_to_oneliner(error)));
}

// Called by attempt only while tries remain; the last failure is thrown to the caller instead. A
// hook replaces the log line, and whatever it throws leaves attempt and ends the retrying.
void retry_helper::_report(const Options& options) {
  if (options.logging_hook) {
    options.logging_hook(_last_exception);
    return;
  }
  Logger& log = options.logger != nullptr ? *options.logger : get_logger("brivane_firmware_api.util");
  log_exception(log, LogLevel::error, options.message, _last_exception);
}

namespace {

bool is_unicode_space(utf8proc_int32_t c) {
  // These are control characters to Unicode, not separators, so the category test below would miss
  // them.
  if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || (c >= 0x1c && c <= 0x1f) || c == 0x85) {
    return true;
  }
  auto cat = utf8proc_category(c);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// Combining marks are not in the list: an accent survives only if normalisation has merged it into
// its letter.
bool is_word(utf8proc_int32_t c) {
  if (c == '_') return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

void append_utf8(std::string& out, utf8proc_int32_t c) {
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(c, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string normalize_filename(std::string_view name) {
  utf8proc_uint8_t* normalized = nullptr;
  auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                             static_cast<utf8proc_ssize_t>(name.size()), &normalized,
                             static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  // Malformed UTF-8 in the name ends here.
  if (length < 0) throw std::invalid_argument(std::string("invalid file name: ") + utf8proc_errmsg(length));
  std::unique_ptr<utf8proc_uint8_t, void (*)(void*)> holder(normalized, std::free);

  // Decode, keep the allowed characters, and fold separators in one pass.
  std::vector<utf8proc_int32_t> kept;
  for (utf8proc_ssize_t i = 0; i < length;) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(normalized + i, length - i, &c);
    if (n <= 0) break;
    i += n;
    // Unwanted characters go before separators are folded, so "a # b" becomes "a", two spaces and
    // "b", and then "a-b".
    if (is_word(c) || c == '-' || is_unicode_space(c)) kept.push_back(c);
  }
  // Only white space is trimmed at the ends; a leading hyphen stays, so " -a " gives "-a".
  std::size_t begin = 0, end = kept.size();
  while (begin < end && is_unicode_space(kept[begin])) ++begin;
  while (end > begin && is_unicode_space(kept[end - 1])) --end;

  std::string out;
  bool in_separator = false;
  for (std::size_t i = begin; i < end; ++i) {
    utf8proc_int32_t c = kept[i];
    if (c == '-' || is_unicode_space(c)) {
      if (!in_separator) out.push_back('-');
      in_separator = true;
    } else {
      append_utf8(out, c);
      in_separator = false;
    }
  }
  // May be empty: "###" has no character that is kept.
  return out;
}

}  // namespace brivane_firmware_api
