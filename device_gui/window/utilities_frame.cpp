/*
 * Builds the tab that runs utility operations on the selected sensors and shows how they go. A
 * button's callback copies what its job needs and hands it to _start, which checks the selection,
 * resets the display and launches the job through the assets. The job runs on the device thread
 * and reports through notes, which _progress_cb turns into title text, table rows and bar steps on
 * the GUI thread. Jobs that need values from the user get them through ask_on_gui, which blocks
 * the device thread until the dialog is answered. _devices links the two sides: it must hold the
 * running selection before the first note arrives.
 */
#include "device_gui/window/utilities_frame.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <stdexcept>

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& log() { return get_logger("brivane.device_gui.utilities"); }

// The bar's steps: the range 0 to 1 in thousandths.
constexpr int PROGRESS_STEPS = 1000;

// The accessible name repeats the caption, so screen readers and UI tests find the button by its
// visible text. Qt's parent owns the button.
QPushButton* button(QWidget* parent, const char* text) {
  auto* b = new QPushButton(QString::fromUtf8(text), parent);
  b->setAccessibleName(QString::fromUtf8(text));
  return b;
}

// Quotes each address and joins them for the log line in _start: two sensors A1 and B2 give ['A1',
// 'B2'], and an empty list gives [].
std::string addresses_of(const std::vector<TavoDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back("'" + d.address() + "'");
  return fmt::format("[{}]", fmt::join(out, ", "));
}

// The value of `ask` on the GUI thread, asked from the device thread while the window is greyed. A
// dialog opened off the GUI thread takes the process down on some platforms: the GUI thread shows
// it (in its own loop, so the window's queue keeps moving) while this thread waits.
template <typename T>
std::optional<T> ask_on_gui(GuiManager* gui, QPointer<QWidget> parent,
                            std::function<std::optional<T>(QWidget* parent)> ask) {
  // A std::promise can be moved but not copied; behind a shared pointer the closure that holds it
  // stays copyable, and the promise lives as long as the queued item needs it.
  auto answer = std::make_shared<std::promise<std::optional<T>>>();
  std::future<std::optional<T>> result = answer->get_future();
  gui->enqueue_work_item([answer, parent, ask = std::move(ask)] {
    try {
      // The QPointer turns null when the frame is destroyed, so a frame that closed while the item
      // was queued ends in an error instead of a dialog on a dead parent.
      if (!parent) throw std::runtime_error("the window is closed");
      answer->set_value(ask(parent->window()));
    } catch (...) {
      // Whatever the dialog throws is carried to the waiting thread. Left uncaught it would escape
      // into the GUI queue, and the device thread would not get the real error.
      answer->set_exception(std::current_exception());
    }
  });
  // Blocks until the item has run, then returns its answer or rethrows its exception. Calling this
  // on the GUI thread would deadlock, because the thread would wait for an item that only it can
  // run.
  return result.get();
}

}  // namespace

// Lays the widgets out on grid rows 2 to 8, connects the buttons and ends in the idle state. The
// operations report only through these widgets, so all of them have to exist before the first
// click.
UtilitiesFrame::UtilitiesFrame(QWidget* parent, MyDeviceGuiAssets& assets, std::string dms_token, UtilitiesSetup setup)
    : QWidget(parent),
      _assets(assets),
      _dms_token(std::move(dms_token)),
      _setup(std::move(setup)) {
  auto* grid = new QGridLayout(this);
  grid->setColumnStretch(0, 1);

  // Row 2: the state row.
  auto* state_row = new QWidget(this);
  auto* state_layout = new QHBoxLayout(state_row);
  state_layout->setContentsMargins(0, 5, 0, 5);
  std::vector<std::string> texts;
  // These texts are also the keys: set_status_cb turns the chosen one back into a status with
  // status_of_text.
  for (const auto& [text, status] : STATUS_LOOKUP()) texts.push_back(text);
  _combobox_dev_status = new ComboBox(state_row, "Device state", texts, InputState::readonly);
  _combobox_dev_status->combobox->setAccessibleName("Device state");
  _button_set_state = button(state_row, "Set state");
  state_layout->addWidget(_combobox_dev_status, 2);
  state_layout->addWidget(_button_set_state, 1);
  grid->addWidget(state_row, 2, 0);

  // Row 3: the button block.
  auto* block = new QWidget(this);
  auto* block_layout = new QGridLayout(block);
  block_layout->setContentsMargins(4, 5, 4, 5);
  block_layout->setHorizontalSpacing(10);
  block_layout->setVerticalSpacing(4);
  _button_device_info = button(block, "Get device info");
  _button_user_settings = button(block, "Set subject info");
  _button_hr_scanning = button(block, "Discover HRM");
  _button_hr_pairing = button(block, "Pair HRM");
  _button_algo_mode = button(block, "Algorithm mode");
  _button_advanced = button(block, "Advanced settings");
  _button_sync_dms = button(block, "Sync from DMS");
  block_layout->addWidget(_button_device_info, 0, 0);
  block_layout->addWidget(_button_user_settings, 0, 1);
  block_layout->addWidget(_button_hr_scanning, 0, 2);
  block_layout->addWidget(_button_hr_pairing, 0, 3);
  block_layout->addWidget(_button_algo_mode, 1, 0);
  block_layout->addWidget(_button_advanced, 1, 1);
  block_layout->addWidget(_button_sync_dms, 1, 2);
  grid->addWidget(block, 3, 0);

  // Rows 4 to 8: status title, the log, progress title and bar.
  _label_update_title = new QLabel(this);
  // Device names and error texts end up in this label, and plain text keeps Qt from reading angle
  // brackets in them as markup.
  _label_update_title->setTextFormat(Qt::PlainText);
  _label_update_title->setWordWrap(true);
  grid->addWidget(_label_update_title, 4, 0);
  grid->setRowMinimumHeight(4, 0);
  auto* log_label = new QLabel("Update log", this);
  grid->addWidget(log_label, 5, 0);
  _device_table = new DeviceTable<TavoDevice>(this);
  QTreeWidget* tree = _device_table->table->treeview;
  tree->setAccessibleName("Update log");
  tree->header()->setSectionResizeMode(0, QHeaderView::Fixed);
  tree->header()->resizeSection(0, 210);
  grid->addWidget(_device_table, 6, 0);
  grid->setRowStretch(6, 1);
  _label_progressbar_title = new QLabel(this);
  _label_progressbar_title->setTextFormat(Qt::PlainText);
  _label_progressbar_title->setContentsMargins(0, 10, 0, 10);
  grid->addWidget(_label_progressbar_title, 7, 0);
  _progressbar_update = new QProgressBar(this);
  _progressbar_update->setRange(0, PROGRESS_STEPS);
  _progressbar_update->setValue(0);
  _progressbar_update->setAccessibleName("Progress");
  _label_progressbar_title->setBuddy(_progressbar_update);
  // The bar gets a box of its own because _enable_gui hides the bar's parent widget. Placed
  // directly in the frame, its parent would be the frame, and the whole tab would vanish when
  // idle.
  auto* bar_box = new QWidget(this);
  auto* bar_layout = new QHBoxLayout(bar_box);
  bar_layout->setContentsMargins(10, 0, 10, 10);
  bar_layout->addWidget(_progressbar_update);
  grid->addWidget(bar_box, 8, 0);

  QObject::connect(_button_set_state, &QPushButton::clicked, this, [this] { set_status_cb(); });
  QObject::connect(_button_device_info, &QPushButton::clicked, this, [this] { get_info_cb(); });
  QObject::connect(_button_sync_dms, &QPushButton::clicked, this, [this] { sync_dms_cb(); });
  QObject::connect(_button_user_settings, &QPushButton::clicked, this, [this] { user_settings_cb(); });
  QObject::connect(_button_advanced, &QPushButton::clicked, this, [this] { device_settings_cb(UiMode::ADVANCED); });
  QObject::connect(_button_algo_mode, &QPushButton::clicked, this, [this] { device_settings_cb(UiMode::ALGO); });
  QObject::connect(_button_hr_scanning, &QPushButton::clicked, this, [this] { hr_scanning_cb(); });
  QObject::connect(_button_hr_pairing, &QPushButton::clicked, this, [this] { hr_pairing_cb(); });
  // Has to come last: it dereferences the buttons, the state box and the progress widgets created
  // above. It also hides the progress title and bar until an operation runs.
  _enable_gui(true);
}

UtilitiesFrame::~UtilitiesFrame() = default;

// The buttons that _enable_gui greys out while work runs. A new button that is missing here stays
// clickable during an operation.
std::vector<QPushButton*> UtilitiesFrame::_buttons() const {
  return {_button_set_state, _button_device_info, _button_user_settings, _button_hr_scanning,
          _button_hr_pairing, _button_algo_mode,  _button_advanced,      _button_sync_dms};
}

// The controls and the progress widgets are opposites: enabled means idle with the progress
// hidden, disabled means busy with it shown.
void UtilitiesFrame::_enable_gui(bool enable) {
  for (QPushButton* b : _buttons()) b->setEnabled(enable);
  _combobox_dev_status->set_state(enable ? InputState::readonly : InputState::disabled);
  _label_progressbar_title->setVisible(!enable);
  _progressbar_update->parentWidget()->setVisible(!enable);
}

void UtilitiesFrame::_set_progress(double value) {
  // NaN would pass through std::clamp, and std::lround has no defined result for it, so a value
  // that is not finite leaves the bar where it stands. Other values are clamped first: 0.375 sets
  // step 375, and 1.2 sets step 1000.
  if (!std::isfinite(value)) return;
  _progressbar_update->setValue(static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * PROGRESS_STEPS)));
}

// The pointer leads into _devices and is valid only until the next _start replaces that list, so
// use it at once and don't store it.
const TavoDevice* UtilitiesFrame::_device(const std::string& address) const {
  for (const auto& d : _devices) {
    if (d.address() == address) return &d;
  }
  return nullptr;
}

// Runs one branch by the type the update holds. Errors and messages name their sensor by address
// only, and the add helper finds the matching device for the table.
void UtilitiesFrame::_progress_cb(const UtilityUpdate& update) {
  auto add = [this](const std::string& address, const std::string& message) {
    const TavoDevice* device = _device(address);
    // An address outside the current selection gets no row; its text is still in the log, which is
    // written before this call.
    if (!device) return;
    _device_table->add_message(*device, message);
    // The device's position in this list serves as its row number, so the table has to keep its
    // rows in the same order as devices().
    const auto& known = _device_table->devices();
    auto at = std::find(known.begin(), known.end(), *device);
    if (QTreeWidgetItem* row = _device_table->table->row_item(static_cast<std::size_t>(at - known.begin()))) {
      // Assistive technology sees only rows on view: the latest note goes with the row itself.
      row->setData(0, Qt::AccessibleDescriptionRole, QString::fromStdString(message));
    }
  };
  if (const auto* text = std::get_if<std::string>(&update)) {
    log().info("utilities_module: {}", *text);
    // Text notes pile up as new lines below the headline until the operation's result or failure
    // replaces the whole title.
    _label_update_title->setText(_label_update_title->text() + "\n" + QString::fromStdString(*text));
  } else if (const auto* value = std::get_if<double>(&update)) {
    _set_progress(*value);
  } else if (const auto* p = std::get_if<ProcessingUpdate>(&update)) {
    // The bar measures one sensor at a time, so it starts over with each. The second of five
    // sensors named Left reads "Processing Left (Device 2 / 5)".
    _set_progress(0);
    _label_progressbar_title->setText(
        QString::fromStdString(fmt::format("Processing {} (Device {} / {})", p->name, p->position, p->count)));
  } else if (const auto* e = std::get_if<DeviceError>(&update)) {
    // The error's kind goes to the log only; the sensor's row shows the message and the error
    // text.
    log().error("[{}] {}: {}", e->address, e->kind, e->error);
    add(e->address, e->message + " " + e->error);
  } else if (const auto* m = std::get_if<DeviceMessage>(&update)) {
    log().info("[{}] {}", m->address, m->message);
    add(m->address, m->message);
  }
}

// Read afresh at each start, so changed connection settings apply from the next operation on and
// not to a running one.
ChannelSettings UtilitiesFrame::_channel_settings() const {
  ChannelSettings channel;
  channel.connect_timeout = _assets.device_settings.connect_timeout;
  channel.connect_retries = _assets.device_settings.connect_retries;
  channel.framing = _assets.device_settings.transmission_serial_settings;
  return channel;
}

// With nothing selected it only says so and leaves the previous log and device list untouched. The
// prefix labels the log lines and is handed to the runner; the headline is what the user sees.
void UtilitiesFrame::_start(const std::string& headline, const std::string& prefix, Work work) {
  std::vector<TavoDevice> selected = _assets.get_selected_devices();
  if (selected.empty()) {
    _label_update_title->setText(NO_DEVICES_SELECTED);
    return;
  }
  // Set before the operation starts, because _progress_cb looks up every reported address here.
  _devices = selected;
  _device_table->clear_content();
  _label_update_title->setText(QString::fromStdString(headline));
  _set_progress(0);
  std::vector<UtilityDevice> devices;
  // A sensor without a name goes by its address, so the progress title still tells which one is
  // being processed.
  for (const auto& d : selected) devices.push_back({d.name().empty() ? d.address() : d.name(), d.address(), nullptr});
  log().info("{}: for {}", prefix, addresses_of(selected));

  auto executor = _assets.ble_work_executor();
  ChannelSettings channel = _channel_settings();
  // The work closure captures copies and not the frame, since it runs on the device thread. Only
  // the note, done and failed callbacks touch the widgets.
  _operation = _assets.start_operation<UtilityUpdate, std::string>(
      [devices, executor, channel, prefix, work = std::move(work)](const Op::Notify& notify, std::stop_token stop) {
        // The notes and the runner live on this call's stack and the notes refer to notify, so
        // work must not keep references to them after it returns.
        UpdateNotes notes([&notify](UtilityUpdate u) { notify(std::move(u)); });
        ExecutorUtilityRunner runner(*executor, channel, prefix);
        return work(devices, notes, runner, stop);
      },
      {.note = [this](const UtilityUpdate& u) { _progress_cb(u); },
       .done =
           [this, prefix](const std::string& result) {
             log().info("{}: {}", prefix, result);
             _label_update_title->setText(QString::fromStdString(result));
             _set_progress(0);
           },
       .failed =
           [this, prefix](std::exception_ptr error) {
             // The exception is flattened to one line to fit both the log entry and the title.
             std::string text = exception_to_oneliner(error);
             log().error("{}: {}", prefix, text);
             _label_update_title->setText(QString::fromStdString("Process failed: " + text));
             _set_progress(0);
           }});
}

void UtilitiesFrame::get_info_cb() {
  _start("Get device info...", "device_info",
         [channels = _setup.channels](const std::vector<UtilityDevice>& devices, UtilityNotes& notes,
                                      UtilityRunner& runner, std::stop_token stop) {
           // A server still answering at start-up is waited for here, off the GUI thread; one that
           // could not be asked leaves the names "unknown".
           std::optional<ChannelList::Map> map;
           // The lambda holds the shared channel list itself, and the stop token goes into the
           // wait so that cancelling the operation can reach it.
           if (channels) map = channels->wait(stop);
           return run_device_info(DeviceInfo(map.value_or(ChannelList::Map{})), devices, notes, runner);
         });
}

void UtilitiesFrame::set_status_cb() {
  std::optional<DeviceStatus> target = status_of_text(_combobox_dev_status->input());
  // A text that matches no status ends here without a message and without starting anything.
  if (!target) return;
  // _start checks the selection as well, but only after the question below; without this check the
  // user would confirm a factory reset for no sensors.
  if (_assets.get_selected_devices().empty()) {
    _label_update_title->setText(NO_DEVICES_SELECTED);
    return;
  }
  // The factory reset is asked about here, before the scan stops or any sensor is contacted.
  if (*target == DeviceStatus::FACTORY_RESET && _assets.ask_yes_no("Warning", FACTORY_RESET_QUESTION, "no") != "yes") {
    // Anything but an explicit "yes" lands here, and "no" is the preset answer.
    _label_update_title->setText(USER_ABORTED_STATE_CHANGE);
    return;
  }
  StatusOptions options;
  MyDeviceGuiAssets* assets = &_assets;
  options.ask = [assets](const std::string& title, const std::string& message) {
    // The question is recognised by its exact text. If the job asked with different wording, the
    // user would be asked a second time.
    if (message == FACTORY_RESET_QUESTION) return true;  // answered above
    return assets->ask_yes_no(title, message, "no") == "yes";
  };
  options.now_us = _setup.now_us;
  options.sync_settings = _setup.sync_settings;
  _start("Set status of devices...", "set_status",
         [options, status = *target](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner,
                                     std::stop_token stop) {
           // The captured options are const inside the lambda and the stop token exists only once
           // the operation runs, so a copy takes the token.
           StatusOptions with_stop = options;
           with_stop.stop = stop;
           return run_set_status(devices, status, with_stop, notes, runner);
         });
}

void UtilitiesFrame::sync_dms_cb() {
  StatusOptions options;
  options.sync_settings = _setup.sync_settings;
  _start("Syncing DMS settings...", "sync_dms",
         [options](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner, std::stop_token) {
           return run_sync_dms(devices, options, notes, runner);
         });
}

void UtilitiesFrame::user_settings_cb() {
  // Copied on the GUI thread at the click, so the device thread never reads _dialogs.
  auto ask = _dialogs.user_settings;
  GuiManager* gui = &_assets.gui_manager;
  QPointer<QWidget> parent(this);
  _start("Set user settings of devices...", "user_settings",
         [gui, parent, ask](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner,
                            std::stop_token) {
           // The dialog opens only after _start has accepted the selection. An empty answer is
           // passed on as it is, and run_user_settings decides how the operation ends.
           auto settings = ask_on_gui<UserSettingsMap>(gui, parent, ask);
           return run_user_settings(settings, devices, notes, runner);
         });
}

// Serves both the advanced settings and the algorithm mode button; ui_mode only changes what the
// dialog is asked to show.
void UtilitiesFrame::device_settings_cb(UiMode ui_mode) {
  auto ask = _dialogs.device_settings;
  GuiManager* gui = &_assets.gui_manager;
  QPointer<QWidget> parent(this);
  _start("Set device settings of devices...", "device_settings",
         [gui, parent, ask, ui_mode](const std::vector<UtilityDevice>& devices, UtilityNotes& notes,
                                     UtilityRunner& runner, std::stop_token) {
           // The dialog takes a mode as well as a window while ask_on_gui passes only the window,
           // so a small lambda binds the mode.
           auto settings = ask_on_gui<DeviceSettingsMap>(
               gui, parent, [ask, ui_mode](QWidget* window) { return ask(window, ui_mode); });
           return run_device_settings(settings, devices, notes, runner);
         });
}

void UtilitiesFrame::hr_scanning_cb() {
  // A copy, so changing _hr_options during a scan affects only later operations.
  HrOptions options = _hr_options;
  _start("Scan for HRMs from devices...", "hr_scanning",
         [options](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner, std::stop_token) {
           return run_hr_scanning(devices, options, notes, runner);
         });
}

void UtilitiesFrame::hr_pairing_cb() {
  auto ask = _dialogs.hr_pairing;
  HrOptions options = _hr_options;
  GuiManager* gui = &_assets.gui_manager;
  QPointer<QWidget> parent(this);
  _start("Pair HRMs with devices...", "hr_pairing",
         [gui, parent, ask, options](const std::vector<UtilityDevice>& devices, UtilityNotes& notes,
                                     UtilityRunner& runner, std::stop_token) {
           // The sensors are handed to the pairing only after the dialog has closed, so the time
           // the user takes to choose is not part of the waits in options.
           auto request = ask_on_gui<PairingRequest>(gui, parent, ask);
           return run_hr_pairing(request, devices, options, notes, runner);
         });
}

}  // namespace device_gui
