#include "device_gui/window/assets.hpp"

#include <exception>
#include <future>
#include <utility>

#include <QMessageBox>

#include "brivane_firmware_api/device_gui/gui_thread.hpp"

namespace device_gui {

MyDeviceGuiAssets::MyDeviceGuiAssets(GuiManager& manager, SelectedDevices selected_devices_cb,
                                     std::function<void()> stop_scanning_cb, std::function<void(bool)> enable_devicegui_cb,
                                     std::function<void(const std::vector<std::size_t>&)> set_device_selection_cb,
                                     std::function<std::vector<TavoDevice>()> scanned_devices_cb,
                                     std::optional<DeviceSettings> settings, std::unique_ptr<BleBackend> ble_backend,
                                     const brivane_firmware_api::AdapterPortLister& ports)
    : Base(manager, std::move(selected_devices_cb), std::move(stop_scanning_cb), std::move(settings), ports),
      _enable_devicegui(std::move(enable_devicegui_cb)),
      _set_device_selection(std::move(set_device_selection_cb)),
      _scanned_devices(std::move(scanned_devices_cb)),
      _ble_work_executor(std::make_shared<BleWorkExecutor>(std::move(ble_backend))),
      _box(show_yes_no_box) {}

MyDeviceGuiAssets::~MyDeviceGuiAssets() {
  // The work on the device thread may still ask questions or note progress through these assets
  // (an update's jobs do): it ends before any of them goes. Jobs run in order, so once an empty
  // one has run nothing queued before it runs any more.
  if (!ble_executor.is_current()) {
    try {
      ble_executor.submit([] {}).wait();
    } catch (const std::exception&) {
      // The executor is already stopping: its own destructor waits.
    }
  }
}

void MyDeviceGuiAssets::enable_devicegui(bool enable) {
  brivane_firmware_api::assert_gui_thread();
  if (enable) {
    // Stops at zero, so a surplus enable cannot cancel a later disable. Two disables and one
    // enable leave the count at 1.
    if (_busy > 0) --_busy;
  } else {
    ++_busy;
  }
  _enable_devicegui(enable);
}

OperationWindow MyDeviceGuiAssets::operation_window() {
  return OperationWindow{[this](bool enable) { enable_devicegui(enable); },
                         [this](std::function<void()> stopped) { stop_scan_then(std::move(stopped)); },
                         [this](std::function<void()> task) { ble_executor.submit(std::move(task)); },
                         gui_manager.queue()};
}

std::string MyDeviceGuiAssets::ask_yes_no(const std::string& title, const std::string& message,
                                          const std::string& default_answer) {
  // The direct call is essential: queueing here and then waiting would block the very thread that
  // has to run the queued item.
  if (brivane_firmware_api::on_gui_thread()) return _box(title, message, default_answer);
  // A message box opened off the GUI thread takes the process down on some platforms: the GUI
  // thread shows it while this worker waits for the answer.
  auto answer = std::make_shared<std::promise<std::string>>();
  // The promise is held by shared_ptr because std::promise cannot be copied, and so that the
  // worker and the queued item both keep it alive.
  std::future<std::string> result = answer->get_future();
  gui_manager.enqueue_work_item([answer, box = _box, title, message, default_answer] {
    try {
      answer->set_value(box(title, message, default_answer));
    } catch (...) {
      // Hands an exception from the box to the waiting worker, where get() rethrows it.
      answer->set_exception(std::current_exception());
    }
  });
  return result.get();
}

void MyDeviceGuiAssets::warn(const std::string& text) {
  brivane_firmware_api::assert_gui_thread();
  if (_warning_handler) {
    _warning_handler(text);
  } else {
    _pending_warnings.push_back(text);
  }
}

void MyDeviceGuiAssets::set_warning_handler(std::function<void(const std::string&)> handler) {
  _warning_handler = std::move(handler);
  for (const auto& text : std::exchange(_pending_warnings, {})) _warning_handler(text);
}

std::string show_yes_no_box(const std::string& title, const std::string& message, const std::string& default_answer) {
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(message),
                  QMessageBox::Yes | QMessageBox::No);
  box.setTextFormat(Qt::PlainText);
  // Any default other than "yes", an empty text included, preselects No.
  box.setDefaultButton(default_answer == "yes" ? QMessageBox::Yes : QMessageBox::No);
  return box.exec() == QMessageBox::Yes ? "yes" : "no";
}

}  // namespace device_gui
