#include "device_gui/window/main_window.hpp"

#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QTabWidget>
#include <QTimer>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {
Logger& window_log() { return get_logger("brivane.research_tool"); }
}  // namespace

std::string resource_folder() {
  if (const char* dir = std::getenv("TAVO_ASSETS_DIR"); dir != nullptr && *dir != '\0') return dir;
  return (std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / "assets").string();
}

QWidget* placeholder_frame(QWidget* parent, const std::string& text) {
  auto* frame = new QWidget(parent);
  auto* layout = new QGridLayout(frame);
  auto* label = new QLabel(QString::fromStdString(text), frame);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(label, 0, 0);
  return frame;
}

void MainWindow::close_now() {
  _closing = true;
  close();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (_closing || _gui.on_close_request()) {
    event->accept();
  } else {
    event->ignore();
  }
}

DeviceGui::DeviceGui(const std::string& title, const ScanFrameFactory& scan_frame, const std::vector<TabFrame>& tab_frames,
                     std::optional<DeviceSettings> device_settings, std::unique_ptr<BleBackend> ble_backend,
                     const AdapterPortLister& ports)
    : _root(std::make_unique<MainWindow>(*this)) {
  assert_gui_thread();
  const auto icon = std::filesystem::path(resource_folder()) / "TAVO.ico";
  std::error_code error;
  if (std::filesystem::exists(icon, error)) _root->setWindowIcon(QIcon(QString::fromStdString(icon.string())));
  _root->setWindowTitle(QString::fromStdString(title));
  _root->resize(600, 850);
  _gui_manager = std::make_unique<GuiManager>(_root.get());
  _assets = std::make_unique<MyDeviceGuiAssets>(
      *_gui_manager, [this] { return _scan_frame->selected_devices_cb(); }, [this] { _scan_frame->scan_stop_cb(); },
      [this](bool enable) { _enable(enable); }, [this](const std::vector<std::size_t>& i) { set_device_selection(i); },
      [this] { return scanned_devices(); }, device_settings, std::move(ble_backend), ports);

  std::tie(_scan_frame, _notebook, _tab_frames) = build_scan_frame_and_tabs(*_root, *_assets, scan_frame, tab_frames);
  _assets->stop_scan_then = [this](std::function<void()> stopped) { _scan_frame->stop_scan(std::move(stopped)); };
  QWidget* central = _root->centralWidget();
  _warning = new QLabel(central);
  _warning->setTextFormat(Qt::PlainText);
  _warning->setWordWrap(true);
  _warning->setStyleSheet("color: #8a5a00;");
  _warning->hide();
  static_cast<QGridLayout*>(central->layout())->addWidget(_warning, 2, 0);
}

DeviceGui::~DeviceGui() {
  // The GUI thread runs no more work items from here on: the queue closes and drops what it holds
  // (a worker waiting on a question learns it will not be asked), so the device thread can end;
  // it ends before the widgets go (a scan pass still running finishes), so no job completes into a
  // window half gone.
  if (_gui_manager) {
    _gui_manager->queue()->close();
    _gui_manager->queue()->discard();
  }
  if (_assets) {
    _assets->request_cancel();
    if (_scan_frame && _scan_frame->scanning()) _scan_frame->scan_stop_cb();
  }
  _assets.reset();
  _gui_manager.reset();
  _root.reset();
}

int DeviceGui::mainloop() { return run_main_window(*_root); }

void DeviceGui::set_device_selection(const std::vector<std::size_t>& indexes) {
  assert_gui_thread();
  _scan_frame->label_num_selected->setText(QString::fromStdString(fmt::format("Devices selected: {}", indexes.size())));
  _scan_frame->list->set_selection(indexes);
}

std::vector<TavoDevice> DeviceGui::scanned_devices() const { return _scan_frame->scanned_devices(); }

void DeviceGui::show_warning(const std::string& text) {
  assert_gui_thread();
  _warning->setText(QString::fromStdString(text));
  _warning->setVisible(!text.empty());
}

void DeviceGui::_enable(bool enable) {
  _scan_frame->_enable_gui(enable);
  for (QWidget* tab : _tab_frames) {
    if (auto* frame = dynamic_cast<AppFrame*>(tab)) frame->_enable_gui(enable);
  }
}

bool DeviceGui::on_close_request() {
  assert_gui_thread();
  const CloseStep step = close_step(_quitting, _scan_frame->scanning(), _assets->busy(), [this] {
    return _assets->ask_yes_no(
               "Quit", "A device operation is still running. Cancel it and quit? Data not yet saved will be lost.",
               "no") == "yes";
  });
  if (step == CloseStep::stay) return false;
  if (step == CloseStep::cancel_and_wait) {
    window_log().info("Quitting: cancelling the running operation");
    _assets->request_cancel();
  }
  _quitting = true;
  // Closing waits for the scan pass and the operation to end; the close itself runs later, never
  // nested in this request.
  _scan_frame->stop_scan([this] { _close_when_idle(); });
  return false;
}

void DeviceGui::_close_when_idle() {
  // The scan has ended; an operation asked to cancel may still be winding down on the device
  // thread, and its completion still has to reach the window.
  if (_assets->ble_executor.pending() == 0 && !_assets->busy()) {
    if (_idle_poll) _idle_poll->stop();
    // Not from within the close request that may have led here: Qt ignores a close nested in one.
    QTimer::singleShot(0, _root.get(), [this] {
      // What the finished work left for the widgets runs now; nothing is queued after this.
      _gui_manager->shutdown();
      _root->close_now();
    });
    return;
  }
  if (!_idle_poll) {
    _idle_poll = new QTimer(_root.get());
    _idle_poll->setInterval(100);
    QObject::connect(_idle_poll, &QTimer::timeout, _root.get(), [this] { _close_when_idle(); });
    _idle_poll->start();
  }
}

}  // namespace device_gui
