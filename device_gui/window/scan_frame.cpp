#include "device_gui/window/scan_frame.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/device_gui/gui_manager.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"
#include "device_gui/model/scan_list.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& scan_log() { return get_logger("brivane.research_tool.scan"); }




}  // namespace

void MyListWithScrollbar::set_selection(const std::vector<std::size_t>& indexes) {
  assert_gui_thread();
  listbox->clearSelection();
  select_indexes(indexes);
}

ScanFrame::ScanFrame(QWidget* parent, MyDeviceGuiAssets& assets)
    : ScanFrameBase(parent), _assets(assets), _stopper([this] {
        // The pass may run for seconds yet: the button says at once that the stop is under way.
        // It stays enabled, so the focus stays on it (a disabled button hands the focus on).
        stop_button->setText("Stopping...");
        stop_button->setCursor(Qt::WaitCursor);
        _stop->store(true);
      }) {
  auto* grid = new QGridLayout(this);
  scan_button = new QPushButton("Scan for devices", this);
  stop_button = new QPushButton("Stop scanning", this);
  for (QPushButton* button : {scan_button, stop_button}) {
    button->setStyleSheet("padding: 4px;");
    grid->addWidget(button, 0, 0, 1, 4);
  }
  grid->setVerticalSpacing(10);
  stop_button->hide();

  status_label = plain_label("", this);
  status_label->setWordWrap(true);
  status_label->hide();
  grid->addWidget(status_label, 1, 0, 1, 4);

  info_label = plain_label(INFO_TEXT, this);
  info_label->setWordWrap(true);
  info_label->setAlignment(Qt::AlignLeft);
  grid->addWidget(info_label, 2, 0, 1, 4);

  const auto& backend = assets.ble_work_executor()->backend();
  adapter_label = plain_label(
      QString::fromStdString(fmt::format("{}: {}", backend.display_name(), assets.ble_work_executor()->adapters().size())),
      this);
  filter_box = new QLineEdit(this);
  // A line edit and a list have no name of their own for assistive technology.
  filter_box->setAccessibleName("Filter by address");
  filter_box->setAccessibleDescription("Address fragments separated by commas select the sensors they match");
  filter_box->setPlaceholderText("AB:76, DE, bd12");
  label_num_selected = plain_label("Devices selected: 0", this);
  label_num_found = plain_label("Devices found: 0", this);
  grid->addWidget(adapter_label, 3, 0);
  grid->addWidget(filter_box, 3, 1);
  grid->addWidget(label_num_selected, 3, 2);
  grid->addWidget(label_num_found, 3, 3);

  list = new MyListWithScrollbar(this, 12, true);
  list->listbox->setAccessibleName("Scanned devices");
  grid->addWidget(list, 4, 0, 1, 4);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(4, 1);

  QObject::connect(scan_button, &QPushButton::clicked, this, [this] { scan_cb(); });
  QObject::connect(stop_button, &QPushButton::clicked, this, [this] { scan_stop_cb(); });
  // Every change of the filter selects anew: typed, pasted, or set by an assistive tool (which
  // sets the text without an edit). The scan's own clearing of the box is silent.
  QObject::connect(filter_box, &QLineEdit::textChanged, this, [this] { _apply_filter(); });
  QObject::connect(list->listbox, &QListWidget::itemSelectionChanged, this, [this] { _count_selected(); });

  scan_cb();
}

// The job holds its own reference to the flag, so it still sees the stop after this frame is gone.
ScanFrame::~ScanFrame() { _stop->store(true); }

void ScanFrame::scan_cb() {
  assert_gui_thread();
  scan_log().info("scan_module: start");
  {
    QSignalBlocker quiet(filter_box);
    filter_box->clear();
  }
  stop_button->setText("Stop scanning");
  stop_button->show();
  // The button pressed hides itself: the keyboard stays on the one that takes its place.
  const bool had_focus = scan_button->hasFocus();
  scan_button->hide();
  if (had_focus) stop_button->setFocus(Qt::OtherFocusReason);
  list->clear();
  _listing.clear();
  _scanning = true;
  _stopper.scan_started();
  status_label->setText("");
  status_label->hide();
  label_num_selected->setText("Devices selected: 0");
  label_num_found->setText("Devices found: 0");

  auto scan = [executor = _assets.ble_work_executor(), timeout = _assets.device_settings.scan_timeout](
                  ProgressNotifier<ScanUpdate>& progress, std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load()) {
      auto found = executor
                       ->submit("scan_pass",
                                [timeout](const BleClientPtr& client) {
                                  BleScanRequest request;
                                  request.timeout = timeout;
                                  return client->scan_devices(request).devices;
                                })
                       .result();
      progress.notify(sensors_of_pass(found));
    }
    return std::string("Scan stopped");
  };
  auto future = executor_submit_fn_with_progress_notifier<ScanUpdate>(_assets.ble_executor, scan, _stop);
  _assets.future_then(
      future, [this](const std::string& result) { _scan_finished(result, nullptr); },
      [this](std::exception_ptr error) { _scan_finished({}, error); },
      [this](const ScanUpdate& devices) { _show_scan_results(devices); });
}

void ScanFrame::_show_scan_results(const ScanUpdate& devices) {
  assert_gui_thread();
  if (scan_log().is_enabled_for(LogLevel::debug)) {
    std::vector<std::string> pairs;
    for (const auto& d : devices) pairs.push_back(fmt::format("('{}', '{}')", d.address(), d.name()));
    scan_log().debug("Discovered devices [{}]", fmt::join(pairs, ", "));
  }
  auto added = _listing.add(devices);
  for (const auto& device : added) list->append_item(scan_list_line(device), device);
  if (!added.empty()) scan_log().debug("Scan list: {} devices", _listing.size());
  label_num_found->setText(QString::fromStdString(fmt::format("Devices found: {}", list->item_data().size())));
  if (!added.empty()) _assets.devices_listed();
}

void ScanFrame::_scan_finished(const std::string& result, std::exception_ptr error) {
  assert_gui_thread();
  stop_button->unsetCursor();
  _stop->store(false);
  scan_button->show();
  // Hiding the focused button would hand the focus to the next one in the chain, the filter box.
  if (stop_button->hasFocus()) scan_button->setFocus(Qt::OtherFocusReason);
  stop_button->hide();
  stop_button->setText("Stop scanning");
  _scanning = false;
  status_label->show();
  if (error) {
    scan_log().error("scan_module: {} {}", exception_kind(error), exception_message(error));
    status_label->setText(QString::fromStdString("Process failed: " + exception_message(error)));
  } else {
    scan_log().info("scan_module: {}", result);
    status_label->setText(QString::fromStdString(result));
  }
  _stopper.scan_ended();
}

void ScanFrame::scan_stop_cb() { stop_scan([] {}); }

void ScanFrame::stop_scan(std::function<void()> stopped) {
  assert_gui_thread();
  _stopper.stop(std::move(stopped));
}

std::vector<TavoDevice> ScanFrame::selected_devices_cb() {
  assert_gui_thread();
  return list->get_selection();
}

void ScanFrame::_enable_gui(bool enable) {
  assert_gui_thread();
  list->setEnabled(enable);
  scan_button->setEnabled(enable);
}

// Addresses are collected in list order, so the resulting indexes are line numbers. They go
// through the assets to the window, which calls set_selection on this list, replacing what the
// user had selected by hand.
void ScanFrame::_apply_filter() {
  std::vector<std::string> addresses;
  for (const auto& device : list->item_data()) addresses.push_back(device.address());
  const auto indexes = filter_selection(filter_box->text().toStdString(), addresses);
  label_num_selected->setText(QString::fromStdString(fmt::format("Devices selected: {}", indexes.size())));
  _assets.set_device_selection(indexes);
}

void ScanFrame::_count_selected() {
  label_num_selected->setText(
      QString::fromStdString(fmt::format("Devices selected: {}", list->selected_indexes().size())));
}

}  // namespace device_gui
