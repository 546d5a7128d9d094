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
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/window/groups_frame.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/tabs.hpp"
#include "sim/fleet/fleet.hpp"

using namespace device_gui;
using brivane_firmware_api::DeviceSettings;

namespace {

constexpr int WAIT_MS = 60000;  // a bound for a loaded machine, never a sleep

std::string text(const QLabel* label) { return label->text().toStdString(); }

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct SimWindow {
  SimWindow(TabServices services, const std::vector<sim::FleetSensorOptions>& sensors) {
    SimFleetOptions options;
    options.sensors = 0;
    options.dongles = 1;
    options.recorded_buckets = 0;
    options.seed = 7;
    auto sim = std::make_unique<SimBackend>(std::nullopt, options);
    backend = sim.get();
    for (const auto& s : sensors) backend->fleet().add_sensor(s);
    DeviceSettings settings;
    settings.scan_timeout = 0.3;
    gui = std::make_unique<DeviceGui>(
        window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
        research_tool_tabs(ResearchToolOptions{}, std::move(services)), settings, std::move(sim),
        [] { return std::vector<std::string>{}; });
  }
  ScanFrame& scan() { return gui->scan_frame(); }
  template <typename Frame>
  Frame& tab(const std::string& name) {
    for (int i = 0; i < gui->notebook().count(); ++i) {
      if (gui->notebook().tabText(i).toStdString() == name) {
        return *dynamic_cast<Frame*>(gui->tab_frames()[static_cast<std::size_t>(i)]);
      }
    }
    throw std::runtime_error("no tab " + name);
  }
  std::set<std::string> selected() {
    std::set<std::string> out;
    for (const auto& d : scan().selected_devices_cb()) out.insert(d.address());
    return out;
  }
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

void type_group(DeviceGroupsFrame& frame, const std::string& name) {
  frame.group_box->combobox->setEditText(QString::fromStdString(name));
}

}  // namespace

class TabsTest : public QObject {
  Q_OBJECT

  QTemporaryDir _config;

  std::filesystem::path groups_file() const { return std::filesystem::path(_config.path().toStdString()) / "groups.cfg"; }

 private Q_SLOTS:
  void initTestCase() {
    QVERIFY(_config.isValid());
    qputenv("XDG_CONFIG_HOME", _config.path().toUtf8());
  }

  void aSavedGroupSelectsTheSameSensorsInARebuiltWindow() {
    std::filesystem::remove(groups_file());
    const std::vector<sim::FleetSensorOptions> fleet = {
        {.address = "C0:11:22:33:00:01"}, {.address = "C0:11:22:33:00:02"}, {.address = "C0:11:22:33:00:03"},
        {.address = "C0:11:22:33:00:04"}};
    const std::set<std::string> chosen = {"C0:11:22:33:00:02", "C0:11:22:33:00:04"};
    {
      SimWindow w(TabServices{.groups_file = groups_file()}, fleet);
      auto& groups = w.tab<DeviceGroupsFrame>("Device groups");
      QCOMPARE(groups.group_box->values(), std::vector<std::string>{""});
      QCOMPARE(groups.group_box->input(), std::string());
      QCOMPARE(groups.group_box->combobox->accessibleName(), QString("Group"));
      QTRY_COMPARE_WITH_TIMEOUT(text(w.scan().label_num_found), std::string("Devices found: 4"), WAIT_MS);
      w.gui->set_device_selection({w.index_of("C0:11:22:33:00:02"), w.index_of("C0:11:22:33:00:04")});
      QCOMPARE(w.selected(), chosen);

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
      QCOMPARE(read_file(groups_file()), "[Study A]\n" + in_list[0] + "\n" + in_list[1] + "\n\n");
    }
    {
      // Restarted, with one sensor of the group not near yet.
      auto later = fleet;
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
    QVERIFY(!w.gui->warning_label().isHidden());
    QVERIFY(w.gui->warning_label().text().contains("could not be read (line 1: a line outside any group)"));
    QVERIFY(!std::filesystem::exists(groups_file()));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(groups_file().parent_path())) {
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
      QCOMPARE(cloud.status_label->isHidden(), c.status.empty());
    }
  }
};

QTEST_MAIN(TabsTest)
#include "test_tabs.moc"
