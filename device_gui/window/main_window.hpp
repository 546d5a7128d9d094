#pragma once
// The research tool's main window: the scan frame on top and a notebook of task tabs below, the
// application icon, greying out while an operation runs, and an orderly close that stops the scan
// first (and, while an operation runs, asks before cancelling it).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>

#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "device_gui/window/assets.hpp"
#include "device_gui/window/scan_frame.hpp"

class QLabel;
class QTimer;

namespace device_gui {

class DeviceGui;

// The root window; its close request goes to the DeviceGui.
class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(DeviceGui& gui) : _gui(gui) {}
  // Closes for real, without asking again (the scan has ended).
  void close_now();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  DeviceGui& _gui;
  bool _closing = false;
};

// Built on the toolkit's window with the research tool's assets, scan frame and root window; a
// tab's frame is an AppFrame so that it greys out with the window.
class DeviceGui : public brivane_firmware_api::DeviceGui<TavoDevice, MyDeviceGuiAssets, ScanFrame, MainWindow> {
 public:
  using Base = brivane_firmware_api::DeviceGui<TavoDevice, MyDeviceGuiAssets, ScanFrame, MainWindow>;

  // Builds the window; the assets build the BLE work executor, which probes the adapters and
  // throws when none is usable.
  DeviceGui(const std::string& title, const ScanFrameFactory& make_scan_frame, const std::vector<TabFrame>& tab_frames,
            std::optional<DeviceSettings> device_settings = std::nullopt, std::unique_ptr<BleBackend> ble_backend = nullptr,
            const brivane_firmware_api::AdapterPortLister& ports = brivane_firmware_api::default_adapter_port_lister());
  ~DeviceGui() override;

  void set_device_selection(const std::vector<std::size_t>& indexes);
  std::vector<TavoDevice> scanned_devices() const;

  // A line above the scan area for what the user should know but need not act on (a server that
  // could not be reached at start-up); empty hides it.
  void show_warning(const std::string& text);
  // Adds a line to those shown.
  void add_warning(const std::string& text);
  QLabel& warning_label() const { return *_warning; }

  // The close request: see MainWindow. True when the window may close now.
  bool on_close_request();

  // File -> Open recording...: asks for a saved CSV file and shows its plot. Seams for tests.
  void open_recording();
  std::function<std::optional<std::filesystem::path>(QWidget* parent)> choose_recording;
  std::function<void(const std::filesystem::path& csv)> show_recording;

 private:
  void _enable(bool enable);
  void _close_when_idle();

  QLabel* _warning = nullptr;
  QTimer* _idle_poll = nullptr;
  bool _quitting = false;
};

// The folder of the application's resources (icon and images): TAVO_ASSETS_DIR when set, else
// "assets" beside the program, else the installed data folder (choose_resource_folder).
std::string resource_folder();


}  // namespace device_gui
