// Saved recordings read back for a plot (files the export wrote, and files that are not ours or
// are damaged), and the decimation that keeps every peak.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "device_gui/plot/recording_csv.hpp"
#include "tests/device_gui/recording_fixture.hpp"

using namespace device_gui;
using brivane_test::exported;


TEST(PlotData, AnExportedRecordingReadsBackWithItsSignalsInTheirUnits) {
  Recording r = parse_recording(exported(10));
  EXPECT_EQ(r.header.at("ble_address"), "C0:FF:EE:01:23:45");
  ASSERT_EQ(r.time_ms.size(), 10u);
  EXPECT_DOUBLE_EQ(r.time_ms[1] - r.time_ms[0], 10.0);
  EXPECT_DOUBLE_EQ(r.time_ms[0], 1'700'000'000'000.0);
  std::vector<std::string> columns;
  for (const auto& s : r.channels) columns.push_back(s.column);
  EXPECT_EQ(columns, (std::vector<std::string>{"temp_a0 [mC]", "hr", "battery_voltage [mV]", "cbt [mC]"}));
  const auto& cbt = r.channels.back();
  EXPECT_EQ(cbt.unit, "°C");
  EXPECT_DOUBLE_EQ(cbt.values[2], 37.002);
  EXPECT_EQ(r.channels[1].unit, "bpm");
  EXPECT_DOUBLE_EQ(r.channels[2].values[0], 4.0);  // volts
  EXPECT_TRUE(std::isnan(r.channels[2].values[3]));  // an empty cell is no value, not 0
  EXPECT_TRUE(r.warnings.empty());

  // A heart rate column without a monitor has nothing to show.
  Recording without = parse_recording(exported(5, false));
  for (const auto& s : without.channels) EXPECT_NE(s.column, "hr");
}

TEST(PlotData, FilesThatAreNotOursOrAreDamagedGetAClearMessage) {
  const std::string good = exported(4);
  const std::string header = good.substr(0, good.find("time [UTC-OFS"));
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // part of the error; empty: it reads, with `warning`
    std::string warning = {};
    std::size_t rows = 0;
  } cases[] = {
      {"empty file", "", "first line is not \"sep=,\""},
      {"another program's CSV", "a,b,c\n1,2,3\n", "first line is not \"sep=,\""},
      {"no end of header", "sep=,\nble_address=x\n", "no empty line ends its header"},
      {"no time column", header + "x,y\n1,2\n", "names no local-time column"},
      {"no timestamp", header + "time [UTC-OFS=+0000],cbt [mC]\n2023-01-01 00:00:00.00,1\n", "no \"timestamp [us]\""},
      {"a cell that is no number", header + "time [UTC-OFS=+0000],timestamp [us],cbt [mC]\nt,1,abc\n",
       "Line 17, column \"cbt [mC]\": \"abc\" is no whole number"},
      {"a row too short", header + "time [UTC-OFS=+0000],timestamp [us],cbt [mC]\nt,1\nt,2,3\n", "Line 17 has 2 fields"},
      {"a row too long", header + "time [UTC-OFS=+0000],timestamp [us],cbt [mC]\nt,1,2,3\n", "more fields"},
      {"cut in the middle of the last row", good.substr(0, good.size() - 8), "",
       "The file ends in the middle of line 20", 3},
      {"header only", header, "", "nothing was recorded", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Recording r = parse_recording(c.text);
      ASSERT_TRUE(c.message.empty()) << "read where it should fail";
      EXPECT_EQ(r.time_ms.size(), c.rows);
      ASSERT_FALSE(r.warnings.empty());
      EXPECT_NE(r.warnings.front().find(c.warning), std::string::npos) << r.warnings.front();
    } catch (const RecordingError& e) {
      ASSERT_FALSE(c.message.empty()) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(read_recording("/nonexistent/x.csv"), RecordingError);
}

TEST(PlotData, DecimationKeepsTheExtremesOfEveryPixelColumnInOrder) {
  std::vector<double> x, y;
  for (int i = 0; i < 1000; ++i) {
    x.push_back(i);
    y.push_back(std::sin(i * 0.1));
  }
  y[500] = 9;   // one peak
  y[777] = -9;  // one dip
  y[10] = std::nan("");
  auto points = decimate_min_max(x, y, 0, 999, 50);
  EXPECT_LE(points.size(), 100u);
  bool peak = false, dip = false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    peak = peak || (points[i].x == 500 && points[i].y == 9);
    dip = dip || (points[i].x == 777 && points[i].y == -9);
    if (i > 0) {
      EXPECT_LT(points[i - 1].x, points[i].x);  // in recorded order
    }
    EXPECT_FALSE(std::isnan(points[i].y));
  }
  EXPECT_TRUE(peak);
  EXPECT_TRUE(dip);

  // Fewer samples than columns: every sample stays; outside the range none does.
  auto all = decimate_min_max(x, y, 0, 999, 5000);
  EXPECT_EQ(all.size(), 999u);
  EXPECT_TRUE(decimate_min_max(x, y, 2000, 3000, 50).empty());
  EXPECT_TRUE(decimate_min_max(x, y, 0, 999, 0).empty());
  // One instant only: one column.
  EXPECT_EQ(decimate_min_max({5, 5, 5}, {1, 3, 2}, 5, 5, 10).size(), 2u);
}

TEST(PlotData, TheTimeAxisTicksOnRoundLocalTimes) {
  constexpr double H = 3600e3, M = 60e3, S = 1e3;
  constexpr double MORNING = 1'714'953'600'000.0;  // 2024-05-06 00:00 UTC
  struct Case {
    const char* what;
    double first, last, offset;
    double lo, hi;
    int ticks;
  };
  const Case cases[] = {
      {"hours of a preview", MORNING + 7.5 * H, MORNING + 14.25 * H, 0, MORNING + 7 * H, MORNING + 15 * H, 9},
      // 07:30 UTC is 13:00 at +05:30: the local hours are the ticks.
      {"hours, half an hour off UTC", MORNING + 7.5 * H, MORNING + 14.25 * H, 5.5 * H, MORNING + 7.5 * H,
       MORNING + 14.5 * H, 8},
      {"half an hour of logging data", MORNING + 7 * H + 41 * M, MORNING + 8 * H + 11 * M, 2 * H,
       MORNING + 7 * H + 40 * M, MORNING + 8 * H + 15 * M, 8},
      {"a minute and a half", MORNING + 10 * H + 5 * S, MORNING + 10 * H + 95 * S, 0, MORNING + 10 * H,
       MORNING + 10 * H + 105 * S, 8},
      {"one sample", MORNING + 10 * H + 500, MORNING + 10 * H + 500, 0, MORNING + 10 * H, MORNING + 10 * H + S, 2},
      {"three days", MORNING + 1 * H, MORNING + 73 * H, 0, MORNING, MORNING + 84 * H, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimeTicks t = round_time_ticks(c.first, c.last, c.offset);
    EXPECT_EQ(t.lo_ms, c.lo);
    EXPECT_EQ(t.hi_ms, c.hi);
    EXPECT_EQ(t.ticks, c.ticks);
    EXPECT_LE(t.ticks, 9);
    EXPECT_DOUBLE_EQ(t.lo_ms + (t.ticks - 1) * t.step_ms, t.hi_ms);
  }
  // Nothing to round: the span is kept as it is.
  TimeTicks none = round_time_ticks(NAN, NAN, 0);
  EXPECT_TRUE(std::isnan(none.lo_ms));
}
