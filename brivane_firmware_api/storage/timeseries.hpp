#pragma once
// The time series of a storage bucket (payload type 0x0A01): the firmware's byte formats 1-4
// decoded into a column table with a "time" index, and the conversions between firmware
// timestamps (signed microseconds since 1970-01-01 00:00:00 UTC) and calendar date-times.
//
// The decoder is pure (no threads, no I/O) and treats every payload as hostile: every length,
// count and stride is checked against the bytes it has, and anything that does not add up is a
// TimeSeriesError, never a read outside the buffer.

#include <date/tz.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_firmware_api {

// A date-time with its time zone, at the firmware's resolution.
using ZonedDateTime = date::zoned_time<std::chrono::microseconds>;

// 1970-01-01 00:00:00 UTC, the origin of firmware timestamps.
inline constexpr date::sys_time<std::chrono::microseconds> EPOCH_UTC{};

// A firmware timestamp of "no time" (the firmware writes -1; any negative value means it).
inline constexpr std::int64_t NO_TIMESTAMP = -1;

// An empty date-time in a table (a timestamp cell or index entry that holds no time).
inline constexpr std::int64_t NOT_A_TIME = std::numeric_limits<std::int64_t>::min();

// Timestamps a table can hold: date-times at nanosecond resolution reach about 292 years either
// side of 1970, so microsecond counts beyond these bounds are rejected as malformed.
inline constexpr std::int64_t MIN_TABLE_TIMESTAMP = std::numeric_limits<std::int64_t>::min() / 1000 + 1;
inline constexpr std::int64_t MAX_TABLE_TIMESTAMP = std::numeric_limits<std::int64_t>::max() / 1000;

// The machine's local time zone (UTC when the machine names none). Everything below that takes
// a `const date::time_zone*` treats null as this zone, so tests can pin a zone with DST.
const date::time_zone* local_time_zone();
// The UTC zone of the time-zone database.
const date::time_zone* utc_time_zone();

// Element and index types of a payload.
enum class DType : std::uint8_t {
  none = 0,  // no type; as an index type: a fixed-interval series or plain row numbers
  ts = 1,    // signed 64-bit firmware timestamp; a date-time in the table's time zone
  s16 = 2,   // signed 16-bit integer
  s32 = 3,   // signed 32-bit integer
};

// Bytes of one element of the type on the wire (0 for DType::none).
std::size_t dtype_size(DType dtype);

// A parse failure: the messages are the ones callers (and the readout's error records) show.
class TimeSeriesError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// Rows = samples, columns = channels labelled 0 .. columns - 1, all of one element type, and
// an index named "time" with an optional second level "metadata_id".
//
// The "time" index is one of:
//  - index_dtype() == DType::ts: date-times, held as microseconds since EPOCH_UTC (NOT_A_TIME
//    for an empty one) and shown in zone(); a fixed-interval time axis is stored this way;
//  - index_dtype() == DType::s16 / s32: explicit integer index values;
//  - index_dtype() == DType::none: the plain row numbers 0 .. rows - 1.
//
// Values are stored row-major in their own width. A table may have a shape but no values (a
// sectioned payload without a values section); has_values() tells, and value() reads 0 there.
class ColumnTable {
 public:
  // An empty table of element type s16 with no columns and a row-number index.
  ColumnTable();
  // rows x columns values of `dtype` set to 0 (or not allocated when `with_values` is false),
  // with a row-number index; `zone` null = local_time_zone().
  ColumnTable(DType dtype, std::size_t rows, std::size_t columns, const date::time_zone* zone = nullptr,
              bool with_values = true);

  DType dtype() const { return _dtype; }
  std::size_t rows() const { return _rows; }
  std::size_t columns() const { return _columns; }
  bool empty() const { return _rows == 0; }

  // --- the "time" index ---
  DType index_dtype() const { return _index_dtype; }
  // One entry per row (see the class comment for what an entry means).
  std::span<const std::int64_t> index() const { return _index; }
  // The time zone in which the index's and the cells' date-times are shown.
  const date::time_zone* zone() const { return _zone; }
  // The date-time of a row in zone(); null for an empty date-time or an index that is not ts.
  std::optional<ZonedDateTime> index_time(std::size_t row) const;

  // Replaces the index: `dtype` ts, s16 or s32 with one entry per row, or none (row numbers;
  // `values` is then ignored). Fails with InvalidValue on a count that does not match the rows.
  void set_index(DType dtype, std::vector<std::int64_t> values);
  // A fixed-interval time axis: start + row * interval microseconds. Fails with TimeSeriesError
  // when an entry falls outside [MIN_TABLE_TIMESTAMP, MAX_TABLE_TIMESTAMP].
  void set_time_axis(std::int64_t start_us, std::int64_t interval_us);

  // --- the "metadata_id" index level ---
  bool has_metadata_id() const { return _metadata_level; }
  // The row's metadata id; null = not-a-number (the firmware's "metadata invalid").
  std::optional<std::uint32_t> metadata_id(std::size_t row) const;
  // Adds (or replaces) the level with the same id on every row; METADATA_ID_INVALID (1) is
  // stored as not-a-number.
  void set_metadata_id(std::uint32_t id);

  // --- values ---
  bool has_values() const { return _has_values; }
  // The cell widened to 64 bits: integers as they are, timestamps in microseconds since
  // EPOCH_UTC (NOT_A_TIME when empty); 0 when the table has no values.
  std::int64_t value(std::size_t row, std::size_t column) const;
  // The date-time of a timestamp cell in zone(); null when empty or not of type ts.
  std::optional<ZonedDateTime> value_time(std::size_t row, std::size_t column) const;
  // Row-major values of their own type: T = std::int16_t (s16), std::int32_t (s32),
  // std::int64_t (ts). Fails with InvalidValue when T does not match dtype(). Empty without values.
  template <class T>
  std::span<const T> values() const;
  template <class T>
  std::span<T> mutable_values();

  // Appends the rows of `other` below this table's. Both must have the same element type, column
  // count, index type and metadata level (InvalidValue otherwise); a row-number index goes on
  // counting. `other`'s date-times keep their instants (the zone stays this table's).
  void append(const ColumnTable& other);
  // Makes room for `rows` rows in all, so that a series of appends copies each row once.
  void reserve(std::size_t rows);
  // The tables' rows one after another, in one allocation (the rules of `append` apply); an
  // empty list gives an empty table.
  static ColumnTable concat(std::span<const ColumnTable> tables);
  // The last `n` rows (all of them when there are fewer); a row-number index counts from 0 again.
  ColumnTable last_rows(std::size_t n) const;

  bool operator==(const ColumnTable& other) const;

 private:
  using Store = std::variant<std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<std::int64_t>>;

  DType _dtype = DType::s16;
  std::size_t _rows = 0;
  std::size_t _columns = 0;
  const date::time_zone* _zone = nullptr;
  DType _index_dtype = DType::none;
  std::vector<std::int64_t> _index;
  bool _metadata_level = false;
  std::vector<std::int64_t> _metadata_ids;  // -1 = not-a-number
  bool _has_values = false;
  Store _values;
};

// One parser per payload, driven either in one go (`parse`) or incrementally (`start_async`,
// `next`, `feed`, `get`), where the caller reads exactly the pieces the parser asks for.
class TimeSeriesParser {
 public:
  static constexpr std::uint8_t DTYPE_NONE = 0;
  static constexpr std::uint8_t DTYPE_TS = 1;
  static constexpr std::uint8_t DTYPE_S16 = 2;
  static constexpr std::uint8_t DTYPE_S32 = 3;
  static constexpr std::uint32_t METADATA_ID_NONE = 0;
  static constexpr std::uint32_t METADATA_ID_INVALID = 1;

  // Where the next piece of the payload starts and how many bytes of it the parser still needs.
  struct Piece {
    std::size_t offset = 0;
    std::size_t size = 0;
    bool operator==(const Piece&) const = default;
  };

  // `zone`: the zone of the table's date-times; null = local_time_zone().
  explicit TimeSeriesParser(const date::time_zone* zone = nullptr);
  ~TimeSeriesParser();
  TimeSeriesParser(TimeSeriesParser&&) noexcept;
  TimeSeriesParser& operator=(TimeSeriesParser&&) noexcept;

  // Parses a complete payload. Null for an empty payload or a format byte other than 1-4; bytes
  // after a complete series are ignored. Fails with TimeSeriesError.
  std::optional<ColumnTable> parse(std::span<const std::uint8_t> buffer);

  // Begins an incremental parse; returns the size of the first piece (1).
  std::size_t start_async();
  // The next piece still needed, its size reduced by what is buffered and capped at `max_size`.
  // Size 0 once the parse is complete.
  Piece next(std::optional<std::size_t> max_size = std::nullopt) const;
  // Hands over the next bytes. True while more are needed, false once the parse is complete.
  // Fails with TimeSeriesError on malformed data; bytes past the end of the series are ignored.
  bool feed(std::span<const std::uint8_t> data);

  // The result; null while there is none (yet), or for an unrecognised format byte.
  const std::optional<ColumnTable>& get() const;
  // Moves the result out.
  std::optional<ColumnTable> take();

 private:
  struct Steps;
  void restart();

  std::unique_ptr<Steps> _steps;
  std::size_t _offset = 0;
  std::vector<std::uint8_t> _buffer;
};

// `ts` >= 0: EPOCH_UTC plus ts microseconds, in UTC when `utc` is true, else in `local_zone`
// (null = local_time_zone()). `ts` < 0: null.
std::optional<ZonedDateTime> int64_timestamp_to_datetime(std::int64_t ts, bool utc = false,
                                                         const date::time_zone* local_zone = nullptr);

// Firmware timestamp of a date-time: exact microseconds since EPOCH_UTC. Null gives -1.
std::int64_t datetime_to_int64_timestamp(std::nullopt_t);
std::int64_t datetime_to_int64_timestamp(const std::optional<ZonedDateTime>& t);
std::int64_t datetime_to_int64_timestamp(date::sys_time<std::chrono::microseconds> t);
// A date-time without a time zone is taken as local time in `local_zone` (null =
// local_time_zone()); a time that occurs twice at a DST change is the earlier instant, a time
// skipped by it the instant the change happens.
std::int64_t datetime_to_int64_timestamp(date::local_time<std::chrono::microseconds> t,
                                         const date::time_zone* local_zone = nullptr);
// Text: "YYYY-MM-DD", optionally followed by 'T' or ' ' and "HH:MM[:SS[.ffffff]]", optionally
// followed by "Z" or a UTC offset "+HH:MM", "+HHMM" or "+HH"; without a zone it is local time
// as above. Fails with InvalidValue on any other text.
std::int64_t datetime_to_int64_timestamp(std::string_view text, const date::time_zone* local_zone = nullptr);
// (A zoned date-time can be built from a zone name, so plain texts need overloads of their own.)
std::int64_t datetime_to_int64_timestamp(const char* text, const date::time_zone* local_zone = nullptr);
std::int64_t datetime_to_int64_timestamp(const std::string& text, const date::time_zone* local_zone = nullptr);

}  // namespace brivane_firmware_api
