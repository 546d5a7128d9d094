#include "brivane_firmware_api/device_gui/gui_manager.hpp"

#include <QObject>
#include <QTimer>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/device_gui/gui_thread.hpp"

namespace brivane_firmware_api {

namespace {
Logger& gui_log() { return get_logger("brivane.gui.manager"); }
}  // namespace

GuiManager::GuiManager(QObject* root) {
  assert_gui_thread();
  _timer = new QTimer(root);
  _timer->setSingleShot(true);
  _timer->setInterval(static_cast<int>(POLL_INTERVAL.count()));
  QObject::connect(_timer, &QTimer::timeout, _timer, [this] { _poll(); });
  _timer->start();
}

GuiManager::~GuiManager() {
  _queue->close();
  // Items left now would touch widgets that are going; a worker waiting on one (a question to the
  // user) is released by its dropped promise.
  _queue->discard();
  // The timer belongs to the root; while the root lives on, it must not poll a freed manager.
  if (_timer) {
    QObject::disconnect(_timer, nullptr, nullptr, nullptr);
    _timer->stop();
  }
}

void GuiManager::enqueue_work_item(std::function<void()> item) { _queue->enqueue(std::move(item)); }

void GuiManager::drain() {
  while (auto item = _queue->take()) {
    try {
      (*item)();
    } catch (...) {
      log_exception(gui_log(), LogLevel::error, "A GUI work item failed");
    }
  }
}

void GuiManager::_poll() {
  try {
    drain();
  } catch (...) {
    log_exception(gui_log(), LogLevel::error, "A GUI poll failed");
  }
  _timer->start();
}

void GuiManager::shutdown() {
  _queue->close();
  drain();
}

}  // namespace brivane_firmware_api
