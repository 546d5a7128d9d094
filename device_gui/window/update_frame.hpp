#pragma once
// The "Update" tab: new firmware for every selected sensor from the device management server, on
// the sensor's own channel or one the user names, with the checks before each sensor and the
// upload's progress in the sensor's row of the table.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <QWidget>

#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "brivane_firmware_api/device_gui/widgets.hpp"
#include "device_gui/app/channel_list.hpp"
#include "device_gui/update/update_job.hpp"
#include "device_gui/window/assets.hpp"

class QLabel;
class QPushButton;

namespace device_gui {

// What the update reports on the way, by its shape.
struct UpdateTextNote {
  std::string text;
};
struct UpdateProgressNote {
  TavoDevice device;
  double value;  // 0..1 of that sensor's upload
};
struct UpdateDeviceStartNote {
  std::string name;
  std::size_t position;
  std::size_t count;
};
struct UpdateDeviceNote {
  TavoDevice device;
  std::string text;
  std::optional<std::string> failure;  // with the failure's kind
  std::string failure_kind;
};
using UpdateNote = std::variant<UpdateTextNote, UpdateProgressNote, UpdateDeviceStartNote, UpdateDeviceNote>;

class UpdateFrame : public QWidget, public AppFrame {
 public:
  // Fills the channel box from the channel list of the server once it is in (fetched here, on a
  // thread of its own, when none is given): an unreachable server leaves a warning and the box
  // without the server's channels, never a window that does not open.
  UpdateFrame(QWidget* parent, MyDeviceGuiAssets& assets, std::string dms_token,
              brivane_firmware_api::InstallationSettings settings, brivane_firmware_api::DmsOptions dms_options = {},
              std::shared_ptr<ChannelList> channels = nullptr);
  ~UpdateFrame() override;

  void update_devices_cb();
  void _enable_gui(bool enable) override;

  // The channel map once fetched (empty before).
  const ChannelMap& channels() const { return _channels; }
  bool channels_loaded() const { return _channels_loaded; }

  brivane_firmware_api::ComboBox* channel_box = nullptr;
  brivane_firmware_api::Entry* version_entry = nullptr;
  QPushButton* update_button = nullptr;
  QPushButton* cancel_button = nullptr;
  QLabel* status_title = nullptr;
  QLabel* log_label = nullptr;
  brivane_firmware_api::DeviceTable<TavoDevice>* device_table = nullptr;
  QLabel* progress_title = nullptr;
  brivane_firmware_api::ProgressBarWithIndicator* progress_bar = nullptr;

 private:
  void _channels_fetched(ChannelMap channels);
  void _progress_cb(const UpdateNote& note);
  void _update_devices_complete_cb(const std::string* result, std::exception_ptr error);
  std::unique_ptr<brivane_firmware_api::DeviceManagementServerApi> _make_dms() const;

  MyDeviceGuiAssets& _assets;
  std::string _dms_token;
  brivane_firmware_api::InstallationSettings _settings;
  brivane_firmware_api::DmsOptions _dms_options;
  std::shared_ptr<ChannelList> _channel_list;  // held: a fetch of its own ends with the frame
  ChannelMap _channels;
  bool _channels_loaded = false;
  std::shared_ptr<Operation<UpdateNote, std::string>> _operation;
  bool _running = false;  // this tab's operation runs
  // Per sensor of the running update: its upload's share and the last tenth shown in its row.
  std::map<std::string, double> _uploads;
  std::map<std::string, int> _shown_tenths;
};

}  // namespace device_gui
