/*
 * Turns a SeriesContent into the bytes of one of four payload formats and builds the decoded table
 * to compare them with. Each writer validates its content first, then appends a header whose
 * numbers are little-endian and then the values; formats 1 to 3 have a fixed header, while format
 * 4 is a list of tagged sections. Invalid content throws std::invalid_argument before any bytes
 * are returned. expected_table shares no code with the writers, so a mistake in one does not hide
 * in the other. There is no shared state.
 */
#include "sim/storage/timeseries_writer.hpp"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace sim {

namespace {

using brivane_firmware_api::dtype_size;

// Appends `size` bytes of `value` in the chosen byte order.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t size, bool big_endian = false) {
  for (std::size_t i = 0; i < size; ++i) {
    // Little-endian emits the lowest byte first: 0x0102 in two bytes gives 02 01, and 01 02 when
    // big_endian is set.
    const std::size_t shift = 8 * (big_endian ? size - 1 - i : i);
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

// Overwrites bytes in place and never grows the vector, so offset + size must already lie within
// out.
void put_at(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t value, std::size_t size,
            bool big_endian) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t shift = 8 * (big_endian ? size - 1 - i : i);
    out[offset + i] = static_cast<std::uint8_t>(value >> shift);
  }
}

// Timestamps take the full 64 bits, so any value passes; an element type other than ts, s16 or s32
// is rejected whatever the value.
void check_fits(DType dtype, std::int64_t v) {
  const auto in = [v](auto lo, auto hi) { return v >= lo && v <= hi; };
  const bool ok = dtype == DType::ts || (dtype == DType::s16 && in(INT16_MIN, INT16_MAX)) ||
                  (dtype == DType::s32 && in(INT32_MIN, INT32_MAX));
  if (!ok) throw std::invalid_argument(fmt::format("{} does not fit element type {}", v, static_cast<int>(dtype)));
}

void check(const SeriesContent& c, bool needs_index) {
  if (c.dtype == DType::none) throw std::invalid_argument("series without an element type");
  // Keeps both counts within their 2-byte header fields, and runs before the multiplication below
  // so that the product cannot wrap.
  if (c.rows > INT16_MAX || c.columns > INT16_MAX) throw std::invalid_argument("series shape beyond 16 bits");
  if (c.values.size() != c.rows * c.columns) throw std::invalid_argument("values do not match the shape");
  for (auto v : c.values) check_fits(c.dtype, v);
  if (needs_index) {
    // One index entry per row is required even when the series has no columns.
    if (c.index_dtype == DType::none || c.index.size() != c.rows) {
      throw std::invalid_argument("explicit index missing or of the wrong length");
    }
    for (auto v : c.index) check_fits(c.index_dtype, v);
  }
}

// The cast to unsigned keeps the two's complement bits, so -2 as s16 is written FE FF.
void put_values(std::vector<std::uint8_t>& out, DType dtype, std::span<const std::int64_t> values) {
  for (auto v : values) put(out, static_cast<std::uint64_t>(v), dtype_size(dtype));
}

std::vector<std::uint8_t> le(std::uint64_t value, std::size_t size) {
  std::vector<std::uint8_t> out;
  put(out, value, size);
  return out;
}

}  // namespace

std::vector<std::uint8_t> write_format1(const SeriesContent& c, Format1Layout layout) {
  check(c, false);
  const std::size_t esize = dtype_size(c.dtype);
  std::int64_t cs = layout.column_stride;
  std::int64_t rs = layout.row_stride;
  // Only a pair of zeros selects the dense layout; a single zero stride is used as given. Dense
  // s32 with 3 columns gets a column stride of 4 and a row stride of 12.
  if (cs == 0 && rs == 0) {
    cs = static_cast<std::int64_t>(esize);
    rs = static_cast<std::int64_t>(esize * c.columns);
  }
  if (rs < 0 || cs < 0) throw std::invalid_argument("the firmware writes no negative strides");
  std::vector<std::uint8_t> out{1, static_cast<std::uint8_t>(c.dtype)};
  put(out, static_cast<std::uint64_t>(c.start_time), 8);
  put(out, static_cast<std::uint32_t>(c.interval_us), 4);
  put(out, c.rows, 2);
  put(out, c.columns, 2);
  put(out, static_cast<std::uint16_t>(rs), 2);
  put(out, static_cast<std::uint16_t>(cs), 2);
  // The mark is itself stored in the byte order of the value area: put writes little-endian, so
  // the swapped constant comes out as C0 FE for big-endian values and the other as FE C0.
  put(out, layout.big_endian ? 0xFEC0 : 0xC0FE, 2);
  // An empty series ends after the 24-byte header. Returning here also keeps rows - 1 and columns
  // - 1 below from wrapping around.
  if (c.rows * c.columns == 0) return out;
  // The area ends with the last element, not with a full stride. For s16, 2 rows, 3 columns, row
  // stride 8 and column stride 2 it is 8 + 4 + 2 = 14 bytes, of which 2 are the gap after the
  // first row.
  const std::size_t area =
      static_cast<std::size_t>(rs * static_cast<std::int64_t>(c.rows - 1) + cs * static_cast<std::int64_t>(c.columns - 1)) + esize;
  const std::size_t base = out.size();
  out.resize(base + area, 0xA5);  // gaps between strided elements hold junk, as flash does
  for (std::size_t i = 0; i < c.rows; ++i) {
    for (std::size_t j = 0; j < c.columns; ++j) {
      const auto offset = base + static_cast<std::size_t>(rs) * i + static_cast<std::size_t>(cs) * j;
      put_at(out, offset, static_cast<std::uint64_t>(c.values[i * c.columns + j]), esize, layout.big_endian);
    }
  }
  return out;
}

std::vector<std::uint8_t> write_format2(const SeriesContent& c) {
  check(c, false);
  std::vector<std::uint8_t> out{2, static_cast<std::uint8_t>(c.dtype)};
  // 18 is the header length: 2 + 8 + 4 + 2 + 2 bytes.
  out.reserve(18 + c.values.size() * dtype_size(c.dtype));
  put(out, static_cast<std::uint64_t>(c.start_time), 8);
  put(out, static_cast<std::uint32_t>(c.interval_us), 4);
  put(out, c.rows, 2);
  put(out, c.columns, 2);
  put_values(out, c.dtype, c.values);
  return out;
}

std::vector<std::uint8_t> write_format3(const SeriesContent& c) {
  check(c, true);
  std::vector<std::uint8_t> out{3, static_cast<std::uint8_t>(c.dtype), static_cast<std::uint8_t>(c.index_dtype)};
  put(out, c.rows, 2);
  put(out, c.columns, 2);
  // Without cells the index is left out too, although check still demanded one.
  if (c.rows * c.columns == 0) return out;
  put_values(out, c.index_dtype, c.index);
  put_values(out, c.dtype, c.values);
  return out;
}

// The short head packs the type into the high four bits and the length into the low four: type 1
// with 4 bytes is 0x14. The long head is 0xF0 | type and a 2-byte length: type 5 with 24 bytes is
// F5 18 00. The body must not point into out, which may reallocate while it grows.
void append_section(std::vector<std::uint8_t>& out, std::uint8_t type, std::span<const std::uint8_t> body,
                    bool long_head) {
  if (type > 15 || body.size() > static_cast<std::size_t>(INT16_MAX)) throw std::invalid_argument("bad section");
  // Type 15 needs the long head at any length, since its short head would have the high bits that
  // mark a long one.
  if (long_head || body.size() > 15 || type == 15) {
    out.push_back(static_cast<std::uint8_t>(0xF0 | type));
    put(out, body.size(), 2);
  } else {
    out.push_back(static_cast<std::uint8_t>(type << 4 | body.size()));
  }
  out.insert(out.end(), body.begin(), body.end());
}

// Collects the sections first and encodes them afterwards, so that their order can be reversed
// without touching how each body is made. An empty series has no early return here: its values
// section is written with length 0.
std::vector<std::uint8_t> write_format4(const SeriesContent& c, Format4Layout layout) {
  const bool with_index = c.index_dtype != DType::none;
  check(c, with_index);
  std::vector<std::vector<std::uint8_t>> bodies;
  std::vector<std::uint8_t> types;
  const auto add = [&](std::uint8_t type, std::vector<std::uint8_t> body) {
    types.push_back(type);
    bodies.push_back(std::move(body));
  };
  add(0, {static_cast<std::uint8_t>(c.dtype), static_cast<std::uint8_t>(c.index_dtype)});
  std::vector<std::uint8_t> shape;
  put(shape, c.rows, 2);
  put(shape, c.columns, 2);
  add(1, std::move(shape));
  if (c.metadata_id != 0) add(2, le(c.metadata_id, 4));
  // The index and the fixed-interval axis exclude each other; index_dtype alone decides, and
  // start_time is ignored when an index is present.
  if (with_index) {
    std::vector<std::uint8_t> index;
    put_values(index, c.index_dtype, c.index);
    add(3, std::move(index));
  } else {
    std::vector<std::uint8_t> base;
    put(base, static_cast<std::uint64_t>(c.start_time), 8);
    put(base, static_cast<std::uint32_t>(c.interval_us), 4);
    add(4, std::move(base));
  }
  if (layout.values) {
    std::vector<std::uint8_t> values;
    put_values(values, c.dtype, c.values);
    // The 2-byte length limits a values section to 32767 bytes, for example 8191 values of s32.
    if (values.size() > static_cast<std::size_t>(INT16_MAX)) throw std::invalid_argument("values beyond one section");
    add(5, std::move(values));
  }
  std::vector<std::uint8_t> out{4};
  for (std::size_t k = 0; k < types.size(); ++k) {
    const std::size_t i = layout.reversed ? types.size() - 1 - k : k;
    append_section(out, types[i], bodies[i], layout.long_heads);
  }
  // Appended after the loop so that it stays last even when the other sections are reversed; it is
  // the single byte E0, or FE 00 00 with long heads.
  if (layout.end_section) append_section(out, 14, {}, layout.long_heads);
  return out;
}

// Does not run check: the caller must pass values that match the shape and fit the element type,
// since the copy below neither tests bounds nor reports narrowing.
ColumnTable expected_table(const SeriesContent& c, bool explicit_index, const date::time_zone* zone) {
  ColumnTable table(c.dtype, c.rows, c.columns, zone);
  if (explicit_index) {
    table.set_index(c.index_dtype, c.index);
  } else if (c.start_time >= 0) {
    table.set_time_axis(c.start_time, c.interval_us);
  }
  // Generic over the element type, so one loop serves the three typed views of the table.
  const auto store = [&](auto values) {
    for (std::size_t i = 0; i < c.values.size(); ++i) {
      values[i] = static_cast<typename decltype(values)::value_type>(c.values[i]);
    }
  };
  switch (c.dtype) {
    case DType::s16:
      store(table.mutable_values<std::int16_t>());
      break;
    case DType::s32:
      store(table.mutable_values<std::int32_t>());
      break;
    case DType::ts:
      store(table.mutable_values<std::int64_t>());
      break;
    case DType::none:
      break;
  }
  // A table without cells carries no metadata id, even though write_format4 still writes that
  // section.
  if (c.metadata_id != 0 && c.rows * c.columns != 0) table.set_metadata_id(c.metadata_id);
  return table;
}

}  // namespace sim
