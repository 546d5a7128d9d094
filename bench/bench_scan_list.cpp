// The research tool's scan list filling from 500 simulated sensors: how long until the first line
// and until all 500 are listed, and the GUI thread's longest stall meanwhile (a 1 ms timer on the
// GUI thread; a late tick is time the window could not respond).
//   scan_list_first_ms=  scan_list_all_ms=  scan_list_max_stall_ms=
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTimer>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/tabs.hpp"

using namespace device_gui;

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  constexpr std::size_t sensors = 500;

  SimFleetOptions options;
  options.sensors = sensors;
  options.dongles = 1;
  options.recorded_buckets = 0;
  options.seed = 11;
  QElapsedTimer setup;
  setup.start();
  auto backend = std::make_unique<SimBackend>(std::nullopt, options);
  std::printf("scan_fleet_setup_s=%.3f\n", static_cast<double>(setup.elapsed()) / 1000.0);

  brivane_firmware_api::DeviceSettings settings;
  settings.scan_timeout = 1.0;
  QElapsedTimer clock;
  clock.start();
  DeviceGui gui(window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
                research_tool_tabs(ResearchToolOptions{}), settings, std::move(backend),
                [] { return std::vector<std::string>{}; });
  gui.root().show();
  ScanFrame& scan = gui.scan_frame();

  qint64 first_ms = -1, all_ms = -1, last_tick = clock.elapsed(), max_stall = 0;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    const std::size_t listed = scan.scanned_devices().size();
    if (first_ms < 0 && listed > 0) first_ms = now;
    // Stalls count from the first line on: that is when the list fills.
    if (first_ms >= 0 && now - last_tick - 1 > max_stall) max_stall = now - last_tick - 1;
    last_tick = now;
    if (listed >= sensors && all_ms < 0) {
      all_ms = now;
      // One more pass of 500 already-listed sensors also goes through the GUI thread.
      QTimer::singleShot(1500, &app, [] { QApplication::quit(); });
    }
  });
  probe.start();
  QTimer::singleShot(120000, &app, [] { QApplication::quit(); });
  QApplication::exec();
  if (all_ms < 0) {
    std::fprintf(stderr, "only %zu of %zu sensors listed\n", scan.scanned_devices().size(), sensors);
    return 1;
  }
  std::printf("scan_list_sensors=%zu\nscan_list_first_ms=%lld\nscan_list_all_ms=%lld\nscan_list_fill_ms=%lld\n"
              "scan_list_max_stall_ms=%lld\n",
              sensors, static_cast<long long>(first_ms), static_cast<long long>(all_ms),
              static_cast<long long>(all_ms - first_ms), static_cast<long long>(max_stall));
  return 0;
}
