// The research tool's window on a simulated fleet: the scan list filling and keeping its lines,
// the filter and the counts, questions from worker threads, and closing while work runs.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/model/scan_list.hpp"
#include "device_gui/window/app_main.hpp"
#include "device_gui/window/download_frame.hpp"
#include "device_gui/window/groups_frame.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/qt_log.hpp"
#include "device_gui/window/tabs.hpp"
#include "device_gui/window/update_frame.hpp"
#include "sim/fleet/fleet.hpp"
#include "sim/http/http_server.hpp"
#include "tests/support/log_capture.hpp"

using namespace device_gui;
using brivane_firmware_api::DeviceSettings;

namespace {

constexpr int WAIT_MS = 60000;  // a bound for a loaded machine, never a sleep

std::string text(const QLabel* label) { return label->text().toStdString(); }

std::vector<std::string> lines(const ScanFrame& frame) {
  std::vector<std::string> out;
  for (int i = 0; i < frame.list->listbox->count(); ++i) out.push_back(frame.list->listbox->item(i)->text().toStdString());
  return out;
}

// A window over a simulated fleet; sensors are added by the test.
struct SimWindow {
  explicit SimWindow(std::size_t sensors = 0, double scan_timeout = 0.3) {
    SimFleetOptions options;
    options.sensors = sensors;
    options.dongles = 1;
    options.recorded_buckets = 0;
    options.seed = 7;
    auto sim = std::make_unique<SimBackend>(std::nullopt, options);
    backend = sim.get();
    DeviceSettings settings;
    settings.scan_timeout = scan_timeout;
    gui = std::make_unique<DeviceGui>(
        window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
        research_tool_tabs(ResearchToolOptions{}), settings, std::move(sim),
        [] { return std::vector<std::string>{}; });
  }
  ScanFrame& scan() { return gui->scan_frame(); }
  sim::SensorFleet& fleet() { return backend->fleet(); }

  SimBackend* backend = nullptr;
  std::unique_ptr<DeviceGui> gui;
};

// Answers the next message box with `button` once it is shown; records its title and text.
struct BoxAnswerer {
  QMessageBox::StandardButton button;
  std::string title, text;
  bool plain = false;
  QTimer timer;
  explicit BoxAnswerer(QMessageBox::StandardButton b) : button(b) {
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      title = box->windowTitle().toStdString();
      text = box->text().toStdString();
      plain = box->textFormat() == Qt::PlainText;
      timer.stop();
      box->button(button)->click();
    });
    timer.start();
  }
};

// research_tool_main with these arguments (after the program's name).
int start_tool(std::vector<std::string> args, const ResearchToolHooks& hooks) {
  args.insert(args.begin(), "research_tool");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  return research_tool_main(static_cast<int>(argv.size()), argv.data(), hooks);
}

}  // namespace

class WindowTest : public QObject {
  Q_OBJECT

  QTemporaryDir _config;

 private Q_SLOTS:
  // The program's own start writes its log and reads its settings in the per-user folder: a
  // fresh one, not the user's.
  void initTestCase() {
    QVERIFY(_config.isValid());
    qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
  }

  void theWindowHasItsTitleSizeTabsAndScanArea() {
    SimWindow w;
    QCOMPARE(w.gui->root().windowTitle(), QString("Rave Duro Dizevavevez Ezuvadid Ivod (v0.3.8)"));
    QCOMPARE(w.gui->root().size(), QSize(600, 850));
    const std::vector<std::string> tabs = {"Utilities", "Download", "Update", "Cloud", "Device groups"};
    QCOMPARE(w.gui->notebook().count(), static_cast<int>(tabs.size()));
    for (int i = 0; i < w.gui->notebook().count(); ++i) {
      QCOMPARE(w.gui->notebook().tabText(i).toStdString(), tabs[static_cast<std::size_t>(i)]);
      // Every tab holds its screen.
      QWidget* frame = w.gui->tab_frames()[static_cast<std::size_t>(i)];
      const std::string& name = tabs[static_cast<std::size_t>(i)];
      if (name == "Utilities") QVERIFY(dynamic_cast<UtilitiesFrame*>(frame) != nullptr);
      if (name == "Download") QVERIFY(dynamic_cast<DownloadFrame*>(frame) != nullptr);
      if (name == "Update") QVERIFY(dynamic_cast<UpdateFrame*>(frame) != nullptr);
      if (name == "Cloud") QVERIFY(dynamic_cast<CloudFrame*>(frame) != nullptr);
      if (name == "Device groups") QVERIFY(dynamic_cast<DeviceGroupsFrame*>(frame) != nullptr);
    }
    ScanFrame& scan = w.scan();
    QCOMPARE(text(scan.info_label), std::string(INFO_TEXT));
    QCOMPARE(text(scan.adapter_label), std::string("simulated BLE dongles: 1"));
    QCOMPARE(text(scan.label_num_selected), std::string("Devices selected: 0"));
    QCOMPARE(scan.stop_button->text(), QString("Stop scanning"));
    QCOMPARE(scan.scan_button->text(), QString("Scan for devices"));
    // The scan starts with the window.
    QVERIFY(scan.scanning());
    QVERIFY(!scan.stop_button->isHidden());
    QVERIFY(scan.scan_button->isHidden());
  }

  void theScanListFollowsAFleetOf50AndKeepsEachSensorsFirstLine() {
    SimWindow w(50);
    ScanFrame& scan = w.scan();
    QTRY_COMPARE_WITH_TIMEOUT(text(scan.label_num_found), std::string("Devices found: 50"), WAIT_MS);
    std::set<std::string> listed;
    for (const auto& device : scan.scanned_devices()) listed.insert(device.address());
    std::set<std::string> fleet;
    for (auto* sensor : w.fleet().sensors()) fleet.insert(sensor->address());
    QCOMPARE(listed, fleet);
    QCOMPARE(lines(scan).size(), std::size_t{50});

    // A sensor that changes its status keeps its first line; a sensor that appears later is added.
    sim::FleetSensor* changed = w.fleet().sensors().front();
    const auto before = lines(scan);
    changed->set_status(sim::DeviceStatus::DOWNLOAD_READY, true);
    auto& late = w.fleet().add_sensor({.address = "C0:11:22:33:AB:CD", .status = sim::DeviceStatus::DOWNLOAD_READY, .occupied = true});
    QTRY_COMPARE_WITH_TIMEOUT(text(scan.label_num_found), std::string("Devices found: 51"), WAIT_MS);
    const auto after = lines(scan);
    QCOMPARE(std::vector<std::string>(after.begin(), after.begin() + 50), before);
    QCOMPARE(after.back(), fmt::format("{:<5} C0:11:22:33:AB:CD (ANT 43981)    download_ready*", late.name().substr(0, 4)));
    QCOMPARE(after.back(), std::string("TAVO  C0:11:22:33:AB:CD (ANT 43981)    download_ready*"));
  }

  void theFilterSelectsByAddressFragmentsAndTheLabelsCount() {
    SimWindow w;
    for (const char* address : {"C0:11:22:33:AB:76", "C0:11:AB:70:00:01", "C0:11:22:33:DE:01", "C0:11:22:33:BD:12",
                                "C0:11:22:33:44:55"}) {
      w.fleet().add_sensor({.address = address});
    }
    ScanFrame& scan = w.scan();
    QTRY_COMPARE_WITH_TIMEOUT(text(scan.label_num_found), std::string("Devices found: 5"), WAIT_MS);
    auto selected_addresses = [&] {
      std::set<std::string> out;
      for (const auto& d : scan.selected_devices_cb()) out.insert(d.address());
      return out;
    };
    QVERIFY(scan.selected_devices_cb().empty());  // nothing selected is nothing, never everything

    QTest::keyClicks(scan.filter_box, "AB:76, DE, bd12");
    QCOMPARE(text(scan.label_num_selected), std::string("Devices selected: 3"));
    QCOMPARE(selected_addresses(), (std::set<std::string>{"C0:11:22:33:AB:76", "C0:11:22:33:DE:01", "C0:11:22:33:BD:12"}));

    scan.filter_box->selectAll();
    QTest::keyClicks(scan.filter_box, "ab7");  // colons may be left out
    QCOMPARE(text(scan.label_num_selected), std::string("Devices selected: 2"));
    QCOMPARE(selected_addresses(), (std::set<std::string>{"C0:11:22:33:AB:76", "C0:11:AB:70:00:01"}));

    scan.filter_box->selectAll();
    QTest::keyClick(scan.filter_box, Qt::Key_Backspace);
    QCOMPARE(text(scan.label_num_selected), std::string("Devices selected: 0"));
    QVERIFY(scan.selected_devices_cb().empty());

    // Text an assistive tool puts into the box (no key events) selects as typed text does.
    scan.filter_box->setText("DE, bd12");
    QCOMPARE(text(scan.label_num_selected), std::string("Devices selected: 2"));
    QCOMPARE(selected_addresses(), (std::set<std::string>{"C0:11:22:33:DE:01", "C0:11:22:33:BD:12"}));
    scan.filter_box->setText("");
    QVERIFY(scan.selected_devices_cb().empty());

    // By hand, and through the window.
    scan.list->listbox->item(0)->setSelected(true);
    scan.list->listbox->item(4)->setSelected(true);
    QCOMPARE(text(scan.label_num_selected), std::string("Devices selected: 2"));
    w.gui->set_device_selection({1});
    QCOMPARE(text(scan.label_num_selected), std::string("Devices selected: 1"));
    QCOMPARE(scan.selected_devices_cb().size(), std::size_t{1});
    QCOMPARE(scan.selected_devices_cb()[0].address(), scan.scanned_devices()[1].address());
    w.gui->set_device_selection({});
    QCOMPARE(text(scan.label_num_selected), std::string("Devices selected: 0"));
  }

  void stoppingEndsThePassThenShowsScanStopped() {
    brivane_test::LogCapture log;
    SimWindow w;
    ScanFrame& scan = w.scan();
    QTest::mouseClick(scan.stop_button, Qt::LeftButton);
    // The pass runs on, and the button says so at once.
    QVERIFY(scan.scanning());
    QCOMPARE(scan.stop_button->text(), QString("Stopping..."));
    QTRY_VERIFY_WITH_TIMEOUT(!scan.scanning(), WAIT_MS);
    QCOMPARE(scan.stop_button->text(), QString("Stop scanning"));
    QCOMPARE(text(scan.status_label), std::string("Scan stopped"));
    QVERIFY(!scan.status_label->isHidden());
    QVERIFY(scan.stop_button->isHidden());
    QVERIFY(!scan.scan_button->isHidden());
    QVERIFY(log.contains("scan_module: start"));
    QVERIFY(log.contains("scan_module: Scan stopped"));
    // A new scan starts empty.
    QTest::mouseClick(scan.scan_button, Qt::LeftButton);
    QVERIFY(scan.scanning());
    QCOMPARE(text(scan.label_num_found), std::string("Devices found: 0"));
  }

  // What a screen reader and the keyboard meet in the scan area.
  void theScanAreaHasNamesAndTheKeyboardStaysOnItsButtons() {
    SimWindow w;
    ScanFrame& scan = w.scan();
    QVERIFY(!scan.filter_box->accessibleName().isEmpty());
    QVERIFY(!scan.list->listbox->accessibleName().isEmpty());
    for (QPushButton* button : {scan.scan_button, scan.stop_button}) QVERIFY(!button->text().isEmpty());

    w.gui->root().show();
    QApplication::setActiveWindow(&w.gui->root());
    QVERIFY(QTest::qWaitForWindowActive(&w.gui->root()));
    scan.stop_button->setFocus();
    QVERIFY(scan.stop_button->hasFocus());
    QTest::keyClick(scan.stop_button, Qt::Key_Space);
    QCOMPARE(scan.stop_button->text(), QString("Stopping..."));
    QVERIFY(scan.stop_button->hasFocus());
    QTRY_VERIFY_WITH_TIMEOUT(!scan.scanning(), WAIT_MS);
    // The focus moves to the button that took the stopped one's place, not into the filter box.
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(scan.scan_button));
    QTest::keyClick(scan.scan_button, Qt::Key_Space);
    QVERIFY(scan.scanning());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(scan.stop_button));
  }

  void aDongleThatGoesAwayEndsTheScanWithAClearMessage() {
    brivane_test::LogCapture log;
    SimWindow w(3);
    ScanFrame& scan = w.scan();
    QTRY_COMPARE_WITH_TIMEOUT(text(scan.label_num_found), std::string("Devices found: 3"), WAIT_MS);
    w.fleet().close();  // the dongle is pulled out
    QTRY_VERIFY_WITH_TIMEOUT(!scan.scanning(), WAIT_MS);
    QVERIFY(text(scan.status_label).starts_with("Process failed: "));
    QVERIFY(!scan.scan_button->isHidden());
    bool logged = false;
    for (const auto& m : log.messages()) logged = logged || m.starts_with("scan_module: ");
    QVERIFY(logged);
  }

  void aWorkerAsksAndWaitsForTheAnswer() {
    SimWindow w;
    BoxAnswerer answer(QMessageBox::Yes);
    std::promise<std::string> reply;
    std::thread worker([&] {
      try {
        reply.set_value(w.gui->assets().ask_yes_no("Erase", "Erase <b>all</b> data?"));
      } catch (...) {
        reply.set_exception(std::current_exception());
      }
    });
    auto got = reply.get_future();
    QTRY_VERIFY_WITH_TIMEOUT(got.wait_for(std::chrono::seconds(0)) == std::future_status::ready, WAIT_MS);
    worker.join();
    QCOMPARE(got.get(), std::string("yes"));
    QCOMPARE(answer.title, std::string("Erase"));
    QCOMPARE(answer.text, std::string("Erase <b>all</b> data?"));
    QVERIFY(answer.plain);

    // On the GUI thread the box is shown at once; "no" is the default answer.
    BoxAnswerer no(QMessageBox::No);
    QCOMPARE(w.gui->assets().ask_yes_no("Erase", "Again?"), std::string("no"));
  }

  void closingWhileIdleClosesAtOnceAndWhileScanningAfterThePass() {
    {
      SimWindow w;
      w.gui->root().show();
      QTest::mouseClick(w.scan().stop_button, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(!w.scan().scanning(), WAIT_MS);
      w.gui->root().close();
      QTRY_VERIFY_WITH_TIMEOUT(!w.gui->root().isVisible(), WAIT_MS);
    }
    {
      SimWindow w(0, 1.0);
      w.gui->root().show();
      w.gui->root().close();
      QVERIFY(w.gui->root().isVisible());  // the pass runs on
      QTRY_VERIFY_WITH_TIMEOUT(!w.gui->root().isVisible(), WAIT_MS);
      QVERIFY(!w.scan().scanning());
    }
  }

  void closingWhileAnOperationRunsAsksAndOnYesCancelsAndWaits() {
    SimWindow w;
    w.gui->root().show();
    MyDeviceGuiAssets& assets = w.gui->assets();
    // An operation as a tab runs one: greyed out, on the device thread, until it ends.
    std::atomic<bool> cancelled{false};
    w.scan().scan_stop_cb();
    QTRY_VERIFY_WITH_TIMEOUT(!w.scan().scanning(), WAIT_MS);
    assets.enable_devicegui(false);
    QVERIFY(!w.scan().scan_button->isEnabled());
    auto job = assets.ble_executor.submit([&cancelled, token = assets.cancel_token()] {
      while (!token.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      cancelled = true;
    });
    assets.future_then(job, [&] { assets.enable_devicegui(true); }, [&](std::exception_ptr) { assets.enable_devicegui(true); });

    {
      BoxAnswerer no(QMessageBox::No);
      w.gui->root().close();
      QCOMPARE(no.title, std::string("Quit"));
      QVERIFY(w.gui->root().isVisible());
      QVERIFY(!cancelled);
    }
    BoxAnswerer yes(QMessageBox::Yes);
    w.gui->root().close();
    QTRY_VERIFY_WITH_TIMEOUT(!w.gui->root().isVisible(), WAIT_MS);
    QVERIFY(cancelled);
    QCOMPARE(assets.ble_executor.pending(), std::size_t{0});
  }

  void aWarningLineShowsOutsideTextAsText() {
    SimWindow w;
    QVERIFY(w.gui->warning_label().isHidden());
    w.gui->show_warning("Server says <b>no</b>");
    QVERIFY(!w.gui->warning_label().isHidden());
    QCOMPARE(w.gui->warning_label().textFormat(), Qt::PlainText);
    QCOMPARE(w.gui->warning_label().text(), QString("Server says <b>no</b>"));
  }

  void aNewerVersionIsAnnouncedInABoxAndAServiceThatNeverAnswersLeavesAWarning() {
    brivane_firmware_api::InstallationSettings settings;
    settings.download_page = "https://tavo.example/download";
    {
      SimWindow w;
      sim::HttpServer server;
      server.route("GET", "/api/versions", [](const sim::HttpRequest&) {
        return sim::HttpReply::json({{"version", "0.3.10"}, {"info", "Get <i>0.3.10</i> from us"}});
      });
      server.start();
      VersionService service;
      service.base_url = server.base_url();
      BoxAnswerer ok(QMessageBox::Ok);
      VersionCheck check(*w.gui, settings, service);
      QTRY_COMPARE_WITH_TIMEOUT(ok.title, std::string("New version available"), WAIT_MS);
      QCOMPARE(ok.text, std::string("Get <i>0.3.10</i> from us"));
      QVERIFY(ok.plain);
      QVERIFY(w.gui->warning_label().isHidden());
    }
    {
      SimWindow w;
      sim::HttpServer server;
      server.route("GET", "/api/versions", [&server](const sim::HttpRequest&) {
        server.stall(std::chrono::seconds(60));
        return sim::HttpReply::json({{"version", "9.0.0"}});
      });
      server.start();
      VersionService service;
      service.base_url = server.base_url();
      service.http.total_timeout = std::chrono::milliseconds(300);
      VersionCheck check(*w.gui, settings, service);
      // The window goes on working while the service keeps silent: the scan fills the list.
      w.fleet().add_sensor({.address = "C0:11:22:33:AB:CD"});
      QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 1"), WAIT_MS);
      QTRY_VERIFY_WITH_TIMEOUT(!w.gui->warning_label().isHidden(), WAIT_MS);
      QVERIFY(w.gui->warning_label().text().startsWith("The check for a newer version of this program failed: "));
      server.stop();
    }
  }

  void aCheckStillWaitingForTheServiceIsLeftBehindAfterItsOwnExitWait() {
    brivane_firmware_api::InstallationSettings settings;
    SimWindow w;
    sim::HttpServer server;
    std::promise<void> asked;
    auto asked_future = asked.get_future();
    server.route("GET", "/api/versions", [&server, &asked](const sim::HttpRequest&) {
      asked.set_value();
      server.stall(std::chrono::seconds(60));
      return sim::HttpReply::json({{"version", "0.0.1"}});
    });
    server.start();
    VersionService service;
    service.base_url = server.base_url();
    service.http.total_timeout = std::chrono::seconds(120);
    brivane_test::LogCapture log;
    {
      VersionCheck check(*w.gui, settings, service, RESEARCH_TOOL_VERSION, std::chrono::milliseconds(0));
      QVERIFY(asked_future.wait_for(std::chrono::seconds(WAIT_MS / 1000)) == std::future_status::ready);
    }
    QVERIFY(log.contains("Thread version-check did not stop within 0 ms; left running"));
    server.stop();  // ends the stalled answer; the check left behind ends with it
  }

  void anUnreadableSettingsFileIsAWarningAndStartUpGoesOn() {
    const QString folder = _config.path() + "/Zintora/Research_Tool";
    QVERIFY(QDir().mkpath(folder));
    QFile file(folder + "/settings.cfg");
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("this line is no setting\n");
    file.close();
    ResearchToolHooks hooks = default_research_tool_hooks();
    hooks.show_error = [](const std::string& t) { QFAIL(t.c_str()); };
    std::string warning;
    hooks.run = [&](DeviceGui& gui) {
      warning = gui.warning_label().text().toStdString();
      return 0;
    };
    const int status = start_tool({"--ble-backend", "sim", "--scan-timeout", "0.2"}, hooks);
    QFile::remove(folder + "/settings.cfg");
    QCOMPARE(status, 0);
    QVERIFY2(!warning.empty(), "no warning shown");
  }

  void qtsOwnMessagesGoToTheLog() {
    brivane_test::LogCapture log;
    QtMessageHandler previous = install_qt_message_handler();
    qWarning("font <%s> not found", "Mono");
    qInstallMessageHandler(previous);
    bool logged = false;
    for (const auto& r : log.records()) {
      logged = logged || (r.logger_name == "qt" && r.level == brivane_firmware_api::LogLevel::warning &&
                          r.message.ends_with("font <Mono> not found"));
    }
    QVERIFY(logged);
  }

  void aStartWithoutAnAdapterShowsTheErrorAndEndsWithStatusOne() {
    brivane_test::LogCapture log;
    ResearchToolHooks hooks = default_research_tool_hooks();
    std::string shown;
    hooks.show_error = [&](const std::string& t) { shown = t; };
    hooks.make_backend = [](const std::string&, std::optional<int> max) {
      return std::make_unique<Bled112Backend>(max, [] { return std::vector<std::string>{}; });  // no dongle
    };
    bool ran = false;
    hooks.run = [&](DeviceGui&) {
      ran = true;
      return 0;
    };
    QCOMPARE(start_tool({"--ble-backend", "bled112", "--dms-token", ""}, hooks), 1);
    QVERIFY(!ran);
    QVERIFY(shown.starts_with("InvalidValue: "));
    bool logged = false;
    for (const auto& m : log.messages()) logged = logged || m.starts_with("DeviceGui init: InvalidValue ");
    QVERIFY(logged);
  }

  void aStartOnTheSimulatedFleetBuildsTheWindow() {
    ResearchToolHooks hooks = default_research_tool_hooks();
    hooks.show_error = [](const std::string& t) { QFAIL(t.c_str()); };
    std::string title;
    hooks.run = [&](DeviceGui& gui) {
      title = gui.root().windowTitle().toStdString();
      return 0;
    };
    QCOMPARE(start_tool({"--ble-backend", "sim", "--scan-timeout", "0.2"}, hooks), 0);
    QCOMPARE(title, std::string("Rave Duro Dizevavevez Ezuvadid Ivod (v0.3.8)"));
  }

  // Only a missing adapter stops the start: a device management server nobody answers at leaves
  // the firmware channel names "unknown" and a warning line saying why.
  void aServerThatCannotBeReachedIsAWarningAndStartUpGoesOn() {
    qputenv("TAVO_DMS_URL", "http://127.0.0.1:1/api/v1/");
    ResearchToolHooks hooks = default_research_tool_hooks();
    hooks.show_error = [](const std::string& t) { QFAIL(t.c_str()); };
    std::string warning;
    hooks.run = [&](DeviceGui& gui) {
      // The server is asked while the window runs: the warning follows once it has failed.
      if (!QTest::qWaitFor([&] { return gui.warning_label().text().contains("firmware channels"); }, 60000)) return 1;
      warning = gui.warning_label().text().toStdString();
      return 0;
    };
    int status = start_tool({"--ble-backend", "sim", "--scan-timeout", "0.2"}, hooks);
    qunsetenv("TAVO_DMS_URL");
    QCOMPARE(status, 0);
    QVERIFY2(warning.find("The firmware channels could not be fetched from the device management server") != std::string::npos,
             warning.c_str());
    QVERIFY2(warning.find("channel names show as \"unknown\"") != std::string::npos, warning.c_str());
  }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"
