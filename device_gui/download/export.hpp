#pragma once
// From the decoded buckets of one storage endpoint to the CSV file the researchers keep: joining
// the buckets, naming and converting the columns of each storage format, the header with the
// download metadata, the local-time column and the file name. Pure: no threads, no device.
//
//   ExportTable table = format_buckets(elements, 0, zone);      // sorted by seq, joined
//   format_df_logging_native_to_csv(table, 1);                   // or format_df_history
//   std::string name = timestamped_filename(table, "C0:FF:EE:01:23:45", "cbta:d");
//   write_csv(out, &table, metadata);                            // header lines + table
//
// Time zones: every function that shows a local time takes a `const date::time_zone*`; null is
// the machine's zone, so tests pin a zone with daylight-saving changes.

#include <date/tz.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/json.hpp"
#include "brivane_firmware_api/storage/readout.hpp"

namespace device_gui {

using brivane_firmware_api::Json;

inline constexpr const char* PREVIEW_ENDPOINT = "cbta:h";
inline constexpr const char* LOGGING_ENDPOINT = "cbta:d";

// Seconds per storage bucket of each endpoint.
const std::map<std::string, double>& DOWNLOAD_TIME_FACTOR();

// Preview rows before 2018-01-02 00:00:00 UTC are dropped: the sensor's clock was not set yet.
inline constexpr std::int64_t PREVIEW_MIN_TIMESTAMP_US = 1514851200000000;

inline constexpr const char* PREVIEW_SETTINGS_TEXT =
    "PREVIEW FILE: heat flux and temperature calibration already applied and data downsampled.";

struct StorageFormatColumns {
  std::vector<std::string> history;
  std::vector<std::string> fw_native;
  std::optional<std::vector<std::string>> csv;  // absent: the fw_native order
};

// Column names by storage format ("/cbta/data" "format").
const std::map<int, StorageFormatColumns>& COLUMN_NAMES();

// An export or conversion that cannot be done (unknown storage format, tables that do not join).
class ExportError : public brivane_firmware_api::InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// A missing value: an empty field in the CSV.
inline constexpr std::int64_t MISSING = std::numeric_limits<std::int64_t>::min();

// The joined samples of one endpoint: named whole-number columns, the first of them
// "timestamp [us]" (microseconds since 1970 UTC, MISSING for a sample without a time), which is
// also the time index that the local-time column shows.
struct ExportTable {
  std::string index_name;
  std::vector<std::string> names;
  std::vector<std::vector<std::int64_t>> columns;
  const date::time_zone* zone = nullptr;

  const std::vector<std::int64_t>& index() const { return columns.at(0); }
  std::size_t rows() const { return columns.empty() ? 0 : columns[0].size(); }
  // The column of that name; null when there is none.
  std::vector<std::int64_t>* column(std::string_view name);
  const std::vector<std::int64_t>* column(std::string_view name) const;
  // Removes a column; nothing when there is none.
  void drop(std::string_view name);
  // Keeps the rows whose flag is true.
  void keep_rows(const std::vector<bool>& keep);
};

// Joins the elements' tables in ascending `seq` order (elements without data are skipped), shifts
// the time index by `offset_us`, inserts "timestamp [us]" and names the index
// "time [UTC-OFS=+hhmm]" with the offset of the first sample in `zone`. The table is as wide as
// the widest bucket (at least `min_width` columns); cells a bucket lacks are MISSING, and so are
// the times of a bucket without a time axis.
ExportTable format_buckets(std::span<const brivane_firmware_api::BucketStreamElement> elements,
                           std::int64_t offset_us = 0, const date::time_zone* zone = nullptr, std::size_t min_width = 0);

// `zone`, or the computer's own zone when null. ExportError naming it when the computer's zone
// cannot be found: a file in another zone than the user believes is worse than none.
// `local` looks the computer's zone up (the date library's lookup when empty; tests pass their own).
const date::time_zone* export_zone(const date::time_zone* zone,
                                   const std::function<const date::time_zone*()>& local = {});

// The logging data's column names and, for format 1, its unpacked and rescaled columns in the
// `csv` order. ExportError "Unsupported storage format: {format}".
void format_df_logging_native_to_csv(ExportTable& table, int storage_format);
// The preview's column names, the 2018 row filter and the unsigned temperatures.
void format_df_history(ExportTable& table, int storage_format);

// "+hhmm" / "-hhmm": the UTC offset of that instant in `zone`.
std::string utc_offset_text(std::int64_t time_us, const date::time_zone* zone = nullptr);
// "%Y-%m-%d %H:%M:%S.%f" in `zone`, cut to 22 characters (hundredths, truncated).
std::string local_time_text(std::int64_t time_us, const date::time_zone* zone = nullptr);

// 2023-05-04T12-30-15.123Z_C0FFEE012345[_PREVIEW].csv from the first sample's time in UTC. `id`
// is the sensor's BLE address (its colons are removed). ExportError for a table without a first
// sample time.
std::string timestamped_filename(const ExportTable& table, std::string_view id, std::string_view endpoint);
// The same from the first sample's time (microseconds since 1970 UTC).
std::string timestamped_filename(std::int64_t first_us, std::string_view id, std::string_view endpoint);

// The metadata keys of the header, in their order (lines 2-13), then "settings_str".
const std::vector<std::string>& METADATA_KEYS();
// The plain text form of a header value: integers in decimal, reals shortest with at least one
// decimal (70.0), texts unquoted, booleans True/False, null empty. CR and LF become spaces.
std::string header_value_text(const Json& value);
// The 15 header lines, each ended by "\n".
std::string csv_header(const Json& metadata);
// "key=value" of the merged algorithm settings minus "T", "pos" and "dt", joined by ",".
std::string settings_text(const Json& merged_settings);

// Writes the header (when `metadata` is not null) and the table (when not null and not empty).
void write_csv(std::ostream& out, const ExportTable* table, const Json* metadata);

// The whole file of one endpoint's buckets: the header, then the buckets joined in `seq` order,
// converted for the endpoint ("cbta:d": logging data, else preview) and written, one bucket at a
// time. The same text as write_csv of the joined and converted table. Returns the time of the
// first row written, MISSING when no row was (the file then holds the header lines only).
std::int64_t write_export(std::ostream& out, std::span<const brivane_firmware_api::BucketStreamElement> elements,
                          std::string_view endpoint, int storage_format, const Json& metadata, std::int64_t offset_us = 0,
                          const date::time_zone* zone = nullptr);

// Buckets x the endpoint's factor, in seconds.
double calculate_download_time(std::uint64_t buckets, std::string_view endpoint);
// "Estimated download time: 2 min" or "Estimated download time: 24 s" (halves to even).
std::string estimate_text(double seconds);

}  // namespace device_gui
