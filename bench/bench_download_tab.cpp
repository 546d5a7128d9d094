// The Download tab while twelve simulated sensors download through three virtual dongles: the GUI
// thread's longest stall from the press of "Download" to the end (a 1 ms timer on the GUI thread;
// a late tick is time the window could not respond), and how long the whole download took.
//   download_tab_max_stall_ms=  download_tab_s=  download_tab_files=
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/window/download_frame.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/tabs.hpp"

using namespace device_gui;
namespace fs = std::filesystem;

// Everything here runs on the GUI thread: the handler of one 1 ms timer presses the button once
// the scan is complete, measures the stalls and notices the end, so no second thread touches the
// widgets.
int main(int argc, char** argv) {
  // Set before QApplication is constructed, since its constructor picks the platform plugin; a
  // value already in the environment wins.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  constexpr std::size_t sensors = 12;
  const fs::path root = fs::temp_directory_path() / "bench-download-tab";
  // Files left by a run that ended early would otherwise be counted with this run's.
  fs::remove_all(root);

  SimFleetOptions options;
  options.sensors = sensors;
  options.dongles = 3;
  options.download_ready_every = 1;
  options.recorded_buckets = 96;
  options.seed = 7;
  brivane_firmware_api::InstallationSettings installation;
  installation.save_folder = root / "recordings";
  brivane_firmware_api::DeviceSettings settings;
  settings.scan_timeout = 0.5;
  DeviceGui gui(window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
                research_tool_tabs(ResearchToolOptions{}, TabServices{.settings = installation, .settings_file = root / "settings.cfg"}), settings,
                std::make_unique<SimBackend>(std::nullopt, options), [] { return std::vector<std::string>{}; });
  gui.root().show();
  DownloadFrame* frame = nullptr;
  for (QWidget* tab : gui.tab_frames()) {
    if (auto* f = dynamic_cast<DownloadFrame*>(tab)) frame = f;
  }
  gui.notebook().setCurrentWidget(frame);

  QElapsedTimer clock;
  clock.start();
  // -1 means not yet happened; together started and ended tell the probe whether it is waiting,
  // measuring or finished.
  qint64 started = -1, ended = -1, last_tick = 0, max_stall = 0;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  probe.setInterval(1);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    // Waits for the full set of sensors, and started < 0 lets the press happen only once.
    if (started < 0 && gui.scan_frame().scanned_devices().size() == sensors) {
      std::vector<std::size_t> all;
      for (std::size_t i = 0; i < sensors; ++i) all.push_back(i);
      gui.set_device_selection(all);
      frame->download_button->click();
      started = clock.elapsed();
    } else if (started >= 0 && ended < 0) {
      // The timer's own 1 ms is taken off: a tick at 126 after one at 100 counts as a stall of 25.
      if (now - last_tick - 1 > max_stall) max_stall = now - last_tick - 1;
      if (!frame->working()) {
        ended = now;
        QTimer::singleShot(0, &app, [] { QApplication::quit(); });
      }
    }
    // Read afresh rather than copied from now, so the time this handler takes is not counted as a
    // stall.
    last_tick = clock.elapsed();
  });
  probe.start();
  // Gives up after ten minutes; ended is then still -1 and the run returns 1.
  QTimer::singleShot(600000, &app, [] { QApplication::quit(); });
  QApplication::exec();
  std::size_t files = 0;
  std::error_code ec;
  // With the error code, a missing folder yields an empty walk and a count of 0 instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(root / "recordings", ec)) files += entry.is_regular_file() ? 1 : 0;
  if (ended < 0) {
    std::fprintf(stderr, "the download did not end\n");
    return 1;
  }
  std::printf("download_tab_sensors=%zu\ndownload_tab_files=%zu\ndownload_tab_s=%.1f\ndownload_tab_max_stall_ms=%lld\n",
              sensors, files, static_cast<double>(ended - started) / 1000.0, static_cast<long long>(max_stall));
  fs::remove_all(root);
  return 0;
}
