// The README's pictures of tabs at work: the research tool's window on simulated sensors, driven
// as a user would, and saved as PNG files once the work is done.
//
//   tab_grab utilities OUTPUT.png
//       three sensors selected, "Get device info" pressed, the first sensor's lines unfolded
//   tab_grab download OUTPUT.png PLOT.png
//       every sensor selected, "Download" pressed into a fresh folder, the rows unfolded once the
//       download finished; then the plot of one downloaded preview file in a window of its own
//
// Each saved picture prints its report ("600x850 colours=2741"). scripts/screenshot runs it on its
// virtual display.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/grab_report.hpp"
#include "device_gui/window/download_frame.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/plot_view.hpp"
#include "device_gui/window/scan_frame.hpp"
#include "device_gui/window/tabs.hpp"
#include "device_gui/window/utilities_frame.hpp"

using namespace device_gui;
namespace fs = std::filesystem;

namespace {

constexpr int WAIT_MS = 180000;  // a bound for a loaded machine

int fail(const std::string& why) {
  std::fprintf(stderr, "tab_grab: %s\n", why.c_str());
  return 1;
}

template <typename Frame>
Frame* frame_of(DeviceGui& gui) {
  for (QWidget* tab : gui.tab_frames()) {
    if (auto* f = dynamic_cast<Frame*>(tab)) return f;
  }
  return nullptr;
}

std::unique_ptr<DeviceGui> window_on(const SimFleetOptions& fleet, TabServices services) {
  brivane_firmware_api::DeviceSettings settings;
  settings.scan_timeout = 1;
  auto gui = std::make_unique<DeviceGui>(
      window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
      research_tool_tabs(ResearchToolOptions{}, std::move(services)), settings,
      std::make_unique<SimBackend>(std::nullopt, fleet));
  gui->root().show();
  if (!QTest::qWaitFor([&] { return gui->scanned_devices().size() == fleet.sensors; }, WAIT_MS)) return nullptr;
  return gui;
}

void unfold(QTreeWidget* tree, int rows) {
  for (int i = 0; i < tree->topLevelItemCount() && i < rows; ++i) tree->topLevelItem(i)->setExpanded(true);
}

int utilities(const char* out) {
  SimFleetOptions fleet;
  fleet.sensors = 6;
  fleet.seed = 3;
  UtilitiesSetup setup;
  // The simulated sensors name their channel by its id, as the server lists it.
  setup.channels = ChannelList::known({{"1", "stable"}, {"2", "beta"}});
  auto gui = window_on(fleet, TabServices{.utilities = setup});
  if (!gui) return fail("the sensors were not all listed");
  auto* frame = frame_of<UtilitiesFrame>(*gui);
  if (frame == nullptr) return fail("no Utilities tab");
  gui->set_device_selection({0, 1, 2});
  frame->_button_device_info->click();
  if (!QTest::qWaitFor([&] { return frame->_label_update_title->text() == "Device info fetched"; }, WAIT_MS)) {
    return fail("the device information did not come: " + frame->_label_update_title->text().toStdString());
  }
  unfold(frame->_device_table->table->treeview, 1);
  QTest::qWait(500);  // lets the window draw the unfolded row
  return save_and_report(gui->root().grab().toImage(), out, "tab_grab");
}

int download(const char* out, const char* plot_out) {
  SimFleetOptions fleet;
  fleet.sensors = 6;
  fleet.download_ready_every = 2;
  fleet.seed = 5;
  const fs::path folder = fs::temp_directory_path() / ("tab-grab-" + std::to_string(::getpid()));
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove{folder};
  brivane_firmware_api::InstallationSettings installation;
  installation.save_folder = folder / "Recordings";
  auto gui = window_on(fleet, TabServices{.settings = installation, .settings_file = folder / "settings.cfg"});
  if (!gui) return fail("the sensors were not all listed");
  auto* frame = frame_of<DownloadFrame>(*gui);
  if (frame == nullptr) return fail("no Download tab");
  gui->notebook().setCurrentWidget(frame);
  std::vector<std::size_t> all;
  for (std::size_t i = 0; i < fleet.sensors; ++i) all.push_back(i);
  gui->set_device_selection(all);
  frame->download_button->click();
  if (!QTest::qWaitFor([&] { return !frame->working() && frame->status_title->text().contains("Download finished"); },
                       WAIT_MS)) {
    return fail("the download did not finish: " + frame->status_title->text().toStdString());
  }
  unfold(frame->device_table->table->treeview, 3);
  QTest::qWait(500);
  if (int status = save_and_report(gui->root().grab().toImage(), out, "tab_grab"); status != 0) return status;

  // The preview of the first sensor: hours of a day, where the daily rhythm and the bouts show.
  std::vector<fs::path> previews;
  for (const auto& entry : fs::directory_iterator(installation.save_folder)) {
    if (entry.path().filename().string().ends_with("_PREVIEW.csv")) previews.push_back(entry.path());
  }
  if (previews.empty()) return fail("no preview file was saved");
  std::sort(previews.begin(), previews.end());
  QWidget* plot = open_plot_window(nullptr, previews.front());
  if (plot == nullptr) return fail("the plot did not open");
  plot->resize(900, 560);
  QTest::qWait(500);
  int status = save_and_report(plot->grab().toImage(), plot_out, "tab_grab");
  plot->close();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "utilities" && argc == 3) || (mode == "download" && argc == 4))) {
    std::fprintf(stderr, "usage: tab_grab utilities OUTPUT.png\n       tab_grab download OUTPUT.png PLOT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  try {
    return mode == "utilities" ? utilities(argv[2]) : download(argv[2], argv[3]);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
