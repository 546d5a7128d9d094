/*
 * Converts device addresses between octets held least significant first and colon-separated text
 * written most significant first. Both directions reverse the order, so parsing the formatted text
 * of six octets gives the same octets back.
 */
#include "brivane_firmware_api/core/ble_address.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_firmware_api {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string format_ble_address(ByteView octets, HexLetters letters) {
  std::string out;
  for (auto it = octets.rbegin(); it != octets.rend(); ++it) {
    if (!out.empty()) out.push_back(':');
    if (letters == HexLetters::upper) {
      fmt::format_to(std::back_inserter(out), "{:02X}", *it);
    } else {
      fmt::format_to(std::back_inserter(out), "{:02x}", *it);
    }
  }
  return out;
}

Bytes parse_ble_address(std::string_view text) {
  auto invalid = [&] { return InvalidValue("Invalid BLE address '" + std::string(text) + "'"); };
  Bytes out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = text.find(':', pos);
    std::string_view part = text.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    // The count is tested before the append, so a seventh part fails here, while too few parts are
    // caught after the loop. A trailing colon leaves an empty last part and fails as well.
    if (part.empty() || part.size() > 2 || out.size() == BLE_ADDRESS_SIZE) throw invalid();
    int value = 0;
    for (char c : part) {
      int digit = hex_digit(c);
      if (digit < 0) throw invalid();
      // "7A" gives 7, then 7 * 16 + 10 = 122; the two-digit limit keeps the value within one
      // octet.
      value = value * 16 + digit;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  if (out.size() != BLE_ADDRESS_SIZE) throw invalid();
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace brivane_firmware_api
