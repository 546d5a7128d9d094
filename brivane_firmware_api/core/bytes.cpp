/*
 * Writes bytes as hex or escaped text and reads hex text back, with bad input reported as an
 * InvalidValue that quotes the whole text.
 */
#include "brivane_firmware_api/core/bytes.hpp"

#include <fmt/format.h>

#include <iterator>

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_firmware_api {

std::string hexlify_nice(ByteView data) {
  std::string out;
  out.reserve(data.size() * 3);
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out.push_back(' ');
    fmt::format_to(std::back_inserter(out), "{:02X}", data[i]);
  }
  return out;
}

std::string hex(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (auto b : data) fmt::format_to(std::back_inserter(out), "{:02X}", b);
  return out;
}

Bytes unhexlify(std::string_view text, std::string_view what, std::string_view ignored) {
  auto fail = [&](std::string_view problem) {
    return InvalidValue(fmt::format("{} {}: {}", what, problem, text));
  };
  Bytes out;
  out.reserve(text.size() / 2);
  // Holds the first digit of a pair, or -1 between pairs: "1F" stores 1, then appends 1 * 16 + 15
  // = 31. Ignored characters leave it alone, so a separator may even split a pair.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (ignored.find(c) != std::string_view::npos) {
      // Digits are tested first, so a hex digit listed in `ignored` still counts as a digit.
      continue;
    } else {
      throw fail("is not hexadecimal");
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) throw fail("has an odd number of hex digits");
  return out;
}

std::string hexrev(ByteView data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (auto it = data.rbegin(); it != data.rend(); ++it) fmt::format_to(std::back_inserter(out), "{:02X}", *it);
  return out;
}

std::string printable(ByteView data) {
  std::string out = "b'";
  for (auto b : data) {
    // Escaping the backslash and the quote keeps them distinct from a \x escape and the closing
    // quote; a newline byte becomes \x0a.
    if (b == '\\' || b == '\'') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b >= 0x20 && b < 0x7F) {
      out.push_back(static_cast<char>(b));
    } else {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace brivane_firmware_api
