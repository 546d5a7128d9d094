#pragma once
// Byte buffers and their text forms.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brivane_firmware_api {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Upper-case hex pairs separated by blanks: "01 AB".
std::string hexlify_nice(ByteView data);
// Upper-case hex pairs without separators; `hexrev` with the bytes in reverse order.
std::string hex(ByteView data);
std::string hexrev(ByteView data);
// The bytes of a text of hex digit pairs in either case; characters in `ignored` are skipped.
// Throws InvalidValue("<what> is not hexadecimal: <text>") for any other character, and
// InvalidValue("<what> has an odd number of hex digits: <text>").
Bytes unhexlify(std::string_view text, std::string_view what, std::string_view ignored = {});
// A printable form of raw bytes: b'...' with printable ASCII kept and other bytes as \xNN.
std::string printable(ByteView data);

}  // namespace brivane_firmware_api
