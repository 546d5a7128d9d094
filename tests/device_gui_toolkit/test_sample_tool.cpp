// The toolkit's sample program in its window, on simulated sensors behind a virtual dongle: scan,
// refresh the sensor list, clear, start, record, stop and save; a cancel in the middle of a
// readout; the dongle checks; names for assistive technology.
#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "brivane_firmware_api/device_gui/sample/record_frame.hpp"
#include "brivane_firmware_api/device_gui/sample/sample_frames.hpp"
#include "brivane_firmware_api/device_gui/sample/sample_window.hpp"
#include "brivane_firmware_api/cloud/dms.hpp"
#include "sim/fleet/fleet.hpp"
#include "tests/support/eventually.hpp"
#include "sim/http/certificate.hpp"
#include "sim/http/fake_dms.hpp"

using namespace brivane_firmware_api;
using namespace brivane_firmware_api::sample;
namespace fs = std::filesystem;

namespace {

// The waits poll and end as soon as their condition holds, so a passing run does not spend this
// time. The two update waits allow twice as much.
constexpr int WAIT_MS = 60000;  // only how long a failing test hangs

// The fixed clock given to the record frame, which makes the file names predictable. sys_days
// counts from midnight UTC, so the result is 2024-01-31 09:15 UTC whatever the zone of the
// machine, and names begin with 240131_0915.
std::chrono::system_clock::time_point saving_time() {
  return date::sys_days(date::year(2024) / 1 / 31) + std::chrono::hours(9) + std::chrono::minutes(15);
}

// Shared by the tests unless one passes its own settings. The update test takes a copy and sets
// connect_retries to 0, because it puts a sensor on the list that cannot be reached.
DeviceSettings fast_settings() {
  DeviceSettings settings;
  settings.scan_timeout = 0.3;
  settings.connect_timeout = 1.0;
  settings.connect_retries = 3;
  settings.transmission_serial_settings = TransmissionSettings(230, 8, 512, 8, 2, 1.0);
  return settings;
}

// The window of the sample program, its record frame printing into `out`.
struct Tool {
  // Fills every hook of the tool before the window is built, since the options are moved into it.
  // An empty `watch` or `make_dms` is passed on as an empty std::function.
  Tool(std::vector<std::string> ports, std::ostream& out, std::function<void(const BucketStreamElement&)> watch = {},
       MakeDms make_dms = {}, DeviceSettings settings = fast_settings()) {
    SampleToolOptions options;
    options.dms_token = "tok";
    options.channel = "stable";
    // Captures the list by value, so it outlives the constructor argument. An empty list or one
    // with two entries is how a test plays a missing or a surplus dongle.
    options.ports = [ports] { return ports; };
    options.settings = settings;
    options.make_dms = std::move(make_dms);
    // Only the address is passed on, so the stream must outlive the window. The tests declare
    // `out` before the Tool, and reverse destruction order then keeps it alive long enough.
    options.record.out = &out;
    options.record.record.zone = date::locate_zone("UTC");
    options.record.record.now = saving_time;
    // Pauses requested through this hook return at once, so they add nothing to the test time.
    options.record.record.storage.sleep = [](std::chrono::duration<double>) {};
    // Two tests block inside this callback while they go on clicking in the window. That works
    // only because it is called off the GUI thread; on the GUI thread the wait would never end.
    options.record.record.bucket_delivered = std::move(watch);
    gui = std::make_unique<UpdateRecordToolWindow>(std::move(options));
    // Needed for the isVisible() checks: a child widget counts as visible only when its ancestors
    // are shown too.
    gui->root().show();
  }

  // The three accessors go through `gui`, so neither they nor references taken from them may be
  // used after `gui` has been reset.
  ScanFrame& scan() { return gui->scan_frame(); }
  UpdateFrame& update() { return gui->update_frame(); }
  RecordFrame& record() { return gui->record_frame(); }

  // A pointer, so that a test can destroy the window at a chosen moment with reset().
  std::unique_ptr<UpdateRecordToolWindow> gui;
};

// Compares whole lines, so "Done" does not count inside a longer line. The stream is never
// cleared, so counts add up over a test: a second save is awaited as a count of 2.
int count_lines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

// Reads in binary mode so that line endings are compared as written. A file that cannot be opened
// gives an empty string, which then fails against the expected text, since that begins with
// "sep=,".
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sorts because directory_iterator gives no fixed order; expected lists must be sorted the same
// way before they are compared. A folder that does not exist gives an empty list.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  return files;
}

// What a complete file of the endpoint holds: every sample the simulated storage recorded, in
// time order, times in UTC.
std::string expected_csv(const std::vector<sim::SimSample>& truth) {
  // For one sample with time_us 1500000 and values 3 and -4 the text is "sep=,", then
  // "UTC-OFS=+0000,0,1", then "1970-01-01 00:00:01.500000,3,-4", each ended by a newline.
  std::string text = "sep=,\n";
  // Without samples there is no header line either, and truth.front() below must not be reached.
  if (truth.empty()) return text;
  text += "UTC-OFS=+0000";
  // The columns are numbered from 0, and their number is taken from the first sample.
  for (std::size_t c = 0; c < truth.front().values.size(); ++c) text += "," + std::to_string(c);
  text += "\n";
  for (const sim::SimSample& s : truth) {
    // The microsecond precision of the time point makes %S print six decimals, also when they are
    // all zero.
    text += date::format("%Y-%m-%d %H:%M:%S", date::sys_time<std::chrono::microseconds>(std::chrono::microseconds(s.time_us)));
    for (std::int64_t v : s.values) text += "," + std::to_string(v);
    text += "\n";
  }
  return text;
}

// A folder of its own for each test, named after the clock's tick count. Declared before the Tool,
// it is removed only after the window has gone.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() /
           ("sample_tool_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The overload with an error code reports a failed removal without throwing, which matters in
    // a destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// Builds the same name and address pair that the lists and tables hold, for comparing devices and
// for working out file names.
SampleDevice device_of(sim::FleetSensor& sensor) { return SampleDevice{sensor.name(), sensor.address()}; }

}  // namespace

class SampleToolTest : public QObject {
  Q_OBJECT

  // Scans until `n` sensors are listed, then stops the scan.
  static bool scan_two(Tool& tool, std::size_t n = 2) {
    // QVERIFY cannot be used here, as it returns without a value on failure. The helper returns
    // false on a timeout and the callers wrap it in QVERIFY. The count must match exactly, so `n`
    // has to be the number of sensors in the fleet.
    QTest::mouseClick(tool.scan().scan_button, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return tool.scan().device_list->item_data().size() == n; }, WAIT_MS)) return false;
    QTest::mouseClick(tool.scan().stop_button, Qt::LeftButton);
    // The stop takes effect later, so this waits until the scan has really ended and the next
    // action does not have to queue behind it.
    return QTest::qWaitFor([&] { return !tool.scan().scanning(); }, WAIT_MS);
  }

 private Q_SLOTS:
  // Runs the whole session in the order a user would. Each step waits for its line in `out` before
  // the next click, because the work goes on after the click returns.
  void refreshClearStartStopAndSaveOnTwoSensors() {
    sim::SensorFleet fleet(sim::SensorFleet::Options{.seed = 21});
    auto& a = fleet.add_sensor();
    auto& b = fleet.add_sensor();
    a.sensor().storage().record(6);
    b.sensor().storage().record(9);
    std::ostringstream out;
    TempDir dir;
    Tool tool({fleet.port()}, out);
    RecordFrame& record = tool.record();
    // The actions stay off until the sensor list has been refreshed.
    QVERIFY(!record.clear_button->isEnabled());
    QVERIFY(!record.start_button->isEnabled());
    QVERIFY(!record.stop_button->isEnabled());
    QVERIFY(record.progress_bar->isHidden());
    QVERIFY(record.cancel_button->isHidden());

    QVERIFY(scan_two(tool));
    QCOMPARE(tool.scan().device_count->text(), QString("Device count: 2"));

    QTest::mouseClick(record.sensor_list_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(count_lines(out.str(), "Done") == 1, WAIT_MS);
    // Both sensors offer both endpoints: each is listed once.
    QCOMPARE(record.sensor_list->item_data(), (std::vector<std::string>{"cbta:d", "cbta:h"}));
    QVERIFY(record.stop_button->isEnabled());
    QCOMPARE(record.devices().size(), std::size_t(2));
    QCOMPARE(record.device_table->devices().size(), std::size_t(2));

    QTest::mouseClick(record.clear_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(count_lines(out.str(), "Storage on all devices erased") == 1, WAIT_MS);
    // The 6 and 9 recorded at the start give this check its meaning: there was something to erase.
    QVERIFY(a.sensor().storage().chain("cbta:d").empty());
    QVERIFY(b.sensor().storage().chain("cbta:d").empty());

    QTest::mouseClick(record.start_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(count_lines(out.str(), "Recording started") == 1, WAIT_MS);
    QCOMPARE(a.sensor().storage().state(), std::string("recording"));
    QCOMPARE(b.sensor().storage().state(), std::string("recording"));

    // Time passes on the sensors: they record.
    a.sensor().storage().record(8);
    // The two sensors record unequal amounts, 8 and 5, so files mixed up between them would not
    // match their ground truth.
    b.sensor().storage().record(5);

    // The folder "out" does not exist yet; TempDir creates only its parent, so the save has to
    // create it.
    record.data_path->setText(QString::fromStdString((dir.path / "out").string()));
    record.file_name->setText("trial 1");
    QTest::mouseClick(record.stop_button, Qt::LeftButton);
    // Checked without a wait: the click handler itself must show the bar and the button.
    QVERIFY(!record.progress_bar->isHidden());
    QVERIFY(!record.cancel_button->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(count_lines(out.str(), "Data saved") == 1, WAIT_MS);
    // The bar may still be showing when "Data saved" is printed, hence a second wait. The cancel
    // button must be hidden together with it.
    QTRY_VERIFY_WITH_TIMEOUT(record.progress_bar->isHidden(), WAIT_MS);
    QVERIFY(record.cancel_button->isHidden());
    QVERIFY(out.str().find("Readout Progress ") != std::string::npos);
    QCOMPARE(a.sensor().storage().state(), std::string("ready"));

    const auto* zone = date::locate_zone("UTC");
    std::vector<std::string> expected_files;
    for (sim::FleetSensor* sensor : {&a, &b}) {
      for (std::string endpoint : {"cbta:d", "cbta:h"}) {
        // The last argument says whether the data is incomplete. With true, as in the cancel test,
        // the name also carries _INCOMPLETE_DATA. The extension is not part of the returned name.
        const std::string name =
            record_file_name(saving_time(), zone, "trial 1", device_of(*sensor), endpoint, false) + ".csv";
        expected_files.push_back(name);
        const std::string text = read_file(dir.path / "out" / name);
        QCOMPARE(text, expected_csv(sensor->sensor().storage().ground_truth(endpoint)));
        // Guards against two empty results comparing equal: without samples the text has 6
        // characters, while one row with a single one-digit column already makes 6 + 16 + 29 = 51.
        QVERIFY(text.size() > 40);  // the sensor recorded into both endpoints
      }
    }
    // The names spelt out once: time, entry, name, address without colons, endpoint with "-".
    std::string address = a.address();
    std::erase(address, ':');
    std::string name = a.name();
    // A name such as "TAVO 00:01" becomes "TAVO-00:01" here and "TAVO-0001" after the colons are
    // erased. Spelling the name out keeps this check independent of record_file_name, which the
    // expected names above rely on.
    std::replace(name.begin(), name.end(), ' ', '-');
    std::erase(name, ':');
    QVERIFY(std::find(expected_files.begin(), expected_files.end(),
                      "240131_0915_trial-1_" + name + "_" + address + "_cbta-d.csv") != expected_files.end());
    std::sort(expected_files.begin(), expected_files.end());
    // Comparing the full listing also shows that no further file was written.
    QCOMPARE(files_in(dir.path / "out"), expected_files);

    // Saved again in the same minute: new files with the counter, the first ones untouched.
    const std::string first_a = read_file(dir.path / "out" / expected_files.front());
    QTest::mouseClick(record.stop_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(count_lines(out.str(), "Data saved") == 2, WAIT_MS);
    std::vector<std::string> both = expected_files;
    // Drops the four characters of ".csv" and adds the counter, so "x_cbta-d.csv" becomes
    // "x_cbta-d_1.csv". The longer list is then sorted again to match files_in.
    for (const std::string& file : expected_files) both.push_back(file.substr(0, file.size() - 4) + "_1.csv");
    std::sort(both.begin(), both.end());
    QCOMPARE(files_in(dir.path / "out"), both);
    QCOMPARE(read_file(dir.path / "out" / expected_files.front()), first_a);
    fleet.close();
  }

  // Holds the readout at a known point, so the cancel always lands in the middle of it and not
  // before or after, however fast the machine is.
  void cancelDuringTheReadoutSavesWhatWasReadAsIncomplete() {
    sim::SensorFleet fleet(sim::SensorFleet::Options{.seed = 22});
    auto& a = fleet.add_sensor();
    auto& b = fleet.add_sensor();
    a.sensor().storage().record(30);
    b.sensor().storage().record(30);

    // The readout of the first sensor holds at its third bucket until the test has pressed
    // "Cancel and save".
    auto delivered = std::make_shared<std::map<std::string, std::size_t>>();  // rows per endpoint
    auto reached = std::make_shared<std::atomic<bool>>(false);
    auto pressed = std::make_shared<std::promise<void>>();
    // A shared_future can be copied, which the callback needs, as std::function requires a
    // copyable target. The state is held through shared pointers so that the copies share one
    // counter and one map.
    auto pressed_future = pressed->get_future().share();
    auto buckets = std::make_shared<int>(0);
    auto watch = [=](const BucketStreamElement& element) {
      // Rows are counted before the hold, so the third bucket belongs to what was delivered. An
      // element without data counts as a bucket but adds no rows.
      if (element.data) (*delivered)[element.sensor_id] += element.data->rows();
      // Equality makes the callback stop once only; buckets after the third pass straight through.
      if (++*buckets == 3) {
        *reached = true;
        pressed_future.wait();
      }
    };
    std::ostringstream out;
    TempDir dir;
    Tool tool({fleet.port()}, out, watch);
    RecordFrame& record = tool.record();
    QVERIFY(scan_two(tool));
    QTest::mouseClick(record.sensor_list_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(count_lines(out.str(), "Done") == 1, WAIT_MS);

    record.data_path->setText(QString::fromStdString(dir.path.string()));
    record.file_name->setText("cut");
    QTest::mouseClick(record.stop_button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(reached->load(), WAIT_MS);
    QTest::mouseClick(record.cancel_button, Qt::LeftButton);
    // Must come after the click on cancel. Released earlier, the readout could run to its end and
    // leave nothing to cut short.
    pressed->set_value();
    QTRY_VERIFY_WITH_TIMEOUT(count_lines(out.str(), "Data saved") == 1, WAIT_MS);
    QTRY_VERIFY_WITH_TIMEOUT(record.cancel_button->isHidden(), WAIT_MS);

    // Only the first sensor was read, and none of its files passes for complete.
    const auto* zone = date::locate_zone("UTC");
    std::vector<std::string> expected;
    for (std::string endpoint : {"cbta:d", "cbta:h"}) {
      expected.push_back(record_file_name(saving_time(), zone, "cut", device_of(a), endpoint, true) + ".csv");
    }
    std::sort(expected.begin(), expected.end());
    // The list has files of the first sensor only, one for each endpoint, so any file of the
    // second sensor would fail here.
    QCOMPARE(files_in(dir.path), expected);
    QVERIFY(expected.front().find("_INCOMPLETE_DATA") != std::string::npos);

    // What was read is saved, and it is the sensor's own data.
    for (std::string endpoint : {"cbta:d", "cbta:h"}) {
      const std::string file = record_file_name(saving_time(), zone, "cut", device_of(a), endpoint, true) + ".csv";
      const std::string truth = expected_csv(a.sensor().storage().ground_truth(endpoint));
      std::istringstream lines(read_file(dir.path / file));
      std::string line;
      std::getline(lines, line);
      QCOMPARE(line, std::string("sep=,"));
      std::size_t rows = 0;
      bool header = true;
      while (std::getline(lines, line)) {
        if (header) {
          header = false;
          // rfind with position 0 is a prefix test. Only the start is fixed, as the number of
          // columns depends on the endpoint.
          QVERIFY(line.rfind("UTC-OFS=+0000,0", 0) == 0);
          continue;
        }
        ++rows;
        // The newline is part of the search, so a row cut off in its last number does not match:
        // ",12" would otherwise be found inside ",123".
        QVERIFY2(truth.find(line + "\n") != std::string::npos, line.c_str());
      }
      // Every delivered row must be in the file, no more and no fewer. An endpoint that was never
      // reached reads as 0 from the map. The map has no lock; it is read only after the save has
      // finished.
      QCOMPARE(rows, (*delivered)[endpoint]);
    }
    QVERIFY(out.str().find("Readout Progress ") != std::string::npos);
    fleet.close();
  }

  // Updates a list of two sensors, one of them absent, against a local server, and then repeats
  // the update with a token the server does not accept.
  void updateBringsTheListedSensorsToTheChannelsNewestFirmware() {
    sim::SensorFleet fleet(sim::SensorFleet::Options{.seed = 23});
    sim::FleetSensorOptions sensor_options;
    sensor_options.bootloader.erase_time = std::chrono::milliseconds(30);
    auto& sensor = fleet.add_sensor(sensor_options);
    sim::TestCertificate cert;
    // The server is given the address of the certificate, so `cert` is declared first and outlives
    // it. The server expects the token "tok", which is also the tool's start-up token.
    sim::FakeDms server(&cert, "tok");
    server.add_firmware({"fw-9", "stable", "0.10.0"});
    server.start();
    std::vector<std::string> tokens;  // the tokens the tool built a client with
    // Captures by reference, so `tokens`, `cert` and `server` must outlive the Tool that holds
    // this function; they are declared before it.
    MakeDms make_dms = [&](const std::string& token) {
      tokens.push_back(token);
      DmsOptions options;
      // Makes the client accept the test certificate that the local server presents.
      options.http.ca_bundle = cert.ca_file().string();
      options.sleep = [](std::chrono::milliseconds) {};  // the server's generation poll waits for nothing here
      return std::make_unique<DeviceManagementServerApi>(token, server.base_url(), options);
    };
    DeviceSettings settings = fast_settings();
    settings.connect_retries = 0;
    std::ostringstream out;
    Tool tool({fleet.port()}, out, {}, make_dms, settings);
    QVERIFY(scan_two(tool, 1));
    // A sensor out of range first in the list: its failure is its own, the next one is updated.
    const SampleDevice away{"TAVO 00:01", "C4:00:00:00:00:01"};
    auto* list = tool.scan().device_list;
    // The scan result is replaced by hand. The update works on what is in the list, so this sets
    // both the devices and their order.
    list->clear();
    list->append_item(device_label(away), away);
    list->append_item(device_label(device_of(sensor)), device_of(sensor));

    UpdateFrame& update = tool.update();
    QTest::mouseClick(update.update_button, Qt::LeftButton);
    // Checked straight after the click: the button must already be off while the update runs.
    QVERIFY(!update.update_button->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(update.status_title->text(), QString("Update complete"), 2 * WAIT_MS);
    QCOMPARE(sensor.sensor().bootloader().version(), std::string("0.10.0"));
    QCOMPARE(update.device_table->devices(), (std::vector<SampleDevice>{away, device_of(sensor)}));
    // Row 0 is the absent sensor, as the table keeps the order of the list. The prefix alone is
    // compared, since the rest of the message is the detail of the error.
    QVERIFY(update.device_table->table->cell(0, 0).rfind("There has been a connect error: ", 0) == 0);
    QVERIFY(update.update_button->isEnabled());
    QVERIFY(update.progress_bar->isHidden());
    // One entry for two sensors: the client is built once for an update, not once for each device.
    QCOMPARE(tokens, std::vector<std::string>{"tok"});

    // A token typed in the tab replaces the start-up one; the server refuses it, which ends the
    // whole update.
    list->clear();
    list->append_item(device_label(device_of(sensor)), device_of(sensor));
    update.token_box->entry->setText("not-the-token");
    QTest::mouseClick(update.update_button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(update.status_title->text(), QString("Update failed"), 2 * WAIT_MS);
    // The second update builds a new client with the typed token, so the list grows by exactly
    // one.
    QCOMPARE(tokens, (std::vector<std::string>{"tok", "not-the-token"}));
    QVERIFY(!update.device_table->table->cell(0, 0).empty());
    fleet.close();
  }

  // Covers no dongle and two dongles. No simulated fleet is needed, as neither case gets as far as
  // talking to a sensor.
  void theScanFrameWantsExactlyOneDongle() {
    std::ostringstream out;
    {
      Tool tool({}, out);
      QCOMPARE(tool.scan().status->text(), QString("No BLE adapter found. Plug in a BLE adapter."));
      QVERIFY(tool.scan().status->isVisible());
      QTest::mouseClick(tool.scan().scan_button, Qt::LeftButton);
      // No wait here: the scan must be refused within the click itself.
      QVERIFY(!tool.scan().scanning());
      QVERIFY(tool.scan().scan_button->isVisible());
      // Without a dongle the record frame says so once, and the actions stay off.
      QTest::mouseClick(tool.record().sensor_list_button, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(out.str().find("No BLE adapter found. Plug in a BLE adapter.") != std::string::npos,
                               WAIT_MS);
      QVERIFY(!tool.record().stop_button->isEnabled());
      // An update of nothing ends at once.
      QTest::mouseClick(tool.update().update_button, Qt::LeftButton);
      QTRY_COMPARE_WITH_TIMEOUT(tool.update().status_title->text(), QString("Update complete"), WAIT_MS);
      QVERIFY(tool.update().update_button->isEnabled());
      QVERIFY(tool.update().progress_bar->isHidden());
    }
    // The first window is destroyed at the end of the block above, before this one is built.
    Tool two({"/dev/ttyACM0", "/dev/ttyACM1"}, out);
    QCOMPARE(two.scan().status->text(), QString("Multiple BLE adapter found. Please unplug all but one."));
    QTest::mouseClick(two.scan().scan_button, Qt::LeftButton);
    QVERIFY(!two.scan().scanning());
    QCOMPARE(two.scan().status->text(), QString("Multiple BLE adapter found. Please unplug all but one."));
  }

  // Closes the window while a readout is held and a scan is queued, and checks that the close
  // returns and the data read so far is kept.
  void closingTheWindowEndsARunningScanAndReadout() {
    sim::SensorFleet fleet(sim::SensorFleet::Options{.seed = 24});
    auto& a = fleet.add_sensor();
    // Never read here, but scan_two waits for exactly two sensors.
    fleet.add_sensor();
    a.sensor().storage().record(30);
    auto reached = std::make_shared<std::atomic<bool>>(false);
    std::ostringstream out;
    TempDir dir;
    {
      // The readout holds at its first bucket until the window is being closed, so the close
      // finds it running.
      auto closing = std::make_shared<std::promise<void>>();
      auto closing_future = closing->get_future().share();
      Tool tool({fleet.port()}, out, [=](const BucketStreamElement&) {
        // exchange returns the former value, so only the first bucket waits and the later ones
        // pass.
        if (!reached->exchange(true)) closing_future.wait();
      });
      QVERIFY(scan_two(tool));
      QTest::mouseClick(tool.record().sensor_list_button, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(count_lines(out.str(), "Done") == 1, WAIT_MS);
      tool.record().data_path->setText(QString::fromStdString(dir.path.string()));
      QTest::mouseClick(tool.record().stop_button, Qt::LeftButton);
      QTRY_VERIFY_WITH_TIMEOUT(reached->load(), WAIT_MS);
      // And a scan that runs until stopped, queued behind the readout.
      QTest::mouseClick(tool.scan().scan_button, Qt::LeftButton);
      QVERIFY(tool.scan().scanning());
      // Released once the close has asked for the cancel, so the readout cannot finish first.
      std::thread release([&closing, flag = tool.record().cancel_flag()] {
        // The flag was fetched before the window is destroyed, so this thread never touches the
        // window. It has to be a separate thread: reset() waits for the device thread, which is
        // itself held until the promise is set.
        brivane_test::eventually([&] { return flag->is_set(); });
        closing->set_value();
      });
      tool.gui.reset();  // returns only once the device thread has ended
      // The thread refers to `closing` and must end before the block does. Destroying a
      // std::thread that is still joinable would also end the program.
      release.join();
    }
    // The readout was cut short and saved what it had read, marked incomplete.
    const auto files = files_in(dir.path);
    // Without this check an empty folder would pass, because the loop below would have nothing to
    // look at.
    QVERIFY(!files.empty());
    for (const std::string& file : files) QVERIFY2(file.find("_INCOMPLETE_DATA") != std::string::npos, file.c_str());
    fleet.close();
  }

  void everyWidgetAUserActsOnHasAName() {
    std::ostringstream out;
    Tool tool({}, out);
    // findChildren searches the whole tree below the root, so widgets in the frames and any that
    // Qt creates inside its own widgets are included.
    const auto widgets = tool.gui->root().findChildren<QWidget*>();
    int checked = 0;
    for (QWidget* widget : widgets) {
      // The casts also accept subclasses, so QAbstractButton covers push buttons and check boxes.
      // Labels and plain containers are skipped.
      const bool acted_on = qobject_cast<QAbstractButton*>(widget) || qobject_cast<QLineEdit*>(widget) ||
                            qobject_cast<QListWidget*>(widget) || qobject_cast<QTreeWidget*>(widget) ||
                            qobject_cast<QProgressBar*>(widget);
      if (!acted_on) continue;
      QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
      QVERIFY(accessible != nullptr);
      // On failure the message gives the class of the widget, as there is no name to show.
      QVERIFY2(!accessible->text(QAccessible::Name).isEmpty(), widget->metaObject()->className());
      ++checked;
    }
    // Makes sure the loop has checked something; with no matching widget it would pass in silence.
    QVERIFY(checked > 0);
    // The line edits take their names from their labels.
    QCOMPARE(QAccessible::queryAccessibleInterface(tool.record().file_name)->text(QAccessible::Name),
             QString("File name:"));
    QCOMPARE(QAccessible::queryAccessibleInterface(tool.update().channel_box->entry)->text(QAccessible::Name),
             QString("Firmware channel:"));
  }
};

// Provides main with the application object and runs the private slots as tests. The class is
// defined in a .cpp file, so its moc output has to be included here as well.
QTEST_MAIN(SampleToolTest)
#include "test_sample_tool.moc"
