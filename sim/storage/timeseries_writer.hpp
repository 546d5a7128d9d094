#pragma once
// Encodes column data into time-series payloads of every format the sensor's firmware writes, for
// the simulated signal storage and for tests that read them back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "brivane_firmware_api/storage/timeseries.hpp"

namespace sim {

using brivane_firmware_api::ColumnTable;
using brivane_firmware_api::DType;

// What one payload says: the values row-major, and a time axis.
struct SeriesContent {
  DType dtype = DType::s16;
  std::size_t rows = 0;
  std::size_t columns = 0;
  // rows x columns values, row-major; timestamps as microseconds since 1970 UTC. Each must fit
  // the element type.
  std::vector<std::int64_t> values;
  // A fixed-interval time axis (formats 1, 2 and 4 without an index); a negative start means
  // the series has no time and its rows are numbered.
  std::int64_t start_time = -1;
  std::int32_t interval_us = 0;
  // An explicit index (format 3, and format 4 when index_dtype is not none): one entry per row.
  DType index_dtype = DType::none;
  std::vector<std::int64_t> index;
  // The format-4 metadata section; 0 writes none.
  std::uint32_t metadata_id = 0;
};

// Format 1's value area: strides in bytes (0 = the dense row-major layout) and byte order.
struct Format1Layout {
  std::int16_t row_stride = 0;
  std::int16_t column_stride = 0;
  bool big_endian = false;
};

// How a format-4 payload lays out its sections.
struct Format4Layout {
  bool long_heads = false;    // every section with a 2-byte length, even short ones
  bool end_section = true;    // close the list with an end section
  bool values = true;         // write the values section
  bool reversed = false;      // sections in the opposite order (the parser accepts any order)
};

std::vector<std::uint8_t> write_format1(const SeriesContent& content, Format1Layout layout = {});
std::vector<std::uint8_t> write_format2(const SeriesContent& content);
std::vector<std::uint8_t> write_format3(const SeriesContent& content);
std::vector<std::uint8_t> write_format4(const SeriesContent& content, Format4Layout layout = {});

// One format-4 section: short form when the body fits 15 bytes and `long_head` is false.
void append_section(std::vector<std::uint8_t>& out, std::uint8_t type, std::span<const std::uint8_t> body,
                    bool long_head = false);

// The table a payload of this content decodes to, built cell by cell (not through a parser).
// `explicit_index` chooses the content's index over its fixed-interval axis, as formats 3 and 4
// with an index section do.
ColumnTable expected_table(const SeriesContent& content, bool explicit_index, const date::time_zone* zone);

}  // namespace sim
