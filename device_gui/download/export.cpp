/*
 * Turns decoded buckets into CSV text, names the file and estimates the download time.
 * write_export takes the buckets in sequence order: format_buckets makes a table of one time
 * column and numbered value columns, the endpoint's formatter names the columns and converts the
 * raw values, and RowWriter prints the rows. Cells are 64-bit integers, and MISSING marks an empty
 * one; conversions must leave that mark alone, and the writer prints it as an empty field. Times
 * stay in UTC microseconds, and the time zone matters just for the local-time text and the offset
 * in the index name.
 */
#include "device_gui/download/export.hpp"

#include <atomic>
#include <cstdlib>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "brivane_firmware_api/storage/timeseries.hpp"

namespace device_gui {

using brivane_firmware_api::BucketStreamElement;
using brivane_firmware_api::ColumnTable;
using brivane_firmware_api::DType;
using brivane_firmware_api::NOT_A_TIME;

namespace {

// format_buckets copies bucket times into cells without translating the empty mark, which works
// only while both constants are equal.
static_assert(MISSING == NOT_A_TIME, "an empty date-time is a missing value");

const date::time_zone* zone_or_local(const date::time_zone* zone) { return export_zone(zone); }

// Floor division: instants before 1970 still fall into the right second and day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // C++ division rounds toward zero, so a negative inexact quotient is lowered by one: -1 us
  // divided by 1,000,000 gives second -1, not 0.
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Pads with zeros and drops digits beyond the width. The value must not be negative, since its
// remainders would give characters below '0'.
void put_digits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "YYYY-MM-DD" of a day count since 1970-01-01.
void put_date(char* out, std::int64_t days, char separator = '-') {
  // Writes exactly 10 characters and no terminator, so callers must pass the length along.
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  put_digits(out, static_cast<int>(ymd.year()), 4);
  out[4] = separator;
  put_digits(out + 5, static_cast<unsigned>(ymd.month()), 2);
  out[7] = separator;
  put_digits(out + 8, static_cast<unsigned>(ymd.day()), 2);
}

// Local times of many samples: the zone's rule in force is looked up only when a sample leaves
// the span where the last one held, and a day's date is built once.
class LocalTimeFormatter {
 public:
  // A null zone is resolved here, so construction can throw ExportError when the computer's zone
  // cannot be found.
  explicit LocalTimeFormatter(const date::time_zone* zone) : _zone(zone_or_local(zone)) {}

  // Writes the 22 characters "YYYY-MM-DD HH:MM:SS.ff".
  void format(std::int64_t time_us, char* out) {
    std::int64_t seconds = floor_div(time_us, 1'000'000);
    // Because the seconds were rounded down, this is always 0 to 999,999, for instants before 1970
    // too.
    std::int64_t micros = time_us - seconds * 1'000'000;
    // The cached rule covers its begin but not its end: at the second of a clock change the new
    // offset must be looked up.
    if (!_valid || seconds < _begin || seconds >= _end) _lookup(seconds);
    std::int64_t local = seconds + _offset;
    std::int64_t day = floor_div(local, 86400);
    std::int64_t of_day = local - day * 86400;
    // The comparison uses the local day, so an offset change that moves the local date also
    // rebuilds the text.
    if (day != _day) {
      put_date(_date, day);
      _day = day;
    }
    std::memcpy(out, _date, 10);
    out[10] = ' ';
    put_digits(out + 11, of_day / 3600, 2);
    out[13] = ':';
    put_digits(out + 14, (of_day / 60) % 60, 2);
    out[16] = ':';
    put_digits(out + 17, of_day % 60, 2);
    out[19] = '.';
    // Hundredths are cut, not rounded: 999,999 us prints as ".99" and nothing has to carry into
    // the seconds.
    put_digits(out + 20, micros / 10000, 2);
  }

 private:
  void _lookup(std::int64_t seconds) {
    date::sys_seconds at{std::chrono::seconds{seconds}};
    date::sys_info info = _zone->get_info(at);
    _begin = info.begin.time_since_epoch().count();
    _end = info.end.time_since_epoch().count();
    _offset = info.offset.count();
    _valid = true;
  }

  const date::time_zone* _zone;
  bool _valid = false;
  std::int64_t _begin = 0, _end = 0, _offset = 0;
  // A day number no real sample reaches, so the first call builds the date.
  std::int64_t _day = std::numeric_limits<std::int64_t>::min();
  char _date[10] = {};
};

// Header values each have one line; a break inside a value would shift the lines after it. A
// "\r\n" pair becomes two spaces.
std::string replace_line_breaks(std::string text) {
  std::replace(text.begin(), text.end(), '\r', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

void name_columns(ExportTable& table, const std::vector<std::string>& names, int storage_format) {
  // Names go to columns by position. Data with fewer columns takes the leading names, while extra
  // columns have no known meaning and are refused.
  std::size_t wanted = table.columns.size();
  if (wanted > names.size()) {
    throw ExportError(fmt::format("Storage format {} has {} columns, the data {}", storage_format, names.size(), wanted));
  }
  table.names.assign(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(wanted));
}

template <class F>
void transform(std::vector<std::int64_t>* column, F f) {
  // A null pointer means the table is too narrow to have this column, which is no error.
  if (column == nullptr) return;
  for (auto& v : *column) {
    // Arithmetic on the empty mark would turn it into an ordinary-looking number, so it is passed
    // over.
    if (v != MISSING) v = f(v);
  }
}

// Undoes the sign extension of a 16-bit value that was meant as unsigned: 40000 arrives as -25536,
// and adding 65536 restores it.
std::int64_t unsigned16(std::int64_t v) { return v < 0 ? v + 65536 : v; }

const StorageFormatColumns& columns_of(int storage_format) {
  auto it = COLUMN_NAMES().find(storage_format);
  if (it == COLUMN_NAMES().end()) throw ExportError(fmt::format("Unsupported storage format: {}", storage_format));
  return it->second;
}

}  // namespace

const std::map<std::string, double>& DOWNLOAD_TIME_FACTOR() {
  // Seconds per bucket, keyed by endpoint; calculate_download_time multiplies them by the bucket
  // count.
  static const std::map<std::string, double> factors{{PREVIEW_ENDPOINT, 0.001216}, {LOGGING_ENDPOINT, 0.076754}};
  return factors;
}

const std::map<int, StorageFormatColumns>& COLUMN_NAMES() {
  // The order within a list matters, because names are assigned by position. The packed names of
  // format 1, "acc_x_y" and "acc_z_bat", are looked up by text when they are split. The optional
  // last list is the output order, which format 0 does without.
  static const std::map<int, StorageFormatColumns> names{
      {0,
       {{"timestamp [us]", "temp_a0 [mC]", "cbt [mC]", "hr [bpm]", "hf_a0 [W/m2]"},
        {"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "hf_a1 [counts]", "temp_a1 [mC]", "ax", "ay", "az",
         "battery_voltage [mV]", "cbt [mC]"},
        std::nullopt}},
      {1,
       {{"timestamp [us]", "temp_a0 [mC]", "cbt [mC]", "hr [bpm]", "hf [W/m2]", "status"},
        {"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "hr", "acc_x_y", "acc_z_bat", "cbt [mC]", "status"},
        std::vector<std::string>{"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "status", "hr", "ax", "ay", "az",
                                 "battery_voltage [mV]", "cbt [mC]"}}},
  };
  return names;
}

// Returns the first match or null. The pointer aims into the columns vector, so adding or removing
// a column makes it invalid.
std::vector<std::int64_t>* ExportTable::column(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return &columns[i];
  }
  return nullptr;
}

const std::vector<std::int64_t>* ExportTable::column(std::string_view name) const {
  // Casting away const is allowed here because the other overload changes nothing itself.
  return const_cast<ExportTable*>(this)->column(name);
}

void ExportTable::drop(std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) {
      // Names and columns are matched by index, so both lose the same position; an unknown name
      // changes nothing.
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
      columns.erase(columns.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
}

void ExportTable::keep_rows(const std::vector<bool>& keep) {
  auto filter = [&](std::vector<std::int64_t>& v) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // Compacts in place: the write position never passes the read position. The mask needs an
      // entry for each row, and applying it to all columns keeps the rows aligned.
      if (keep[i]) v[out++] = v[i];
    }
    v.resize(out);
  };
  for (auto& c : columns) filter(c);
}

ExportTable format_buckets(std::span<const BucketStreamElement> elements, std::int64_t offset_us,
                           const date::time_zone* zone, std::size_t min_width) {
  std::vector<const BucketStreamElement*> sorted;
  std::size_t rows = 0;
  // The caller can demand a minimum width, so that a narrow bucket formatted alone still gets the
  // columns of its wider neighbours.
  std::size_t values = min_width;
  for (const auto& e : elements) {
    if (e.data) {
      sorted.push_back(&e);
      rows += e.data->rows();
      values = std::max(values, e.data->columns());
    }
  }
  // The sort is stable, so buckets with the same sequence number keep the order in which they were
  // given.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->seq < b->seq; });

  ExportTable table;
  table.zone = zone_or_local(zone);
  // Buckets of different widths (a firmware that changed its layout mid-recording) are joined:
  // the cells a narrower bucket lacks stay empty. Each column is written once, front to back.
  table.columns.resize(values + 1);
  for (auto& c : table.columns) c.reserve(rows);
  for (const auto* e : sorted) {
    const ColumnTable& t = *e->data;
    const std::size_t n = t.rows();
    const std::size_t width = t.columns();
    if (t.index_dtype() == DType::ts) {
      for (std::int64_t time : t.index()) {
        // The clock offset is added to real times only; a missing time stays missing.
        table.columns[0].push_back(time == MISSING || offset_us == 0 ? time : time + offset_us);
      }
    } else {
      // A series indexed by row number has no time: its rows keep their values, with the time
      // cells empty.
      table.columns[0].insert(table.columns[0].end(), n, MISSING);
    }
    auto spread = [&](auto cells) {
      for (std::size_t c = 0; c < width; ++c) {
        auto& column = table.columns[c + 1];
        // Cells lie row after row: with a width of 3, row 2 and column 1 is cell 2 * 3 + 1 = 7.
        for (std::size_t r = 0; r < n; ++r) column.push_back(static_cast<std::int64_t>(cells[r * width + c]));
      }
    };
    if (!t.has_values()) {
      // Without a values section the cells are 0.
      for (std::size_t c = 0; c < width; ++c) table.columns[c + 1].insert(table.columns[c + 1].end(), n, 0);
    } else if (t.dtype() == DType::s16) {
      spread(t.values<std::int16_t>());
    } else if (t.dtype() == DType::s32) {
      spread(t.values<std::int32_t>());
    } else {
      spread(t.values<std::int64_t>());
    }
    // Padding keeps the columns equally long, which RowWriter relies on when it reads the same row
    // from each.
    for (std::size_t c = width; c < values; ++c) table.columns[c + 1].insert(table.columns[c + 1].end(), n, MISSING);
  }
  table.names.push_back("timestamp [us]");
  // Plain numbers serve as placeholders until name_columns replaces them with the names of the
  // storage format.
  for (std::size_t c = 0; c < values; ++c) table.names.push_back(std::to_string(c));
  // One offset labels the whole index: the one in force at the first known time, even if the
  // clocks change later in the recording.
  std::int64_t first = MISSING;
  for (std::int64_t t : table.columns[0]) {
    if (t != MISSING) {
      first = t;
      break;
    }
  }
  // Without any known time the offset stays blank; write_export compares against exactly this text
  // to wait for a later bucket.
  table.index_name = fmt::format("time [UTC-OFS={}]", first == MISSING ? std::string() : utc_offset_text(first, table.zone));
  return table;
}

void format_df_logging_native_to_csv(ExportTable& table, int storage_format) {
  const StorageFormatColumns& names = columns_of(storage_format);
  name_columns(table, names.fw_native, storage_format);
  // Format 0 needs nothing but names; the unpacking below belongs to format 1.
  if (storage_format != 1) return;

  auto derived = [](const std::vector<std::int64_t>& source, auto f) {
    std::vector<std::int64_t> out;
    out.reserve(source.size());
    for (std::int64_t v : source) out.push_back(v == MISSING ? MISSING : f(v));
    return out;
  };
  // The cast to 16 bits makes the shift keep the sign: 0xFE05 gives -2, and its low byte 5 is
  // taken separately.
  auto high_byte = [](std::int64_t v) { return static_cast<std::int64_t>(static_cast<std::int16_t>(v & 0xFFFF) >> 8); };
  // Each packed column becomes one of its halves in place and gives the other half a new column.
  if (auto* acc_z_bat = table.column("acc_z_bat")) {
    // The high half must be copied out before the next step overwrites the packed column with its
    // low half.
    auto az = derived(*acc_z_bat, high_byte);
    // The low byte counts steps of 10 mV above 2500 mV, so 120 becomes 3700 and the range is 2500
    // to 5050.
    transform(acc_z_bat, [](std::int64_t v) { return (v & 0xFF) * 10 + 2500; });
    for (auto& name : table.names) {
      if (name == "acc_z_bat") name = "battery_voltage [mV]";
    }
    table.names.push_back("az");
    // Appending may move the columns in memory, so the pointer found above must not be used after
    // this; the next column is looked up afresh.
    table.columns.push_back(std::move(az));
  }
  if (auto* acc_x_y = table.column("acc_x_y")) {
    auto ax = derived(*acc_x_y, high_byte);
    // The low byte is signed here, from -128 to 127, unlike the battery byte above.
    transform(acc_x_y, [](std::int64_t v) { return static_cast<std::int64_t>(static_cast<std::int8_t>(v & 0xFF)); });
    for (auto& name : table.names) {
      if (name == "acc_x_y") name = "ay";
    }
    table.names.push_back("ax");
    table.columns.push_back(std::move(ax));
  }
  // Restores a scaled and shifted 16-bit reading: a raw 6000 becomes 36536 mC.
  transform(table.column("temp_a0 [mC]"), [](std::int64_t v) { return v * 2 + 24536; });
  transform(table.column("cbt [mC]"), unsigned16);
  transform(table.column("status"), unsigned16);

  std::vector<std::string> ordered_names;
  std::vector<std::vector<std::int64_t>> ordered;
  // Reading the optional is valid because format 1, the one format that gets here, has an output
  // list. Columns the data lacks are left out of the result.
  for (const auto& name : *names.csv) {
    if (auto* c = table.column(name)) {
      ordered_names.push_back(name);
      ordered.push_back(std::move(*c));
    }
  }
  table.names = std::move(ordered_names);
  table.columns = std::move(ordered);
}

void format_df_history(ExportTable& table, int storage_format) {
  const StorageFormatColumns& names = columns_of(storage_format);
  name_columns(table, names.history, storage_format);
  if (const auto* ts = table.column("timestamp [us]")) {
    std::vector<bool> keep(ts->size());
    // Rows stamped before the limit are dropped whole. This may empty the table, and write_export
    // then skips the bucket.
    for (std::size_t i = 0; i < ts->size(); ++i) keep[i] = (*ts)[i] >= PREVIEW_MIN_TIMESTAMP_US;
    table.keep_rows(keep);
  }
  transform(table.column("cbt [mC]"), unsigned16);
  if (storage_format == 0) {
    transform(table.column("temp_a0 [mC]"), unsigned16);
  } else {
    // Outside format 0 the stored unit is 10 mC, so 3650 becomes 36500.
    transform(table.column("temp_a0 [mC]"), [](std::int64_t v) { return v * 10; });
  }
}

const date::time_zone* export_zone(const date::time_zone* zone, const std::function<const date::time_zone*()>& local) {
  if (zone != nullptr) return zone;
  // The computer's zone is remembered for the life of the process, so a later change of the system
  // setting goes unnoticed. A caller's own lookup neither reads nor fills this cache.
  static std::atomic<const date::time_zone*> found{nullptr};
  if (!local) {
    if (auto* known = found.load()) return known;
  }
  try {
    const date::time_zone* here = local ? local() : date::current_zone();
    if (!local) found = here;
    return here;
  } catch (const std::exception& e) {
    const char* tz = std::getenv("TZ");
    throw ExportError(fmt::format("The computer's time zone{} cannot be found ({}); name one with the time-zone option",
                                  tz != nullptr ? fmt::format(" \"{}\"", tz) : std::string(), e.what()));
  }
}

std::string utc_offset_text(std::int64_t time_us, const date::time_zone* zone) {
  date::sys_seconds at{std::chrono::seconds{floor_div(time_us, 1'000'000)}};
  auto offset = zone_or_local(zone)->get_info(at).offset.count();
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken before this, so hours and minutes are both split from a positive number:
  // -12600 s becomes "-0330".
  offset = std::abs(offset);
  return fmt::format("{}{:02}{:02}", sign, offset / 3600, (offset / 60) % 60);
}

std::string local_time_text(std::int64_t time_us, const date::time_zone* zone) {
  char out[22];
  LocalTimeFormatter(zone).format(time_us, out);
  // The buffer has no terminator, so the length must be given.
  return std::string(out, sizeof out);
}

std::string timestamped_filename(const ExportTable& table, std::string_view id, std::string_view endpoint) {
  const std::vector<std::int64_t>* times = nullptr;
  // The time values are found by the offset mark in a name: first the index, then the columns in
  // order. The first row gives the time, and the overload below refuses it if it is missing.
  if (table.index_name.find("UTC-OFS=") != std::string::npos) {
    times = &table.index();
  } else {
    for (std::size_t i = 0; i < table.names.size() && times == nullptr; ++i) {
      if (table.names[i].find("UTC-OFS=") != std::string::npos) times = &table.columns[i];
    }
  }
  if (times == nullptr || times->empty()) throw ExportError("No sample time to name the file after");
  return timestamped_filename(times->front(), id, endpoint);
}

std::string timestamped_filename(std::int64_t t, std::string_view id, std::string_view endpoint) {
  // A name needs a real instant. Time 0, id "AA:BB" and the preview endpoint give
  // "1970-01-01T00-00-00.000Z_AABB_PREVIEW.csv"; the time is UTC, whatever zone the rows use.
  if (t == MISSING) throw ExportError("No sample time to name the file after");
  std::int64_t seconds = floor_div(t, 1'000'000);
  std::int64_t micros = t - seconds * 1'000'000;
  std::int64_t day = floor_div(seconds, 86400);
  std::int64_t of_day = seconds - day * 86400;
  char date_text[10];
  put_date(date_text, day);
  std::string address(id);
  address.erase(std::remove(address.begin(), address.end(), ':'), address.end());
  return fmt::format("{}T{:02}-{:02}-{:02}.{:03}Z_{}{}.csv", std::string_view(date_text, 10), of_day / 3600,
                     (of_day / 60) % 60, of_day % 60, micros / 1000, address,
                     endpoint == PREVIEW_ENDPOINT ? "_PREVIEW" : "");
}

const std::vector<std::string>& METADATA_KEYS() {
  // This order is the order of the header lines, so moving an entry changes the file layout.
  static const std::vector<std::string> keys{
      "ble_address", "device_id",        "measurement_id",   "core_temp",       "age",          "weight",
      "height",      "gender",           "position",         "permission_level", "firmware_version",
      "firmware_channel"};
  return keys;
}

std::string header_value_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return {};
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      std::string text = fmt::format("{}", value.get<double>());
      // A whole number printed without a point gets ".0", so 70.0 reads "70.0" and not like an
      // integer. The letters searched for leave exponents, "nan" and "inf" as they are.
      if (text.find_first_of(".enai") == std::string::npos) text += ".0";
      return text;
    }
    case Json::value_t::string:
      return replace_line_breaks(value.get<std::string>());
    default:
      // Lists and maps become compact JSON on one line; invalid UTF-8 is replaced, where the
      // default handling would throw.
      return replace_line_breaks(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

std::string settings_text(const Json& merged_settings) {
  std::string out;
  if (!merged_settings.is_object()) return out;
  for (const auto& [key, value] : merged_settings.items()) {
    // These three keys are left out of the text. The others are joined as in "a=1,b=True".
    if (key == "T" || key == "pos" || key == "dt") continue;
    if (!out.empty()) out += ',';
    out += replace_line_breaks(key) + "=" + header_value_text(value);
  }
  return out;
}

std::string csv_header(const Json& metadata) {
  // Spreadsheet programs such as Excel read this first line as the choice of separator.
  std::string out = "sep=,\n";
  for (const auto& key : METADATA_KEYS()) {
    out += key + "=";
    if (metadata.is_object() && metadata.contains(key)) out += header_value_text(metadata[key]);
    out += '\n';
  }
  if (metadata.is_object() && metadata.contains("settings_str")) out += header_value_text(metadata["settings_str"]);
  out += "\n\n";
  return out;
}

namespace {

// Rows go into a fixed buffer through a cursor, with room for the longest row checked once per
// row rather than a size check per field.
class RowWriter {
 public:
  RowWriter(std::ostream& out, const date::time_zone* zone) : _out(out), _local(zone), _chunk(1 << 20) {}
  ~RowWriter() = default;

  void write(const ExportTable& table) {
    const std::size_t n = table.rows();
    const std::size_t width = table.columns.size();
    _columns.resize(width);
    for (std::size_t c = 0; c < width; ++c) _columns[c] = table.columns[c].data();
    // The bound is 22 characters of local time, a comma and up to 20 characters per column, and
    // the line end: 191 for 8 columns.
    const std::size_t row_limit = 22 + width * 21 + 1;  // every field a 20-character number
    // Growing happens before any pointer is taken and keeps the bytes still waiting from an
    // earlier table.
    if (_chunk.size() < 4 * row_limit) _chunk.resize(4 * row_limit);
    char* const begin = _chunk.data();
    char* const flush_at = begin + _chunk.size() - row_limit;
    char* p = begin + _used;
    for (std::size_t r = 0; r < n; ++r) {
      // Below this mark a whole row still fits, which is why the fields need no check of their
      // own.
      if (p >= flush_at) {
        _out.write(begin, p - begin);
        p = begin;
      }
      // Column 0 is printed twice: here as local time and again as a raw number in the loop below.
      // A missing time leaves both fields empty.
      std::int64_t t = _columns[0][r];
      if (t != MISSING) {
        _local.format(t, p);
        p += 22;
      }
      for (std::size_t c = 0; c < width; ++c) {
        *p++ = ',';
        std::int64_t v = _columns[c][r];
        if (v != MISSING) p = std::to_chars(p, p + 20, v).ptr;
      }
      *p++ = '\n';
    }
    // Unwritten bytes carry over to the next table. The destructor does not write them, so the
    // caller must call flush after the last one.
    _used = static_cast<std::size_t>(p - begin);
  }

  void flush() {
    _out.write(_chunk.data(), static_cast<std::streamsize>(_used));
    _used = 0;
  }

 private:
  std::ostream& _out;
  LocalTimeFormatter _local;
  std::vector<char> _chunk;
  std::size_t _used = 0;
  std::vector<const std::int64_t*> _columns;
};

void write_header_row(std::ostream& out, const std::string& index_name, const std::vector<std::string>& names) {
  std::string row = index_name;
  for (const auto& name : names) row += "," + name;
  row += '\n';
  out.write(row.data(), static_cast<std::streamsize>(row.size()));
}

}  // namespace

void write_csv(std::ostream& out, const ExportTable* table, const Json* metadata) {
  if (metadata != nullptr) out << csv_header(*metadata);
  // An empty table leaves just the metadata header, without a row of column names.
  if (table == nullptr || table->rows() == 0) return;
  write_header_row(out, table->index_name, table->names);
  RowWriter rows(out, table->zone);
  rows.write(*table);
  rows.flush();
}

std::int64_t write_export(std::ostream& out, std::span<const BucketStreamElement> elements, std::string_view endpoint,
                          int storage_format, const Json& metadata, std::int64_t offset_us, const date::time_zone* zone) {
  // Pointers are sorted rather than buckets, so the samples are not copied; buckets without data
  // are left out.
  std::vector<const BucketStreamElement*> sorted;
  for (const auto& e : elements) {
    if (e.data) sorted.push_back(&e);
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->seq < b->seq; });
  out << csv_header(metadata);

  // One bucket at a time: the joined table of a long recording never has to exist at once.
  std::optional<std::string> index_name;
  std::size_t width = 0;
  // The widest bucket sets the width for all, because the single row of column names has to fit
  // the rows of every bucket.
  for (const auto* e : sorted) width = std::max(width, e->data->columns());
  std::int64_t first_written = MISSING;
  bool header_written = false;
  RowWriter rows(out, zone);
  for (const auto* e : sorted) {
    ExportTable table = format_buckets(std::span<const BucketStreamElement>(e, 1), offset_us, zone, width);
    // The index is named after the first sample of the joined buckets, before any row is dropped.
    if (!index_name && table.rows() > 0 && table.index_name != "time [UTC-OFS=]") index_name = table.index_name;
    if (endpoint == LOGGING_ENDPOINT) {
      format_df_logging_native_to_csv(table, storage_format);
    } else {
      format_df_history(table, storage_format);
    }
    // A bucket that lost its rows must not trigger the row of column names, or a file without
    // samples would get one.
    if (table.rows() == 0) continue;
    if (!header_written) {
      write_header_row(out, index_name.value_or("time [UTC-OFS=]"), table.names);
      header_written = true;
    }
    // Taken after the clock offset and the row filter, so the returned time belongs to a row that
    // is in the file. It stays MISSING when no written row has a time.
    if (first_written == MISSING) {
      for (std::int64_t t : table.index()) {
        if (t != MISSING) {
          first_written = t;
          break;
        }
      }
    }
    rows.write(table);
  }
  rows.flush();
  return first_written;
}

double calculate_download_time(std::uint64_t buckets, std::string_view endpoint) {
  auto it = DOWNLOAD_TIME_FACTOR().find(std::string(endpoint));
  if (it == DOWNLOAD_TIME_FACTOR().end()) throw ExportError(fmt::format("No download time known for \"{}\"", endpoint));
  // 1000 logging buckets give 76.754 s, which estimate_text shows as "1 min".
  return static_cast<double>(buckets) * it->second;
}

std::string estimate_text(double seconds) {
  // nearbyint rounds halves to even in the default rounding mode.
  double minutes = std::nearbyint(seconds / 60);
  // Up to and including 30 s the minutes round to 0 and seconds are shown; 90 s is 1.5 and reads
  // "2 min". RunProgress::message recognises both texts by their shared beginning.
  if (minutes != 0) return fmt::format("Estimated download time: {:.0f} min", minutes);
  return fmt::format("Estimated download time: {:.0f} s", seconds);
}

}  // namespace device_gui
