// The toolkit's window skeleton: the scan frame above the notebook, the assets every frame gets,
// and one device thread shared by all frames.
#include <QGridLayout>
#include <QLabel>
#include <QtTest>

#include <atomic>
#include <string>
#include <vector>

#include "brivane_firmware_api/device_gui/device_gui.hpp"

using namespace brivane_firmware_api;

namespace {

constexpr int WAIT_MS = 30000;

class FakeScanFrame : public ScanFrameBase<std::string> {
 public:
  using ScanFrameBase::ScanFrameBase;
  std::vector<std::string> selected_devices_cb() override { return selected; }
  void scan_stop_cb() override { ++stops; }
  std::vector<std::string> selected;
  int stops = 0;
};

using Gui = DeviceGui<std::string>;

Gui::ScanFrameFactory fake_scan_frame() {
  return [](QWidget* parent, Gui::Assets&) { return new FakeScanFrame(parent); };
}

AdapterPortLister no_dongles() {
  return [] { return std::vector<std::string>{}; };
}

}  // namespace

class DeviceGuiTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void withoutTabsTheScanFrameSitsAboveAnEmptyNotebook() {
    Gui gui("Tool", fake_scan_frame(), {}, std::nullopt, no_dongles());
    QCOMPARE(gui.root().windowTitle(), QString("Tool"));
    QCOMPARE(gui.root().size(), QSize(500, 800));
    QCOMPARE(gui.notebook().count(), 0);
    auto* grid = qobject_cast<QGridLayout*>(gui.root().centralWidget()->layout());
    QVERIFY(grid != nullptr);
    QCOMPARE(grid->itemAtPosition(0, 0)->widget(), static_cast<QWidget*>(&gui.scan_frame()));
    QCOMPARE(grid->itemAtPosition(1, 0)->widget(), static_cast<QWidget*>(&gui.notebook()));
  }

  void tabsAreBuiltInOrderWithTheirOptionsAndTheAssets() {
    std::vector<Gui::Assets*> seen_assets;
    auto tab = [&](std::string text) {
      return Gui::TabFrame{text, [&, text](QWidget* notebook, Gui::Assets& assets) -> QWidget* {
                             seen_assets.push_back(&assets);
                             return new QLabel(QString::fromStdString("options: " + text), notebook);
                           }};
    };
    Gui gui("Tool", fake_scan_frame(), {tab("Update"), tab("Record")}, std::nullopt, no_dongles());
    QCOMPARE(gui.notebook().count(), 2);
    QCOMPARE(gui.notebook().tabText(0), QString("Update"));
    QCOMPARE(gui.notebook().tabText(1), QString("Record"));
    QCOMPARE(qobject_cast<QLabel*>(gui.tab_frames()[1])->text(), QString("options: Record"));
    QCOMPARE(seen_assets, (std::vector<Gui::Assets*>{&gui.assets(), &gui.assets()}));
  }

  void theAssetsAskTheScanFrameAndKeepTheSettings() {
    Gui gui("Tool", fake_scan_frame(), {}, std::nullopt, [] { return std::vector<std::string>{"/dev/ttyACM0"}; });
    auto& scan = static_cast<FakeScanFrame&>(gui.scan_frame());
    scan.selected = {"C0:11:22:33:AB:CD"};
    QCOMPARE(gui.assets().get_selected_devices(), scan.selected);
    gui.assets().stop_scanning();
    QCOMPARE(scan.stops, 1);
    QCOMPARE(gui.assets().bled112_adapter_port, std::vector<std::string>{"/dev/ttyACM0"});
    const DeviceSettings& s = gui.assets().device_settings;
    QCOMPARE(s.scan_timeout, 3.0);
    QCOMPARE(s.connect_timeout, 3.0);
    QCOMPARE(s.connect_retries, 3);
    QVERIFY(!s.transmission_serial_settings.has_value());

    Gui tuned("Tool", fake_scan_frame(), {}, DeviceSettings{.scan_timeout = 1.5, .connect_timeout = 5, .connect_retries = 2},
              no_dongles());
    QCOMPARE(tuned.assets().device_settings.scan_timeout, 1.5);
    QCOMPARE(tuned.assets().device_settings.connect_retries, 2);
  }

  void operationsOfTwoTabsRunOneAfterTheOtherOnTheDeviceThread() {
    Gui gui("Tool", fake_scan_frame(), {}, std::nullopt, no_dongles());
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::string> order;
    std::mutex order_mutex;
    auto operation = [&](std::string name) {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      for (int i = 0; i < 3; ++i) {
        std::lock_guard lock(order_mutex);
        order.push_back(name);
        std::this_thread::yield();
      }
      --running;
      return name;
    };
    std::vector<std::string> finished;
    gui.assets().future_then(gui.assets().ble_executor.submit(operation, std::string("download")),
                             [&](const std::string& name) { finished.push_back(name); });
    gui.assets().future_then(gui.assets().ble_executor.submit(operation, std::string("update")),
                             [&](const std::string& name) { finished.push_back(name); });
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), std::size_t{2}, WAIT_MS);
    QCOMPARE(most.load(), 1);
    QCOMPARE(order, (std::vector<std::string>{"download", "download", "download", "update", "update", "update"}));
    QCOMPARE(finished, (std::vector<std::string>{"download", "update"}));
  }

  void workItemsGetTheirArgumentsUnchanged() {
    Gui gui("Tool", fake_scan_frame(), {}, std::nullopt, no_dongles());
    std::vector<std::string> got;
    gui.assets().enqueue_work_item([&](std::vector<std::string> names, const std::string& tail) {
      names.push_back(tail);
      got = names;
    }, std::vector<std::string>{"a", "b"}, std::string("c"));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), std::size_t{3}, WAIT_MS);
    QCOMPARE(got, (std::vector<std::string>{"a", "b", "c"}));
  }
};

QTEST_MAIN(DeviceGuiTest)
#include "test_device_gui.moc"
