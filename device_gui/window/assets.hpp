#pragma once
// What every frame of the research tool's window gets: the toolkit's assets (GUI manager, the one
// device thread, the selection, stopping the scan, connection settings) and the tool's additions:
// greying out the window while an operation runs, selecting scanned devices, the BLE work
// executor, and yes/no questions that worker threads may ask.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/model/device.hpp"
#include "device_gui/operation/operation.hpp"

namespace device_gui {

using brivane_firmware_api::DeviceSettings;
using brivane_firmware_api::GuiManager;

// Every frame of the window: it greys out its own controls while an operation runs.
class AppFrame {
 public:
  virtual ~AppFrame() = default;
  virtual void _enable_gui(bool enable) = 0;
};

class MyDeviceGuiAssets : public brivane_firmware_api::DeviceGuiAssets<TavoDevice> {
 public:
  using Base = brivane_firmware_api::DeviceGuiAssets<TavoDevice>;
  // Shows a question box with Yes and No, `default_answer` preselected; "yes" or "no".
  using YesNoBox = std::function<std::string(const std::string& title, const std::string& message,
                                             const std::string& default_answer)>;

  // Builds the BLE work executor from `ble_backend` (the BLED112 back end when absent), which
  // probes the adapters: InvalidValue with the back end's message when none is usable.
  MyDeviceGuiAssets(GuiManager& manager, SelectedDevices selected_devices_cb, std::function<void()> stop_scanning_cb,
                    std::function<void(bool)> enable_devicegui_cb,
                    std::function<void(const std::vector<std::size_t>&)> set_device_selection_cb,
                    std::function<std::vector<TavoDevice>()> scanned_devices_cb,
                    std::optional<DeviceSettings> settings = std::nullopt,
                    std::unique_ptr<BleBackend> ble_backend = nullptr,
                    const brivane_firmware_api::AdapterPortLister& ports = brivane_firmware_api::default_adapter_port_lister());
  ~MyDeviceGuiAssets() override;

  // Greys out (false) or enables (true) every frame; an operation calls it in pairs.
  void enable_devicegui(bool enable);
  // Whether an operation holds the window greyed out.
  bool busy() const { return _busy > 0; }
  void set_device_selection(const std::vector<std::size_t>& indexes) { _set_device_selection(indexes); }
  std::vector<TavoDevice> scanned_devices() const { return _scanned_devices(); }

  // From any thread. On the GUI thread the box is shown at once; from a worker it is shown by the
  // GUI thread while the worker waits for the answer (or for what showing it threw, raised here).
  std::string ask_yes_no(const std::string& title, const std::string& message, const std::string& default_answer = "no");
  // Replaces the box, for tests.
  void set_yes_no_box(YesNoBox box) { _box = std::move(box); }

  // Work of the window's own that runs outside an operation checks it between steps.
  std::stop_token cancel_token() const { return _cancel.get_token(); }
  // Cancels the running operation (and the window's own work): the window asks for it when the
  // user quits while an operation runs.
  void request_cancel() {
    _cancel.request_stop();
    if (_cancel_operation) _cancel_operation();
  }

  // Stops the scan and calls `stopped` once no pass runs; the window sets it once its scan frame
  // exists (before that, nothing scans).
  std::function<void(std::function<void()>)> stop_scan_then = [](std::function<void()> stopped) { stopped(); };

  // The window as an operation sees it: greying out, the scan, the device thread, the GUI queue.
  OperationWindow operation_window();
  // Starts an operation of a screen (on the GUI thread); `request_cancel` reaches it while it runs.
  template <typename Note, typename Result>
  std::shared_ptr<Operation<Note, Result>> start_operation(typename Operation<Note, Result>::Body body,
                                                           typename Operation<Note, Result>::Handlers handlers) {
    auto op = Operation<Note, Result>::start(operation_window(), std::move(body), std::move(handlers));
    _cancel_operation = [weak = std::weak_ptr<Operation<Note, Result>>(op)] {
      if (auto o = weak.lock()) o->cancel();
    };
    return op;
  }

  // Called on the GUI thread each time a scan pass has put its sensors in the list (the device
  // groups select the sensors of a group as they appear).
  void add_scan_listener(std::function<void()> listener) { _scan_listeners.push_back(std::move(listener)); }
  void devices_listed() {
    for (const auto& listener : _scan_listeners) listener();
  }

  // A line the window shows above the scan area for what the user should know (a groups file set
  // aside, a server that could not be reached). Frames built before the window has its line get
  // theirs shown once it has.
  void warn(const std::string& text);
  void set_warning_handler(std::function<void(const std::string&)> handler);

  // Shared with the jobs that use it, so a job still running at exit never finds it gone.
  const std::shared_ptr<BleWorkExecutor>& ble_work_executor() const { return _ble_work_executor; }

 private:
  std::function<void(bool)> _enable_devicegui;
  std::function<void(const std::vector<std::size_t>&)> _set_device_selection;
  std::function<std::vector<TavoDevice>()> _scanned_devices;
  std::shared_ptr<BleWorkExecutor> _ble_work_executor;
  YesNoBox _box;
  std::atomic<int> _busy{0};
  std::stop_source _cancel;
  std::function<void()> _cancel_operation;
  std::vector<std::function<void()>> _scan_listeners;
  std::function<void(const std::string&)> _warning_handler;
  std::vector<std::string> _pending_warnings;
};

// The question box of the window: a warning with Yes and No, plain text.
std::string show_yes_no_box(const std::string& title, const std::string& message, const std::string& default_answer);

}  // namespace device_gui
