// The toolkit's window skeleton: the scan frame above the notebook, the assets every frame gets,
// one device thread shared by all frames, and a tool's own window built on it.
#include <QGridLayout>
#include <QLabel>
#include <QtTest>

#include <atomic>
#include <string>
#include <vector>

#include "brivane_firmware_api/device_gui/device_gui.hpp"

using namespace brivane_firmware_api;

namespace {

// An upper bound, not a pause: QTRY_COMPARE_WITH_TIMEOUT goes on as soon as the comparison holds,
// so the thirty seconds are spent in full only when a test fails.
constexpr int WAIT_MS = 30000;

// Stands in for a real scan. The selection is whatever a test writes into `selected`, and a stop
// request only raises a counter, so a test can see that a call made through the assets arrived
// here.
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

// Replaces the lookup of serial ports with an empty list, so a window built with it does not
// depend on the dongles plugged into the machine that runs the tests.
AdapterPortLister no_dongles() {
  return [] { return std::vector<std::string>{}; };
}

bool scan_frame_above_notebook(QMainWindow& root, QWidget& scan_frame, QTabWidget& notebook) {
  auto* grid = qobject_cast<QGridLayout*>(root.centralWidget()->layout());
  // qobject_cast gives null when the central widget has no grid layout; the && chain then ends
  // with false instead of using the pointer.
  return grid != nullptr && grid->itemAtPosition(0, 0)->widget() == &scan_frame &&
         grid->itemAtPosition(1, 0)->widget() == &notebook;
}

// A tool's own window on the toolkit's frame, with a root, assets and scan frame of its own; what
// ends, in order, goes to `ended`.
class ToolRoot : public QMainWindow {
 public:
  // Only a reference to the list is kept, and the destructor still writes to it, so the list must
  // outlive the window. The test declares it outside the block that holds the window.
  explicit ToolRoot(std::vector<std::string>& ended) : _ended(ended) {}
  ~ToolRoot() override { _ended.push_back("root"); }

 private:
  std::vector<std::string>& _ended;
};

class ToolAssets : public DeviceGuiAssets<std::string> {
 public:
  // The leading `ended` is this tool's own argument, which is why ToolWindow has to hand DeviceGui
  // a factory for the assets.
  ToolAssets(std::vector<std::string>& ended, GuiManager& manager, SelectedDevices selected_devices_cb,
             std::function<void()> stop_scanning_cb)
      : DeviceGuiAssets(manager, std::move(selected_devices_cb), std::move(stop_scanning_cb), std::nullopt,
                        no_dongles()),
        _ended(ended) {}
  ~ToolAssets() override { _ended.push_back("assets"); }
  std::string tool_option = "tool's own";

 private:
  std::vector<std::string>& _ended;
};

// Naming all four template arguments gives `root()`, `assets()` and `scan_frame()` the tool's own
// types, so the test reaches `tool_option` and `selected` without a cast.
class ToolWindow : public DeviceGui<std::string, ToolAssets, FakeScanFrame, ToolRoot> {
 public:
  // The lambdas capture the constructor's parameter, not `_ended`: the base class is initialised
  // first, when the member does not refer to anything yet.
  ToolWindow(std::vector<std::string>& ended, const std::vector<TabFrame>& tabs)
      : DeviceGui([&ended] { return std::make_unique<ToolRoot>(ended); }, "Own tool", QSize(600, 850),
                  [&ended](GuiManager& manager, ToolAssets::SelectedDevices selected, std::function<void()> stop) {
                    return std::make_unique<ToolAssets>(ended, manager, std::move(selected), std::move(stop));
                  },
                  [](QWidget* parent, ToolAssets&) { return new FakeScanFrame(parent); }, tabs),
        _ended(ended) {}
  // The order of the steps matters. `teardown()` ends the parts while this body is still running;
  // left to the base class, their entries would come after "window gone", because a base
  // destructor runs only after this one.
  ~ToolWindow() override {
    // The tool's own step needs every part: it stops the scan through the assets.
    assets().stop_scanning();
    // The counter lives in the scan frame, so it is read before `teardown()`.
    _ended.push_back("window stopped the scan " + std::to_string(scan_frame().stops) + " time(s)");
    teardown();
    _ended.push_back("window gone");
  }

 private:
  std::vector<std::string>& _ended;
};

}  // namespace

class DeviceGuiTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void withoutTabsTheScanFrameSitsAboveAnEmptyNotebook() {
    Gui gui("Tool", fake_scan_frame(), {}, std::nullopt, no_dongles());
    QCOMPARE(gui.root().windowTitle(), QString("Tool"));
    // The size of a window that was given none; ToolWindow passes its own 600 by 850.
    QCOMPARE(gui.root().size(), QSize(500, 800));
    QCOMPARE(gui.notebook().count(), 0);
    QVERIFY(scan_frame_above_notebook(gui.root(), gui.scan_frame(), gui.notebook()));
  }

  void tabsAreBuiltInOrderWithTheirOptionsAndTheAssets() {
    std::vector<Gui::Assets*> seen_assets;
    auto tab = [&](std::string text) {
      // `text` is captured by value because the inner function runs later, inside the Gui
      // constructor, when the parameter of `tab` no longer exists.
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
    // Two equal pointers, both to the window's own assets: the tabs share one object and get no
    // copies.
    QCOMPARE(seen_assets, (std::vector<Gui::Assets*>{&gui.assets(), &gui.assets()}));
  }

  void theAssetsAskTheScanFrameAndKeepTheSettings() {
    Gui gui("Tool", fake_scan_frame(), {}, std::nullopt, [] { return std::vector<std::string>{"/dev/ttyACM0"}; });
    // The cast holds because `fake_scan_frame()` built the object; Gui itself knows only the base
    // type.
    auto& scan = static_cast<FakeScanFrame&>(gui.scan_frame());
    scan.selected = {"C0:11:22:33:AB:CD"};
    QCOMPARE(gui.assets().get_selected_devices(), scan.selected);
    gui.assets().stop_scanning();
    QCOMPARE(scan.stops, 1);
    QCOMPARE(gui.assets().bled112_adapter_port, std::vector<std::string>{"/dev/ttyACM0"});
    const DeviceSettings& s = gui.assets().device_settings;
    // The window was built with std::nullopt for the settings, so these four checks pin the
    // defaults.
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
    // Records the highest number of operations that ever ran at once. Were two to overlap, the
    // second would see `running` at 2 and `most` would end at 2.
    auto operation = [&](std::string name) {
      const int now = ++running;
      int seen = most.load();
      // Raises `most` to `now` unless it is already as high. A failed exchange reloads `seen`, so
      // the loop compares again with the current value.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      for (int i = 0; i < 3; ++i) {
        std::lock_guard lock(order_mutex);
        order.push_back(name);
        // Yielding between entries gives an overlapping operation the chance to mix its name into
        // `order`, which would break the comparison below.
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
    // Waits with the Qt event loop running. Once both names have arrived both operations have
    // returned, so `most` and `order` no longer change.
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), std::size_t{2}, WAIT_MS);
    QCOMPARE(most.load(), 1);
    QCOMPARE(order, (std::vector<std::string>{"download", "download", "download", "update", "update", "update"}));
    QCOMPARE(finished, (std::vector<std::string>{"download", "update"}));
  }

  void aToolsOwnWindowIsBuiltLikeThePlainOneAndEndsInItsOrder() {
    std::vector<std::string> ended;
    {
      ToolWindow gui(ended, {{"Record", [](QWidget* notebook, ToolAssets& assets) -> QWidget* {
                                return new QLabel(QString::fromStdString(assets.tool_option), notebook);
                              }}});
      ToolRoot& root = gui.root();
      QCOMPARE(root.windowTitle(), QString("Own tool"));
      QCOMPARE(root.size(), QSize(600, 850));
      QVERIFY(scan_frame_above_notebook(root, gui.scan_frame(), gui.notebook()));
      QCOMPARE(gui.notebook().tabText(0), QString("Record"));
      QCOMPARE(qobject_cast<QLabel*>(gui.tab_frames()[0])->text(), QString("tool's own"));
      gui.scan_frame().selected = {"C0:11:22:33:AB:CD"};
      QCOMPARE(gui.assets().get_selected_devices(), gui.scan_frame().selected);
      // Nothing may end while the window lives; the entries compared below all come from leaving
      // this block.
      QVERIFY(ended.empty());
    }
    // The device thread ends before the widgets; the tool's own steps come before and after.
    QCOMPARE(ended, (std::vector<std::string>{"window stopped the scan 1 time(s)", "assets", "root", "window gone"}));
  }

  void workItemsGetTheirArgumentsUnchanged() {
    Gui gui("Tool", fake_scan_frame(), {}, std::nullopt, no_dongles());
    std::vector<std::string> got;
    // `names` is taken by value, so the operation can append to it: "a", "b" and the tail "c" make
    // the three entries awaited below.
    gui.assets().enqueue_work_item([&](std::vector<std::string> names, const std::string& tail) {
      names.push_back(tail);
      got = names;
    }, std::vector<std::string>{"a", "b"}, std::string("c"));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), std::size_t{3}, WAIT_MS);
    QCOMPARE(got, (std::vector<std::string>{"a", "b", "c"}));
  }
};

// Supplies a main function with the application object that widgets need. The .moc include follows
// because the Q_OBJECT class is defined in this source file, not in a header.
QTEST_MAIN(DeviceGuiTest)
#include "test_device_gui.moc"
