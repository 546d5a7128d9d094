#pragma once
// The "Utilities" tab: the everyday operations on the selected sensors (device information,
// device state, settings from the device management server, subject information, advanced
// settings, algorithm mode and heart-rate monitors), all through one status title, one
// per-device log, a progress title and a progress bar. The work itself is in
// device_gui/utilities/, shared with tavo-cli; this frame only starts it and shows its updates.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QWidget>

#include "brivane_firmware_api/device_gui/widgets.hpp"
#include "device_gui/app/channel_list.hpp"
#include "device_gui/utilities/hrm.hpp"
#include "device_gui/utilities/utilities.hpp"
#include "device_gui/window/settings_dialogs.hpp"
#include "device_gui/window/assets.hpp"

class QLabel;
class QProgressBar;
class QPushButton;

namespace device_gui {

// What the frame needs besides the assets, found at start-up.
struct UtilitiesSetup {
  // Firmware channel id -> name, asked once at start-up; null: every channel name "unknown".
  std::shared_ptr<ChannelList> channels;
  std::function<void(brivane_firmware_api::RestClient&)> sync_settings;  // absent: no server set
  std::function<std::int64_t()> now_us;                                // absent: the host clock
};

class UtilitiesFrame : public QWidget, public AppFrame {
 public:
  UtilitiesFrame(QWidget* parent, MyDeviceGuiAssets& assets, std::string dms_token, UtilitiesSetup setup);
  ~UtilitiesFrame() override;

  void _enable_gui(bool enable) override;
  // Every update of this frame's operations, on the GUI thread.
  void _progress_cb(const UtilityUpdate& update);

  void get_info_cb();
  void set_status_cb();
  void sync_dms_cb();
  void user_settings_cb();
  void device_settings_cb(UiMode ui_mode);
  void hr_scanning_cb();
  void hr_pairing_cb();

  // How the operations ask for their values (the dialogs, shown on the GUI thread).
  UtilitiesDialogs _dialogs;
  // The waits of the heart-rate scans and pairings.
  HrOptions _hr_options;

  MyDeviceGuiAssets& _assets;
  std::string _dms_token;
  QLabel* _label_update_title = nullptr;
  brivane_firmware_api::DeviceTable<TavoDevice>* _device_table = nullptr;
  QLabel* _label_progressbar_title = nullptr;
  QProgressBar* _progressbar_update = nullptr;
  brivane_firmware_api::ComboBox* _combobox_dev_status = nullptr;
  QPushButton* _button_set_state = nullptr;
  QPushButton* _button_device_info = nullptr;
  QPushButton* _button_user_settings = nullptr;
  QPushButton* _button_hr_scanning = nullptr;
  QPushButton* _button_hr_pairing = nullptr;
  QPushButton* _button_algo_mode = nullptr;
  QPushButton* _button_advanced = nullptr;
  QPushButton* _button_sync_dms = nullptr;

 private:
  using Op = Operation<UtilityUpdate, std::string>;
  using Work = std::function<std::string(const std::vector<UtilityDevice>&, UtilityNotes&, UtilityRunner&,
                                         std::stop_token stop)>;

  // The common start of every operation: the selection, the cleared log, the headline; then
  // `work` on the device thread with the devices' jobs on the work executor.
  void _start(const std::string& headline, const std::string& prefix, Work work);
  void _set_progress(double value);
  const TavoDevice* _device(const std::string& address) const;
  std::vector<QPushButton*> _buttons() const;
  ChannelSettings _channel_settings() const;

  UtilitiesSetup _setup;
  std::vector<TavoDevice> _devices;  // of the running or last operation
  std::shared_ptr<Op> _operation;
};

}  // namespace device_gui
