#include "device_gui/window/groups_frame.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& groups_log() { return get_logger("brivane.research_tool.device_groups"); }

std::vector<std::string> choices(const DeviceGroups& groups) {
  auto names = groups.names();
  if (names.empty()) names.push_back("");
  return names;
}

}  // namespace

DeviceGroupsFrame::DeviceGroupsFrame(QWidget* parent, MyDeviceGuiAssets& assets, std::filesystem::path groups_file)
    : QWidget(parent), _assets(assets), _groups(std::move(groups_file)) {
  auto* grid = new QGridLayout(this);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 5, 0, 5);
  row->setSpacing(4);
  group_box = new ComboBox(this, "Group", choices(_groups));
  group_box->combobox->setEditText("");
  // A combo box is otherwise named after its current text.
  group_box->combobox->setAccessibleName("Group");
  group_box->label->setBuddy(group_box->combobox);
  row->addWidget(group_box, 1);
  save_button = new QPushButton("Save", this);
  load_button = new QPushButton("Load", this);
  delete_button = new QPushButton("Delete", this);
  for (QPushButton* b : {save_button, load_button, delete_button}) row->addWidget(b);
  grid->addLayout(row, 0, 0);
  status_label = new QLabel(this);
  status_label->setTextFormat(Qt::PlainText);
  status_label->setWordWrap(true);
  status_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  grid->addWidget(status_label, 1, 0);
  grid->setRowStretch(2, 1);

  QObject::connect(save_button, &QPushButton::clicked, this, [this] { save_group(); });
  QObject::connect(load_button, &QPushButton::clicked, this, [this] { load_group(); });
  QObject::connect(delete_button, &QPushButton::clicked, this, [this] { delete_group(); });
  _assets.add_scan_listener([this] { _select_active(false); });
  if (_groups.warning()) _assets.warn(*_groups.warning());
}

void DeviceGroupsFrame::save_group() {
  assert_gui_thread();
  const std::string name = group_box->input();
  if (name.empty()) return;
  if (auto problem = group_name_problem(name)) {
    _show(*problem);
    return;
  }
  std::vector<std::string> addresses;
  for (const auto& device : _assets.get_selected_devices()) addresses.push_back(device.address());
  try {
    _groups.save_group(name, addresses);
    _show(fmt::format("Saved {} sensors as \"{}\".", addresses.size(), name));
  } catch (const FileWriteError& e) {
    // The group is kept for this run; the user must know it will not be there next time.
    groups_log().error("device_groups_module: {}", e.what());
    _show(fmt::format("The group \"{}\" is kept for now but could not be saved: {}", name, e.what()));
  }
  group_box->add_entry(name);
  if (group_box->combobox->findText("") >= 0 && !_groups.groups().empty()) {
    group_box->set_values(_groups.names());
  }
  group_box->combobox->setEditText(QString::fromStdString(name));
}

void DeviceGroupsFrame::load_group() {
  assert_gui_thread();
  const std::string name = group_box->input();
  if (name.empty() || _groups.find(name) == nullptr) return;
  _active = name;
  _select_active(true);
  groups_log().info("device_groups_module: loaded device selection '{}'", name);
}

void DeviceGroupsFrame::_select_active(bool always) {
  if (!_active) return;
  const DeviceGroup* group = _groups.find(*_active);
  if (group == nullptr) {
    _active.reset();
    return;
  }
  std::vector<std::string> addresses;
  for (const auto& device : _assets.scanned_devices()) addresses.push_back(device.address());
  GroupMatch match = match_group(*group, addresses);
  // A later pass selects again only when it brought more of the group, so a selection changed by
  // hand stays until then.
  if (!always && match.indexes.size() <= _found) return;
  _found = match.indexes.size();
  _assets.set_device_selection(match.indexes);
  std::string text = fmt::format("Group \"{}\": {}", group->name, match.summary());
  if (!match.missing.empty()) text += fmt::format(". Not seen yet: {}", fmt::join(match.missing, ", "));
  _show(text);
}

void DeviceGroupsFrame::delete_group() {
  assert_gui_thread();
  const std::string name = group_box->input();
  if (name.empty() || _groups.find(name) == nullptr) return;
  try {
    _groups.delete_group(name);
    _show(fmt::format("Deleted the group \"{}\".", name));
  } catch (const FileWriteError& e) {
    groups_log().error("device_groups_module: {}", e.what());
    _show(fmt::format("The group \"{}\" is deleted for now but the file could not be saved: {}", name, e.what()));
  }
  if (_active == name) _active.reset();
  group_box->set_values(choices(_groups));
  group_box->combobox->setEditText(QString::fromStdString(name));
}

void DeviceGroupsFrame::_enable_gui(bool enable) {
  assert_gui_thread();
  for (QPushButton* b : {save_button, load_button, delete_button}) b->setEnabled(enable);
  group_box->set_state(enable ? InputState::normal : InputState::disabled);
}

void DeviceGroupsFrame::_show(const std::string& text) { status_label->setText(QString::fromStdString(text)); }

}  // namespace device_gui
