#pragma once
// The skeleton of a device tool's window: a scan frame on top, where the user finds and selects
// devices, and a notebook of task tabs below. Every frame gets the assets: the GUI manager, one
// worker thread for all device work (so no two frames drive the radio at once), the current
// selection, a way to stop a running scan, and the connection settings.
//
//   DeviceGui<BleDevicePtr> gui("Tool", make_scan_frame, {{"Record", make_record_frame}});
//   gui.mainloop();

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <QMainWindow>
#include <QSize>
#include <QTabWidget>
#include <QWidget>

#include "brivane_firmware_api/core/blocking_queue.hpp"
#include "brivane_firmware_api/core/job_future.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "brivane_firmware_api/device_gui/gui_manager.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace brivane_firmware_api {

// Connection settings shared by all frames.
struct DeviceSettings {
  double scan_timeout = 3;     // seconds of one scan pass
  double connect_timeout = 3;  // seconds
  int connect_retries = 3;
  // Framing settings for every channel a frame opens; absent: the link's defaults.
  std::optional<TransmissionSettings> transmission_serial_settings;
};

// Runs jobs one after the other on one thread, in the order they were submitted.
class SingleThreadExecutor {
 public:
  explicit SingleThreadExecutor(std::string name = "gui-worker");
  // Lets the queued jobs finish, then ends the thread.
  ~SingleThreadExecutor();
  SingleThreadExecutor(const SingleThreadExecutor&) = delete;
  SingleThreadExecutor& operator=(const SingleThreadExecutor&) = delete;

  template <typename F, typename... Args>
  auto submit(F fn, Args... args) {
    using R = std::invoke_result_t<F&, Args&...>;
    JobFuture<R> future;
    _push([future, fn = std::move(fn), ... args = std::move(args)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          std::invoke(fn, args...);
          future.set_result();
        } else {
          future.set_result(std::invoke(fn, args...));
        }
      } catch (...) {
        if (!future.done()) future.set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Jobs queued and not yet finished (the running one included).
  std::size_t pending() const;
  // True on the executor's own thread.
  bool is_current() const { return _thread.is_current(); }

 private:
  void _push(std::function<void()> job);

  struct Shared;
  std::shared_ptr<Shared> _shared;
  WorkerThread _thread;
};

// The serial ports of the BLED112 dongles plugged in; replaceable in tests.
using AdapterPortLister = std::function<std::vector<std::string>()>;
AdapterPortLister default_adapter_port_lister();

template <typename Device>
class DeviceGuiAssets {
 public:
  using SelectedDevices = std::function<std::vector<Device>()>;

  DeviceGuiAssets(GuiManager& manager, SelectedDevices selected_devices_cb, std::function<void()> stop_scanning_cb,
                  std::optional<DeviceSettings> settings = std::nullopt,
                  const AdapterPortLister& ports = default_adapter_port_lister())
      : gui_manager(manager),
        bled112_adapter_port(ports()),
        device_settings(settings.value_or(DeviceSettings{})),
        _selected_devices_cb(std::move(selected_devices_cb)),
        _stop_scanning_cb(std::move(stop_scanning_cb)) {}
  virtual ~DeviceGuiAssets() = default;

  std::vector<Device> get_selected_devices() const { return _selected_devices_cb(); }
  void stop_scanning() const { _stop_scanning_cb(); }

  template <typename Future, typename... Callbacks>
  void future_then(const Future& future, Callbacks... callbacks) {
    gui_manager.future_then(future, std::move(callbacks)...);
  }
  template <typename... Args>
  void enqueue_work_item(Args&&... args) {
    gui_manager.enqueue_work_item(std::forward<Args>(args)...);
  }

  GuiManager& gui_manager;
  SingleThreadExecutor ble_executor{"ble-executor"};
  std::vector<std::string> bled112_adapter_port;
  DeviceSettings device_settings;

 private:
  SelectedDevices _selected_devices_cb;
  std::function<void()> _stop_scanning_cb;
};

// What the window asks of its scan frame.
template <typename Device>
class ScanFrameBase : public QWidget {
 public:
  using QWidget::QWidget;
  virtual std::vector<Device> selected_devices_cb() = 0;
  virtual void scan_stop_cb() = 0;
};

// Lays out a window of this toolkit: the scan frame above the notebook, both stretching; the
// notebook's tabs styled alike in every tool.
void place_scan_frame_and_notebook(QMainWindow& root, QWidget& scan_frame, QTabWidget& notebook);
QTabWidget* make_notebook(QWidget* parent);
int run_main_window(QMainWindow& root);

// The window: the root window, its GUI manager, the assets, the scan frame above a notebook of
// tabs. `DeviceGui<Device>` is the plain window. A tool that needs more (its own assets, scan frame
// or root window, each derived from the toolkit's) derives its window from this one and builds it
// through the protected constructor, so that every window of every tool is put together, laid out
// and taken apart alike.
template <typename Device, typename AssetsT = DeviceGuiAssets<Device>, typename ScanFrameT = ScanFrameBase<Device>,
          typename RootT = QMainWindow>
class DeviceGui {
  static_assert(std::is_base_of_v<DeviceGuiAssets<Device>, AssetsT>);
  static_assert(std::is_base_of_v<ScanFrameBase<Device>, ScanFrameT>);
  static_assert(std::is_base_of_v<QMainWindow, RootT>);

 public:
  using Assets = AssetsT;
  using ScanFrame = ScanFrameT;
  using Root = RootT;
  using ScanFrameFactory = std::function<ScanFrame*(QWidget* parent, Assets& assets)>;
  // A tab's frame; its extra options are whatever the factory captures.
  struct TabFrame {
    std::string name;
    std::function<QWidget*(QWidget* notebook, Assets& assets)> make;
  };

  // The plain window, 500 x 800.
  DeviceGui(const std::string& title, const ScanFrameFactory& make_scan_frame, const std::vector<TabFrame>& tab_frames,
            std::optional<DeviceSettings> device_settings = std::nullopt,
            const AdapterPortLister& ports = default_adapter_port_lister())
      : DeviceGui([] { return std::make_unique<Root>(); }, title, QSize(500, 800),
                  [&](GuiManager& manager, typename Assets::SelectedDevices selected_devices_cb,
                      std::function<void()> stop_scanning_cb) {
                    return std::make_unique<Assets>(manager, std::move(selected_devices_cb),
                                                    std::move(stop_scanning_cb), device_settings, ports);
                  },
                  make_scan_frame, tab_frames) {}
  virtual ~DeviceGui() { teardown(); }
  DeviceGui(const DeviceGui&) = delete;
  DeviceGui& operator=(const DeviceGui&) = delete;

  Root& root() const { return *_root; }
  GuiManager& gui_manager() const { return *_gui_manager; }
  Assets& assets() const { return *_assets; }
  ScanFrame& scan_frame() const { return *_scan_frame; }
  QTabWidget& notebook() const { return *_notebook; }
  const std::vector<QWidget*>& tab_frames() const { return _tab_frames; }

  // Shows the window and runs Qt's event loop until it is closed.
  int mainloop() { return run_main_window(*_root); }

 protected:
  // For a window built on this one, on the GUI thread. `make_root()` gives the root window
  // (std::unique_ptr<Root>) with whatever it needs before it gets its title (an icon);
  // `make_assets(gui_manager, selected_devices_cb, stop_scanning_cb)` gives the assets
  // (std::unique_ptr<Assets>), the two callbacks being the ones that ask the scan frame. Both are
  // called before this returns, so they may refer to the caller's arguments.
  template <typename MakeRoot, typename MakeAssets>
  DeviceGui(MakeRoot&& make_root, const std::string& title, QSize size, MakeAssets&& make_assets,
            const ScanFrameFactory& make_scan_frame, const std::vector<TabFrame>& tab_frames);

  // Takes the window apart: the assets first, so the device thread ends (a job still running
  // finishes) before anything it reports to goes; then the GUI manager, dropping what the jobs left
  // for the widgets; the widgets last. A derived window calls it at the end of its destructor,
  // after what it has to do while every part still exists (its callbacks in the assets point into
  // it); a second call does nothing.
  void teardown();

 private:
  // In the order of building: when building fails half-way, what was built goes in reverse.
  std::unique_ptr<Root> _root;
  std::unique_ptr<GuiManager> _gui_manager;
  std::unique_ptr<Assets> _assets;
  ScanFrame* _scan_frame = nullptr;
  QTabWidget* _notebook = nullptr;
  std::vector<QWidget*> _tab_frames;
};

template <typename Device, typename AssetsT, typename ScanFrameT, typename RootT>
template <typename MakeRoot, typename MakeAssets>
DeviceGui<Device, AssetsT, ScanFrameT, RootT>::DeviceGui(MakeRoot&& make_root, const std::string& title, QSize size,
                                                         MakeAssets&& make_assets,
                                                         const ScanFrameFactory& make_scan_frame,
                                                         const std::vector<TabFrame>& tab_frames) {
  assert_gui_thread();
  _root = std::forward<MakeRoot>(make_root)();
  _root->setWindowTitle(QString::fromStdString(title));
  _root->resize(size);
  _gui_manager = std::make_unique<GuiManager>(_root.get());
  _assets = std::forward<MakeAssets>(make_assets)(
      *_gui_manager, typename Assets::SelectedDevices([this] { return _scan_frame->selected_devices_cb(); }),
      std::function<void()>([this] { _scan_frame->scan_stop_cb(); }));

  auto* central = new QWidget(_root.get());
  _root->setCentralWidget(central);
  _scan_frame = make_scan_frame(central, *_assets);
  _notebook = make_notebook(central);
  for (const TabFrame& tab : tab_frames) {
    QWidget* frame = tab.make(_notebook, *_assets);
    _tab_frames.push_back(frame);
    _notebook->addTab(frame, QString::fromStdString(tab.name));
  }
  place_scan_frame_and_notebook(*_root, *_scan_frame, *_notebook);
}

template <typename Device, typename AssetsT, typename ScanFrameT, typename RootT>
void DeviceGui<Device, AssetsT, ScanFrameT, RootT>::teardown() {
  _assets.reset();
  _gui_manager.reset();
  _tab_frames.clear();
  _notebook = nullptr;
  _scan_frame = nullptr;
  _root.reset();
}

}  // namespace brivane_firmware_api
