#pragma once
// Text helpers for the ASCII text of protocols and settings: addresses, UUIDs, keys.

#include <string>

namespace brivane_firmware_api {

// `text` with its ASCII letters in upper case and every other byte as it was (whatever locale a
// toolkit may have switched the process to).
inline std::string to_upper(std::string text) {
  for (auto& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace brivane_firmware_api
