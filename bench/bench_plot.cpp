// The plot of a long recording: a one-million-row CSV written by the export, read back, decimated
// to the pixels and drawn offscreen into an image (plot_1m_rows_ms=, CSV reading included), and
// the decimation alone (plot_decimate_1m_ms=, every signal of the file).
//   bench_plot [ROWS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QPixmap>
#include <QPushButton>

#include "device_gui/download/export.hpp"
#include "device_gui/plot/recording_csv.hpp"
#include "device_gui/window/plot_view.hpp"

using namespace device_gui;
namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Format 1 logging data as the export writes it: 10 columns, one sample each 10 ms.
void write_recording(const fs::path& file, std::size_t rows) {
  ExportTable table;
  table.index_name = "time [UTC-OFS=+0000]";
  table.zone = date::locate_zone("UTC");
  table.names = {"timestamp [us]", "hf_a0 [counts]", "temp_a0 [mC]", "status", "hr", "ax", "ay", "az",
                 "battery_voltage [mV]", "cbt [mC]"};
  // The column count follows the names, so names are filled first; the fill loop below indexes
  // columns 0 to 9 and needs ten of them.
  table.columns.resize(table.names.size());
  for (auto& c : table.columns) c.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const auto t = static_cast<std::int64_t>(i);
    // Microseconds, in steps of 10,000 for the 10 ms spacing.
    table.columns[0].push_back(1'700'000'000'000'000 + t * 10'000);
    // Jumps widely from row to row within -2000 to 1999 (row 1 gives 1919, row 2 gives 1838), so
    // neighbouring samples differ, unlike in the slow columns below.
    table.columns[1].push_back((t * 7919) % 4000 - 2000);
    table.columns[2].push_back(33000 + (t % 5000) / 10);
    table.columns[3].push_back(0);
    table.columns[4].push_back(60 + (t / 1000) % 90);
    table.columns[5].push_back(t % 7 - 3);
    table.columns[6].push_back(t % 5 - 2);
    table.columns[7].push_back(64);
    // Integer division makes a staircase: one count down every 10,000 rows, from 4100 to 4001 over
    // a million rows.
    table.columns[8].push_back(4100 - t / 10000);
    table.columns[9].push_back(37000 + (t % 100000) / 100);
  }
  Json metadata = {{"ble_address", "C0:FF:EE:01:23:45"}, {"settings_str", "a=1"}};
  // The stream closes when the function returns, which flushes the data before main measures and
  // reads the file.
  std::ofstream out(file, std::ios::binary);
  write_csv(out, &table, &metadata);
}

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform when QApplication is constructed, so this has to come first. A platform
  // already set in the environment is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const std::size_t rows = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 1'000'000;
  const fs::path file = fs::temp_directory_path() / "bench-plot.csv";
  write_recording(file, rows);
  std::printf("plot_rows=%zu\nplot_file_mb=%.1f\n", rows, static_cast<double>(fs::file_size(file)) / 1e6);

  auto start = std::chrono::steady_clock::now();
  Recording recording = read_recording(file);
  const double read_ms = ms_since(start);
  {
    PlotView view(nullptr, recording, "bench", 1200);
    view.reset_button->hide();
    // Set before show(), so the widget is laid out and treated as visible without a window
    // appearing.
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.resize(1200, 700);
    view.show();
    // Handles the events queued by show() before the picture is taken.
    QApplication::processEvents();
    QPixmap picture = view.grab();
    if (picture.isNull()) return 1;
  }
  // Counted from before the CSV reading, and taken after the view's scope ends, so its destruction
  // is included.
  const double total_ms = ms_since(start);

  // The decimation alone, best of five (the machine is shared).
  double best = 1e9;
  std::size_t points = 0;
  for (int round = 0; round < 5; ++round) {
    auto t = std::chrono::steady_clock::now();
    // Reset each round, so the printed count covers one pass over the channels, not the sum of
    // five.
    points = 0;
    for (const auto& channel : recording.channels) {
      // Spans the full time range with the same 1200 as the view above.
      points += decimate_min_max(recording.time_ms, channel.values, recording.time_ms.front(), recording.time_ms.back(), 1200)
                    .size();
    }
    best = std::min(best, ms_since(t));
  }
  std::printf("plot_read_ms=%.1f\nplot_1m_rows_ms=%.1f\nplot_decimate_1m_ms=%.2f\nplot_signals=%zu\nplot_points=%zu\n",
              read_ms, total_ms, best, recording.channels.size(), points);
  fs::remove(file);
  return 0;
}
