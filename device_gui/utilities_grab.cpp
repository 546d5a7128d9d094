// The README's picture of the Utilities tab: the research tool's window on simulated sensors,
// three of them selected, "Get device info" pressed, and the window saved as a PNG once the
// information is in (the first sensor's lines unfolded):
//   utilities_grab OUTPUT.png   ->   "600x850 colours=2741"
// scripts/screenshot runs it on its virtual display.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <cstdio>
#include <memory>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/grab_report.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/scan_frame.hpp"
#include "device_gui/window/tabs.hpp"
#include "device_gui/window/utilities_frame.hpp"

using namespace device_gui;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: utilities_grab OUTPUT.png\n");
    return 2;
  }
  QApplication app(argc, argv);
  constexpr int WAIT_MS = 120000;
  SimFleetOptions fleet;
  fleet.sensors = 6;
  fleet.seed = 3;
  brivane_firmware_api::DeviceSettings settings;
  settings.scan_timeout = 1;
  UtilitiesSetup setup;
  setup.channels = {{"stable", "Stable"}, {"beta", "Beta"}};
  DeviceGui gui(window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
                research_tool_tabs(ResearchToolOptions{}, TabServices{.utilities = setup}), settings, std::make_unique<SimBackend>(std::nullopt, fleet));
  gui.root().show();
  auto* frame = dynamic_cast<UtilitiesFrame*>(gui.tab_frames().at(0));
  if (frame == nullptr) return 1;
  if (!QTest::qWaitFor([&] { return gui.scanned_devices().size() == fleet.sensors; }, WAIT_MS)) {
    std::fprintf(stderr, "utilities_grab: the sensors were not all listed\n");
    return 1;
  }
  gui.set_device_selection({0, 1, 2});
  frame->_button_device_info->click();
  if (!QTest::qWaitFor([&] { return frame->_label_update_title->text() == "Device info fetched"; }, WAIT_MS)) {
    std::fprintf(stderr, "utilities_grab: the device information did not come: %s\n",
                 frame->_label_update_title->text().toUtf8().constData());
    return 1;
  }
  QTreeWidget* tree = frame->_device_table->table->treeview;
  if (tree->topLevelItemCount() > 0) tree->topLevelItem(0)->setExpanded(true);
  QTest::qWait(500);  // lets the window draw the unfolded row
  return save_and_report(gui.root().grab().toImage(), argv[1], "utilities_grab");
}
