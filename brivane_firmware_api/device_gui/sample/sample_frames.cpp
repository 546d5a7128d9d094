#include "brivane_firmware_api/device_gui/sample/sample_frames.hpp"

#include <cstdio>
#include <iostream>

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <fmt/format.h>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api::sample {

namespace {
constexpr int PROGRESS_STEPS = 1000;

}  // namespace

// ---- scan frame ---------------------------------------------------------------------------------

ScanFrame::ScanFrame(QWidget* parent, SampleAssets& assets, AdapterPortLister ports, ScanPass pass)
    : ScanFrameBase(parent), _assets(assets), _ports(std::move(ports)), _pass(std::move(pass)) {
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(0, 1);
  scan_button = new QPushButton("Scan for devices", this);
  stop_button = new QPushButton("Stop scanning", this);
  grid->addWidget(scan_button, 0, 0, 1, 2);
  grid->addWidget(stop_button, 0, 0, 1, 2);
  stop_button->hide();
  status = new QLabel(this);
  status->setTextFormat(Qt::PlainText);
  grid->addWidget(status, 1, 0, 1, 2);
  device_count = new QLabel("Device count: 0", this);
  grid->addWidget(device_count, 2, 1);
  device_list = new ListWithScrollbar<SampleDevice>(this, 8, true);
  device_list->listbox->setAccessibleName("Devices");
  grid->addWidget(device_list, 3, 0, 1, 2);
  grid->setRowStretch(3, 1);

  const std::string message = adapter_count_message(_assets.bled112_adapter_port.size());
  status->setText(QString::fromStdString(message));
  status->setVisible(!message.empty());

  connect(scan_button, &QPushButton::clicked, this, [this] { scan_cb(); });
  connect(stop_button, &QPushButton::clicked, this, [this] { scan_stop_cb(); });
}

void ScanFrame::scan_cb() {
  if (_assets.bled112_adapter_port.size() != 1 && _ports) _assets.bled112_adapter_port = _ports();
  const std::string message = adapter_count_message(_assets.bled112_adapter_port.size());
  if (!message.empty()) {
    status->setText(QString::fromStdString(message));
    status->show();
    return;
  }
  scan_button->hide();
  stop_button->show();
  stop_button->setFocus();
  device_list->clear();
  _scanning = true;
  status->hide();
  device_count->setText("Device count: 0");
  _stop->clear();
  auto future = executor_submit_fn_with_progress_notifier<std::vector<SampleDevice>>(
      _assets.ble_executor,
      [port = _assets.bled112_adapter_port.front(), timeout = _assets.device_settings.scan_timeout, stop = _stop,
       pass = _pass](ProgressNotifier<std::vector<SampleDevice>>& progress) {
        return scan_until_stopped(port, timeout, *stop,
                                  [&](const std::vector<SampleDevice>& found) { progress.notify(found); }, pass);
      });
  _assets.future_then(
      future,
      [this](const std::string& result) {
        _scan_ended();
        status->setText(QString::fromStdString(result));
        status->show();
      },
      [this](std::exception_ptr error) {
        _scan_ended();
        try {
          std::rethrow_exception(error);
        } catch (const BleConnectError& e) {
          status->setText(QString::fromStdString(std::string("There has been a serial port error:\n") + e.what()));
          status->show();
        } catch (...) {
          get_logger("brivane.gui").error("Scan failed: {}", exception_to_oneliner(error));
        }
      },
      [this](const std::vector<SampleDevice>& found) { _add_devices(found); });
}

void ScanFrame::_add_devices(const std::vector<SampleDevice>& devices) {
  for (const SampleDevice& device : devices) {
    const auto& listed = device_list->item_data();
    if (std::find(listed.begin(), listed.end(), device) == listed.end()) {
      device_list->append_item(device_label(device), device);
    }
  }
  device_count->setText(QString("Device count: %1").arg(device_list->item_data().size()));
}

void ScanFrame::_scan_ended() {
  stop_button->unsetCursor();
  _stop->clear();
  const bool had_focus = stop_button->hasFocus();
  stop_button->hide();
  scan_button->show();
  if (had_focus) scan_button->setFocus();
  _scanning = false;
}

void ScanFrame::scan_stop_cb() {
  if (!_scanning) return;
  stop_button->setCursor(Qt::WaitCursor);
  _stop->set();
}

std::vector<SampleDevice> ScanFrame::selected_devices_cb() {
  std::vector<SampleDevice> selected = device_list->get_selection();
  return selected.empty() ? device_list->item_data() : selected;
}

// ---- input box ------------------------------------------------------------------------------------

InputBox::InputBox(QWidget* parent, const std::string& label_text, const std::string& default_input)
    : QWidget(parent) {
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
  label = new QLabel(QString::fromStdString(label_text), this);
  entry = new QLineEdit(QString::fromStdString(default_input), this);
  label->setBuddy(entry);
  entry->setAccessibleName(label->text());
  grid->addWidget(label, 0, 0, Qt::AlignLeft);
  grid->addWidget(entry, 0, 1);
  grid->setContentsMargins(10, 0, 10, 0);
}

std::string InputBox::input() const { return entry->text().toStdString(); }

// ---- update frame -------------------------------------------------------------------------------

UpdateFrame::UpdateFrame(QWidget* parent, SampleAssets& assets, std::string dms_token, std::string default_channel,
                         MakeDms make_dms, OpenChannel open)
    : QWidget(parent), _assets(assets), _dms_token(std::move(dms_token)), _make_dms(std::move(make_dms)),
      _open(std::move(open)) {
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(0, 1);
  token_box = new InputBox(this, "DMS Token:");
  token_box->entry->setEchoMode(QLineEdit::Password);  // a secret on a shared screen
  grid->addWidget(token_box, 0, 0);
  channel_box = new InputBox(this, "Firmware channel:", default_channel);
  grid->addWidget(channel_box, 1, 0);
  auto* row = new QWidget(this);
  auto* row_layout = new QHBoxLayout(row);
  allow_draft = new QCheckBox("Allow Draft", row);
  update_button = new QPushButton("Update devices", row);
  row_layout->addWidget(allow_draft);
  row_layout->addWidget(update_button);
  grid->addWidget(row, 2, 0);
  status_title = new QLabel(this);
  status_title->setTextFormat(Qt::PlainText);
  grid->addWidget(status_title, 3, 0);
  grid->addWidget(new QLabel("Update log", this), 4, 0);
  device_table = new DeviceTable<SampleDevice>(this);
  device_table->table->treeview->setAccessibleName("Update log");
  grid->addWidget(device_table, 5, 0);
  grid->setRowStretch(5, 1);
  progress_title = new QLabel(this);
  progress_title->setTextFormat(Qt::PlainText);
  grid->addWidget(progress_title, 6, 0);
  progress_bar = new QProgressBar(this);
  progress_bar->setRange(0, PROGRESS_STEPS);
  progress_bar->setAccessibleName("Firmware update progress");
  grid->addWidget(progress_bar, 7, 0);
  progress_title->hide();
  progress_bar->hide();

  connect(update_button, &QPushButton::clicked, this, [this] { update_devices_cb(); });
}

void UpdateFrame::_on_note(const UpdateNote& note) {
  if (const auto* text = std::get_if<std::string>(&note)) {
    status_title->setText(status_title->text() + "\n" + QString::fromStdString(*text));
  } else if (const auto* value = std::get_if<double>(&note)) {
    const double fraction = std::clamp(*value, 0.0, 1.0);
    progress_bar->setValue(static_cast<int>(fraction * PROGRESS_STEPS));
    std::cout << fmt::format("Firmware Update Progress {:4.1f}%", fraction * 100) << std::endl;
  } else if (const auto* step = std::get_if<UpdateStep>(&note)) {
    progress_bar->setValue(0);
    progress_title->setText(QString::fromStdString(
        fmt::format("Firmware update progress for {} (Device {}/{}):", step->name, step->i, step->n)));
    progress_title->show();
  } else if (const auto* device_note = std::get_if<DeviceNote>(&note)) {
    device_table->add_message(device_note->device, device_note->text);
  }
}

void UpdateFrame::update_devices_cb() {
  _assets.stop_scanning();
  update_button->setCursor(Qt::WaitCursor);
  update_button->setEnabled(false);
  device_table->clear_content();
  status_title->setText("Uploading new Firmware to the Devices ...");
  progress_bar->setValue(0);
  progress_bar->show();

  UpdateRequest request{_assets.get_selected_devices(), channel_box->input(), allow_draft->isChecked(),
                        token_box->input(), _dms_token};
  OpenChannel open = _open;
  if (!open && !_assets.bled112_adapter_port.empty()) {
    const DeviceSettings& s = _assets.device_settings;
    open = dongle_channel(_assets.bled112_adapter_port.front(), s.connect_timeout, s.connect_retries,
                          s.transmission_serial_settings);
  }
  MakeDms make_dms = _make_dms;
  if (!make_dms) {
    make_dms = [](const std::string& token) {
      return std::make_unique<DeviceManagementServerApi>(token, load_installation_settings().dms_base_url());
    };
  }
  auto future = executor_submit_fn_with_progress_notifier<UpdateNote>(
      _assets.ble_executor, [request, open, make_dms](ProgressNotifier<UpdateNote>& progress) -> std::string {
        if (!open && !request.devices.empty()) throw InvalidValue(adapter_count_message(0));
        return update_devices(request, open, make_dms, [&progress](const UpdateNote& note) { progress.notify(note); });
      });
  auto finish = [this] {
    update_button->unsetCursor();
    update_button->setEnabled(true);
    progress_title->hide();
    progress_bar->hide();
    progress_bar->setValue(0);
  };
  _assets.future_then(
      future,
      [this, finish](const std::string& result) {
        finish();
        status_title->setText(QString::fromStdString(result));
      },
      [this, finish](std::exception_ptr error) {
        finish();
        status_title->setText(QString::fromStdString("Update failed: " + exception_message(error)));
      },
      [this](const UpdateNote& note) { _on_note(note); });
}

}  // namespace brivane_firmware_api::sample
