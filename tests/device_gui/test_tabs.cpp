// The task tabs on a simulated fleet: device groups saved and selected again in a rebuilt window,
// the cloud portal opened through the replaceable browser launcher, and firmware updates of
// simulated sensors from the Update tab against the simulated device management server.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/window/groups_frame.hpp"
#include "device_gui/window/update_frame.hpp"
#include "device_gui/window/utilities_frame.hpp"
#include "sim/http/fake_dms.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/tabs.hpp"
#include "sim/fleet/fleet.hpp"

using namespace device_gui;
using brivane_firmware_api::DeviceSettings;

namespace {

constexpr int WAIT_MS = 60000;  // a bound for a loaded machine, never a sleep

std::string text(const QLabel* label) { return label->text().toStdString(); }

// The bytes are read in binary mode so that a comparison sees the exact line ends. A file that
// cannot be opened gives an empty string, just as an empty file does, so the tests ask exists()
// where that difference matters.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A whole main window over a simulated fleet that holds the sensors passed in. The window owns the
// backend, and the backend pointer beside it only lets a test reach the fleet while the window
// lives.
struct SimWindow {
  SimWindow(TabServices services, const std::vector<sim::FleetSensorOptions>& sensors,
            ResearchToolOptions tool_options = {}) {
    SimFleetOptions options;
    // The fleet starts without sensors of its own, so the counts the tests wait for, such as
    // "Devices found: 4", come from the list passed in.
    options.sensors = 0;
    options.dongles = 1;
    options.recorded_buckets = 0;
    options.seed = 7;
    auto sim = std::make_unique<SimBackend>(std::nullopt, options);
    // The plain pointer has to be taken here, because sim is moved into the window below and is
    // null afterwards.
    backend = sim.get();
    // The sensors join before the window exists, so no scan of this window can meet a half-filled
    // fleet.
    for (const auto& s : sensors) backend->fleet().add_sensor(s);
    DeviceSettings settings;
    settings.scan_timeout = 0.3;
    gui = std::make_unique<DeviceGui>(
        window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
        research_tool_tabs(tool_options, std::move(services)), settings, std::move(sim),
        [] { return std::vector<std::string>{}; });
  }
  ScanFrame& scan() { return gui->scan_frame(); }
  template <typename Frame>
  Frame& tab(const std::string& name) {
    // The position of a tab in the notebook is also its position in tab_frames(), so the two must
    // keep the same order. Frame must be the class of the frame behind that name, since the result
    // of the cast is dereferenced at once.
    for (int i = 0; i < gui->notebook().count(); ++i) {
      if (gui->notebook().tabText(i).toStdString() == name) {
        return *dynamic_cast<Frame*>(gui->tab_frames()[static_cast<std::size_t>(i)]);
      }
    }
    throw std::runtime_error("no tab " + name);
  }
  // A set makes the comparison independent of the order in which the scan listed the sensors.
  std::set<std::string> selected() {
    std::set<std::string> out;
    for (const auto& d : scan().selected_devices_cb()) out.insert(d.address());
    return out;
  }
  // The position in the scan list is what set_device_selection takes. It need not be the order in
  // which the sensors were added, and a sensor not listed yet throws, so callers first wait for
  // the "Devices found" count.
  std::size_t index_of(const std::string& address) {
    auto devices = scan().scanned_devices();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (devices[i].address() == address) return i;
    }
    throw std::runtime_error("not listed: " + address);
  }

  SimBackend* backend = nullptr;
  std::unique_ptr<DeviceGui> gui;
};

// The notes of one sensor's row of the update log, in order.
std::vector<std::string> notes_of(const UpdateFrame& frame, const std::string& address) {
  std::vector<std::string> out;
  auto* tree = frame.device_table->table->treeview;
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    QTreeWidgetItem* row = tree->topLevelItem(i);
    // The address is searched for inside the row's text, which may hold more than the address.
    // Several matching rows would add their notes one after the other, and an address without a
    // row gives an empty list.
    if (!row->text(0).contains(QString::fromStdString(address))) continue;
    for (int j = 0; j < row->childCount(); ++j) out.push_back(row->child(j)->text(1).toStdString());
  }
  return out;
}

// The whole note has to match, so "Uploading new firmware" and "Uploading new firmware: 100%"
// count as two different notes, and a test can ask for each.
bool has_note(const std::vector<std::string>& notes, const std::string& note) {
  return std::find(notes.begin(), notes.end(), note) != notes.end();
}

// The simulated server is built with this token and the tests hand the same one to the window as
// dms_token, so both sides have to use this constant.
const std::string TOKEN = "Qw3rTy7UiOp9AsDf2GhJk4LzXc6VbNm8Qa1Ws5Ed";

// A simulated device management server with the demo's channels and versions, answering at once.
struct Server {
  Server() : dms(nullptr, TOKEN) {
    dms.add_demo_catalogue();
    sim::FakeDmsFaults immediate;
    // Zero polls means an update does not have to ask repeatedly before its firmware is ready. The
    // catalogue and this setting are in place before start(), so the first request already meets
    // them.
    immediate.generation_polls = 0;
    dms.set_faults(immediate);
    dms.start();
  }
  TabServices services(const std::filesystem::path& groups) const {
    TabServices s{.groups_file = groups};
    s.settings.dms_url = dms.base_url();
    brivane_firmware_api::DmsOptions options;
    // The client's waits return at once, so a test spends no real time between two questions to
    // the server.
    options.sleep = [](std::chrono::milliseconds) {};
    s.dms_options = options;
    return s;
  }
  sim::FakeDms dms;
};

// This only fills in the editable text, as typing would. The name need not be in the box's list,
// and nothing happens until a test clicks one of the buttons.
void type_group(DeviceGroupsFrame& frame, const std::string& name) {
  frame.group_box->combobox->setEditText(QString::fromStdString(name));
}

}  // namespace

// Qt Test runs the private slots one after another in the order they are declared, on one object.
// They share the temporary folder and so the groups file, which means that a test depending on its
// content has to remove or write it first.
class TabsTest : public QObject {
  Q_OBJECT

  QTemporaryDir _config;

  std::filesystem::path groups_file() const { return std::filesystem::path(_config.path().toStdString()) / "groups.cfg"; }

 private Q_SLOTS:
  void initTestCase() {
    // A failure in initTestCase keeps the tests from running, so none of them works with a folder
    // that could not be created.
    QVERIFY(_config.isValid());
    // This is set before the first window is built, so code that looks up the XDG configuration
    // folder ends in the temporary one and not in the user's own.
    qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
  }

  void aSavedGroupSelectsTheSameSensorsInARebuiltWindow() {
    // Removing a file that does not exist is no error, so this works on the first run too.
    std::filesystem::remove(groups_file());
    const std::vector<sim::FleetSensorOptions> fleet = {
        {.address = "C0:11:22:33:00:01"}, {.address = "C0:11:22:33:00:02"}, {.address = "C0:11:22:33:00:03"},
        {.address = "C0:11:22:33:00:04"}};
    const std::set<std::string> chosen = {"C0:11:22:33:00:02", "C0:11:22:33:00:04"};
    {
      SimWindow w(TabServices{.groups_file = groups_file()}, fleet);
      auto& groups = w.tab<DeviceGroupsFrame>("Device groups");
      // Without groups the box offers a single empty entry, not an empty list; the same state
      // returns once the last group is deleted.
      QCOMPARE(groups.group_box->values(), std::vector<std::string>{""});
      QCOMPARE(groups.group_box->input(), std::string());
      QCOMPARE(groups.group_box->combobox->accessibleName(), QString("Group"));
      // The sensors are found while the event loop runs. This macro keeps it running until the
      // count is right, and index_of below needs all four to be listed.
      QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 4"), WAIT_MS);
      w.gui->set_device_selection({w.index_of("C0:11:22:33:00:02"), w.index_of("C0:11:22:33:00:04")});
      QCOMPARE(w.selected(), chosen);

      // The file writes a name between brackets on a line of its own, as "[Study A]", so a "]"
      // inside the name would end it early. The refusal has to come before any writing, hence the
      // check that no file exists.
      type_group(groups, "a]b");
      groups.save_button->click();
      QCOMPARE(text(groups.status_label), std::string("A group name cannot hold \"]\" or a line break."));
      QVERIFY(!std::filesystem::exists(groups_file()));

      type_group(groups, "Study A");
      groups.save_button->click();
      QCOMPARE(groups.group_box->values(), std::vector<std::string>{"Study A"});
      // The file holds the sensors in scan-list order, whatever order the fleet found them in.
      std::vector<std::string> in_list;
      for (const auto& d : w.scan().scanned_devices()) {
        if (chosen.count(d.address()) > 0) in_list.push_back(d.address());
      }
      // The format is a header line, one address to a line and an empty line to close the group.
      QCOMPARE(read_file(groups_file()), "[Study A]\n" + in_list[0] + "\n" + in_list[1] + "\n\n");
    }
    {
      // Restarted, with one sensor of the group not near yet.
      auto later = fleet;
      // The fourth sensor, ending in 00:04, is the one left out. The saved group names 00:02 and
      // 00:04, so loading it can select only one of two for now.
      later.erase(later.begin() + 3);
      SimWindow w(TabServices{.groups_file = groups_file()}, later);
      auto& groups = w.tab<DeviceGroupsFrame>("Device groups");
      QCOMPARE(groups.group_box->values(), std::vector<std::string>{"Study A"});
      QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 3"), WAIT_MS);
      type_group(groups, "Study A");
      groups.load_button->click();
      QCOMPARE(w.selected(), std::set<std::string>{"C0:11:22:33:00:02"});
      QCOMPARE(text(w.scan().label_num_selected), std::string("Devices selected: 1"));
      QCOMPARE(text(groups.status_label), std::string("Group \"Study A\": 1 of 2 found. Not seen yet: C0:11:22:33:00:04"));
      // The missing sensor comes near: it is selected as it appears.
      w.backend->fleet().add_sensor({.address = "C0:11:22:33:00:04"});
      QTRY_COMPARE_WITH_TIMEOUT(w.selected(), chosen, WAIT_MS);
      QCOMPARE(text(groups.status_label), std::string("Group \"Study A\": 2 of 2 found"));
      QCOMPARE(text(w.scan().label_num_selected), std::string("Devices selected: 2"));

      // A name typed by hand that is no group changes nothing; the group's own name deletes it.
      type_group(groups, "Nobody");
      groups.delete_button->click();
      QCOMPARE(groups.groups().names(), std::vector<std::string>{"Study A"});
      type_group(groups, "Study A");
      groups.delete_button->click();
      QVERIFY(groups.groups().groups().empty());
      QCOMPARE(groups.group_box->values(), std::vector<std::string>{""});
      QCOMPARE(read_file(groups_file()), std::string());
    }
  }

  void anUnreadableGroupsFileIsSetAsideWithAWarningAndTheWindowOpens() {
    {
      std::ofstream(groups_file()) << "C0:11:22:33:00:01\n[G]\n";
    }
    SimWindow w(TabServices{.groups_file = groups_file()}, {});
    // The groups file is read while the window is built, so the warning is expected at once,
    // without waiting.
    QVERIFY(!w.gui->warning_label().isHidden());
    QVERIFY(w.gui->warning_label().text().contains("could not be read (line 1: a line outside any group)"));
    QVERIFY(!std::filesystem::exists(groups_file()));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(groups_file().parent_path())) {
      // The end of the new name varies, so the file is found by its beginning. Its content has to
      // be unchanged, which lets the user repair it by hand, and exactly one copy may exist.
      if (e.path().filename().string().starts_with("groups.cfg.set-aside-")) {
        ++aside;
        QCOMPARE(read_file(e.path()), std::string("C0:11:22:33:00:01\n[G]\n"));
        std::filesystem::remove(e.path());
      }
    }
    QCOMPARE(aside, 1);
  }

  void theCloudButtonOpensThePortalThroughTheLauncher() {
    struct Case {
      std::string portal;
      bool launcher_works;
      std::vector<std::string> opened;
      std::string status;
    };
    // The launcher is called in the first and last case only: an empty setting and a "file:"
    // address are turned down before it. In the last case the launcher is called but reports
    // failure, so the address counts as opened and a status appears as well.
    const std::vector<Case> cases = {
        {"https://cloud.example/portal", true, {"https://cloud.example/portal"}, ""},
        {"", true, {}, "No cloud portal is configured (the installation setting cloud_portal)."},
        {"file:///etc/passwd", true, {}, "The cloud portal setting is no web address: file:///etc/passwd"},
        {"https://cloud.example/", false, {"https://cloud.example/"}, "The browser could not be started for https://cloud.example/"},
    };
    for (const auto& c : cases) {
      std::vector<std::string> opened;
      TabServices services{.groups_file = groups_file()};
      services.settings.cloud_portal = c.portal;
      // The list is captured by reference and declared before the window, so it outlives the
      // button that calls this function. The launcher's answer is copied into the function.
      services.open_url = [&opened, works = c.launcher_works](const std::string& url) {
        opened.push_back(url);
        return works;
      };
      SimWindow w(std::move(services), {});
      auto& cloud = w.tab<CloudFrame>("Cloud");
      QCOMPARE(text(cloud.info_label), std::string("To view cloud data, create an account and add your device"));
      QCOMPARE(cloud.cloud_button->text(), QString("Cloud"));
      cloud.cloud_button->click();
      QCOMPARE(opened, c.opened);
      QCOMPARE(text(cloud.status_label), c.status);
      // The status line is hidden exactly when it has nothing to say, which here is the case of
      // the successful launch.
      QCOMPARE(cloud.status_label->isHidden(), c.status.empty());
    }
  }

  void updatesOnTheSensorsOwnChannelAndOnANamedChannelAndVersion() {
    Server server;
    const std::string own = "C0:11:22:33:01:01", named = "C0:11:22:33:01:02";
    // Both sensors begin with the same version and channel, so a difference at the end comes from
    // what was chosen in the tab. Channel "1" is the one the server calls "stable", as the first
    // request below shows.
    SimWindow w(server.services(groups_file()),
                {{.address = own, .firmware_version = "0.4.2", .firmware_channel = "1"},
                 {.address = named, .firmware_version = "0.4.2", .firmware_channel = "1"}},
                ResearchToolOptions{.dms_token = TOKEN});
    auto& update = w.tab<UpdateFrame>("Update");
    QCOMPARE(update.channel_box->combobox->accessibleName(), QString("FW channel"));
    QCOMPARE(update.version_entry->entry->accessibleName(), QString("FW version"));
    QCOMPARE(update.version_entry->input(), std::string("latest"));
    QCOMPARE(update.update_button->text(), QString("Update devices"));
    QVERIFY(update.progress_bar->isHidden());
    QTRY_VERIFY_WITH_TIMEOUT(update.channels_loaded(), WAIT_MS);
    // "current" is the tab's own entry and is there without a server; the four names after it are
    // the server's channels.
    QCOMPARE(update.channel_box->values(), (std::vector<std::string>{"current", "stable", "beta", "tavo", "sorvik"}));
    QCOMPARE(update.channel_box->input(), std::string("current"));
    QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 2"), WAIT_MS);

    // With no sensor selected the click is answered at once by the title, and no run begins.
    update.update_button->click();
    QCOMPARE(text(update.status_title), std::string("No device(s) selected"));

    // The first sensor on its own channel, the newest there.
    w.gui->set_device_selection({w.index_of(own)});
    update.update_button->click();
    QTRY_COMPARE_WITH_TIMEOUT(text(update.status_title), std::string("Update complete"), WAIT_MS);
    auto own_notes = notes_of(update, own);
    QVERIFY2(has_note(own_notes, "Firmware uploaded"), own_notes.empty() ? "no notes" : own_notes.back().c_str());
    // The test does not rely on the order in which the fleet lists its sensors, so the name of
    // either one is accepted here.
    QVERIFY(has_note(own_notes, "Connecting to device '" + w.backend->fleet().sensors()[0]->name() + "'") ||
            has_note(own_notes, "Connecting to device '" + w.backend->fleet().sensors()[1]->name() + "'"));
    QVERIFY(has_note(own_notes, "Current firmware version: 0.4.2"));
    QVERIFY(has_note(own_notes, "Checking for firmware upgrade"));
    QVERIFY(has_note(own_notes, "Uploading new firmware"));
    QVERIFY(has_note(own_notes, "Uploading new firmware: 100%"));
    QVERIFY(update.progress_bar->isHidden());
    QVERIFY(!update.update_button->isHidden());

    // The second to a named channel and version: a draft, allowed because a version was given.
    update.channel_box->combobox->setEditText("beta");
    // The spaces around the version are deliberate: the request checked below must carry
    // "0.12.0-rc1" without them.
    update.version_entry->entry->setText(" 0.12.0-rc1 ");
    w.gui->set_device_selection({w.index_of(named)});
    update.update_button->click();
    QTRY_COMPARE_WITH_TIMEOUT(text(update.status_title), std::string("Update complete"), WAIT_MS);
    auto named_notes = notes_of(update, named);
    QVERIFY2(has_note(named_notes, "Firmware uploaded"), named_notes.empty() ? "no notes" : named_notes.back().c_str());
    QVERIFY(has_note(named_notes, "Upgrading to beta 0.12.0-rc1"));

    // The versions are read from the simulated bootloaders themselves, so they show what was
    // really installed and not just what the log says.
    std::map<std::string, std::string> versions;
    for (auto* sensor : w.backend->fleet().sensors()) versions[sensor->address()] = sensor->sensor().bootloader().version();
    QCOMPARE(versions[own], std::string("0.10.0"));
    QCOMPARE(versions[named], std::string("0.12.0-rc1"));
    // What the server was asked: the draft flag exactly when a version was given.
    std::vector<nlohmann::json> requests;
    // The server also records other questions, such as the one for the channel list, so only the
    // update requests are kept. Their order is that of the two clicks: the sensor on its own
    // channel first, then the named one.
    for (const auto& r : server.dms.api_requests()) {
      if (r.path.ends_with("firmware-update/request")) requests.push_back(nlohmann::json::parse(r.body));
    }
    QCOMPARE(requests.size(), std::size_t{2});
    // "current" has been turned into the name of the sensor's channel, and "latest" is sent by
    // leaving the version out.
    QCOMPARE(requests[0].value("target_channel_tid", ""), std::string("stable"));
    QVERIFY(!requests[0].contains("target_firmware_version"));
    // The fallback is the opposite of the expected value, here and for the second request, so a
    // missing draft flag fails the comparison and cannot pass as the right answer.
    QCOMPARE(requests[0].value("allow_draft_firmware", true), false);
    QCOMPARE(requests[1].value("target_channel_tid", ""), std::string("beta"));
    QCOMPARE(requests[1].value("target_firmware_version", ""), std::string("0.12.0-rc1"));
    QCOMPARE(requests[1].value("allow_draft_firmware", false), true);

    // Once more on its own channel: up to date, with the version the sensor reports.
    update.channel_box->combobox->setEditText("current");
    update.version_entry->entry->setText("latest");
    w.gui->set_device_selection({w.index_of(own)});
    update.update_button->click();
    QTRY_COMPARE_WITH_TIMEOUT(text(update.status_title), std::string("Update complete"), WAIT_MS);
    QVERIFY(has_note(notes_of(update, own), "Firmware is up to date (0.10.0)"));
  }

  void aSensorWithDataIsRefusedAndLowBatteryAsksWhereNoSkips() {
    Server server;
    const std::string recorded = "C0:11:22:33:02:01", low = "C0:11:22:33:02:02", lost = "C0:11:22:33:02:03";
    // Each sensor has its own reason to be left alone: one holds a recording, one has a low
    // battery, and one reports channel "77", which is not among the server's channels.
    SimWindow w(server.services(groups_file()),
                {{.address = recorded, .status = sim::DeviceStatus::DOWNLOAD_READY},
                 {.address = low},
                 {.address = lost, .firmware_channel = "77"}},
                ResearchToolOptions{.dms_token = TOKEN});
    for (auto* sensor : w.backend->fleet().sensors()) {
      // 29 is one below the limit of 30 percent, so this checks the edge of the rule.
      if (sensor->address() == low) sensor->sensor().set_battery(3600, 29);
    }
    auto& update = w.tab<UpdateFrame>("Update");
    std::vector<std::pair<std::string, std::string>> asked;
    // The replaced box answers "no" without showing anything and keeps each question, so the test
    // can check both how often the user was asked and in which words.
    w.gui->assets().set_yes_no_box([&](const std::string& title, const std::string& message, const std::string&) {
      asked.emplace_back(title, message);
      return std::string("no");
    });
    QTRY_VERIFY_WITH_TIMEOUT(update.channels_loaded(), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 3"), WAIT_MS);
    w.gui->set_device_selection({0, 1, 2});
    update.update_button->click();
    // The two buttons change places during the click itself, so this is checked before the event
    // loop runs again.
    QVERIFY(update.update_button->isHidden());
    QVERIFY(!update.cancel_button->isHidden());
    QTRY_COMPARE_WITH_TIMEOUT(text(update.status_title), std::string("Update complete"), WAIT_MS);
    QCOMPARE(notes_of(update, recorded).back(), std::string("Device is currently logging or contains saved data."));
    QCOMPARE(notes_of(update, low).back(), std::string("Device needs at least 30% battery for firmware upgrade."));
    QCOMPARE(notes_of(update, lost).back(), std::string("Error: Could not lookup current FW channel"));
    // Only the low battery leads to a question. The sensor with data and the one with the unknown
    // channel are refused without asking.
    QCOMPARE(asked.size(), std::size_t{1});
    QCOMPARE(asked[0].first, std::string("Warning"));
    QCOMPARE(asked[0].second, std::string("Current battery level is at 29%.\nWe recommend at least 30% before upgrading.\nReally continue?"));
    for (auto* sensor : w.backend->fleet().sensors()) {
      // A refused update must leave the sensor as it was, so no flashing may have been counted and
      // the version is still the one it started with.
      QCOMPARE(sensor->sensor().bootloader().flash_count(), 0);
      QCOMPARE(sensor->sensor().bootloader().version(), std::string("0.4.2"));
    }
  }

  void aServerThatAnswersBadlyIsTheSensorsErrorAndTheRunEnds() {
    struct Case {
      sim::FakeDmsFaults faults;
      std::string said;  // a part of the sensor's last note
    };
    sim::FakeDmsFaults refused;
    // A new faults struct starts from its defaults, so the immediate answer chosen in Server has
    // to be chosen again here and for the second case.
    refused.generation_polls = 0;
    refused.fail_path = "firmware-update/request";
    refused.fail_status = 500;
    refused.fail_body = {{"detail", "generation broken"}};
    sim::FakeDmsFaults garbage;
    garbage.generation_polls = 0;
    // The fault is limited to the update request. The channel list must still arrive properly,
    // because the test waits for channels_loaded() before it clicks.
    garbage.fault_path = "firmware-update/request";
    garbage.html = true;
    // The first answer is a server error with a status, so the note can be checked up to its text.
    // The second is a web page where JSON is expected, and only the beginning of its note is
    // fixed.
    const std::vector<Case> cases = {{refused, "Error: 500 Server Error"}, {garbage, "Error: "}};
    for (const auto& c : cases) {
      Server server;
      server.dms.set_faults(c.faults);
      const std::string address = "C0:11:22:33:03:01";
      SimWindow w(server.services(groups_file()), {{.address = address}}, ResearchToolOptions{.dms_token = TOKEN});
      auto& update = w.tab<UpdateFrame>("Update");
      QTRY_VERIFY_WITH_TIMEOUT(update.channels_loaded(), WAIT_MS);
      QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 1"), WAIT_MS);
      w.gui->set_device_selection({0});
      update.update_button->click();
      QTRY_COMPARE_WITH_TIMEOUT(text(update.status_title), std::string("Update complete"), WAIT_MS);
      const auto notes = notes_of(update, address);
      QVERIFY(!notes.empty());
      QVERIFY2(notes.back().starts_with(c.said), notes.back().c_str());
      // The failure comes before the bootloader is touched: nothing was erased, so the sensor
      // keeps working firmware.
      QCOMPARE(w.backend->fleet().sensors()[0]->sensor().bootloader().erase_count(), 0);
      QCOMPARE(w.backend->fleet().sensors()[0]->sensor().bootloader().version(), std::string("0.4.2"));
    }
  }

  void cancelStopsTheSensorsNotStartedYet() {
    Server server;
    SimWindow w(server.services(groups_file()),
                {{.address = "C0:11:22:33:04:01"}, {.address = "C0:11:22:33:04:02"}, {.address = "C0:11:22:33:04:03"}},
                ResearchToolOptions{.dms_token = TOKEN});
    QCOMPARE(w.gui->assets().ble_work_executor()->pool_size(), std::size_t{1});  // one sensor at a time
    // At 10 percent each sensor would lead to the battery question, so the number of questions
    // tells how many sensors were started.
    for (auto* sensor : w.backend->fleet().sensors()) sensor->sensor().set_battery(3600, 10);
    auto& update = w.tab<UpdateFrame>("Update");
    int asked = 0;
    // The first sensor's question is answered after the user pressed "Cancel".
    w.gui->assets().set_yes_no_box([&](const std::string&, const std::string&, const std::string&) {
      ++asked;
      // The click happens inside the question, while the first sensor is still in work and the
      // other two are waiting. With more than one worker the others could have asked already,
      // which is why the pool size is checked above.
      update.cancel_button->click();
      return std::string("no");
    });
    QTRY_VERIFY_WITH_TIMEOUT(update.channels_loaded(), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 3"), WAIT_MS);
    w.gui->set_device_selection({0, 1, 2});
    update.update_button->click();
    QTRY_COMPARE_WITH_TIMEOUT(text(update.status_title), std::string("Update complete"), WAIT_MS);
    QCOMPARE(asked, 1);
    // A sensor gets its row in the log only when its turn comes, so the two that were cancelled
    // leave none.
    QCOMPARE(update.device_table->table->treeview->topLevelItemCount(), 1);
    QVERIFY(!update.update_button->isHidden());
    QVERIFY(update.cancel_button->isHidden());
  }

  // The Update tab's channel box and the Utilities tab's channel names come from one question to
  // the server, asked while the window opens.
  void theServerIsAskedForItsChannelsOnceForEveryTab() {
    Server server;
    const std::string address = "C0:11:22:33:01:07";
    // Channel "2" is "beta" on this server. The name shown by the Utilities tab can only come from
    // the server's list, since the sensor reports just the number.
    SimWindow w(server.services(groups_file()), {{.address = address, .firmware_channel = "2"}},
                ResearchToolOptions{.dms_token = TOKEN});
    auto& update = w.tab<UpdateFrame>("Update");
    auto& utilities = w.tab<UtilitiesFrame>("Utilities");
    QTRY_VERIFY_WITH_TIMEOUT(update.channels_loaded(), WAIT_MS);
    QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 1"), WAIT_MS);
    w.gui->set_device_selection({0});
    utilities._button_device_info->click();
    QTRY_COMPARE_WITH_TIMEOUT(text(utilities._label_update_title), std::string("Device info fetched"), WAIT_MS);
    std::vector<std::string> lines;
    QTreeWidget* tree = utilities._device_table->table->treeview;
    // The condition also covers an empty table: the loop then does not run, and the check below
    // fails with "no lines" instead of reaching into a missing row.
    for (int j = 0; tree->topLevelItemCount() > 0 && j < tree->topLevelItem(0)->childCount(); ++j) {
      lines.push_back(tree->topLevelItem(0)->child(j)->text(1).toStdString());
    }
    QVERIFY2(has_note(lines, "Firmware channel: beta (id: 2)"), lines.empty() ? "no lines" : lines[0].c_str());
    int asked = 0;
    // The requests are counted after both tabs have used the channel names, so a second question
    // asked by the Utilities tab would show up here as 2.
    for (const auto& r : server.dms.api_requests()) asked += r.path.ends_with("channel/") ? 1 : 0;
    QCOMPARE(asked, 1);
  }

  void anUnreachableServerLeavesAWarningAndTheWindowOpens() {
    TabServices services{.groups_file = groups_file()};
    services.settings.dms_url = "http://127.0.0.1:9/api/v1/";  // the discard port: nothing answers
    brivane_firmware_api::DmsOptions options;
    // Short limits bound the failed attempt to about a second, far inside WAIT_MS, even if the
    // connection is not refused at once.
    options.http.connect_timeout = std::chrono::milliseconds(500);
    options.http.total_timeout = std::chrono::milliseconds(1000);
    services.dms_options = options;
    SimWindow w(std::move(services), {});
    auto& update = w.tab<UpdateFrame>("Update");
    // The window is already built at this point and the warning arrives later, so the question to
    // the server does not hold up its opening.
    QTRY_VERIFY_WITH_TIMEOUT(!w.gui->warning_label().isHidden(), WAIT_MS);
    QVERIFY(w.gui->warning_label().text().startsWith("The firmware channels could not be fetched from the device management server: "));
    QCOMPARE(update.channel_box->values(), std::vector<std::string>{"current"});
    // A failed question does not count as loaded, so channels_loaded() tells a real list from the
    // box that has only its own "current".
    QVERIFY(!update.channels_loaded());
  }
};

// The macro supplies main() and creates the application object before the tests, which widgets
// need. The .moc include after it is required because the Q_OBJECT class is declared in a source
// file and not in a header.
QTEST_MAIN(TabsTest)
#include "test_tabs.moc"
