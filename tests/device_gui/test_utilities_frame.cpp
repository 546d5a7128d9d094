// The Utilities tab on a simulated fleet: its layout and names, device information of two
// sensors in their rows, a state set that the sensors then advertise, and one sensor's failure
// leaving the other's work done.
#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "brivane_firmware_api/rest/rest.hpp"
#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/tabs.hpp"
#include "device_gui/window/utilities_frame.hpp"
#include "tests/device_gui/utilities_window.hpp"
#include "sim/fleet/fleet.hpp"

using namespace device_gui;
using brivane_firmware_api::DeviceSettings;

namespace {

constexpr int WAIT_MS = 60000;  // a bound for a loaded machine, never a sleep

std::string text(const QLabel* label) { return label->text().toStdString(); }

using SimWindow = brivane_test::UtilitiesWindow;

}  // namespace

class UtilitiesFrameTest : public QObject {
  Q_OBJECT

  QTemporaryDir _config;

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(_config.isValid());
    qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
  }

  void theFrameHasItsBoxButtonsAndLog() {
    SimWindow w;
    QVERIFY(w.frame != nullptr);
    QCOMPARE(w.gui->notebook().tabText(0), QString("Utilities"));
    std::vector<std::string> choices = w.frame->_combobox_dev_status->values();
    QCOMPARE(choices, (std::vector<std::string>{"Logging", "Download ready", "Measuring", "Shipping", "Ready", "Factory reset"}));
    QCOMPARE(w.frame->_combobox_dev_status->input(), std::string("Logging"));
    QCOMPARE(w.frame->_combobox_dev_status->combobox->accessibleName(), QString("Device state"));
    std::vector<std::string> buttons;
    for (auto* b : w.frame->findChildren<QPushButton*>()) {
      QCOMPARE(b->accessibleName(), b->text());
      buttons.push_back(b->text().toStdString());
    }
    QCOMPARE(buttons, (std::vector<std::string>{"Set state", "Get device info", "Set subject info", "Discover HRM", "Pair HRM",
                                                "Algorithm mode", "Advanced settings", "Sync from DMS"}));
    QTreeWidget* tree = w.frame->_device_table->table->treeview;
    QCOMPARE(tree->accessibleName(), QString("Update log"));
    QCOMPARE(tree->header()->sectionSize(0), 210);
    QCOMPARE(tree->header()->sectionResizeMode(0), QHeaderView::Fixed);
    QVERIFY(w.frame->_progressbar_update->parentWidget()->isHidden());
    QVERIFY(w.frame->_label_progressbar_title->isHidden());
    QCOMPARE(text(w.frame->_label_update_title), std::string());

    // Nothing selected: nothing happens but the line.
    QTest::mouseClick(w.frame->_button_device_info, Qt::LeftButton);
    QCOMPARE(text(w.frame->_label_update_title), std::string("No device(s) selected"));
    QVERIFY(w.idle());
    // A dialog's operation checks the selection before any dialog opens.
    QTest::mouseClick(w.frame->_button_hr_pairing, Qt::LeftButton);
    QCOMPARE(text(w.frame->_label_update_title), std::string("No device(s) selected"));
    QVERIFY(QApplication::activeModalWidget() == nullptr);
    QVERIFY(w.idle());
  }

  void theProgressHandlerTakesEveryShape() {
    SimWindow w;
    QVERIFY(w.select_both());
    auto devices = w.scan().selected_devices_cb();
    // The frame knows the devices of the operation it runs; start one and look at its updates.
    QTest::mouseClick(w.frame->_button_device_info, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(w.idle(), WAIT_MS);
    w.frame->_progress_cb(std::string("one more line"));
    QCOMPARE(text(w.frame->_label_update_title), std::string("Device info fetched\none more line"));
    w.frame->_progress_cb(0.5);
    QCOMPARE(w.frame->_progressbar_update->value(), 500);
    w.frame->_progress_cb(ProcessingUpdate{"TAVO 12:34", 1, 2});
    QCOMPARE(w.frame->_progressbar_update->value(), 0);
    QCOMPARE(text(w.frame->_label_progressbar_title), std::string("Processing TAVO 12:34 (Device 1 / 2)"));
    w.frame->_progress_cb(DeviceMessage{devices[0].address(), devices[0].name(), "a note"});
    w.frame->_progress_cb(DeviceError{devices[0].address(), devices[0].name(), "Error:", "RuntimeError", "it broke"});
    auto lines = w.messages(devices[0].address());
    QCOMPARE(lines.at(lines.size() - 2), std::string("a note"));
    QCOMPARE(lines.back(), std::string("Error: it broke"));
    // The device's row (rows come in the order the devices first reported) shows its latest note.
    const auto& known = w.frame->_device_table->devices();
    auto row = static_cast<std::size_t>(std::find(known.begin(), known.end(), devices[0]) - known.begin());
    QCOMPARE(w.frame->_device_table->table->cell(row, 0), std::string("Error: it broke"));
    QCOMPARE(w.frame->_device_table->table->row_item(row)->data(0, Qt::AccessibleDescriptionRole).toString(),
             QString("Error: it broke"));
  }

  void deviceInfoOfTwoSensorsAndTheStateTheyAdvertiseAfterwards() {
    SimWindow w;
    w.a->sensor().set_battery(3912, 66);
    QVERIFY(w.select_both());
    QTest::mouseClick(w.frame->_button_device_info, Qt::LeftButton);
    QVERIFY(!w.frame->_progressbar_update->parentWidget()->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(text(w.frame->_label_update_title), std::string("Device info fetched"), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(w.idle(), WAIT_MS);
    QVERIFY(w.frame->_progressbar_update->parentWidget()->isHidden());
    for (auto* sensor : {w.a, w.b}) {
      auto lines = w.messages(sensor->address());
      const std::vector<std::string> prefixes = {
          "Connecting to device '" + sensor->name() + "'", "ANT ID: " + std::to_string(sensor->ant_id()),
          "Firmware version: 0.4.2", "Firmware channel: Stable (id: 1)", "Battery voltage: ", "Permission level: A",
          "Storage: ", "Paired ANT HRMs: ", "Paired BLE HRMs: ", "Standby mode: allowed", "Algorithm mode: ",
          "Temperatures via ANT Moxy profile: ", "User settings: id=", "Calibration: ", "Sensor data: Tskin="};
      QCOMPARE(lines.size(), prefixes.size());
      for (std::size_t i = 0; i < prefixes.size(); ++i) {
        QVERIFY2(lines[i].rfind(prefixes[i], 0) == 0, lines[i].c_str());
      }
    }
    QCOMPARE(w.messages(w.a->address()).at(4), std::string("Battery voltage: 3.912V (66%)"));

    // "Logging" is the box's first choice.
    QTest::mouseClick(w.frame->_button_set_state, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(text(w.frame->_label_update_title), std::string("Status setting finished"), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(w.idle(), WAIT_MS);
    for (auto* sensor : {w.a, w.b}) {
      auto lines = w.messages(sensor->address());
      QCOMPARE(lines.back(), std::string("Device successfully set to 'LOGGING'"));
    }
    // The scan again: both sensors advertise logging.
    w.scan().scan_cb();
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
          auto found = w.scan().scanned_devices();
          if (found.size() != 2) return false;
          for (const auto& d : found) {
            if (d.adv_data().status != DeviceStatus::LOGGING) return false;
          }
          return true;
        }(),
        WAIT_MS);
  }

  // The questions of Set state come through the window's yes/no box: the factory reset before
  // any sensor is contacted, the data-loss question of a download-ready sensor from its job.
  void setStateAsksBeforeDataIsLost() {
    SimWindow w;
    w.b->set_status(DeviceStatus::DOWNLOAD_READY);
    std::vector<std::string> asked;
    w.gui->assets().set_yes_no_box([&](const std::string& title, const std::string& message, const std::string&) {
      asked.push_back(title + ": " + message);
      return std::string("no");
    });
    QVERIFY(w.select_both());
    w.frame->_combobox_dev_status->combobox->setCurrentText("Factory reset");
    QTest::mouseClick(w.frame->_button_set_state, Qt::LeftButton);
    QCOMPARE(text(w.frame->_label_update_title), std::string("User aborted change of device state."));
    QCOMPARE(asked.size(), std::size_t{1});
    QVERIFY(asked[0].find("Are you sure you want to perform a factory reset?") != std::string::npos);
    QCOMPARE(w.a->links_started(), std::size_t{0});
    QVERIFY(w.idle());

    w.frame->_combobox_dev_status->combobox->setCurrentText("Ready");
    QTest::mouseClick(w.frame->_button_set_state, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(text(w.frame->_label_update_title), std::string("Status setting finished"), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(w.idle(), WAIT_MS);
    QCOMPARE(asked.size(), std::size_t{2});
    QCOMPARE(asked[1], "Warning: Device [" + w.b->address() +
                           "] has data ready for download.\nChanging status will erase all data on device. Continue?");
    QCOMPARE(w.messages(w.b->address()).back(), std::string("Manually skipped."));
    QCOMPARE(w.b->sensor().status(), DeviceStatus::DOWNLOAD_READY);
    QCOMPARE(w.messages(w.a->address()).back(), std::string("Device successfully set to 'READY'"));
  }

  void oneSensorsFailureLeavesTheOthersWorkDone() {
    SimWindow w;
    w.b->sensor().set_request_hook([](const std::string& request) {
      if (request == "R /version") throw brivane_firmware_api::UnavailableError("busy");
    });
    QVERIFY(w.select_both());
    QTest::mouseClick(w.frame->_button_device_info, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(text(w.frame->_label_update_title), std::string("Device info fetched"), WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(w.idle(), WAIT_MS);
    QCOMPARE(w.messages(w.a->address()).size(), std::size_t{15});
    auto bad = w.messages(w.b->address());
    QCOMPARE(bad.size(), std::size_t{3});
    QVERIFY2(bad.back().rfind("Error: ", 0) == 0, bad.back().c_str());
    // The window is usable again.
    QVERIFY(w.frame->_button_device_info->isEnabled());
    w.b->sensor().set_request_hook(nullptr);
  }
};

QTEST_MAIN(UtilitiesFrameTest)
#include "test_utilities_frame.moc"
