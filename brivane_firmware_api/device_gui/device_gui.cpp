#include "brivane_firmware_api/device_gui/device_gui.hpp"

#include <QApplication>
#include <QGridLayout>
#include <QMainWindow>
#include <QTabWidget>

#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"

namespace brivane_firmware_api {

struct SingleThreadExecutor::Shared {
  BlockingQueue<std::optional<std::function<void()>>> jobs;
  std::atomic<std::size_t> pending{0};
};

SingleThreadExecutor::SingleThreadExecutor(std::string name) : _shared(std::make_shared<Shared>()) {
  // The body holds the shared state, not `this`: a job may destroy the executor's owner.
  _thread.start(std::move(name), [shared = _shared](std::stop_token) {
    while (auto job = shared->jobs.pop()) {
      (*job)();  // submit() wraps every job so nothing escapes it
      --shared->pending;
    }
  });
}

SingleThreadExecutor::~SingleThreadExecutor() {
  _shared->jobs.push(std::nullopt);
  // A job may run for a long time (a scan pass); the destructor waits for it as the window's
  // close waits for the scan. From the thread itself it cannot wait and returns.
  _thread.join();
}

void SingleThreadExecutor::_push(std::function<void()> job) {
  ++_shared->pending;
  _shared->jobs.push(std::move(job));
}

std::size_t SingleThreadExecutor::pending() const { return _shared->pending.load(); }

AdapterPortLister default_adapter_port_lister() {
  return [] {
    try {
      return enumerate_bled112_adapters();
    } catch (const std::exception& e) {
      // A failed listing leaves the frames without a dongle; they say so when asked to use one.
      get_logger("brivane.gui").error("Listing the BLED112 dongles failed: {}", e.what());
      return std::vector<std::string>{};
    }
  };
}

QTabWidget* make_notebook(QWidget* parent) {
  auto* notebook = new QTabWidget(parent);
  notebook->setTabPosition(QTabWidget::North);
  notebook->setStyleSheet(
      "QTabWidget::tab-bar { alignment: left; }"
      "QTabBar::tab { padding: 2px 10px; min-width: 80px; }");
  return notebook;
}

void place_scan_frame_and_notebook(QMainWindow& root, QWidget& scan_frame, QTabWidget& notebook) {
  QWidget* central = root.centralWidget();
  auto* grid = new QGridLayout(central);
  grid->addWidget(&scan_frame, 0, 0);
  grid->addWidget(&notebook, 1, 0);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(1, 1);
}

int run_main_window(QMainWindow& root) {
  assert_gui_thread();
  root.show();
  return QApplication::exec();
}

}  // namespace brivane_firmware_api
