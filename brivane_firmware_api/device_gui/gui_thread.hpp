#pragma once
// Widgets may only be touched on the thread that runs Qt's event loop. Debug builds check it where
// widgets are changed; release builds pay nothing.

#include <cassert>

#include <QCoreApplication>
#include <QThread>

namespace brivane_firmware_api {

// True on the thread of the application object (true as well when there is none yet).
inline bool on_gui_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

inline void assert_gui_thread() { assert(on_gui_thread() && "widgets are touched on the GUI thread only"); }

}  // namespace brivane_firmware_api
