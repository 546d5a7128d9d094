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

namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(ByteView data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += BASE64_ALPHABET[(v >> 18) & 63];
    out += BASE64_ALPHABET[(v >> 12) & 63];
    out += BASE64_ALPHABET[(v >> 6) & 63];
    out += BASE64_ALPHABET[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += BASE64_ALPHABET[(v >> 18) & 63];
    out += BASE64_ALPHABET[(v >> 12) & 63];
    out += rest == 2 ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Bytes base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) throw InvalidValue("invalid base64 text");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = k >= 4 - static_cast<std::size_t>(pad) ? 0 : base64_value(text[i + k]);
      if (d < 0) throw InvalidValue("invalid base64 text");
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

// Decodes one code point starting at `i`; returns its length, or 0 for an invalid sequence
// (with `reason` set to the decoder's explanation).
std::size_t utf8_next(std::string_view text, std::size_t i, char32_t& code_point, const char*& reason) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    minimum = 0x10000;
  } else {
    reason = "invalid start byte";
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) {
      reason = "unexpected end of data";
      return 0;
    }
    unsigned char c = byte(i + k);
    if ((c & 0xC0) != 0x80) {
      reason = "invalid continuation byte";
      return 0;
    }
    code_point = (code_point << 6) | (c & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    reason = "invalid continuation byte";
    return 0;
  }
  return length;
}

void throw_utf8_error(std::string_view text, std::size_t i, const char* reason) {
  throw InvalidValue(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                 static_cast<unsigned char>(text[i]), i, reason));
}

void check_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const char* reason = nullptr;
    std::size_t n = utf8_next(text, i, cp, reason);
    if (n == 0) throw_utf8_error(text, i, reason);
    i += n;
  }
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const char* reason = nullptr;
    std::size_t n = utf8_next(text, i, cp, reason);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace brivane_firmware_api
