// The simulated sensors record a body, not arbitrary numbers: the model keeps every quantity in
// the range and relation a researcher knows (the core above the skin above the air, a heat flux
// out of the body, a daily rhythm, activity that raises the heart rate at once and the core
// temperature later), and the recordings, downloaded through the download path and read back by
// the plot, show the same in both storage layouts and are the same for the same wearer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>

#include "device_gui/plot/recording_csv.hpp"
#include "sim/storage/physiology.hpp"
#include "tests/device_gui/download_fixture.hpp"

using namespace device_gui;
using namespace brivane_firmware_api;
using brivane_test::files_in;
using brivane_test::fresh_folder;
using brivane_test::LinkedSensor;
using brivane_test::RecordingNotes;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t MINUTE_US = 60'000'000;
// Monday 2024-05-06 00:00 UTC.
constexpr std::int64_t MIDNIGHT_US = 1'714'953'600'000'000;

double hour_of(std::int64_t t) { return static_cast<double>((t - MIDNIGHT_US) % (1440 * MINUTE_US)) / (60.0 * MINUTE_US); }

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  double ma = std::accumulate(a.begin(), a.end(), 0.0) / n;
  double mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
  double sab = 0, saa = 0, sbb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return sab / std::sqrt(saa * sbb);
}

}  // namespace

TEST(SimulatedBody, EveryMinuteOfTwoDaysIsInTheRangeAndOrderOfARealBody) {
  for (std::uint64_t seed : {0u, 1u, 7u, 42u, 1000u}) {
    SCOPED_TRACE(seed);
    sim::Wearer wearer{seed, MIDNIGHT_US};
    double first_battery = sim::body_at(wearer, MIDNIGHT_US).battery_mv;
    for (std::int64_t t = MIDNIGHT_US; t < MIDNIGHT_US + 2 * 1440 * MINUTE_US; t += MINUTE_US) {
      sim::Body b = sim::body_at(wearer, t);
      ASSERT_GE(b.core_c, 36.5) << hour_of(t);
      ASSERT_LE(b.core_c, 38.5) << hour_of(t);
      ASSERT_GE(b.heart_rate_bpm, 50) << hour_of(t);
      ASSERT_LE(b.heart_rate_bpm, 170) << hour_of(t);
      ASSERT_LT(b.skin_c, b.core_c - 1);
      ASSERT_LT(b.outer_c, b.skin_c);
      ASSERT_GT(b.outer_c, b.ambient_c);
      ASSERT_GT(b.heat_flux_wm2, 10);
      ASSERT_LE(b.battery_mv, first_battery + 5);
      // Gravity on one axis: up while awake, the first axis while lying asleep.
      int down = b.asleep ? 0 : 2;
      ASSERT_NEAR(b.accel_g[down], 1.0, 0.6);
      ASSERT_NEAR(b.accel_g[(down + 1) % 3], 0.0, 0.6);
      ASSERT_EQ(b.asleep, hour_of(t) >= 23 || hour_of(t) < 7) << hour_of(t);
    }
    EXPECT_LT(sim::body_at(wearer, MIDNIGHT_US + 2 * 1440 * MINUTE_US).battery_mv, first_battery - 100);
  }
}

TEST(SimulatedBody, TheCoreFollowsADailyRhythmAndActivityLaterThanTheHeartRate) {
  for (std::uint64_t seed : {3u, 11u, 12345u}) {
    SCOPED_TRACE(seed);
    sim::Wearer wearer{seed, MIDNIGHT_US};
    // At rest the core is warmest in the late afternoon and coolest before dawn.
    auto mean_rest_core = [&](double from_hour, double to_hour) {
      double sum = 0;
      int n = 0;
      for (double h = from_hour; h < to_hour; h += 1.0 / 60) {
        sim::Body b = sim::body_at(wearer, MIDNIGHT_US + static_cast<std::int64_t>(h * 60) * MINUTE_US);
        if (b.activity > 0.1) continue;
        sum += b.core_c;
        ++n;
      }
      return n > 0 ? sum / n : NAN;
    };
    EXPECT_GT(mean_rest_core(16, 18) - mean_rest_core(4, 6), 0.4);

    std::vector<double> activity, heart_rate, core;
    for (std::int64_t t = MIDNIGHT_US + 7 * 60 * MINUTE_US; t < MIDNIGHT_US + 23 * 60 * MINUTE_US; t += MINUTE_US) {
      sim::Body b = sim::body_at(wearer, t);
      activity.push_back(b.activity);
      heart_rate.push_back(b.heart_rate_bpm);
      core.push_back(b.core_c);
    }
    ASSERT_GT(*std::max_element(activity.begin(), activity.end()), 0.2) << "no activity in a whole day";
    EXPECT_GT(correlation(activity, heart_rate), 0.9);
    // The core answers a quarter of an hour after the effort: it matches activity shifted that
    // far better than activity at the same minute.
    const std::size_t lag = 15;
    std::vector<double> earlier(activity.begin(), activity.end() - lag);
    std::vector<double> later_core(core.begin() + lag, core.end());
    std::vector<double> same_core(core.begin(), core.end() - lag);
    EXPECT_GT(correlation(earlier, later_core), correlation(earlier, same_core) + 0.05);
  }
}

namespace {

struct Downloaded {
  Recording logging;
  Recording preview;
  std::string logging_text;
  std::map<std::string, std::string> files;
};

Downloaded download(int storage_format, std::uint64_t seed, const std::string& folder_name) {
  sim::SensorIdentity id;
  id.storage = sim::StorageSimOptions::sensor(storage_format, seed);
  id.resources["/cbta/data"] = Json{{"format", storage_format}};
  LinkedSensor linked(id);
  linked.sensor.storage().record(96);
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto folder = fresh_folder(folder_name);
  DownloadOptions options = brivane_test::waitless_options(folder);
  RecordingNotes notes;
  SequentialRunner runner;
  std::stop_source stop;
  DownloadDevice device{"TAVO 0001", "C0:FF:EE:01:23:45", [&linked] { return linked.connect(); }, nullptr};
  DownloadRun run = run_download({device}, false, options, notes, runner, stop.get_token());
  EXPECT_TRUE(run.all_saved()) << notes.all();
  Downloaded out;
  out.files = files_in(folder);
  for (const auto& [name, text] : out.files) {
    if (name.find("_PREVIEW") != std::string::npos) {
      out.preview = parse_recording(text);
    } else {
      out.logging = parse_recording(text);
      out.logging_text = text;
    }
  }
  return out;
}

const RecordingSignal* signal(const Recording& r, const std::string& column) {
  for (const auto& s : r.channels) {
    if (s.column == column) return &s;
  }
  return nullptr;
}

// A column of the table that the plot does not draw (the accelerations), from the file's text.
std::vector<double> csv_column(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  for (int i = 0; i < 15; ++i) std::getline(in, line);
  std::getline(in, line);
  std::vector<std::string> header;
  std::stringstream fields(line);
  for (std::string f; std::getline(fields, f, ',');) header.push_back(f);
  auto at = static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  std::vector<double> out;
  if (at == header.size()) return out;
  while (std::getline(in, line)) {
    std::stringstream row(line);
    std::string f;
    for (std::size_t i = 0; i <= at; ++i) std::getline(row, f, ',');
    out.push_back(std::stod(f));
  }
  return out;
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size()); }

}  // namespace

TEST(SimulatedRecording, DownloadedAndPlottedItShowsTheBodyInEitherStorageLayout) {
  struct Case {
    int format;
    std::vector<std::string> logging_columns;  // what the plot draws of the logging file
  };
  const Case cases[] = {
      {0, {"hf_a0 [counts]", "temp_a0 [mC]", "hf_a1 [counts]", "temp_a1 [mC]", "battery_voltage [mV]", "cbt [mC]"}},
      {1, {"hf_a0 [counts]", "temp_a0 [mC]", "hr", "battery_voltage [mV]", "cbt [mC]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    Downloaded d = download(c.format, 5, "body-" + std::to_string(c.format));
    ASSERT_EQ(d.files.size(), 2u);
    std::vector<std::string> drawn;
    for (const auto& s : d.logging.channels) drawn.push_back(s.column);
    EXPECT_EQ(drawn, c.logging_columns);
    ASSERT_GT(d.logging.time_ms.size(), 200u);
    ASSERT_GT(d.preview.time_ms.size(), 200u);
    // Hours of preview, one sample a minute; the logging data every ten seconds.
    EXPECT_GT(d.preview.time_ms.back() - d.preview.time_ms.front(), 3 * 3600e3);
    EXPECT_EQ(d.logging.time_ms[1] - d.logging.time_ms[0], 10e3);

    for (const Recording* r : {&d.logging, &d.preview}) {
      const auto* core = signal(*r, "cbt [mC]");
      const auto* skin = signal(*r, "temp_a0 [mC]");
      ASSERT_TRUE(core && skin);
      for (std::size_t i = 0; i < r->time_ms.size(); ++i) {
        ASSERT_GE(core->values[i], 36.5) << i;
        ASSERT_LE(core->values[i], 38.5) << i;
        ASSERT_LT(skin->values[i], core->values[i] - 1) << i;
        ASSERT_GT(skin->values[i], 30) << i;
      }
      const auto* hr = signal(*r, r == &d.preview ? "hr [bpm]" : "hr");
      if (hr) {
        for (double v : hr->values) ASSERT_TRUE(v >= 50 && v <= 170) << v;
      }
    }
    if (const auto* outer = signal(d.logging, "temp_a1 [mC]")) {
      const auto* skin = signal(d.logging, "temp_a0 [mC]");
      for (std::size_t i = 0; i < outer->values.size(); ++i) ASSERT_LT(outer->values[i], skin->values[i]) << i;
    }
    for (double v : signal(d.preview, c.format == 1 ? "hf [W/m2]" : "hf_a0 [W/m2]")->values) ASSERT_GT(v, 10);
    const auto& battery = signal(d.logging, "battery_voltage [mV]")->values;
    EXPECT_GT(battery.front(), 4.1);
    EXPECT_LT(battery.back(), battery.front());
    EXPECT_GT(battery.back(), 3.4);

    // The two files are two views of one body: where their instants meet, they agree.
    const auto& preview_skin = signal(d.preview, "temp_a0 [mC]")->values;
    const auto& logging_skin = signal(d.logging, "temp_a0 [mC]")->values;
    int met = 0;
    for (std::size_t i = 0, j = 0; i < d.preview.time_ms.size() && j < d.logging.time_ms.size();) {
      if (d.preview.time_ms[i] < d.logging.time_ms[j]) {
        ++i;
      } else if (d.preview.time_ms[i] > d.logging.time_ms[j]) {
        ++j;
      } else {
        EXPECT_NEAR(preview_skin[i], logging_skin[j], 0.011) << i;
        ++met;
        ++i;
        ++j;
      }
    }
    EXPECT_GT(met, 20);

    // Gravity on the vertical axis of a wearer who is up (the recordings start in the morning).
    EXPECT_NEAR(mean(csv_column(d.logging_text, "az")), 64, 6);
    EXPECT_NEAR(mean(csv_column(d.logging_text, "ax")), 0, 6);
    EXPECT_NEAR(mean(csv_column(d.logging_text, "ay")), 0, 6);
  }
}

TEST(SimulatedRecording, TheSameWearerGivesTheSameFilesAndAnotherWearerOthers) {
  auto first = download(1, 9, "wearer-a").files;
  auto again = download(1, 9, "wearer-b").files;
  auto other = download(1, 10, "wearer-c").files;
  EXPECT_EQ(first, again);
  ASSERT_EQ(other.size(), 2u);
  for (const auto& [name, text] : other) EXPECT_EQ(first.count(name), 0u) << "another wearer starts elsewhere";
  std::vector<std::string> texts_first, texts_other;
  for (const auto& [name, text] : first) texts_first.push_back(text.substr(text.find("time [UTC")));
  for (const auto& [name, text] : other) texts_other.push_back(text.substr(text.find("time [UTC")));
  EXPECT_NE(texts_first, texts_other);
}
