#pragma once
// The one text form of a Bluetooth device address. The radio (and every dongle protocol) carries
// the six octets least significant first; people, logs and the address texts of the BLE model
// write them most significant first, two hexadecimal digits each, joined by ":".

#include <cstddef>
#include <string>
#include <string_view>

#include "brivane_firmware_api/core/bytes.hpp"

namespace brivane_firmware_api {

inline constexpr std::size_t BLE_ADDRESS_SIZE = 6;

enum class HexLetters { upper, lower };

// Octets least significant first -> "C4:7A:11:22:12:34" (or lower-case letters).
std::string format_ble_address(ByteView octets, HexLetters letters = HexLetters::upper);

// "C4:7A:11:22:12:34" (either case, one or two digits a part) -> six octets least significant
// first. Anything else fails with InvalidValue "Invalid BLE address '<text>'".
Bytes parse_ble_address(std::string_view text);

}  // namespace brivane_firmware_api
