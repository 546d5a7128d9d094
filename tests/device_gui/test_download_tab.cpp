// The Download tab in the window on a simulated fleet: the files it saves are the ones the
// command line's download path saves for the same sensors, each sensor's row holds that path's
// notes in order, and cancelling, nothing selected, a folder that cannot be written, a second
// press and closing the window each end as they should.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QProgressBar>
#include <QtTest>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "device_gui/backend/executor.hpp"
#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/download/executor_runner.hpp"
#include "device_gui/window/app_main.hpp"
#include "device_gui/window/download_frame.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/tabs.hpp"
#include "sim/fleet/fleet.hpp"
#include "tests/device_gui/download_fixture.hpp"
#include "tests/support/log_capture.hpp"

using namespace device_gui;
namespace fs = std::filesystem;
using brivane_firmware_api::DeviceSettings;

namespace {

constexpr int WAIT_MS = 120000;  // a bound for a loaded machine, never a sleep

// Three download-ready sensors among five (every second one), a few buckets each, on one dongle.
SimFleetOptions fleet_options() {
  SimFleetOptions options;
  options.sensors = 5;
  options.dongles = 1;
  options.download_ready_every = 2;
  options.recorded_buckets = 6;
  options.seed = 11;
  return options;
}

// The notes of each sensor, in order, as the command line's notes see them.
struct PerSensorNotes : DownloadNotes {
  void note(const DownloadDevice& d, const std::string& t) override { add(d.name, t); }
  void failure(const DownloadDevice& d, const std::string& t, const std::exception& e) override {
    add(d.name, t + " " + e.what());
  }
  void add(const std::string& name, const std::string& t) {
    std::lock_guard lock(mutex);
    lines[name].push_back(t);
  }
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> lines;
};

// Holds a job at a delivered bucket until the test lets it go (also when the test fails first).
struct BucketGate {
  std::atomic<bool> reached{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> armed{true};
  ~BucketGate() { open(); }
  void open() {
    if (armed.exchange(false)) release.set_value();
  }
  void at_bucket() {
    if (!armed.load()) return;
    reached = true;
    released.wait();
  }
};

struct BoxAnswerer {
  QMessageBox::StandardButton button;
  std::string title;
  QTimer timer;
  explicit BoxAnswerer(QMessageBox::StandardButton b) : button(b) {
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      title = box->windowTitle().toStdString();
      timer.stop();
      box->button(button)->click();
    });
    timer.start();
  }
};

struct DownloadWindow {
  explicit DownloadWindow(const std::string& name, bool history_download = false) {
    root = brivane_test::fresh_folder("tab-" + name);
    folder = root / "recordings";
    brivane_firmware_api::InstallationSettings installation;
    installation.save_folder = folder;
    auto sim = std::make_unique<SimBackend>(std::nullopt, fleet_options());
    backend = sim.get();
    DeviceSettings settings;
    settings.scan_timeout = 0.3;
    gui = std::make_unique<DeviceGui>(
        window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
        research_tool_tabs(ResearchToolOptions{.history_download = history_download},
                           TabServices{.settings = installation, .settings_file = root / "settings.cfg"}),
        settings, std::move(sim),
        [] { return std::vector<std::string>{}; });
    for (QWidget* tab : gui->tab_frames()) {
      if (auto* f = dynamic_cast<DownloadFrame*>(tab)) frame = f;
    }
    frame->adjust_options = [](DownloadOptions& options) { options.retry_wait = std::chrono::seconds(0); };
  }
  ~DownloadWindow() {
    if (gate_holder) gate_holder->open();
    gui.reset();
    fs::remove_all(root);
  }

  // Waits for the scan to list the fleet and selects its download-ready sensors.
  std::vector<sim::FleetSensor*> select_ready() {
    auto& scan = gui->scan_frame();
    const std::size_t n = backend->fleet().sensors().size();
    if (!QTest::qWaitFor([&] { return scan.scanned_devices().size() == n; }, WAIT_MS)) return {};
    std::vector<std::size_t> indexes;
    std::vector<sim::FleetSensor*> ready;
    auto listed = scan.scanned_devices();
    for (std::size_t i = 0; i < listed.size(); ++i) {
      for (auto* sensor : backend->fleet().sensors()) {
        if (sensor->address() == listed[i].address() && sensor->sensor().status() == sim::DeviceStatus::DOWNLOAD_READY) {
          indexes.push_back(i);
          ready.push_back(sensor);
        }
      }
    }
    gui->set_device_selection(indexes);
    return ready;
  }

  bool finished() { return QTest::qWaitFor([&] { return !frame->working() && !gui->assets().busy(); }, WAIT_MS); }

  fs::path root, folder;
  SimBackend* backend = nullptr;
  std::unique_ptr<DeviceGui> gui;
  DownloadFrame* frame = nullptr;
  // A job held at a bucket; opened in the destructor before the window goes.
  std::unique_ptr<BucketGate> gate_holder;
};

// The notes under a sensor's row, oldest first, and the row's latest one.
std::vector<std::string> row_notes(DownloadFrame& frame, const std::string& name) {
  std::vector<std::string> out;
  QTreeWidget* tree = frame.device_table->table->treeview;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = tree->topLevelItem(i);
    if (!row->text(0).startsWith(QString::fromStdString(name + " ("))) continue;
    for (int c = 0; c < row->childCount(); ++c) out.push_back(row->child(c)->text(1).toStdString());
  }
  return out;
}

std::vector<std::string> replaced(std::vector<std::string> lines, const std::string& from, const std::string& to) {
  for (auto& line : lines) {
    for (auto at = line.find(from); at != std::string::npos; at = line.find(from, at + to.size())) line.replace(at, from.size(), to);
  }
  return lines;
}

std::size_t csv_files(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) n += entry.path().extension() == ".csv" ? 1 : 0;
  return n;
}

}  // namespace

class DownloadTabTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void theTabIsLaidOutWithNamesForAssistiveTechnology() {
    DownloadWindow w("layout");
    DownloadFrame& f = *w.frame;
    QCOMPARE(f.save_label->text(), QString("Save to folder"));
    QCOMPARE(f.save_label->buddy(), static_cast<QWidget*>(f.folder_entry));
    QVERIFY(f.folder_entry->isReadOnly());
    QCOMPARE(f.folder_entry->text().toStdString(), w.folder.string());
    QCOMPARE(f.browse_button->text(), QString("Browse..."));
    QCOMPARE(f.download_button->text(), QString("Download"));
    QCOMPARE(f.preview_button->text(), QString("Download Preview"));
    QCOMPARE(f.log_label->text(), QString("Update log"));
    QCOMPARE(f.device_table->table->treeview->accessibleName(), QString("Update log"));
    QVERIFY(!f.progress_bar->bar->accessibleName().isEmpty());
    // Idle: no "Cancel", no progress.
    QVERIFY(f.cancel_button->isHidden());
    QVERIFY(f.progress_title->isHidden());
    QVERIFY(f.progress_bar->isHidden());

    // "Browse..." takes the chosen folder; giving up keeps the one there.
    f.choose_folder = [&](QWidget*, const fs::path& start) -> std::optional<fs::path> {
      if (start != w.folder) return std::nullopt;
      return w.root / "chosen";
    };
    QTest::mouseClick(f.browse_button, Qt::LeftButton);
    QCOMPARE(f.save_folder(), w.root / "chosen");
    QCOMPARE(f.folder_entry->text().toStdString(), (w.root / "chosen").string());
    QTest::mouseClick(f.browse_button, Qt::LeftButton);  // starts at "chosen": the chooser gives up
    QCOMPARE(f.save_folder(), w.root / "chosen");
    // The next start finds it in the installation's settings file.
    auto nothing = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    QCOMPARE(brivane_firmware_api::load_installation_settings(w.root / "settings.cfg", nothing).save_folder,
             w.root / "chosen");
  }

  void withNothingSelectedOnlyTheStatusTitleSpeaks() {
    brivane_test::LogCapture log;
    DownloadWindow w("none");
    QTest::mouseClick(w.frame->download_button, Qt::LeftButton);
    QCOMPARE(w.frame->status_title->text(), QString("No device(s) selected"));
    QVERIFY(!w.frame->working());
    QVERIFY(!w.gui->assets().busy());
    QVERIFY(w.gui->scan_frame().scanning());  // the scan was not stopped for nothing
    QCOMPARE(w.frame->device_table->table->treeview->topLevelItemCount(), 0);
    QVERIFY(!fs::exists(w.folder));
    for (const auto& m : log.messages()) QVERIFY(!m.starts_with("download_module: for "));
  }

  // The same sensors through the command line's road (run_download, ExecutorRunner, a back end
  // of the same fleet) give the same files, byte for byte, and the same notes per sensor.
  void threeSensorsDownloadIntoTheFolderAsTheCommandLineDoes() {
    DownloadWindow w("three");
    auto ready = w.select_ready();
    QCOMPARE(ready.size(), std::size_t{3});
    QTest::mouseClick(w.frame->download_button, Qt::LeftButton);
    QVERIFY(w.frame->working());
    QVERIFY(w.frame->download_button->isHidden());
    QVERIFY(!w.frame->cancel_button->isHidden());
    QVERIFY(!w.frame->progress_bar->isHidden());
    QVERIFY(!w.frame->browse_button->isEnabled());
    QVERIFY(w.frame->status_title->text().startsWith("Starting data download..."));
    QVERIFY(w.finished());
    QCOMPARE(w.frame->status_title->text(), QString("Download finished"));
    QVERIFY(!w.frame->download_button->isHidden());
    QVERIFY(w.frame->cancel_button->isHidden());
    QVERIFY(w.frame->progress_bar->isHidden());
    QVERIFY(w.gui->scan_frame().scan_button->isEnabled());
    // "Open folder" shows the files in the desktop's file manager.
    QVERIFY(!w.frame->open_folder_button->isHidden());
    std::vector<fs::path> opened;
    w.frame->open_folder = [&](const fs::path& folder) {
      opened.push_back(folder);
      return true;
    };
    QTest::mouseClick(w.frame->open_folder_button, Qt::LeftButton);
    QCOMPARE(opened, std::vector<fs::path>{w.folder});
    // A saved file's note opens its plot; so does "Plot..." with a chosen file.
    std::vector<fs::path> plotted;
    w.frame->show_plot = [&](const fs::path& csv) { plotted.push_back(csv); };
    QTreeWidgetItem* first_row = w.frame->device_table->table->treeview->topLevelItem(0);
    for (int c = 0; c < first_row->childCount(); ++c) {
      Q_EMIT w.frame->device_table->table->treeview->itemActivated(first_row->child(c), 1);
    }
    QCOMPARE(plotted.size(), std::size_t{2});  // the preview and the logging data
    for (const auto& p : plotted) QVERIFY2(fs::exists(p), p.c_str());
    w.frame->choose_csv = [&](QWidget*, const fs::path& start) { return std::optional<fs::path>(start / "x.csv"); };
    QTest::mouseClick(w.frame->plot_button, Qt::LeftButton);
    QCOMPARE(plotted.back(), w.folder / "x.csv");
    // File -> Open recording... does the same from anywhere in the window.
    std::vector<fs::path> opened_recordings;
    w.gui->choose_recording = [&](QWidget*) { return std::optional<fs::path>(plotted.front()); };
    w.gui->show_recording = [&](const fs::path& csv) { opened_recordings.push_back(csv); };
    QAction* open_action = nullptr;
    for (QAction* action : w.gui->root().findChildren<QAction*>()) {
      if (action->text() == "&Open recording...") open_action = action;
    }
    QVERIFY(open_action != nullptr);
    open_action->trigger();
    QCOMPARE(opened_recordings, std::vector<fs::path>{plotted.front()});

    // The command line's road on a fleet made alike.
    BleWorkExecutor executor(std::make_unique<SimBackend>(std::nullopt, fleet_options()));
    std::vector<DownloadDevice> devices;
    for (auto* sensor : ready) devices.push_back({sensor->name(), sensor->address(), nullptr, nullptr});
    DownloadOptions options;
    options.save_folder = w.root / "cli";
    options.storage.stream_packet_timeout = brivane_firmware_api::SignalStorage::STREAM_PACKET_TIMEOUT;
    ExecutorRunner runner(executor, {});
    PerSensorNotes notes;
    DownloadRun run = run_download(devices, false, options, notes, runner);
    QVERIFY(run.all_saved());

    auto gui_files = brivane_test::files_in(w.folder);
    auto cli_files = brivane_test::files_in(options.save_folder);
    QCOMPARE(gui_files.size(), std::size_t{6});
    QVERIFY(gui_files == cli_files);
    QVERIFY(!fs::exists(w.folder / ".tavo-download"));

    for (auto* sensor : ready) {
      auto rows = row_notes(*w.frame, sensor->name());
      QVERIFY(!rows.empty());
      QCOMPARE(rows.back(), std::string("2 files saved"));
      rows.pop_back();
      auto expected = replaced(notes.lines[sensor->name()], options.save_folder.string(), w.folder.string());
      QCOMPARE(rows, expected);
      QCOMPARE(expected.front(), "Connecting to device '" + sensor->name() + "'");
      QCOMPARE(expected.back(), std::string("Download complete"));
      // The sensor is ready again, as after the command line's download.
      QCOMPARE(sensor->sensor().status(), sim::DeviceStatus::READY);
    }
  }

  void cancelEndsTheCurrentSensorAndEnablesTheWindow() {
    DownloadWindow w("cancel");
    auto ready = w.select_ready();
    QCOMPARE(ready.size(), std::size_t{3});
    w.gate_holder = std::make_unique<BucketGate>();
    BucketGate* gate = w.gate_holder.get();
    w.frame->adjust_options = [gate](DownloadOptions& options) {
      options.retry_wait = std::chrono::seconds(0);
      options.on_bucket = [gate](std::string_view, std::uint64_t) { gate->at_bucket(); };
    };
    w.frame->download_button->setFocus();
    QTest::mouseClick(w.frame->download_button, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return gate->reached.load(); }, WAIT_MS));
    // The title names the sensor being read and its estimate once that note has arrived.
    const QString current = QString::fromStdString("Download progress for " + ready[0]->name() + " (Device 1 / 3)");
    QTRY_VERIFY_WITH_TIMEOUT(w.frame->progress_title->text().contains("Estimated download time: "), WAIT_MS);
    QVERIFY2(w.frame->progress_title->text().startsWith(current), qPrintable(w.frame->progress_title->text()));
    QVERIFY(!w.frame->progress_title->isHidden());
    QVERIFY(w.frame->open_folder_button->isHidden());
    QTest::mouseClick(w.frame->cancel_button, Qt::LeftButton);
    QCOMPARE(w.frame->cancel_button->text(), QString("Cancelling..."));  // at once
    gate->open();
    QVERIFY(w.finished());
    QVERIFY(!w.frame->download_button->isHidden());
    QVERIFY(w.frame->download_button->isEnabled());
    QVERIFY(w.frame->cancel_button->isHidden());
    QVERIFY(w.gui->scan_frame().scan_button->isEnabled());
    // The sensor that was being read ends with the cancel; the others end before they begin.
    auto first = row_notes(*w.frame, ready[0]->name());
    QVERIFY(first.size() >= 3);
    QCOMPARE(first[first.size() - 2], std::string("Download cancelled."));
    QCOMPARE(first.back(), std::string("cancelled"));
    for (std::size_t i = 1; i < ready.size(); ++i) {
      auto rows = row_notes(*w.frame, ready[i]->name());
      const std::string connecting = "Connecting to device '" + ready[i]->name() + "'";
      QCOMPARE(rows, (std::vector<std::string>{connecting, "Download cancelled.", connecting, "Download cancelled.", "cancelled"}));
    }
    QCOMPARE(csv_files(w.folder), std::size_t{0});
    QVERIFY(!w.frame->status_title->text().startsWith("Process failed"));
  }

  void aFolderThatCannotBeWrittenFailsTheProcessAndWritesNothing() {
    DownloadWindow w("unwritable");
    auto ready = w.select_ready();
    QCOMPARE(ready.size(), std::size_t{3});
    fs::create_directories(w.root);
    { std::ofstream(w.root / "a-file") << "in the way"; }
    w.frame->choose_folder = [&](QWidget*, const fs::path&) { return std::optional<fs::path>(w.root / "a-file" / "sub"); };
    QTest::mouseClick(w.frame->browse_button, Qt::LeftButton);
    QTest::mouseClick(w.frame->download_button, Qt::LeftButton);
    QVERIFY(w.finished());
    QVERIFY2(w.frame->status_title->text().startsWith("Process failed: "), qPrintable(w.frame->status_title->text()));
    QVERIFY(w.frame->status_title->text().contains("a-file"));
    QCOMPARE(csv_files(w.root), std::size_t{0});
    QVERIFY(!w.frame->download_button->isHidden());
    for (auto* sensor : ready) QCOMPARE(sensor->sensor().status(), sim::DeviceStatus::DOWNLOAD_READY);
  }

  // The folder goes away while the first sensor is read.
  void aSaveFolderThatDisappearsMidDownload() {
    DownloadWindow w("vanish");
    auto ready = w.select_ready();
    QCOMPARE(ready.size(), std::size_t{3});
    w.gate_holder = std::make_unique<BucketGate>();
    BucketGate* gate = w.gate_holder.get();
    w.frame->adjust_options = [gate](DownloadOptions& options) {
      options.retry_wait = std::chrono::seconds(0);
      options.on_bucket = [gate](std::string_view, std::uint64_t) { gate->at_bucket(); };
    };
    QTest::mouseClick(w.frame->download_button, Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return gate->reached.load(); }, WAIT_MS));
    fs::remove_all(w.folder);
    gate->open();
    QVERIFY(w.finished());
    QVERIFY(!w.frame->download_button->isHidden());
    // The buckets read so far are held in memory as well: the folder is made again and every
    // logging file holds its sensor's whole recording, each sample once (15 header lines and the
    // table's own header besides).
    QCOMPARE(w.frame->status_title->text(), QString("Download finished"));
    auto files = brivane_test::files_in(w.folder);
    QCOMPARE(files.size(), std::size_t{6});
    for (auto* sensor : ready) {
      std::string address = sensor->address();
      std::erase(address, ':');
      const std::size_t samples = sensor->sensor().storage().ground_truth("cbta:d").size();
      std::size_t found = 0;
      for (const auto& [name, content] : files) {
        if (name.find(address) == std::string::npos || name.ends_with("_PREVIEW.csv")) continue;
        ++found;
        QCOMPARE(static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n')), 16 + samples);
      }
      QCOMPARE(found, std::size_t{1});
    }
    for (auto* sensor : ready) QCOMPARE(row_notes(*w.frame, sensor->name()).back(), std::string("2 files saved"));
    QVERIFY(!fs::exists(w.folder / ".tavo-download"));
  }

  // --history-download: a measuring sensor's preview is downloaded only with it.
  void aMeasuringSensorsPreviewNeedsTheHistoryDownloadOption() {
    for (bool history : {false, true}) {
      DownloadWindow w(history ? "history-on" : "history-off", history);
      auto& measuring = w.backend->fleet().add_sensor({.status = sim::DeviceStatus::MEASURING});
      measuring.sensor().storage().record(4);
      auto& scan = w.gui->scan_frame();
      QVERIFY(QTest::qWaitFor([&] { return scan.scanned_devices().size() == 6; }, WAIT_MS));
      auto listed = scan.scanned_devices();
      for (std::size_t i = 0; i < listed.size(); ++i) {
        if (listed[i].address() == measuring.address()) w.gui->set_device_selection({i});
      }
      QCOMPARE(scan.selected_devices_cb().size(), std::size_t{1});
      QTest::mouseClick(w.frame->preview_button, Qt::LeftButton);
      QVERIFY(w.finished());
      QCOMPARE(w.frame->status_title->text(), QString("Download Preview finished"));
      auto rows = row_notes(*w.frame, measuring.name());
      QVERIFY(!rows.empty());
      if (history) {
        QCOMPARE(rows.back(), std::string("1 file saved"));
        QCOMPARE(brivane_test::files_in(w.folder).size(), std::size_t{1});
      } else {
        QVERIFY(std::find(rows.begin(), rows.end(), "Device is not in 'Logging' or 'Download ready'. Skip.") != rows.end());
        QCOMPARE(rows.back(), std::string("skipped: not logging or download ready"));
        QCOMPARE(brivane_test::files_in(w.folder).size(), std::size_t{0});
      }
    }
  }

  void aSecondPressWhileWorkingStartsNothing() {
    brivane_test::LogCapture log;
    DownloadWindow w("twice");
    auto ready = w.select_ready();
    QCOMPARE(ready.size(), std::size_t{3});
    QTest::mouseClick(w.frame->preview_button, Qt::LeftButton);
    QVERIFY(w.frame->working());
    w.frame->download_cb(false);  // the button is hidden; a key or an assistive tool may still press it
    w.frame->download_cb(true);
    QVERIFY(w.finished());
    QCOMPARE(w.frame->status_title->text(), QString("Download Preview finished"));
    std::size_t runs = 0;
    for (const auto& m : log.messages()) runs += m.starts_with("download_module: for ") ? 1 : 0;
    QCOMPARE(runs, std::size_t{1});
    QCOMPARE(brivane_test::files_in(w.folder).size(), std::size_t{3});
  }

  void closingDuringADownloadAsksAndOnYesCancelsAndWaits() {
    DownloadWindow w("close");
    w.gui->root().show();
    auto ready = w.select_ready();
    QCOMPARE(ready.size(), std::size_t{3});
    w.gate_holder = std::make_unique<BucketGate>();
    BucketGate* gate = w.gate_holder.get();
    w.frame->adjust_options = [gate](DownloadOptions& options) {
      options.on_bucket = [gate](std::string_view, std::uint64_t) { gate->at_bucket(); };
    };
    // Pressed from the keyboard, "Download" hides itself: the focus goes to "Cancel" in its place.
    QApplication::setActiveWindow(&w.gui->root());
    QVERIFY(QTest::qWaitForWindowActive(&w.gui->root()));
    w.gui->notebook().setCurrentWidget(w.frame);
    w.frame->download_button->setFocus();
    QTest::keyClick(w.frame->download_button, Qt::Key_Space);
    QVERIFY(w.frame->working());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w.frame->cancel_button));
    QVERIFY(QTest::qWaitFor([&] { return gate->reached.load(); }, WAIT_MS));
    {
      BoxAnswerer no(QMessageBox::No);
      w.gui->root().close();
      QCOMPARE(no.title, std::string("Quit"));
      QVERIFY(w.gui->root().isVisible());
      QVERIFY(w.frame->working());
    }
    BoxAnswerer yes(QMessageBox::Yes);
    w.gui->root().close();
    gate->open();
    QTRY_VERIFY_WITH_TIMEOUT(!w.gui->root().isVisible(), WAIT_MS);
    QVERIFY(!w.frame->working());
    auto first = row_notes(*w.frame, ready[0]->name());
    QVERIFY(std::find(first.begin(), first.end(), "Download cancelled.") != first.end());
    QCOMPARE(csv_files(w.folder), std::size_t{0});
  }
};

QTEST_MAIN(DownloadTabTest)
#include "test_download_tab.moc"
