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

// Standard Base64 with padding.
std::string base64_encode(ByteView data);
// Throws InvalidValue("invalid base64 text") for characters outside the alphabet, a length that is
// not a multiple of four, or misplaced padding.
Bytes base64_decode(std::string_view text);


// The one UTF-8 decoder of the tree (strict: no overlong forms, no surrogates, nothing above
// U+10FFFF). Decodes the code point starting at `i`; returns its length, or 0 for an invalid
// sequence with `reason` set to the decoder's explanation ("invalid start byte", ...).
std::size_t utf8_next(std::string_view text, std::size_t i, char32_t& code_point, const char*& reason);
// Throws InvalidValue with the decoder's message ("'utf-8' codec can't decode byte 0xff in
// position 3: invalid start byte") when `text` is not valid UTF-8.
void check_utf8(std::string_view text);
// The same error for the invalid sequence that utf8_next refused at `i`.
[[noreturn]] void throw_utf8_error(std::string_view text, std::size_t i, const char* reason);
// Whether `text` is valid UTF-8.
bool is_utf8(std::string_view text);
}  // namespace brivane_firmware_api
