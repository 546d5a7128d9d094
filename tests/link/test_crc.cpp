/*
 * Checks the table-driven CRC-16 and the CRC-7 header byte against fixed check values, bit-by-bit
 * references and pseudo-random input. The references do not use the lookup table, so a wrong table
 * entry shows up as a disagreement. Both checksums also run over part of a buffer, where offset
 * and length must stay inside the data.
 */
#include <gtest/gtest.h>

#include <string>

#include "brivane_firmware_api/link/crc.hpp"
#include "brivane_firmware_api/core/errors.hpp"

namespace {

using namespace brivane_firmware_api;

Bytes ascii(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Plain bit-by-bit CRC-16/CCITT-FALSE, to hold the table-driven version against.
std::uint16_t crc16_bitwise(ByteView data) {
  unsigned reg = 0xFFFF;
  for (std::uint8_t b : data) {
    reg ^= static_cast<unsigned>(b) << 8;
    // The mask holds the register at 16 bits, because unsigned is wider and would keep the bits
    // shifted out.
    for (int i = 0; i < 8; ++i) reg = (reg & 0x8000) ? ((reg << 1) ^ 0x1021) & 0xFFFF : (reg << 1) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(reg);
}

// Plain bit-by-bit CRC-7/MMC (the full 7-bit register).
unsigned crc7_mmc_bitwise(ByteView data) {
  unsigned reg = 0;
  for (std::uint8_t b : data) {
    for (int i = 7; i >= 0; --i) {
      unsigned in = (b >> i) & 1U;
      unsigned top = (reg >> 6) & 1U;
      reg = (reg << 1) & 0x7F;
      if (top ^ in) reg ^= 0x09;
    }
  }
  return reg;
}

struct CheckValue {
  const char* input;
  std::uint16_t crc16;
  std::uint8_t crc7;
};

TEST(Crc, CheckValues) {
  const CheckValue cases[] = {
      {"123456789", 0x29B1, 0x6B},
      {"", 0xFFFF, 0x01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(crc16_calc(ascii(c.input)), c.crc16);
    EXPECT_EQ(crc7_calc(ascii(c.input)), c.crc7);
  }
  // The full CRC-7/MMC check value the header byte is derived from.
  EXPECT_EQ(crc7_mmc_bitwise(ascii("123456789")), 0x75u);
}

TEST(Crc, LookupTableFollowsTheShiftRule) {
  EXPECT_EQ(CRC16_LOOKUP[0], 0x0000);
  EXPECT_EQ(CRC16_LOOKUP[1], 0x1021);
  EXPECT_EQ(CRC16_LOOKUP[128], 0x9188);
  EXPECT_EQ(CRC16_LOOKUP[255], 0x1EF0);
}

TEST(Crc, AgreesWithBitwiseReferenceOnManyInputs) {
  Bytes data;
  unsigned x = 12345;
  for (int n = 0; n < 300; ++n) {
    // Unsigned overflow wraps, so the byte sequence is the same on each run; the prefixes checked
    // are 1 to 300 bytes long.
    x = x * 1103515245 + 12345;
    data.push_back(static_cast<std::uint8_t>(x >> 16));
    ASSERT_EQ(crc16_calc(data), crc16_bitwise(data)) << n;
    // The header byte drops the register's top bit and sets bit 0: 0x75 becomes 0xEB, then 0x6B
    // after the mask.
    ASSERT_EQ(crc7_calc(data), ((crc7_mmc_bitwise(data) << 1) | 1U) & 0x7F) << n;
  }
}

TEST(Crc, HeaderCheckIsOddAndBelow0x80SoItNeverLooksLikeASyncByte) {
  for (unsigned a = 0; a < 256; a += 3) {
    for (unsigned seq = 0; seq < 256; ++seq) {
      Bytes header{static_cast<std::uint8_t>(a), 0x07, static_cast<std::uint8_t>(seq)};
      auto c = crc7_calc(header);
      ASSERT_EQ(c & 1, 1);
      ASSERT_LT(c, 0x80);
    }
  }
}

TEST(Crc, RangeArguments) {
  Bytes data = ascii("xx123456789yy");
  EXPECT_EQ(crc16_calc(data, 2, 9), 0x29B1);
  EXPECT_EQ(crc7_calc(data, 2, 9), 0x6B);
  EXPECT_EQ(crc16_calc(data, 2), crc16_calc(ascii("123456789yy")));  // default length: the rest
  EXPECT_EQ(crc16_calc(data, data.size()), 0xFFFF);                  // empty range at the end
  EXPECT_THROW(crc16_calc(data, data.size() + 1), InvalidValue);
  // The offset is valid, but 5 + 9 = 14 runs past the 12 bytes.
  EXPECT_THROW(crc16_calc(data, 5, 9), InvalidValue);
  EXPECT_THROW(crc7_calc(data, 0, data.size() + 1), InvalidValue);
}

}  // namespace
