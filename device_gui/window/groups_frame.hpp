#pragma once
// The "Device groups" tab: the current selection saved under a name, and a group's sensors
// selected again in the scan list, also those that appear in later scan passes.

#include <filesystem>
#include <optional>
#include <string>

#include <QWidget>

#include "brivane_firmware_api/device_gui/widgets.hpp"
#include "device_gui/model/groups.hpp"
#include "device_gui/window/assets.hpp"

class QLabel;
class QPushButton;

namespace device_gui {

class DeviceGroupsFrame : public QWidget, public AppFrame {
 public:
  // Reads `groups_file`; a file that cannot be read is set aside and the window warns about it.
  DeviceGroupsFrame(QWidget* parent, MyDeviceGuiAssets& assets, std::filesystem::path groups_file);

  void save_group();
  void load_group();
  void delete_group();
  void _enable_gui(bool enable) override;

  const DeviceGroups& groups() const { return _groups; }
  // The group whose sensors are selected as they appear in the scan, if any.
  const std::optional<std::string>& active_group() const { return _active; }

  brivane_firmware_api::ComboBox* group_box = nullptr;
  QPushButton* save_button = nullptr;
  QPushButton* load_button = nullptr;
  QPushButton* delete_button = nullptr;
  // "6 of 8 found", the sensors not seen yet, or why a change was refused.
  QLabel* status_label = nullptr;

 private:
  void _select_active(bool always);
  void _show(const std::string& text);

  MyDeviceGuiAssets& _assets;
  DeviceGroups _groups;
  std::optional<std::string> _active;
  std::size_t _found = 0;
};

}  // namespace device_gui
