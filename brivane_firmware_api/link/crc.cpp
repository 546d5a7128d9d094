#include "brivane_firmware_api/link/crc.hpp"

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_firmware_api {

namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned reg = i << 8;
    for (int step = 0; step < 8; ++step) {
      bool out = (reg & 0x8000U) != 0;
      reg = (reg << 1) & 0xFFFFU;
      if (out) reg ^= 0x1021U;
    }
    table[i] = static_cast<std::uint16_t>(reg);
  }
  return table;
}

// CRC-7 register after one byte, most significant bit first. The index is the register (shifted up
// by one into a byte) XOR the input byte; the entry is the new 7-bit register.
constexpr std::array<std::uint8_t, 256> make_crc7_table() {
  std::array<std::uint8_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned reg = i;
    for (int step = 0; step < 8; ++step) {
      reg <<= 1;
      if ((reg & 0x100U) != 0) reg ^= 0x112U;  // drop the bit shifted out, XOR the polynomial 0x09 (shifted by one)
    }
    table[i] = static_cast<std::uint8_t>(reg >> 1);
  }
  return table;
}

constexpr auto CRC7_TABLE = make_crc7_table();

ByteView checked_range(ByteView buffer, std::size_t start, std::optional<std::size_t> length) {
  if (start > buffer.size()) throw InvalidValue("checksum range starts beyond the buffer");
  std::size_t count = length.value_or(buffer.size() - start);
  if (count > buffer.size() - start) throw InvalidValue("checksum range ends beyond the buffer");
  return buffer.subspan(start, count);
}

}  // namespace

const std::array<std::uint16_t, 256> CRC16_LOOKUP = make_crc16_table();

std::uint16_t crc16_calc(ByteView buffer, std::size_t start, std::optional<std::size_t> length) {
  unsigned reg = 0xFFFF;
  for (std::uint8_t b : checked_range(buffer, start, length)) {
    reg = ((reg << 8) ^ CRC16_LOOKUP[((reg >> 8) ^ b) & 0xFFU]) & 0xFFFFU;
  }
  return static_cast<std::uint16_t>(reg);
}

std::uint8_t crc7_calc(ByteView buffer, std::size_t start, std::optional<std::size_t> length) {
  // The table works on the register kept in the upper seven bits of a byte.
  unsigned reg = 0;
  for (std::uint8_t b : checked_range(buffer, start, length)) reg = CRC7_TABLE[((reg << 1) ^ b) & 0xFFU];
  return static_cast<std::uint8_t>(((reg << 1) | 1U) & 0x7FU);
}

}  // namespace brivane_firmware_api
