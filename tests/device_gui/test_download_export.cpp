// The CSV export of a download: the file name, the 15 header lines and their value forms, the
// local-time column across daylight-saving changes, both column conversions and the preview's
// row filter, and the download-time estimate.

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

#include "brivane_firmware_api/storage/timeseries.hpp"
#include "device_gui/download/export.hpp"

using namespace device_gui;
using brivane_firmware_api::BucketStreamElement;
using brivane_firmware_api::ColumnTable;
using brivane_firmware_api::DType;
using brivane_firmware_api::datetime_to_int64_timestamp;

namespace {

// The date library hands out a pointer into its time-zone database, so two lookups of one zone
// compare equal by pointer; the export_zone test below relies on that.
const date::time_zone* berlin() { return date::locate_zone("Europe/Berlin"); }

// Adds the "Z" so that the text is read as UTC and not in some local zone. The result counts
// microseconds since 1970: utc("2023-01-01T10:00:00") is 1672567200000000.
std::int64_t utc(const char* text) { return datetime_to_int64_timestamp(std::string(text) + "Z"); }

// A bucket of 16-bit values with a time index.
BucketStreamElement bucket(std::uint64_t seq, std::vector<std::int64_t> times, std::vector<std::vector<std::int16_t>> rows) {
  // The first row sets the width, so the other rows must be at least as long: the copy loop reads
  // rows[r][c] for c below this width. No rows gives a table of zero columns.
  std::size_t columns = rows.empty() ? 0 : rows.front().size();
  auto table = std::make_shared<ColumnTable>(DType::s16, rows.size(), columns);
  table->set_index(DType::ts, std::move(times));
  auto values = table->mutable_values<std::int16_t>();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // Values lie row after row: with 2 columns, row 1 begins at values[2].
    for (std::size_t c = 0; c < columns; ++c) values[r * columns + c] = rows[r][c];
  }
  BucketStreamElement e;
  // The id stays "cbta:d" even for buckets that a test exports as a preview; there the endpoint
  // passed to the export call picks the layout.
  e.sensor_id = "cbta:d";
  e.seq = seq;
  e.data = std::move(table);
  return e;
}

// Without metadata the text begins at the column line, which lets the tests below compare columns
// and rows without the 15 header lines.
std::string csv_text(const ExportTable& table, const Json* metadata = nullptr) {
  std::ostringstream out;
  write_csv(out, &table, metadata);
  return out.str();
}

}  // namespace

TEST(DownloadExport, FileNameCarriesMillisecondsAndTheAddressWithoutColons) {
  // The fraction .123987 tells cutting from rounding: the name must carry .123, while rounding to
  // milliseconds would give .124. It also shows that the name is built from the first sample's
  // time.
  std::vector<BucketStreamElement> elements{bucket(3, {utc("2023-05-04T12:30:15.123987")}, {{1}})};
  ExportTable table = format_buckets(elements, 0, berlin());
  EXPECT_EQ(timestamped_filename(table, "C0:FF:EE:01:23:45", "cbta:h"), "2023-05-04T12-30-15.123Z_C0FFEE012345_PREVIEW.csv");
  EXPECT_EQ(timestamped_filename(table, "C0:FF:EE:01:23:45", "cbta:d"), "2023-05-04T12-30-15.123Z_C0FFEE012345.csv");
  // The name is in UTC whatever the zone of the local-time column.
  EXPECT_EQ(table.index_name, "time [UTC-OFS=+0200]");

  // The name comes from the first sample, so a table without rows has none to offer and the call
  // must throw instead of inventing a time.
  ExportTable empty = format_buckets({}, 0, berlin());
  EXPECT_THROW(timestamped_filename(empty, "C0:FF:EE:01:23:45", "cbta:d"), ExportError);
}

TEST(DownloadExport, HeaderHasFifteenLinesWithPlainValueForms) {
  // Fourteen entries make fifteen lines: "sep=,", twelve key=value lines, the settings text
  // without a key, and a blank line. storage_format gets no line. The "\r\n" inside measurement_id
  // turns into two spaces, one per character, because a line break inside a value would shift the
  // lines below it.
  Json metadata{{"ble_address", "C0:FF:EE:01:23:45"},
                {"device_id", "TAVO-0042"},
                {"measurement_id", "study 7\r\nsubject 3"},
                {"core_temp", 37.0},
                {"age", 35},
                {"weight", 70.5},
                {"height", 180},
                {"gender", 1},
                {"position", 2},
                {"permission_level", "A"},
                {"firmware_version", "0.8.3"},
                {"firmware_channel", ""},
                {"settings_str", "S0=1.02,S1=0.98,flag=True\nmore"},
                {"storage_format", 1}};
  EXPECT_EQ(csv_header(metadata),
            "sep=,\n"
            "ble_address=C0:FF:EE:01:23:45\n"
            "device_id=TAVO-0042\n"
            "measurement_id=study 7  subject 3\n"
            "core_temp=37.0\n"
            "age=35\n"
            "weight=70.5\n"
            "height=180\n"
            "gender=1\n"
            "position=2\n"
            "permission_level=A\n"
            "firmware_version=0.8.3\n"
            "firmware_channel=\n"
            "S0=1.02,S1=0.98,flag=True more\n"
            "\n");

  struct Case {
    Json value;
    const char* text;
  };
  // Floating-point values keep a ".0" so that 70.0 and 70 stay distinct, truth values are
  // capitalised and null is empty text. The long unsigned number lies above 2^53: passed through a
  // double it would come out as 123456789012345680, so it must be printed as an integer.
  const Case cases[] = {{Json(70.0), "70.0"},   {Json(0.1), "0.1"},     {Json(1e-05), "1e-05"}, {Json(-3), "-3"},
                        {Json(true), "True"},   {Json(false), "False"}, {Json(), ""},          {Json("a\rb"), "a b"},
                        {Json(1e16), "1e+16"},  {Json(123456789012345678u), "123456789012345678"}};
  for (const auto& c : cases) EXPECT_EQ(header_value_text(c.value), c.text) << c.value.dump();

  // Merged algorithm settings: "T", "pos" and "dt" have their own places or none.
  Json merged{{"pos", 1}, {"S0", 1.5}, {"T", 37.0}, {"dt", 10}, {"mode", "x"}, {"on", false}};
  // The values take the same forms as in the header: text without quotes, false as "False". The
  // pairs are joined by commas with none at the end.
  EXPECT_EQ(settings_text(merged), "S0=1.5,mode=x,on=False");
}

TEST(DownloadExport, LocalTimeColumnAcrossDaylightSavingChangesInBerlin) {
  struct Case {
    const char* utc;
    const char* local;
    const char* offset;
  };
  // The offset has to be looked up for the instant itself: 00:59:59.999999Z plus one hour is
  // 01:59:59.99, and one microsecond later plus two hours is 03:00:00.00. Before 1970 the cut must
  // go downwards: 22:59:59.999999Z is -3600000001 us, and dividing by 10000 towards zero would
  // give -360000 hundredths, which is midnight in Berlin, where -360001 gives the expected
  // 23:59:59.99.
  const Case cases[] = {
      // Spring forward: 02:00 CET becomes 03:00 CEST.
      {"2023-03-26T00:59:59.999999", "2023-03-26 01:59:59.99", "+0100"},
      {"2023-03-26T01:00:00.000000", "2023-03-26 03:00:00.00", "+0200"},
      // Fall back: the hour 02:00-03:00 happens twice.
      {"2023-10-29T00:30:00.125000", "2023-10-29 02:30:00.12", "+0200"},
      {"2023-10-29T01:30:00.129999", "2023-10-29 02:30:00.12", "+0100"},
      {"2023-10-29T02:00:00.000000", "2023-10-29 03:00:00.00", "+0100"},
      // Hundredths are cut, not rounded, also before 1970.
      {"1969-12-31T22:59:59.999999", "1969-12-31 23:59:59.99", "+0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utc);
    std::int64_t t = utc(c.utc);
    EXPECT_EQ(local_time_text(t, berlin()), c.local);
    EXPECT_EQ(utc_offset_text(t, berlin()), c.offset);
  }

  // In a table the rows follow the change; the index is named after the first sample.
  std::vector<BucketStreamElement> elements{
      bucket(8, {utc("2023-10-29T00:59:59.500000"), utc("2023-10-29T01:00:00.250000")}, {{5}, {6}})};
  // The two samples lie 750 ms apart on either side of the change. The local text steps back from
  // 02:59:59.50 to 02:00:00.25 while the microsecond column goes on rising, so that column is the
  // one that keeps the order plain. The column name keeps +0200 although the second row is at
  // +0100.
  ExportTable table = format_buckets(elements, 0, berlin());
  EXPECT_EQ(csv_text(table),
            "time [UTC-OFS=+0200],timestamp [us],0\n"
            "2023-10-29 02:59:59.50,1698541199500000,5\n"
            "2023-10-29 02:00:00.25,1698541200250000,6\n");
}

TEST(DownloadExport, BucketsJoinInSequenceOrderAndShiftByTheClockOffset) {
  std::vector<BucketStreamElement> elements{
      bucket(9, {utc("2023-01-01T10:00:02")}, {{30, 31}}),
      bucket(4, {utc("2023-01-01T10:00:00"), utc("2023-01-01T10:00:01")}, {{10, 11}, {20, 21}}),
  };
  // An element whose data pointer is empty must be passed over. Its seq of 6 puts it between the
  // two real buckets, so a join that stumbled on it would lose or damage the rows after it.
  BucketStreamElement no_data;
  no_data.seq = 6;
  elements.push_back(no_data);
  // The offset is in microseconds and is added to both time columns: 3600000000 us is one hour, so
  // 10:00:00 becomes 11:00:00 and 1672567200000000 becomes 1672570800000000. Seq 4 comes before
  // seq 9 although it was handed over second.
  ExportTable table = format_buckets(elements, 3'600'000'000, date::locate_zone("UTC"));
  EXPECT_EQ(csv_text(table),
            "time [UTC-OFS=+0000],timestamp [us],0,1\n"
            "2023-01-01 11:00:00.00,1672570800000000,10,11\n"
            "2023-01-01 11:00:01.00,1672570801000000,20,21\n"
            "2023-01-01 11:00:02.00,1672570802000000,30,31\n");

}

TEST(DownloadExport, BucketsOfDifferentWidthsAndWithoutATimeAxisAreJoinedWithEmptyCells) {
  // A narrower bucket's missing cells, and a series indexed by row number (no time), are written
  // empty; neither costs the file.
  auto no_time = std::make_shared<ColumnTable>(DType::s16, 2, 2);
  no_time->mutable_values<std::int16_t>()[0] = 7;
  no_time->mutable_values<std::int16_t>()[1] = 8;
  no_time->mutable_values<std::int16_t>()[2] = 9;
  no_time->mutable_values<std::int16_t>()[3] = 10;
  // Seq 11 places the rows without a time after the timed ones, so the first sample, which names
  // the local-time column, still has a time.
  BucketStreamElement rows_only;
  rows_only.seq = 11;
  rows_only.data = no_time;
  std::vector<BucketStreamElement> elements{
      bucket(4, {utc("2023-01-01T10:00:00")}, {{10, 11}}),
      bucket(10, {utc("2023-01-01T10:00:03")}, {{1, 2, 3}}),
      rows_only,
  };
  // The widest bucket sets three columns. "10,11," ends in a comma because its third cell is
  // empty, and the rows without a time begin with two empty cells, one for the local text and one
  // for the timestamp.
  const char* expected =
      "time [UTC-OFS=+0000],timestamp [us],0,1,2\n"
      "2023-01-01 10:00:00.00,1672567200000000,10,11,\n"
      "2023-01-01 10:00:03.00,1672567203000000,1,2,3\n"
      ",,7,8,\n"
      ",,9,10,\n";
  EXPECT_EQ(csv_text(format_buckets(elements, 0, date::locate_zone("UTC"))), expected);

  // The file written bucket by bucket says the same after its header lines.
  Json metadata{{"ble_address", "X"}, {"settings_str", ""}};
  std::ostringstream streamed;
  std::int64_t first = write_export(streamed, elements, "cbta:d", 0, metadata, 0, date::locate_zone("UTC"));
  EXPECT_EQ(first, utc("2023-01-01T10:00:00"));
  std::string text = streamed.str();
  // Cut from the first line break on: write_export names the columns after the storage format,
  // while the joined table here keeps plain numbers, so only the rows can be compared.
  std::string rows = std::string(expected).substr(std::string(expected).find('\n'));
  EXPECT_EQ(text.substr(text.size() - rows.size()), rows) << text;
}

TEST(DownloadExport, AComputerTimeZoneThatCannotBeFoundIsAnErrorNamingIt) {
  // Never a silent switch to UTC: a file in another zone than the user believes is worse than none.
  ::setenv("TZ", "Mars/Olympus_Mons", 1);
  try {
    // A null zone makes export_zone call the lookup. The lookup's exception must come out as an
    // ExportError that holds both the TZ value in quotes and the lookup's own words.
    export_zone(nullptr, []() -> const date::time_zone* { throw std::runtime_error("no /etc/localtime"); });
    FAIL() << "an unknown zone was accepted";
  } catch (const ExportError& e) {
    EXPECT_NE(std::string(e.what()).find("\"Mars/Olympus_Mons\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("no /etc/localtime"), std::string::npos) << e.what();
  }
  ::unsetenv("TZ");
  // A zone that was given is returned as it is; the lookup's result counts only when the zone is
  // null, as in the next check.
  EXPECT_EQ(export_zone(berlin()), berlin());
  EXPECT_EQ(export_zone(nullptr, [] { return berlin(); }), berlin());
}

TEST(DownloadExport, LoggingDataFormatOneUnpacksAndRescales) {
  // fw_native of format 1: hf_a0, temp_a0, hr, acc_x_y, acc_z_bat, cbt, status.
  std::vector<BucketStreamElement> elements{bucket(
      1, {utc("2023-06-01T08:00:00"), utc("2023-06-01T08:00:01")},
      {{100, -20, 61, static_cast<std::int16_t>(0x80FF), static_cast<std::int16_t>(0x7F05), -1, -32768},
       {101, 10, 62, 0x0102, static_cast<std::int16_t>(0x80C8), -28636, 3}})};
  ExportTable table = format_buckets(elements, 0, date::locate_zone("UTC"));
  format_df_logging_native_to_csv(table, 1);
  // The high byte of acc_x_y is ax and the low byte ay, both signed: 0x80FF gives -128 and -1. The
  // low byte of acc_z_bat is unsigned, and the battery values fit 2500 + 10 * byte: 0xC8 is 200,
  // so 4500. The temperatures fit 2 * raw + 24536: -20 gives 24496. status and cbt are read
  // unsigned, so -28636 becomes 65536 - 28636 = 36900, and status moves forward to third place.
  EXPECT_EQ(csv_text(table),
            "time [UTC-OFS=+0000],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,az,battery_voltage [mV],"
            "cbt [mC]\n"
            "2023-06-01 08:00:00.00,1685606400000000,100,24496,32768,61,-128,-1,127,2550,65535\n"
            "2023-06-01 08:00:01.00,1685606401000000,101,24556,3,62,1,2,-128,4500,36900\n");
}

TEST(DownloadExport, LoggingDataFormatZeroOnlyNamesAndUnknownFormatsFail) {
  std::vector<BucketStreamElement> elements{bucket(1, {utc("2023-06-01T08:00:00")}, {{1, -2, 3}})};
  ExportTable table = format_buckets(elements, 0, date::locate_zone("UTC"));
  // Taken before the conversion, because that call changes its table in place; the failing calls
  // below need one that is still unnamed.
  ExportTable copy = table;
  format_df_logging_native_to_csv(table, 0);
  // The names stop at the table's own width: three data columns get three names after the
  // timestamp, although this format names more. The values stay as stored, so -2 is not read as
  // unsigned here.
  EXPECT_EQ(table.names, (std::vector<std::string>{"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "hf_a1 [counts]"}));
  EXPECT_EQ(table.columns[2], (std::vector<std::int64_t>{-2}));
  try {
    format_df_logging_native_to_csv(copy, 7);
    ADD_FAILURE() << "format 7 accepted";
  } catch (const ExportError& e) {
    EXPECT_STREQ(e.what(), "Unsupported storage format: 7");
  }
  EXPECT_THROW(format_df_history(copy, 2), ExportError);
}

TEST(DownloadExport, PreviewDropsRowsBefore2018AndReadsTemperaturesUnsigned) {
  const std::int64_t limit = PREVIEW_MIN_TIMESTAMP_US;
  for (int format : {0, 1}) {
    SCOPED_TRACE(format);
    std::vector<std::vector<std::int16_t>> rows{{-5, -6, 60, 7, 1}, {-5, -6, 61, 8, 1}, {25, 370, 62, 9, 1}};
    // The times sit around the limit: one microsecond below is dropped, while the limit itself is
    // kept. The dropped row has to leave the index and the columns together, or values would stand
    // beside the wrong times.
    std::vector<BucketStreamElement> elements{bucket(2, {limit - 1, limit, limit + 10'000'000}, rows)};
    ExportTable table = format_buckets(elements, 0, date::locate_zone("UTC"));
    if (format == 0) table.columns.pop_back();  // format 0's preview has one column fewer
    format_df_history(table, format);
    ASSERT_EQ(table.rows(), 2u);
    EXPECT_EQ(table.index().front(), limit);
    const auto& names = COLUMN_NAMES().at(format).history;
    EXPECT_EQ(table.names, std::vector<std::string>(names.begin(), names.begin() + static_cast<long>(table.columns.size())));
    EXPECT_EQ(*table.column("cbt [mC]"), (std::vector<std::int64_t>{65530, 370}));
    // Format 0 reads the raw temperature unsigned, so -5 becomes 65531. Format 1 keeps the sign
    // and multiplies by ten: -5 gives -50 and 25 gives 250. cbt is unsigned in both formats, so -6
    // becomes 65530.
    std::vector<std::int64_t> temp = format == 0 ? std::vector<std::int64_t>{65531, 25} : std::vector<std::int64_t>{-50, 250};
    EXPECT_EQ(*table.column("temp_a0 [mC]"), temp);
  }
}

TEST(DownloadExport, EstimateTexts) {
  struct Case {
    double seconds;
    const char* text;
  };
  // Halves go to the even number: 90 s is 1.5 min and 150 s is 2.5 min, and both read "2 min".
  // Hours are not used, so 3600 s stays "60 min".
  const Case cases[] = {
      {24, "Estimated download time: 24 s"},   {30, "Estimated download time: 30 s"},
      {90, "Estimated download time: 2 min"},  {150, "Estimated download time: 2 min"},
      {0, "Estimated download time: 0 s"},     {3600, "Estimated download time: 60 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_text(c.seconds), c.text) << c.seconds;
  EXPECT_DOUBLE_EQ(calculate_download_time(1000, "cbta:d"), 76.754);
  EXPECT_DOUBLE_EQ(calculate_download_time(1000, "cbta:h"), 1.216);
  EXPECT_EQ(estimate_text(calculate_download_time(1000, "cbta:h")), "Estimated download time: 1 s");
}

TEST(DownloadExport, FileOfAnEmptyTableHoldsOnlyTheHeader) {
  Json metadata{{"ble_address", "X"}, {"settings_str", ""}};
  // With no rows even the column line is left out. The header still has its 15 lines although the
  // metadata has just two keys, since a missing key leaves its value empty and not its line out.
  ExportTable empty = format_buckets({}, 0, berlin());
  std::ostringstream out;
  write_csv(out, &empty, &metadata);
  std::string text = out.str();
  EXPECT_EQ(text, csv_header(metadata));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 15);
}

TEST(DownloadExport, BucketByBucketExportIsTheJoinedTablesText) {
  const std::int64_t limit = PREVIEW_MIN_TIMESTAMP_US;
  // Builds two rows of seven cells and cuts them to the wanted width, so one pattern serves the
  // 7-column logging layouts and the 4- and 5-column previews. The negative and packed cells make
  // a difference in sign or byte handling between the two writers show up.
  auto rows = [](std::int16_t base, std::size_t width) {
    std::vector<std::vector<std::int16_t>> out{{base, -1, 60, 0x0102, static_cast<std::int16_t>(0x80C8), -7, 1},
                                               {static_cast<std::int16_t>(base + 1), 5, 61, -2, 0x7F05, 9, -3}};
    for (auto& r : out) r.resize(width);
    return out;
  };
  Json metadata{{"ble_address", "C0:FF:EE:01:23:45"}, {"settings_str", "x=1"}};
  struct Case {
    const char* endpoint;
    int format;
    std::size_t width;
  };
  for (const Case& c : {Case{"cbta:d", 0, 7}, Case{"cbta:d", 1, 7}, Case{"cbta:h", 0, 4}, Case{"cbta:h", 1, 5}}) {
    SCOPED_TRACE(fmt::format("{} format {}", c.endpoint, c.format));
    // Out of order, and the first bucket (by seq) before 2018 even when shifted: dropped from a
    // preview but still naming the index.
    std::vector<BucketStreamElement> elements{bucket(9, {limit + 3'000'000, limit + 4'000'000}, rows(30, c.width)),
                                              bucket(2, {limit - 20, limit - 10}, rows(10, c.width)),
                                              bucket(5, {limit, limit + 1'000'000}, rows(20, c.width))};
    bool logging = std::string(c.endpoint) == "cbta:d";
    // An offset of 7 us is enough to show that it is applied before the row filter and in the
    // returned time, yet too small to lift the bucket at limit - 20 over the limit.
    ExportTable table = format_buckets(elements, 7, berlin());
    if (logging) {
      format_df_logging_native_to_csv(table, c.format);
    } else {
      format_df_history(table, c.format);
    }
    std::ostringstream joined;
    write_csv(joined, &table, &metadata);
    std::ostringstream streamed;
    std::int64_t first = write_export(streamed, elements, c.endpoint, c.format, metadata, 7, berlin());
    EXPECT_EQ(streamed.str(), joined.str());
    // The logging export begins at limit - 20 + 7 = limit - 13. The preview drops that whole
    // bucket, so its first written sample is limit + 7, and four of the six rows remain.
    EXPECT_EQ(first, logging ? limit - 13 : limit + 7);
    EXPECT_EQ(table.rows(), logging ? 6u : 4u);
  }
  // A layout wider than the format's names does not export.
  std::vector<BucketStreamElement> wide{bucket(1, {limit}, {{1, 2, 3, 4, 5, 6, 7}})};
  std::ostringstream ignored;
  EXPECT_THROW(write_export(ignored, wide, "cbta:h", 1, metadata, 0, berlin()), ExportError);
}
