#pragma once
// The top of the main window: a continuous scan for sensors, the list of every sensor found with
// its status, the user's selection (on which every tab acts) and a filter that selects sensors by
// fragments of their addresses. The scan starts when the window opens and runs until the user
// stops it or an operation of a tab needs the radio.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "brivane_firmware_api/device_gui/widgets.hpp"
#include "device_gui/model/device.hpp"
#include "device_gui/model/scan_list.hpp"
#include "device_gui/operation/operation.hpp"
#include "device_gui/window/assets.hpp"

class QLabel;
class QLineEdit;
class QPushButton;

namespace device_gui {

// The scan list with selection by line index.
class MyListWithScrollbar : public brivane_firmware_api::ListWithScrollbar<TavoDevice> {
 public:
  using ListWithScrollbar::ListWithScrollbar;
  // Clears the selection, then selects each given line.
  void set_selection(const std::vector<std::size_t>& indexes);
};

class ScanFrame : public brivane_firmware_api::ScanFrameBase<TavoDevice>, public AppFrame {
 public:
  // One update of the scan: the sensors of one pass.
  using ScanUpdate = std::vector<TavoDevice>;

  // Builds the frame and starts a scan at once.
  ScanFrame(QWidget* parent, MyDeviceGuiAssets& assets);
  ~ScanFrame() override;

  void scan_cb();
  void scan_stop_cb() override;
  // The devices of the selected lines in list order; nothing selected gives nothing.
  std::vector<TavoDevice> selected_devices_cb() override;
  void _enable_gui(bool enable) override;

  // Stops the scan; `stopped` runs once no scan pass runs (at once when none does). Several
  // callers may wait at once (an operation of a tab and the close of the window).
  void stop_scan(std::function<void()> stopped);

  bool scanning() const { return _scanning; }
  std::vector<TavoDevice> scanned_devices() const { return list->item_data(); }

  MyListWithScrollbar* list = nullptr;
  QLabel* label_num_selected = nullptr;
  QLabel* label_num_found = nullptr;
  QLabel* status_label = nullptr;
  QLabel* adapter_label = nullptr;
  QLabel* info_label = nullptr;
  QLineEdit* filter_box = nullptr;
  QPushButton* scan_button = nullptr;
  QPushButton* stop_button = nullptr;

 private:
  void _show_scan_results(const ScanUpdate& devices);
  void _scan_finished(const std::string& result, std::exception_ptr error);
  void _apply_filter();
  void _count_selected();

  MyDeviceGuiAssets& _assets;
  std::shared_ptr<std::atomic<bool>> _stop = std::make_shared<std::atomic<bool>>(false);
  bool _scanning = false;
  ScanListing _listing;
  ScanStopper _stopper;
};

}  // namespace device_gui
