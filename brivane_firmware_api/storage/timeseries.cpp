/*
 * Turns binary time-series payloads in four layouts into ColumnTable objects, and converts between
 * 64-bit microsecond timestamps, date-times and ISO-like texts. A state machine, Steps, names the
 * number of bytes it wants, takes exactly that many and moves to its next state. parse() feeds it
 * from one complete buffer, while start_async(), next() and feed(), called in that order, feed it
 * from pieces of any size. Both ways share the parser's Steps, offset and partial-piece buffer,
 * which a restart resets. The finished table rests in Steps until parse() or take() moves it out,
 * and an empty payload or unknown format byte ends as nullopt.
 */
#include "brivane_firmware_api/storage/timeseries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <utility>

namespace brivane_firmware_api {

namespace {

using std::chrono::microseconds;

constexpr const char* WRONG_DTYPE = "TimeSeries could not be parsed: Wrong DType";
constexpr const char* UNPACKING_FAILED = "TimeSeries could not be parsed: unpacking data failed";
constexpr const char* NOT_ENOUGH_DATA = "Not enough data to decode TimeSeries";
constexpr const char* MISSING_REQUIRED =
    "TimeSeries could not be parsed: Required section dtype, index_dtype or shape is missing";
constexpr const char* NO_INDEX = "TimeSeries could not be parsed: No valid index section is available";
constexpr const char* NEGATIVE_SHAPE = "TimeSeries could not be parsed: rows and columns must not be negative";
constexpr const char* TIMESTAMP_RANGE = "TimeSeries could not be parsed: timestamp out of range";

// 9999-12-31 23:59:59.999999 UTC: the last date-time the conversions give.
constexpr std::int64_t MAX_DATETIME_TIMESTAMP = 253402300799999999;

// Copies through memcpy because p may point at any byte of a payload, aligned or not. The bytes
// are swapped only when the requested order differs from the host's, so the bytes 34 12 read as
// little-endian give 0x1234 on either kind of host.
template <class T>
T load(const std::uint8_t* p, bool big_endian) {
  std::make_unsigned_t<T> u;
  std::memcpy(&u, p, sizeof u);
  if (big_endian != (std::endian::native == std::endian::big)) {
    if constexpr (sizeof u == 2) {
      // The shifts are done in int, so the cast must drop the upper bits: 0x1234 gives 0x12 |
      // 0x123400, and its low 16 bits are 0x3412.
      u = static_cast<std::uint16_t>((u >> 8) | (u << 8));
    } else if constexpr (sizeof u == 4) {
      u = __builtin_bswap32(u);
    } else {
      u = __builtin_bswap64(u);
    }
  }
  return static_cast<T>(u);
}

template <class T>
T load_le(const std::uint8_t* p) {
  return load<T>(p, false);
}

// Works on the raw byte, and the parser runs it before casting that byte to DType, so an unknown
// code is refused before it can select an element size.
bool is_element_dtype(std::uint8_t t) { return t >= 1 && t <= 3; }

// Both limits are themselves accepted; a value beyond them throws, which abandons the whole decode
// rather than dropping one cell.
std::int64_t checked_timestamp(std::int64_t ts) {
  if (ts < MIN_TABLE_TIMESTAMP || ts > MAX_TABLE_TIMESTAMP) throw TimeSeriesError(TIMESTAMP_RANGE);
  return ts;
}

// Little-endian array of `count` elements of `dtype` widened to 64 bits; timestamps kept as
// they are (negative ones are date-times before 1970), but within what a table can hold.
std::vector<std::int64_t> convert_array(DType dtype, std::span<const std::uint8_t> bytes, std::size_t count) {
  // The size of `bytes` is not checked here. The caller guarantees count times the element size:
  // format 3 by the size it asks for, format 4 by comparing the section's length first.
  std::vector<std::int64_t> out(count);
  const std::uint8_t* p = bytes.data();
  switch (dtype) {
    case DType::s16:
      for (std::size_t i = 0; i < count; ++i) out[i] = load_le<std::int16_t>(p + 2 * i);
      break;
    case DType::s32:
      for (std::size_t i = 0; i < count; ++i) out[i] = load_le<std::int32_t>(p + 4 * i);
      break;
    case DType::ts:
      for (std::size_t i = 0; i < count; ++i) out[i] = checked_timestamp(load_le<std::int64_t>(p + 8 * i));
      break;
    case DType::none:
      break;
  }
  return out;
}

// Fills a table's values from a dense little-endian row-major area of exactly the right size.
void fill_dense(ColumnTable& table, std::span<const std::uint8_t> bytes) {
  // The copies below trust this count, so `bytes` must hold n elements and the table must have
  // been built with values; otherwise they would run past one of the two areas.
  const std::size_t n = table.rows() * table.columns();
  switch (table.dtype()) {
    case DType::s16: {
      auto out = table.mutable_values<std::int16_t>();
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), bytes.data(), n * 2);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = load_le<std::int16_t>(bytes.data() + 2 * i);
      }
      break;
    }
    case DType::s32: {
      auto out = table.mutable_values<std::int32_t>();
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out.data(), bytes.data(), n * 4);
      } else {
        for (std::size_t i = 0; i < n; ++i) out[i] = load_le<std::int32_t>(bytes.data() + 4 * i);
      }
      break;
    }
    case DType::ts: {
      auto out = table.mutable_values<std::int64_t>();
      // Timestamps take no memcpy shortcut even on a little-endian host, since each one has to
      // pass the range check.
      for (std::size_t i = 0; i < n; ++i) out[i] = checked_timestamp(load_le<std::int64_t>(bytes.data() + 8 * i));
      break;
    }
    case DType::none:
      break;
  }
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Time zones and conversions

const date::time_zone* utc_time_zone() {
  // Looked up once, on the first call, and then shared; the initialisation of a function-local
  // static is thread-safe.
  static const date::time_zone* const zone = date::locate_zone("UTC");
  return zone;
}

const date::time_zone* local_time_zone() {
  // The system's zone is read once per process, so a later change of the system setting is not
  // noticed. If it cannot be determined, UTC stands in, so callers always get a usable pointer.
  static const date::time_zone* const zone = []() -> const date::time_zone* {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return utc_time_zone();
    }
  }();
  return zone;
}

// DType::none has no width and gives 0, so a size computed from it is 0 as well.
std::size_t dtype_size(DType dtype) {
  switch (dtype) {
    case DType::ts:
      return 8;
    case DType::s16:
      return 2;
    case DType::s32:
      return 4;
    case DType::none:
      break;
  }
  return 0;
}

// A negative timestamp means no date-time and gives nullopt, whereas one past the upper limit is
// an error and throws. The utc flag wins over local_zone, and a null local_zone falls back to the
// process's local zone.
std::optional<ZonedDateTime> int64_timestamp_to_datetime(std::int64_t ts, bool utc, const date::time_zone* local_zone) {
  if (ts < 0) return std::nullopt;
  if (ts > MAX_DATETIME_TIMESTAMP) throw InvalidValue(fmt::format("Timestamp {} is out of range", ts));
  const date::time_zone* zone = utc ? utc_time_zone() : (local_zone ? local_zone : local_time_zone());
  return ZonedDateTime(zone, EPOCH_UTC + microseconds(ts));
}

std::int64_t datetime_to_int64_timestamp(std::nullopt_t) { return NO_TIMESTAMP; }

// An empty optional maps to NO_TIMESTAMP. The zone of a filled one does not matter, because
// get_sys_time() already gives the instant in UTC.
std::int64_t datetime_to_int64_timestamp(const std::optional<ZonedDateTime>& t) {
  if (!t) return NO_TIMESTAMP;
  return datetime_to_int64_timestamp(t->get_sys_time());
}

std::int64_t datetime_to_int64_timestamp(date::sys_time<microseconds> t) { return (t - EPOCH_UTC).count(); }

std::int64_t datetime_to_int64_timestamp(date::local_time<microseconds> t, const date::time_zone* local_zone) {
  const date::time_zone* zone = local_zone ? local_zone : local_time_zone();
  // A wall-clock time that occurs twice when clocks go back resolves to its first occurrence.
  // Passing a choice also keeps to_sys from throwing for such a time, or for one skipped when
  // clocks go forward.
  return datetime_to_int64_timestamp(zone->to_sys(t, date::choose::earliest));
}

namespace {

// A small reader for the ISO-like texts that datetime_to_int64_timestamp accepts.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : _text(text) {}
  bool at_end() const { return _pos == _text.size(); }
  bool take(char c) {
    if (!at_end() && _text[_pos] == c) {
      ++_pos;
      return true;
    }
    return false;
  }
  // The '\0' at the end lets callers compare the next character without testing for the end first.
  char peek() const { return at_end() ? '\0' : _text[_pos]; }
  // Exactly `digits` decimal digits.
  std::optional<int> number(std::size_t digits) {
    // The position moves only after all digits have been accepted, so a failed read consumes
    // nothing.
    if (_text.size() - _pos < digits) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const char c = _text[_pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    _pos += digits;
    return value;
  }
  // 1 to 6 digits of a decimal fraction, as microseconds.
  std::optional<int> fraction() {
    int value = 0;
    std::size_t n = 0;
    while (!at_end() && _text[_pos] >= '0' && _text[_pos] <= '9') {
      // A seventh digit is refused rather than rounded, since it could not be held in whole
      // microseconds.
      if (n == 6) return std::nullopt;
      value = value * 10 + (_text[_pos] - '0');
      ++_pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Pads to six places, so that ".25" reads as 25 and becomes 250000 microseconds, while
    // ".000025" stays 25.
    for (; n < 6; ++n) value *= 10;
    return value;
  }

 private:
  std::string_view _text;
  std::size_t _pos = 0;
};

}  // namespace

// Accepts YYYY-MM-DD, optionally followed by 'T' or a space and hh:mm, hh:mm:ss or hh:mm:ss with a
// fraction, then optionally by Z, +hh, +hhmm or +hh:mm (or the same with '-'). A date alone means
// midnight. With an offset the text fixes the instant by itself; without one it is wall-clock time
// in local_zone, or in the process's local zone when that is null.
std::int64_t datetime_to_int64_timestamp(std::string_view text, const date::time_zone* local_zone) {
  // The {:?} format quotes and escapes the text, so control characters in the input show up
  // readably in the message.
  const auto fail = [&]() { return InvalidValue(fmt::format("Unknown date-time format: {:?}", text)); };
  TextCursor c(text);
  const auto y = c.number(4);
  if (!y || !c.take('-')) throw fail();
  const auto mo = c.number(2);
  if (!mo || !c.take('-')) throw fail();
  const auto d = c.number(2);
  if (!d) throw fail();
  const date::year_month_day ymd{date::year{*y}, date::month{static_cast<unsigned>(*mo)},
                                 date::day{static_cast<unsigned>(*d)}};
  // The digits alone do not make a date: 2023-02-29 is well formed but is refused here.
  if (!ymd.ok()) throw fail();

  int hh = 0, mm = 0, ss = 0, us = 0;
  if (c.take('T') || c.take(' ')) {
    const auto h = c.number(2);
    if (!h || !c.take(':')) throw fail();
    const auto m = c.number(2);
    if (!m) throw fail();
    hh = *h;
    mm = *m;
    if (c.take(':')) {
      const auto s = c.number(2);
      if (!s) throw fail();
      ss = *s;
      if (c.take('.')) {
        const auto f = c.fraction();
        if (!f) throw fail();
        us = *f;
      }
    }
    // Second 60 is refused, so leap seconds cannot be written, and so is hour 24.
    if (hh > 23 || mm > 59 || ss > 59) throw fail();
  }

  // Left empty when the text names no offset. That differs from an offset of zero: empty means the
  // time zone decides, zero means the text is already UTC.
  std::optional<std::int64_t> offset_us;
  if (c.take('Z')) {
    offset_us = 0;
  } else if (c.peek() == '+' || c.peek() == '-') {
    // peek() has already seen a sign, so if it is not '-', the comma expression consumes the '+'
    // and yields 1.
    const int sign = c.take('-') ? -1 : (c.take('+'), 1);
    const auto oh = c.number(2);
    if (!oh) throw fail();
    int om = 0;
    if (!c.at_end()) {
      // The colon is optional, so the result of take() is ignored; a colon with nothing after it
      // still fails at the next read.
      c.take(':');
      const auto m = c.number(2);
      if (!m) throw fail();
      om = *m;
    }
    if (*oh > 23 || om > 59) throw fail();
    // For "-05:30" this is -1 * (5 * 3600 + 30 * 60) = -19800 seconds, stored as -19800000000
    // microseconds. The 64-bit factor keeps the product from overflowing an int.
    offset_us = sign * (std::int64_t{*oh} * 3600 + om * 60) * 1'000'000;
  }
  if (!c.at_end()) throw fail();

  const date::local_time<microseconds> local =
      date::local_days{ymd} + std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss} +
      microseconds{us};
  if (offset_us) {
    // UTC is local time minus the offset: 1970-01-01T02:00+02:00 is 7200 s - 7200 s = 0. The time
    // zone plays no part here.
    return (local.time_since_epoch() - microseconds{*offset_us}).count();
  }
  return datetime_to_int64_timestamp(local, local_zone);
}

// Without this overload a string literal would convert equally well to std::string and
// std::string_view, and the call would be ambiguous. The text must be null-terminated.
std::int64_t datetime_to_int64_timestamp(const char* text, const date::time_zone* local_zone) {
  return datetime_to_int64_timestamp(std::string_view(text), local_zone);
}

std::int64_t datetime_to_int64_timestamp(const std::string& text, const date::time_zone* local_zone) {
  return datetime_to_int64_timestamp(std::string_view(text), local_zone);
}

// ------------------------------------------------------------------------------------------
// ColumnTable

ColumnTable::ColumnTable() : _zone(local_time_zone()), _values(std::vector<std::int16_t>{}) {}

// Even without values the variant gets a vector of the matching type, only empty. values<T>() and
// append() depend on this pairing of dtype and vector type.
ColumnTable::ColumnTable(DType dtype, std::size_t rows, std::size_t columns, const date::time_zone* zone,
                         bool with_values)
    : _dtype(dtype), _rows(rows), _columns(columns), _zone(zone ? zone : local_time_zone()), _has_values(with_values) {
  const std::size_t n = with_values ? rows * columns : 0;
  switch (dtype) {
    case DType::s16:
      _values = std::vector<std::int16_t>(n);
      break;
    case DType::s32:
      _values = std::vector<std::int32_t>(n);
      break;
    case DType::ts:
      _values = std::vector<std::int64_t>(n);
      break;
    case DType::none:
      throw InvalidValue("A column table needs an element type");
  }
  // Starts with plain row numbers, so the index has one entry per row from the outset.
  set_index(DType::none, {});
}

std::optional<ZonedDateTime> ColumnTable::index_time(std::size_t row) const {
  // The row check has to come before the lookup; a missing time, a row out of range and an index
  // that does not hold timestamps all give nullopt.
  if (_index_dtype != DType::ts || row >= _rows || _index[row] == NOT_A_TIME) return std::nullopt;
  return ZonedDateTime(_zone, EPOCH_UTC + std::chrono::microseconds(_index[row]));
}

// For DType::none the values passed in are ignored and the rows are numbered from 0. For other
// types there must be one value per row, and a mismatch throws before the table is changed.
void ColumnTable::set_index(DType dtype, std::vector<std::int64_t> values) {
  if (dtype == DType::none) {
    // Sized from _rows, so append() and last_rows() set the new row count first and then call this
    // to renumber.
    _index.resize(_rows);
    for (std::size_t i = 0; i < _rows; ++i) _index[i] = static_cast<std::int64_t>(i);
  } else {
    if (values.size() != _rows) {
      throw InvalidValue(fmt::format("An index of {} entries does not fit a table of {} rows", values.size(), _rows));
    }
    _index = std::move(values);
  }
  _index_dtype = dtype;
}

void ColumnTable::set_time_axis(std::int64_t start_us, std::int64_t interval_us) {
  // The start is checked even when the table has no rows and it ends up unused.
  checked_timestamp(start_us);
  // With no rows, _rows - 1 would wrap around to a huge count.
  if (_rows > 0) {
    std::int64_t span = 0;
    std::int64_t last = 0;
    // Only the last entry is computed, with overflow checks. With start 1000000, interval 500000
    // and 4 rows, the span is 1500000 and the last entry 2500000. A negative interval is allowed,
    // which is why the lower limit is tested too.
    if (_rows - 1 > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) ||
        __builtin_mul_overflow(interval_us, static_cast<std::int64_t>(_rows - 1), &span) ||
        __builtin_add_overflow(start_us, span, &last) || last < MIN_TABLE_TIMESTAMP || last > MAX_TABLE_TIMESTAMP) {
      throw TimeSeriesError(TIMESTAMP_RANGE);
    }
  }
  // Every entry lies between the first and the last, so none of these products overflows.
  _index.resize(_rows);
  for (std::size_t i = 0; i < _rows; ++i) _index[i] = start_us + interval_us * static_cast<std::int64_t>(i);
  _index_dtype = DType::ts;
}

// Gives nullopt both when the table has no metadata and when the row's id is stored as invalid; it
// never throws for a row out of range.
std::optional<std::uint32_t> ColumnTable::metadata_id(std::size_t row) const {
  if (!_metadata_level || row >= _metadata_ids.size() || _metadata_ids[row] < 0) return std::nullopt;
  return static_cast<std::uint32_t>(_metadata_ids[row]);
}

void ColumnTable::set_metadata_id(std::uint32_t id) {
  _metadata_level = true;
  // Ids are kept in 64 bits so that -1 can mark an invalid one without taking a value from the
  // 32-bit range.
  const std::int64_t stored = id == TimeSeriesParser::METADATA_ID_INVALID ? -1 : std::int64_t{id};
  _metadata_ids.assign(_rows, stored);
}

// The bounds are checked before the shortcut for tables without values, so a cell outside the
// table throws there too instead of reading as 0.
std::int64_t ColumnTable::value(std::size_t row, std::size_t column) const {
  if (row >= _rows || column >= _columns) {
    throw InvalidValue(fmt::format("Cell ({}, {}) is outside a table of {} x {}", row, column, _rows, _columns));
  }
  if (!_has_values) return 0;
  // Values lie row by row: with 3 columns, row 2, column 1 is element 2 * 3 + 1 = 7.
  const std::size_t i = row * _columns + column;
  return std::visit([i](const auto& v) { return static_cast<std::int64_t>(v[i]); }, _values);
}

std::optional<ZonedDateTime> ColumnTable::value_time(std::size_t row, std::size_t column) const {
  // This comes before the bounds check in value(), so a cell outside the table gives nullopt here
  // if the table holds no timestamps or no values, and throws otherwise.
  if (_dtype != DType::ts || !_has_values) return std::nullopt;
  const std::int64_t v = value(row, column);
  if (v == NOT_A_TIME) return std::nullopt;
  return ZonedDateTime(_zone, EPOCH_UTC + std::chrono::microseconds(v));
}

// T must be the exact stored type; nothing is converted. The span is empty for a table without
// values, and it points into the table, so append(), reserve() or destroying the table can leave
// it dangling.
template <class T>
std::span<const T> ColumnTable::values() const {
  const auto* v = std::get_if<std::vector<T>>(&_values);
  if (v == nullptr) throw InvalidValue("Column table values read as the wrong type");
  return *v;
}

template <class T>
std::span<T> ColumnTable::mutable_values() {
  auto* v = std::get_if<std::vector<T>>(&_values);
  if (v == nullptr) throw InvalidValue("Column table values read as the wrong type");
  return *v;
}

// The two templates are defined in this source file, so other translation units can link against
// them only for the three types instantiated here.
template std::span<const std::int16_t> ColumnTable::values<std::int16_t>() const;
template std::span<const std::int32_t> ColumnTable::values<std::int32_t>() const;
template std::span<const std::int64_t> ColumnTable::values<std::int64_t>() const;
template std::span<std::int16_t> ColumnTable::mutable_values<std::int16_t>();
template std::span<std::int32_t> ColumnTable::mutable_values<std::int32_t>();
template std::span<std::int64_t> ColumnTable::mutable_values<std::int64_t>();

// Element type and column count must match even if one side has no rows. An empty `other` then
// changes nothing, and an empty target takes over the index type, metadata flag and value flag of
// `other`.
void ColumnTable::append(const ColumnTable& other) {
  if (&other == this) {
    // Inserting a vector's own range into itself is not allowed, as growth would invalidate the
    // source iterators, so self-append works from a copy.
    const ColumnTable copy = other;
    return append(copy);
  }
  if (other._dtype != _dtype || other._columns != _columns) {
    throw InvalidValue(fmt::format("Cannot append a table of {} columns of type {} to one of {} columns of type {}",
                                   other._columns, static_cast<int>(other._dtype), _columns, static_cast<int>(_dtype)));
  }
  if (other._rows == 0) return;
  if (_rows == 0) {
    _index_dtype = other._index_dtype;
    _metadata_level = other._metadata_level;
    _has_values = other._has_values;
  }
  if (other._index_dtype != _index_dtype || other._metadata_level != _metadata_level) {
    throw InvalidValue("Cannot append a table with a different index");
  }
  const std::size_t old_rows = _rows;
  _rows += other._rows;
  if (_index_dtype == DType::none) {
    // Row numbers are regenerated rather than joined: 2 rows plus 3 rows give 0 to 4, not 0, 1, 0,
    // 1, 2.
    set_index(DType::none, {});
  } else {
    _index.insert(_index.end(), other._index.begin(), other._index.end());
  }
  if (_metadata_level) _metadata_ids.insert(_metadata_ids.end(), other._metadata_ids.begin(), other._metadata_ids.end());
  // A table without values reads as zeros; mixing one in materialises those zeros.
  if (_has_values || other._has_values) {
    std::visit(
        [&](auto& mine) {
          using V = std::decay_t<decltype(mine)>;
          // Cannot throw, because equal dtypes were checked above and the same dtype means the
          // same vector type.
          const auto& theirs = std::get<V>(other._values);
          // Does nothing if this table had values; if it had none, it writes the zeros for its old
          // rows so that the new values land in the right rows.
          mine.resize(old_rows * _columns);
          if (other._has_values) {
            mine.insert(mine.end(), theirs.begin(), theirs.end());
          } else {
            mine.resize(_rows * _columns);
          }
        },
        _values);
    _has_values = true;
  }
}

// Asking for at least as many rows as exist gives a full copy. The index, metadata and values all
// lose the same leading rows, which keeps them aligned.
ColumnTable ColumnTable::last_rows(std::size_t n) const {
  if (n >= _rows) return *this;
  ColumnTable out = *this;
  const std::size_t drop = _rows - n;
  out._rows = n;
  if (_index_dtype == DType::none) {
    // Row numbers restart at 0: the last 2 of 5 rows are numbered 0 and 1, not 3 and 4.
    out.set_index(DType::none, {});
  } else {
    out._index.erase(out._index.begin(), out._index.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (_metadata_level) {
    out._metadata_ids.erase(out._metadata_ids.begin(), out._metadata_ids.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  if (_has_values) {
    // Drops whole rows: keeping 2 of 5 rows with 2 columns removes 3 * 2 = 6 values from the
    // front.
    std::visit([&](auto& values) { values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(drop * _columns)); },
               out._values);
  }
  return out;
}

void ColumnTable::reserve(std::size_t rows) {
  _index.reserve(rows);
  if (_metadata_level) _metadata_ids.reserve(rows);
  std::visit([&](auto& v) { v.reserve(rows * _columns); }, _values);
}

// The first table fixes element type, column count and zone; append() throws if a later one does
// not fit. No tables at all give a default table.
ColumnTable ColumnTable::concat(std::span<const ColumnTable> tables) {
  if (tables.empty()) return ColumnTable();
  std::size_t rows = 0;
  for (const auto& t : tables) rows += t.rows();
  ColumnTable all = tables.front();
  all.reserve(rows);
  // Reserved regardless of the flag, since a first table without rows may take on metadata from a
  // later one in append().
  all._metadata_ids.reserve(rows);
  for (const auto& t : tables.subspan(1)) all.append(t);
  return all;
}

bool ColumnTable::operator==(const ColumnTable& other) const {
  // Zones are compared by pointer, not by name or rules.
  if (_dtype != other._dtype || _rows != other._rows || _columns != other._columns || _zone != other._zone ||
      _index_dtype != other._index_dtype || _index != other._index || _metadata_level != other._metadata_level ||
      _metadata_ids != other._metadata_ids) {
    return false;
  }
  if (_has_values == other._has_values) return !_has_values || _values == other._values;
  // A table without values equals one whose values are all zero.
  const ColumnTable& filled = _has_values ? *this : other;
  return std::visit([](const auto& v) { return std::all_of(v.begin(), v.end(), [](auto x) { return x == 0; }); },
                    filled._values);
}

// ------------------------------------------------------------------------------------------
// The step sequence: each step asks for a number of bytes, receives exactly that many and decides
// what comes next. Both parse modes drive it.

struct TimeSeriesParser::Steps {
  // After the format byte, each of formats 1 to 3 reads a head and then one block of data. Format
  // 4 loops from f4_head, through f4_length for long sections, to f4_body and back. A head that
  // describes an empty table goes straight to done, and idle lasts until begin().
  enum class State {
    idle,
    format,
    f1_head,
    f1_values,
    f2_head,
    f2_values,
    f3_head,
    f3_body,
    f4_head,
    f4_length,
    f4_body,
    done,
  };

  explicit Steps(const date::time_zone* z) : zone(z ? z : local_time_zone()) {}

  const date::time_zone* zone;
  State state = State::idle;
  // The exact number of bytes the next call of step() must receive.
  std::size_t want = 0;
  std::optional<ColumnTable> result;

  // Formats 1-3.
  DType dtype = DType::none;
  DType index_dtype = DType::none;
  std::int64_t start = NO_TIMESTAMP;
  std::int64_t interval = 0;
  // These fields are 16 bits wide in the payload but held in 64, so products such as 32767 * 32767
  // * 8 cannot overflow.
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::int64_t row_stride = 0;
  std::int64_t column_stride = 0;
  bool big_endian = false;

  // Format 4: the latest section of each kind.
  std::uint8_t section_type = 0;
  std::optional<std::pair<std::uint8_t, std::uint8_t>> types;
  std::optional<std::pair<std::int16_t, std::int16_t>> shape;
  std::optional<std::uint32_t> metadata;
  // Section bodies are copied, because the bytes given to step() may belong to a temporary piece
  // in feed() that is gone by the time finish_sections() runs.
  std::optional<std::vector<std::uint8_t>> index_bytes;
  std::optional<std::pair<std::int64_t, std::int32_t>> time_base;
  std::optional<std::vector<std::uint8_t>> value_bytes;

  bool complete() const { return state == State::done; }

  void begin() {
    state = State::format;
    want = 1;
  }

  void ask(State next, std::size_t size) {
    state = next;
    want = size;
  }

  void finish(std::optional<ColumnTable> table) {
    result = std::move(table);
    state = State::done;
    want = 0;
  }

  // The buffer has ended before the current step could be served.
  void end_of_buffer() {
    // Only parse() comes here, as it alone knows where the data ends. In the format and f4_head
    // states a single byte is wanted, so nothing is left over: a format 4 payload may end between
    // two sections but not inside one. A piecewise parse of format 4 is completed by a section of
    // type 14.
    if (state == State::format) {
      finish(std::nullopt);  // an empty payload
    } else if (state == State::f4_head) {
      finish_sections();
    } else {
      throw TimeSeriesError(NOT_ENOUGH_DATA);
    }
  }

  // A fixed-interval table; a negative start time gives plain row numbers.
  ColumnTable fixed_interval_table(bool with_values) const {
    ColumnTable table(dtype, static_cast<std::size_t>(rows), static_cast<std::size_t>(columns), zone, with_values);
    if (start >= 0) table.set_time_axis(start, interval);
    return table;
  }

  void check_shape() const {
    // Has to run before rows or columns are cast to size_t, where -1 would become an enormous
    // count.
    if (rows < 0 || columns < 0) throw TimeSeriesError(NEGATIVE_SHAPE);
  }

  void step(std::span<const std::uint8_t> b) {
    switch (state) {
      case State::format:
        switch (b[0]) {
          case 1:
            // One byte of element type, 8 of start, 4 of interval and five 2-byte fields: 1 + 8 +
            // 4 + 10 = 23. Format 2 lacks the strides and the byte-order mark, which leaves 17.
            return ask(State::f1_head, 23);
          case 2:
            return ask(State::f2_head, 17);
          case 3:
            return ask(State::f3_head, 6);
          case 4:
            return ask(State::f4_head, 1);
          default:
            // An unknown format is not an error; it gives nullopt, the same as an empty payload.
            return finish(std::nullopt);
        }

      case State::f1_head: {
        start = load_le<std::int64_t>(b.data() + 1);
        interval = load_le<std::int32_t>(b.data() + 9);
        rows = load_le<std::int16_t>(b.data() + 13);
        columns = load_le<std::int16_t>(b.data() + 15);
        row_stride = load_le<std::int16_t>(b.data() + 17);
        column_stride = load_le<std::int16_t>(b.data() + 19);
        // Decides the byte order of the values alone; the head's own fields are little-endian in
        // either case.
        big_endian = load_le<std::uint16_t>(b.data() + 21) != 0xC0FE;
        if (!is_element_dtype(b[0])) throw TimeSeriesError(WRONG_DTYPE);
        dtype = static_cast<DType>(b[0]);
        check_shape();
        // Must come before the spans are computed, as rows - 1 or columns - 1 would be -1 here. No
        // value bytes are asked for.
        if (rows * columns == 0) return finish(fixed_interval_table(true));
        // The head declares a value area that starts at the first element; a negative span (a
        // negative stride over more than one row or column) would put elements before it, so it is
        // refused rather than followed. With both spans non-negative every element lies inside.
        const std::int64_t esize = static_cast<std::int64_t>(dtype_size(dtype));
        const std::int64_t row_span = row_stride * (rows - 1);
        const std::int64_t column_span = column_stride * (columns - 1);
        // Strides count bytes, not elements. For 3 x 2 s16 values with strides 4 and 2, the spans
        // are 4 * 2 = 8 and 2 * 1 = 2, so the area is 8 + 2 + 2 = 12 bytes.
        const std::int64_t area = row_span + column_span + esize;
        if (row_span < 0 || column_span < 0) {
          throw TimeSeriesError(fmt::format(
              "TimeSeries could not be parsed: strides {} and {} reach outside the value area of {} bytes", row_stride,
              column_stride, area));
        }
        // Elements that share bytes would let a few bytes stand for a table of any size (zero
        // strides: one element read rows x columns times), so the table is bounded by its bytes.
        if (rows * columns * esize > area) {
          throw TimeSeriesError(fmt::format(
              "TimeSeries could not be parsed: value area of {} bytes is too small for {} x {} values of {} bytes", area,
              rows, columns, esize));
        }
        return ask(State::f1_values, static_cast<std::size_t>(area));
      }

      case State::f1_values: {
        ColumnTable table = fixed_interval_table(true);
        const auto r = static_cast<std::size_t>(rows);
        const auto c = static_cast<std::size_t>(columns);
        // Stays inside b because the head asked for both spans plus one element. With strides 4
        // and 2, the last cell (2, 1) starts at byte 10 of 12.
        const auto at = [&](std::size_t i, std::size_t j) {
          return b.data() + static_cast<std::ptrdiff_t>(row_stride * static_cast<std::int64_t>(i) +
                                                        column_stride * static_cast<std::int64_t>(j));
        };
        switch (dtype) {
          case DType::s16: {
            auto out = table.mutable_values<std::int16_t>();
            for (std::size_t i = 0; i < r; ++i)
              for (std::size_t j = 0; j < c; ++j) out[i * c + j] = load<std::int16_t>(at(i, j), big_endian);
            break;
          }
          case DType::s32: {
            auto out = table.mutable_values<std::int32_t>();
            for (std::size_t i = 0; i < r; ++i)
              for (std::size_t j = 0; j < c; ++j) out[i * c + j] = load<std::int32_t>(at(i, j), big_endian);
            break;
          }
          case DType::ts: {
            auto out = table.mutable_values<std::int64_t>();
            for (std::size_t i = 0; i < r; ++i) {
              for (std::size_t j = 0; j < c; ++j) {
                const auto ts = load<std::int64_t>(at(i, j), big_endian);
                // In this format a negative timestamp is stored as NOT_A_TIME, whereas
                // fill_dense(), used by the other formats, keeps negative ones that are within
                // range.
                out[i * c + j] = ts < 0 ? NOT_A_TIME : checked_timestamp(ts);
              }
            }
            break;
          }
          case DType::none:
            break;
        }
        return finish(std::move(table));
      }

      case State::f2_head: {
        start = load_le<std::int64_t>(b.data() + 1);
        interval = load_le<std::int32_t>(b.data() + 9);
        rows = load_le<std::int16_t>(b.data() + 13);
        columns = load_le<std::int16_t>(b.data() + 15);
        if (!is_element_dtype(b[0])) throw TimeSeriesError(WRONG_DTYPE);
        dtype = static_cast<DType>(b[0]);
        check_shape();
        if (rows * columns == 0) return finish(fixed_interval_table(true));
        return ask(State::f2_values, static_cast<std::size_t>(rows * columns) * dtype_size(dtype));
      }

      case State::f2_values: {
        ColumnTable table = fixed_interval_table(true);
        fill_dense(table, b);
        return finish(std::move(table));
      }

      case State::f3_head: {
        rows = load_le<std::int16_t>(b.data() + 2);
        columns = load_le<std::int16_t>(b.data() + 4);
        if (!is_element_dtype(b[0]) || !is_element_dtype(b[1])) throw TimeSeriesError(WRONG_DTYPE);
        dtype = static_cast<DType>(b[0]);
        index_dtype = static_cast<DType>(b[1]);
        check_shape();
        if (rows * columns == 0) {
          ColumnTable table(dtype, static_cast<std::size_t>(rows), static_cast<std::size_t>(columns), zone);
          // A table can have rows but no columns, and it still needs one index entry per row. No
          // index bytes are read in that case, so placeholders are used.
          const std::int64_t unfilled = index_dtype == DType::ts ? NOT_A_TIME : 0;
          table.set_index(index_dtype, std::vector<std::int64_t>(static_cast<std::size_t>(rows), unfilled));
          return finish(std::move(table));
        }
        const auto n = static_cast<std::size_t>(rows);
        // The index block comes first, then the values: 2 rows with a timestamp index and 3 s16
        // columns need 2 * 8 + 2 * 3 * 2 = 28 bytes.
        return ask(State::f3_body, n * dtype_size(index_dtype) + n * static_cast<std::size_t>(columns) * dtype_size(dtype));
      }

      case State::f3_body: {
        const auto n = static_cast<std::size_t>(rows);
        const std::size_t index_size = n * dtype_size(index_dtype);
        ColumnTable table(dtype, n, static_cast<std::size_t>(columns), zone);
        table.set_index(index_dtype, convert_array(index_dtype, b.first(index_size), n));
        fill_dense(table, b.subspan(index_size));
        return finish(std::move(table));
      }

      case State::f4_head: {
        const std::uint8_t head = b[0];
        // A short section packs its type into the high four bits and its length, up to 15, into
        // the low four: 0x14 is type 1 with 4 bytes. A high part of 0xF means the type is in the
        // low four bits and a 2-byte length follows.
        if ((head >> 4) == 0xF) {
          section_type = head & 0x0F;
          return ask(State::f4_length, 2);
        }
        section_type = head >> 4;
        return ask(State::f4_body, head & 0x0F);
      }

      case State::f4_length: {
        const std::int16_t length = load_le<std::int16_t>(b.data());
        // Zero and negative lengths count as an empty body, which keeps a negative one from
        // turning into a huge size_t.
        return ask(State::f4_body, length <= 0 ? 0 : static_cast<std::size_t>(length));
      }

      case State::f4_body:
        return record_section(b);

      case State::idle:
      case State::done:
        break;
    }
    throw InvalidValue("TimeSeriesParser stepped outside a parse");
  }

  void record_section(std::span<const std::uint8_t> body) {
    // Applied to the sections with a fixed layout, before their fields are read from the body;
    // index and values are checked later, once the shape is known.
    const auto expect = [&](std::size_t size) {
      if (body.size() != size) throw TimeSeriesError(UNPACKING_FAILED);
    };
    switch (section_type) {
      case 0:
        expect(2);
        // The first byte is the type of the values, the second that of the index. Neither is
        // validated until finish_sections().
        types = std::pair{body[0], body[1]};
        break;
      case 1:
        expect(4);
        shape = std::pair{load_le<std::int16_t>(body.data()), load_le<std::int16_t>(body.data() + 2)};
        break;
      case 2:
        expect(4);
        metadata = load_le<std::uint32_t>(body.data());
        break;
      case 3:
        index_bytes.emplace(body.begin(), body.end());
        break;
      case 4:
        expect(12);
        time_base = std::pair{load_le<std::int64_t>(body.data()), load_le<std::int32_t>(body.data() + 8)};
        break;
      case 5:
        value_bytes.emplace(body.begin(), body.end());
        break;
      case 14:
        return finish_sections();
      default:
        break;  // sections of other kinds are not ours to read
    }
    ask(State::f4_head, 1);
  }

  // Runs at a section of type 14 or at the end of the buffer in parse(). Nothing is interpreted
  // until here, so the sections may come in any order, and a repeated one replaces its
  // predecessor.
  void finish_sections() {
    if (!types || !shape) throw TimeSeriesError(MISSING_REQUIRED);
    if (!is_element_dtype(types->first)) throw TimeSeriesError(WRONG_DTYPE);
    dtype = static_cast<DType>(types->first);
    rows = shape->first;
    columns = shape->second;
    check_shape();
    if (time_base) {
      start = time_base->first;
      interval = time_base->second;
    }
    const auto n = static_cast<std::size_t>(rows);
    const auto c = static_cast<std::size_t>(columns);
    // An empty table ends here, so the index, values and metadata sections and the index type are
    // not looked at.
    if (rows * columns == 0) return finish(fixed_interval_table(true));

    // The sections' sizes are checked against the shape before the table is made: the shape alone
    // may ask for gigabytes that a short values section never backs.
    if (value_bytes) {
      const std::size_t need = n * c * dtype_size(dtype);
      if (value_bytes->size() != need) {
        throw TimeSeriesError(fmt::format(
            "TimeSeries could not be parsed: values section of {} bytes does not hold {} x {} values of {} bytes",
            value_bytes->size(), n, c, dtype_size(dtype)));
      }
    }
    // Without a values section the table is marked as having none, and its cells read as 0.
    ColumnTable table(dtype, n, c, zone, value_bytes.has_value());
    // An explicit index takes precedence over a time base if both were sent.
    if (index_bytes) {
      if (!is_element_dtype(types->second)) throw TimeSeriesError(WRONG_DTYPE);
      index_dtype = static_cast<DType>(types->second);
      const std::size_t need = n * dtype_size(index_dtype);
      if (index_bytes->size() != need) {
        throw TimeSeriesError(fmt::format(
            "TimeSeries could not be parsed: index section of {} bytes does not hold {} rows of {} bytes",
            index_bytes->size(), n, dtype_size(index_dtype)));
      }
      table.set_index(index_dtype, convert_array(index_dtype, *index_bytes, n));
    } else if (time_base && time_base->first >= 0) {
      // A time base supplies the index by itself, so the types section must not announce an index
      // type as well.
      if (types->second != DTYPE_NONE) throw TimeSeriesError(WRONG_DTYPE);
      table.set_time_axis(start, interval);
    } else {
      throw TimeSeriesError(NO_INDEX);
    }
    // METADATA_ID_NONE leaves the table without metadata, while METADATA_ID_INVALID still switches
    // metadata on, with rows that report no id.
    if (metadata && *metadata != METADATA_ID_NONE) table.set_metadata_id(*metadata);
    if (value_bytes) fill_dense(table, *value_bytes);
    finish(std::move(table));
  }

  // Zero-byte steps are taken at once, so that a caller is never asked for an empty piece.
  void settle() {
    while (state != State::done && want == 0) step({});
  }
};

TimeSeriesParser::TimeSeriesParser(const date::time_zone* zone) : _steps(std::make_unique<Steps>(zone)) {}
// Defined here rather than inline because unique_ptr needs the complete Steps type to destroy it.
TimeSeriesParser::~TimeSeriesParser() = default;
// A moved-from parser has no Steps, and the other methods dereference it, so it may only be
// destroyed or assigned to.
TimeSeriesParser::TimeSeriesParser(TimeSeriesParser&&) noexcept = default;
TimeSeriesParser& TimeSeriesParser::operator=(TimeSeriesParser&&) noexcept = default;

void TimeSeriesParser::restart() {
  // A fresh Steps drops all sections and results of an earlier parse. Its zone is read from the
  // old object before the assignment destroys that one.
  _steps = std::make_unique<Steps>(_steps->zone);
  _steps->begin();
  _offset = 0;
  _buffer.clear();
}

// Bytes after the end of the table are ignored. Each call starts over, so a parser can be reused,
// even after an exception or an unfinished piecewise parse.
std::optional<ColumnTable> TimeSeriesParser::parse(std::span<const std::uint8_t> buffer) {
  restart();
  Steps& s = *_steps;
  std::size_t pos = 0;
  while (!s.complete()) {
    // pos never exceeds the buffer's size, so the subtraction cannot wrap. A wanted size of 0
    // always fits, so empty sections pass through here without settle().
    if (s.want <= buffer.size() - pos) {
      const std::size_t n = s.want;
      s.step(buffer.subspan(pos, n));
      pos += n;
    } else {
      s.end_of_buffer();
    }
  }
  return std::move(s.result);
}

std::size_t TimeSeriesParser::start_async() {
  restart();
  return _steps->want;
}

TimeSeriesParser::Piece TimeSeriesParser::next(std::optional<std::size_t> max_size) const {
  // What is left of the current step: if a 23-byte head is wanted and 10 bytes are buffered, this
  // is 13. The offset counts from the start of the payload, and size 0 after completion means
  // nothing more is needed.
  std::size_t size = _steps->complete() ? 0 : _steps->want - _buffer.size();
  if (max_size) size = std::min(size, *max_size);
  return {_offset, size};
}

// Returns true while more bytes are needed. Pieces need not match what next() proposed: shorter
// ones are collected, and longer ones may serve several steps.
bool TimeSeriesParser::feed(std::span<const std::uint8_t> data) {
  Steps& s = *_steps;
  if (s.state == Steps::State::idle) throw InvalidValue("TimeSeriesParser: feed before start_async");
  // Counts all bytes handed over, including surplus ones after completion, so the caller must pass
  // the payload in sequence, without gaps or repeats.
  _offset += data.size();
  if (s.complete()) return false;
  // A piece that matches the step exactly is used in place, which saves a copy of large value
  // blocks.
  if (_buffer.empty() && data.size() == s.want) {
    s.step(data);
    s.settle();
    return !s.complete();
  }
  // Buffer only up to the step in progress, so a lying size field cannot make the parser hold
  // more than the caller has actually handed over.
  std::size_t used = 0;
  while (!s.complete() && used < data.size()) {
    // Takes no more than the current step lacks, because the size of the next step is unknown
    // until this one has run.
    const std::size_t take = std::min(s.want - _buffer.size(), data.size() - used);
    _buffer.insert(_buffer.end(), data.begin() + static_cast<std::ptrdiff_t>(used),
                   data.begin() + static_cast<std::ptrdiff_t>(used + take));
    used += take;
    if (_buffer.size() == s.want) {
      std::vector<std::uint8_t> piece;
      // Empties the buffer before the step runs, so the following step starts collecting from
      // nothing.
      piece.swap(_buffer);
      s.step(piece);
      s.settle();
    }
  }
  return !s.complete();
}

// Holds nullopt until the parse is complete, and also afterwards if the payload was empty or its
// format unknown.
const std::optional<ColumnTable>& TimeSeriesParser::get() const { return _steps->result; }

// Call once per parse: moving from an optional leaves it engaged, so afterwards get() would still
// show a table, but one whose contents have been moved out.
std::optional<ColumnTable> TimeSeriesParser::take() { return std::move(_steps->result); }

}  // namespace brivane_firmware_api
