#include "brivane_firmware_api/device_gui/sample/record_frame.hpp"

#include <algorithm>
#include <iostream>

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/device_gui/sample/scan_update.hpp"

namespace brivane_firmware_api::sample {

namespace {
constexpr int PROGRESS_STEPS = 1000;  // the bar shows 0..1 in these steps
}

RecordFrame::RecordFrame(QWidget* parent, SampleAssets& assets, RecordFrameOptions options)
    : QWidget(parent), _assets(assets), _options(std::move(options)) {
  auto* grid = new QGridLayout(this);
  for (int column = 0; column < 3; ++column) grid->setColumnStretch(column, 1);

  sensor_list_button = new QPushButton("Sensor list", this);
  grid->addWidget(sensor_list_button, 0, 0, 1, 3);
  grid->addWidget(new QLabel("Sensor list", this), 1, 0, 1, 3);
  sensor_list = new ListWithScrollbar<std::string>(this, 10);
  sensor_list->listbox->setAccessibleName("Sensor list");
  grid->addWidget(sensor_list, 2, 0, 1, 3);

  auto* data_path_label = new QLabel("Data path:", this);
  data_path = new QLineEdit(this);
  data_path_label->setBuddy(data_path);
  data_path->setAccessibleName("Data path:");
  grid->addWidget(data_path_label, 3, 0);
  grid->addWidget(data_path, 3, 1, 1, 2);

  auto* file_name_label = new QLabel("File name:", this);
  file_name = new QLineEdit(this);
  file_name_label->setBuddy(file_name);
  file_name->setAccessibleName("File name:");
  grid->addWidget(file_name_label, 4, 0);
  grid->addWidget(file_name, 4, 1, 1, 2);

  clear_button = new QPushButton("Clear storage", this);
  start_button = new QPushButton("Start record", this);
  stop_button = new QPushButton("Stop record and save", this);
  grid->addWidget(clear_button, 5, 0);
  grid->addWidget(start_button, 5, 1);
  grid->addWidget(stop_button, 5, 2);
  _set_actions_enabled(false);

  progress_bar = new QProgressBar(this);
  progress_bar->setRange(0, PROGRESS_STEPS);
  progress_bar->setAccessibleName("Readout progress");
  cancel_button = new QPushButton("Cancel and save", this);
  grid->addWidget(progress_bar, 6, 0, 1, 2);
  grid->addWidget(cancel_button, 6, 2);
  progress_bar->hide();
  cancel_button->hide();

  grid->addWidget(new QLabel("Status log", this), 7, 0, 1, 3);
  device_table = new DeviceTable<SampleDevice>(this);
  device_table->table->treeview->setAccessibleName("Status log");
  grid->addWidget(device_table, 8, 0, 1, 3);
  grid->setRowStretch(8, 1);

  connect(sensor_list_button, &QPushButton::clicked, this, [this] { update_sensor_list_cb(); });
  connect(clear_button, &QPushButton::clicked, this, [this] { clear_storage_cb(); });
  connect(start_button, &QPushButton::clicked, this, [this] { start_record_cb(); });
  connect(stop_button, &QPushButton::clicked, this, [this] { read_cb(); });
  connect(cancel_button, &QPushButton::clicked, this, [this] { cancel_and_save(); });
}

void RecordFrame::_set_actions_enabled(bool enabled) {
  clear_button->setEnabled(enabled);
  start_button->setEnabled(enabled);
  stop_button->setEnabled(enabled);
}

void RecordFrame::_print(const std::string& line) {
  std::ostream& out = _options.out ? *_options.out : std::cout;
  out << line << std::endl;
}

void RecordFrame::_on_note(const RecordNote& note) {
  if (const auto* text = std::get_if<std::string>(&note)) {
    _print(*text);
  } else if (const auto* fraction = std::get_if<double>(&note)) {
    const double value = std::clamp(*fraction, 0.0, 1.0);
    progress_bar->setValue(static_cast<int>(value * PROGRESS_STEPS));
    _print(fmt::format("Readout Progress {:4.1f}%", value * 100));
  } else if (const auto* ids = std::get_if<std::vector<std::string>>(&note)) {
    for (const std::string& id : *ids) {
      const auto& listed = sensor_list->item_data();
      if (std::find(listed.begin(), listed.end(), id) == listed.end()) sensor_list->append_item(id);
    }
  } else if (const auto* device_note = std::get_if<DeviceNote>(&note)) {
    device_table->add_message(device_note->device, device_note->text);
  }
}

OpenChannel RecordFrame::_channel_opener() const {
  if (_options.open) return _options.open;
  if (_assets.bled112_adapter_port.empty()) return {};
  const DeviceSettings& s = _assets.device_settings;
  return dongle_channel(_assets.bled112_adapter_port.front(), s.connect_timeout, s.connect_retries,
                        s.transmission_serial_settings);
}

template <typename Job>
void RecordFrame::_submit(Job job, std::function<void(const std::string&)> done,
                          std::function<void(std::exception_ptr)> failed) {
  OpenChannel open = _channel_opener();
  auto future = executor_submit_fn_with_progress_notifier<RecordNote>(
      _assets.ble_executor,
      [job = std::move(job), open](ProgressNotifier<RecordNote>& progress) -> std::string {
        // Without a dongle there is no road to any device; say so once rather than per device.
        if (!open) throw InvalidValue(adapter_count_message(0));
        return job(open, [&progress](const RecordNote& note) { progress.notify(note); });
      });
  _assets.future_then(future, std::move(done), std::move(failed), [this](const RecordNote& note) { _on_note(note); });
}

void RecordFrame::update_sensor_list_cb() {
  _assets.stop_scanning();
  _set_actions_enabled(false);
  sensor_list_button->setCursor(Qt::WaitCursor);
  sensor_list->clear();
  device_table->clear_content();
  _devices = _assets.get_selected_devices();
  _submit([devices = _devices, options = _options.record](const OpenChannel& open, const NoteFn& note) {
            return update_sensor_list(devices, open, note, options);
          },
          [this](const std::string& result) {
            _set_actions_enabled(true);
            sensor_list_button->unsetCursor();
            _print(result);
          },
          [this](std::exception_ptr error) {
            sensor_list_button->unsetCursor();
            _print(exception_to_oneliner(error));
          });
}

void RecordFrame::clear_storage_cb() {
  _set_actions_enabled(false);
  clear_button->setCursor(Qt::WaitCursor);
  _submit([devices = _devices, options = _options.record](const OpenChannel& open, const NoteFn& note) {
            return clear_storage(devices, open, note, options);
          },
          [this](const std::string& result) {
            _set_actions_enabled(true);
            clear_button->unsetCursor();
            _print(result);
          },
          [this](std::exception_ptr error) {
            _set_actions_enabled(true);
            clear_button->unsetCursor();
            _print(exception_to_oneliner(error));
          });
}

void RecordFrame::start_record_cb() {
  _set_actions_enabled(false);
  start_button->setCursor(Qt::WaitCursor);
  _submit([devices = _devices, options = _options.record](const OpenChannel& open, const NoteFn& note) {
            return start_record(devices, open, note, options);
          },
          [this](const std::string& result) {
            _set_actions_enabled(true);
            start_button->unsetCursor();
            _print(result);
          },
          [this](std::exception_ptr error) {
            _set_actions_enabled(true);
            start_button->unsetCursor();
            _print(exception_to_oneliner(error));
          });
}

void RecordFrame::read_cb() {
  _set_actions_enabled(false);
  progress_bar->setValue(0);
  progress_bar->show();
  cancel_button->show();
  cancel_button->setFocus();
  _cancel->clear();
  std::vector<std::string> chosen = sensor_list->get_selection();
  if (chosen.empty()) chosen = sensor_list->item_data();
  auto finish = [this] {
    progress_bar->hide();
    cancel_button->hide();
    _cancel->clear();
    _set_actions_enabled(true);
    stop_button->setFocus();
  };
  _submit([devices = _devices, chosen, path = data_path->text().toStdString(), name = file_name->text().toStdString(),
           cancel = _cancel, options = _options.record](const OpenChannel& open, const NoteFn& note) {
            return read_and_save(devices, chosen, path, name, *cancel, open, note, options);
          },
          [this, finish](const std::string& result) {
            _print(result);
            finish();
          },
          [this, finish](std::exception_ptr error) {
            _print(exception_to_oneliner(error));
            finish();
          });
}

}  // namespace brivane_firmware_api::sample
