#pragma once
// The two checksums of the serial framing: `crc7_calc` guards frame headers, `crc16_calc` guards
// payloads (and the signal-storage buckets).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "brivane_firmware_api/core/events.hpp"

namespace brivane_firmware_api {

// Entry i is the CRC-16 register after shifting i * 256 through eight steps of the polynomial 0x1021.
extern const std::array<std::uint16_t, 256> CRC16_LOOKUP;

// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR) over `length` bytes
// of `buffer` from `start` (default: the rest of the buffer). Empty input gives 0xFFFF.
// Throws InvalidValue when the range does not lie inside the buffer.
std::uint16_t crc16_calc(ByteView buffer, std::size_t start = 0, std::optional<std::size_t> length = std::nullopt);

// The header check: CRC-7/MMC (poly 0x09, init 0, no reflection) with its low six bits moved up by
// one and bit 0 set, so the result is always odd and below 0x80. Empty input gives 0x01.
// Same range arguments and errors as crc16_calc.
std::uint8_t crc7_calc(ByteView buffer, std::size_t start = 0, std::optional<std::size_t> length = std::nullopt);

}  // namespace brivane_firmware_api
