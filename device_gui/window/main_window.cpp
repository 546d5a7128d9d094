#include "device_gui/window/main_window.hpp"

#include <cstdlib>
#include <filesystem>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QIcon>
#include <QFileDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QTimer>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"
#include "device_gui/app/helpers.hpp"
#include "device_gui/window/plot_view.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {
Logger& window_log() { return get_logger("brivane.research_tool"); }
}  // namespace

std::string resource_folder() {
  return choose_resource_folder(std::getenv("TAVO_ASSETS_DIR"), QCoreApplication::applicationDirPath().toStdString())
      .string();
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

namespace {

// The root window with the application's icon; without its resource folder the program keeps the
// default one.
std::unique_ptr<MainWindow> make_main_window(DeviceGui& gui) {
  auto root = std::make_unique<MainWindow>(gui);
  const auto icon = std::filesystem::path(resource_folder()) / "TAVO.ico";
  std::error_code error;
  if (std::filesystem::exists(icon, error)) root->setWindowIcon(QIcon(QString::fromStdString(icon.string())));
  return root;
}

}  // namespace

DeviceGui::DeviceGui(const std::string& title, const ScanFrameFactory& make_scan_frame, const std::vector<TabFrame>& tab_frames,
                     std::optional<DeviceSettings> device_settings, std::unique_ptr<BleBackend> ble_backend,
                     const AdapterPortLister& ports)
    : Base([this] { return make_main_window(*this); }, title, QSize(600, 850),
           [&](GuiManager& manager, MyDeviceGuiAssets::SelectedDevices selected_devices_cb,
               std::function<void()> stop_scanning_cb) {
             return std::make_unique<MyDeviceGuiAssets>(
                 manager, std::move(selected_devices_cb), std::move(stop_scanning_cb),
                 [this](bool enable) { _enable(enable); },
                 [this](const std::vector<std::size_t>& i) { set_device_selection(i); },
                 [this] { return scanned_devices(); }, device_settings, std::move(ble_backend), ports);
           },
           make_scan_frame, tab_frames) {
  assets().stop_scan_then = [this](std::function<void()> stopped) { scan_frame().stop_scan(std::move(stopped)); };
  QWidget* central = root().centralWidget();
  _warning = new QLabel(central);
  _warning->setTextFormat(Qt::PlainText);
  _warning->setWordWrap(true);
  _warning->setStyleSheet("color: #8a5a00;");
  _warning->hide();
  static_cast<QGridLayout*>(central->layout())->addWidget(_warning, 2, 0);
  assets().set_warning_handler([this](const std::string& text) { add_warning(text); });

  choose_recording = [](QWidget* parent) -> std::optional<std::filesystem::path> {
    QString chosen = QFileDialog::getOpenFileName(parent, "Open recording", QString(), "Recordings (*.csv);;All files (*)");
    if (chosen.isEmpty()) return std::nullopt;
    return std::filesystem::path(chosen.toStdString());
  };
  show_recording = [this](const std::filesystem::path& csv) { open_plot_window(&root(), csv); };
  QMenu* file = root().menuBar()->addMenu("&File");
  QAction* open = file->addAction("&Open recording...");
  open->setShortcut(QKeySequence::Open);
  QObject::connect(open, &QAction::triggered, &root(), [this] { open_recording(); });
}

void DeviceGui::open_recording() {
  assert_gui_thread();
  if (!choose_recording || !show_recording) return;
  if (auto chosen = choose_recording(&root())) show_recording(*chosen);
}

DeviceGui::~DeviceGui() {
  // The GUI thread runs no more work items from here on: the queue closes and drops what it holds
  // (a worker waiting on a question learns it will not be asked), so the device thread can end.
  // The running operation is cancelled and a scan pass still running is told to stop; the parts
  // then go in the toolkit's order, the device thread before the widgets.
  gui_manager().queue()->close();
  gui_manager().queue()->discard();
  assets().request_cancel();
  if (scan_frame().scanning()) scan_frame().scan_stop_cb();
  teardown();
}

void DeviceGui::set_device_selection(const std::vector<std::size_t>& indexes) {
  assert_gui_thread();
  scan_frame().label_num_selected->setText(QString::fromStdString(fmt::format("Devices selected: {}", indexes.size())));
  scan_frame().list->set_selection(indexes);
}

std::vector<TavoDevice> DeviceGui::scanned_devices() const { return scan_frame().scanned_devices(); }

void DeviceGui::show_warning(const std::string& text) {
  assert_gui_thread();
  _warning->setText(QString::fromStdString(text));
  _warning->setVisible(!text.empty());
}

void DeviceGui::add_warning(const std::string& text) {
  const std::string shown = _warning->text().toStdString();
  show_warning(shown.empty() ? text : shown + "\n" + text);
}

void DeviceGui::_enable(bool enable) {
  scan_frame()._enable_gui(enable);
  for (QWidget* tab : tab_frames()) {
    if (auto* frame = dynamic_cast<AppFrame*>(tab)) frame->_enable_gui(enable);
  }
}

bool DeviceGui::on_close_request() {
  assert_gui_thread();
  const CloseStep step = close_step(_quitting, scan_frame().scanning(), assets().busy(), [this] {
    return assets().ask_yes_no(
               "Quit", "A device operation is still running. Cancel it and quit? Data not yet saved will be lost.",
               "no") == "yes";
  });
  if (step == CloseStep::stay) return false;
  if (step == CloseStep::cancel_and_wait) {
    window_log().info("Quitting: cancelling the running operation");
    assets().request_cancel();
  }
  _quitting = true;
  // Closing waits for the scan pass and the operation to end; the close itself runs later, never
  // nested in this request.
  scan_frame().stop_scan([this] { _close_when_idle(); });
  return false;
}

void DeviceGui::_close_when_idle() {
  // The scan has ended; an operation asked to cancel may still be winding down on the device
  // thread, and its completion still has to reach the window.
  if (assets().ble_executor.pending() == 0 && !assets().busy()) {
    if (_idle_poll) _idle_poll->stop();
    // Not from within the close request that may have led here: Qt ignores a close nested in one.
    QTimer::singleShot(0, &root(), [this] {
      // What the finished work left for the widgets runs now; nothing is queued after this.
      gui_manager().shutdown();
      root().close_now();
    });
    return;
  }
  if (!_idle_poll) {
    _idle_poll = new QTimer(&root());
    _idle_poll->setInterval(100);
    QObject::connect(_idle_poll, &QTimer::timeout, &root(), [this] { _close_when_idle(); });
    _idle_poll->start();
  }
}

}  // namespace device_gui
