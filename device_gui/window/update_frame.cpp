#include "device_gui/window/update_frame.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& update_log() { return get_logger("brivane.research_tool.update"); }

}  // namespace

UpdateFrame::UpdateFrame(QWidget* parent, MyDeviceGuiAssets& assets, std::string dms_token, InstallationSettings settings,
                         DmsOptions dms_options, std::shared_ptr<ChannelList> channels)
    : QWidget(parent),
      _assets(assets),
      _dms_token(std::move(dms_token)),
      _settings(std::move(settings)),
      _dms_options(std::move(dms_options)) {
  auto* grid = new QGridLayout(this);
  channel_box = new ComboBox(this, "FW channel", {"current"});
  channel_box->label->setBuddy(channel_box->combobox);
  channel_box->combobox->setAccessibleName("FW channel");
  version_entry = new Entry(this, "FW version");
  version_entry->entry->setText("latest");
  version_entry->label->setBuddy(version_entry->entry);
  version_entry->entry->setAccessibleName("FW version");
  update_button = new QPushButton("Update devices", this);
  cancel_button = new QPushButton("Cancel", this);
  cancel_button->hide();
  status_title = plain_label("", this);
  status_title->setWordWrap(true);
  log_label = plain_label("Update log", this);
  device_table = new DeviceTable<TavoDevice>(this);
  device_table->table->treeview->setAccessibleName("Update log");
  progress_title = plain_label("", this);
  progress_bar = new ProgressBarWithIndicator(this);
  progress_bar->bar->setAccessibleName("Firmware update progress");
  progress_title->hide();
  progress_bar->hide();

  grid->addWidget(channel_box, 0, 0);
  grid->addWidget(version_entry, 1, 0);
  grid->addWidget(update_button, 3, 0);
  grid->addWidget(cancel_button, 3, 0);
  grid->addWidget(status_title, 4, 0);
  grid->addWidget(log_label, 5, 0);
  grid->addWidget(device_table, 6, 0);
  grid->setRowStretch(6, 1);
  grid->addWidget(progress_title, 7, 0);
  grid->addWidget(progress_bar, 8, 0);

  QObject::connect(update_button, &QPushButton::clicked, this, [this] { update_devices_cb(); });
  QObject::connect(cancel_button, &QPushButton::clicked, this, [this] {
    if (_operation) _operation->cancel();
  });

  if (_settings.dms_url.empty()) {
    status_title->setText("No device management server is configured (the installation setting dms_url): firmware "
                          "cannot be fetched.");
    return;
  }
  _channel_list = channels ? std::move(channels) : channel_list_from_settings(_settings, _dms_token, _dms_options);
  auto queue = _assets.gui_manager.queue();
  UpdateFrame* frame = this;
  _channel_list->when_done([queue, frame](const std::optional<ChannelMap>& map, const std::string& problem) {
    // Work items run only while the window's manager lives, and the frame outlives it.
    try {
      queue->enqueue([frame, map, problem] {
        if (map) {
          frame->_channels_fetched(*map);
        } else {
          frame->_assets.warn("The firmware channels could not be fetched from the device management server: " +
                              problem + "; channel names show as \"unknown\"");
        }
      });
    } catch (const GuiManagerError&) {
      // The window closed first.
    }
  });
}

UpdateFrame::~UpdateFrame() = default;

void UpdateFrame::_channels_fetched(ChannelMap channels) {
  assert_gui_thread();
  _channels = std::move(channels);
  _channels_loaded = true;
  std::vector<std::string> values{"current"};
  for (const auto& [id, name] : _channels) values.push_back(name);
  const QString typed = channel_box->combobox->currentText();
  channel_box->set_values(values);
  channel_box->combobox->setEditText(typed);
}

std::unique_ptr<DeviceManagementServerApi> UpdateFrame::_make_dms() const {
  return std::make_unique<DeviceManagementServerApi>(_dms_token, _settings.dms_base_url(), _dms_options);
}

void UpdateFrame::update_devices_cb() {
  assert_gui_thread();
  const std::vector<TavoDevice> devices = _assets.get_selected_devices();
  if (devices.empty()) {
    status_title->setText("No device(s) selected");
    return;
  }
  device_table->clear_content();
  _uploads.clear();
  _shown_tenths.clear();
  status_title->setText("Uploading new Firmware to the Devices ...");
  progress_bar->reset();
  update_button->setCursor(Qt::WaitCursor);
  const UpdateTarget target = update_target(channel_box->input(), version_entry->input());

  auto executor = _assets.ble_work_executor();
  const DeviceSettings device_settings = _assets.device_settings;
  auto ask = [assets = &_assets](const std::string& title, const std::string& message, const std::string& def) {
    return assets->ask_yes_no(title, message, def);
  };
  const bool loaded = _channels_loaded;
  ChannelMap known = _channels;
  const InstallationSettings settings = _settings;
  const std::string token = _dms_token;
  const DmsOptions dms_options = _dms_options;
  auto body = [=](const Operation<UpdateNote, std::string>::Notify& notify, std::stop_token stop) -> std::string {
    std::vector<std::string> addresses;
    for (const auto& d : devices) addresses.push_back(d.address());
    update_log().info("update_module: channel '{}' for {}", target.channel, fmt::join(addresses, ", "));
    if (settings.dms_url.empty()) {
      throw std::invalid_argument("No device management server is configured (the installation setting dms_url).");
    }
    auto make_dms = [=] { return std::make_unique<DeviceManagementServerApi>(token, settings.dms_base_url(), dms_options); };
    // The list fetched at start-up, or, when the server could not be reached then, asked now.
    ChannelMap channels = known;
    const bool needs_map = target.channel.empty() || target.channel == "current";
    if (!loaded && needs_map) channels = make_dms()->channel_list();
    for (std::size_t i = 0; i < devices.size(); ++i) {
      notify(UpdateDeviceStartNote{std::string(devices[i].name()), i + 1, devices.size()});
    }
    auto mapped = executor->map(
        "update_device",
        [=](const BleClientPtr& client, const TavoDevice& device) {
          if (stop.stop_requested()) return;
          auto note = [&](const std::string& text) { notify(UpdateDeviceNote{device, text, std::nullopt, {}}); };
          try {
            note(fmt::format("Connecting to device '{}'", device.name()));
            auto rest = ble_device(client, false, device.address(), device_settings.connect_timeout,
                                   device_settings.connect_retries, device_settings.transmission_serial_settings);
            RestClient::Scope scope(*rest);
            DeviceUpdateContext context;
            context.channels = [channels] { return channels; };
            context.make_dms = make_dms;
            context.ask = ask;
            context.note = note;
            bool first = true;
            context.progress = [&](double value) {
              if (first) {
                first = false;
                note("Uploading new firmware");
              }
              if (value >= 0) notify(UpdateProgressNote{device, value});
            };
            update_device(*rest, target, context);
          } catch (const std::exception& e) {
            const std::string text = update_failure_note(e);
            if (text == "Error: please restart tool and retry") {
              update_log().error("[{}] {}", device.address(), e.what());
              note(text);
            } else {
              notify(UpdateDeviceNote{device, "Error:", std::string(e.what()), type_name(typeid(e))});
            }
          }
        },
        devices);
    mapped.wait_all();
    return std::string("Update complete");
  };
  _running = true;
  _operation = _assets.start_operation<UpdateNote, std::string>(
      body, {.note = [this](const UpdateNote& note) { _progress_cb(note); },
             .done = [this](const std::string& result) { _update_devices_complete_cb(&result, nullptr); },
             .failed = [this](std::exception_ptr error) { _update_devices_complete_cb(nullptr, error); }});
}

void UpdateFrame::_progress_cb(const UpdateNote& note) {
  assert_gui_thread();
  if (const auto* text = std::get_if<UpdateTextNote>(&note)) {
    update_log().info("update_module: {}", text->text);
    status_title->setText(status_title->text() + "\n" + QString::fromStdString(text->text));
  } else if (const auto* progress = std::get_if<UpdateProgressNote>(&note)) {
    // Sensors upload side by side: the bar shows them together, each row its own share.
    const std::string address(progress->device.address());
    _uploads[address] = progress->value;
    double sum = 0;
    for (const auto& [a, v] : _uploads) sum += v;
    const double count = std::max<double>(static_cast<double>(_uploads.size()), 1.0);
    progress_bar->progress(std::clamp(sum / count, progress_bar->value(), 1.0));
    const int tenth = static_cast<int>(progress->value * 10);
    if (_shown_tenths.count(address) == 0 || _shown_tenths[address] < tenth) {
      _shown_tenths[address] = tenth;
      device_table->add_message(progress->device, fmt::format("Uploading new firmware: {}%", tenth * 10));
    }
  } else if (const auto* start = std::get_if<UpdateDeviceStartNote>(&note)) {
    progress_title->setText(QString::fromStdString(fmt::format("Firmware update progress for {} (Device {} / {})",
                                                               start->name, start->position, start->count)));
  } else if (const auto* device = std::get_if<UpdateDeviceNote>(&note)) {
    if (device->failure) {
      update_log().error("[{}] {}: {}", device->device.address(), device->failure_kind, *device->failure);
      device_table->add_message(device->device, device->text + " " + *device->failure);
    } else {
      update_log().info("[{}] {}", device->device.address(), device->text);
      device_table->add_message(device->device, device->text);
    }
    // Assistive technology reads the row's latest note without expanding it.
    for (std::size_t row = 0; row < device_table->table->n_rows(); ++row) {
      if (auto* item = device_table->table->row_item(row)) {
        item->setData(0, Qt::AccessibleDescriptionRole, item->text(1));
      }
    }
  }
}

void UpdateFrame::_update_devices_complete_cb(const std::string* result, std::exception_ptr error) {
  assert_gui_thread();
  update_button->unsetCursor();
  if (error) {
    update_log().error("update_module: {} {}", exception_kind(error), exception_message(error));
    status_title->setText(QString::fromStdString("Process failed: " + exception_message(error)));
  } else {
    update_log().info("update_module: {}", *result);
    status_title->setText(QString::fromStdString(*result));
  }
  progress_bar->reset();
  _running = false;
}

void UpdateFrame::_enable_gui(bool enable) {
  assert_gui_thread();
  update_button->setVisible(enable);
  cancel_button->setVisible(!enable);
  // Only this tab's own operation can be cancelled here; another tab's shows nothing to press.
  if (!enable && !_running) cancel_button->hide();
  if (!enable && cancel_button->isVisible()) cancel_button->setFocus();
  if (enable && update_button->isVisible() && cancel_button->hasFocus()) update_button->setFocus();
  channel_box->set_state(enable ? InputState::normal : InputState::disabled);
  version_entry->set_state(enable ? InputState::normal : InputState::disabled);
  progress_title->setVisible(!enable);
  progress_bar->setVisible(!enable);
}

}  // namespace device_gui
