#pragma once
// The research tool's window on two simulated sensors behind two virtual dongles, for the tests of
// the Utilities tab and its dialogs: the sensors listed and selected, an operation run to its end,
// and the messages of a sensor's row.
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/tabs.hpp"
#include "device_gui/window/utilities_frame.hpp"
#include "sim/fleet/fleet.hpp"

namespace brivane_test {

inline constexpr int UTILITIES_WAIT_MS = 60000;  // a bound for a loaded machine, never a sleep

struct UtilitiesWindow {
  UtilitiesWindow() {
    device_gui::SimFleetOptions options;
    options.sensors = 0;
    options.dongles = 2;
    options.recorded_buckets = 0;
    options.seed = 11;
    auto sim = std::make_unique<device_gui::SimBackend>(std::nullopt, options);
    backend = sim.get();
    a = &backend->fleet().add_sensor({.address = "C0:11:22:33:12:34"});
    b = &backend->fleet().add_sensor({.address = "C0:11:22:33:AB:CD"});
    brivane_firmware_api::DeviceSettings settings;
    settings.scan_timeout = 0.3;
    device_gui::UtilitiesSetup setup;
    setup.channels = device_gui::ChannelList::known({{"1", "Stable"}});
    gui = std::make_unique<device_gui::DeviceGui>(
        device_gui::window_title(),
        [](QWidget* parent, device_gui::MyDeviceGuiAssets& assets) { return new device_gui::ScanFrame(parent, assets); },
        device_gui::research_tool_tabs(device_gui::ResearchToolOptions{}, device_gui::TabServices{.utilities = setup}),
        settings, std::move(sim), [] { return std::vector<std::string>{}; });
    frame = dynamic_cast<device_gui::UtilitiesFrame*>(gui->tab_frames().at(0));
    // The heart-rate scan polls the sensors; here the polls follow each other at once.
    frame->_hr_options.sleep = [](std::chrono::duration<double>) {};
  }
  device_gui::ScanFrame& scan() { return gui->scan_frame(); }
  // Both sensors listed, then selected.
  bool select_both() {
    if (!QTest::qWaitFor([&] { return scan().scanned_devices().size() == 2; }, UTILITIES_WAIT_MS)) return false;
    gui->set_device_selection({0, 1});
    return scan().selected_devices_cb().size() == 2;
  }
  // The messages of a device's row, oldest first.
  std::vector<std::string> messages(const std::string& address) {
    std::vector<std::string> out;
    const auto& devices = frame->_device_table->devices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].address() != address) continue;
      QTreeWidgetItem* row = frame->_device_table->table->row_item(i);
      for (int k = 0; row && k < row->childCount(); ++k) out.push_back(row->child(k)->text(1).toStdString());
    }
    return out;
  }
  // The first message of a device's row that starts with `prefix`.
  std::string line(const std::string& address, const std::string& prefix) {
    for (const auto& l : messages(address)) {
      if (l.rfind(prefix, 0) == 0) return l;
    }
    return "<no line " + prefix + ">";
  }
  bool idle() { return !gui->assets().busy(); }
  // Runs `button`'s operation to its end and returns the status title.
  std::string run(QPushButton* button) {
    QTest::mouseClick(button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return idle(); }, UTILITIES_WAIT_MS)) return "<still busy>";
    return frame->_label_update_title->text().toStdString();
  }

  device_gui::SimBackend* backend = nullptr;
  sim::FleetSensor* a = nullptr;
  sim::FleetSensor* b = nullptr;
  std::unique_ptr<device_gui::DeviceGui> gui;
  device_gui::UtilitiesFrame* frame = nullptr;
};

}  // namespace brivane_test
