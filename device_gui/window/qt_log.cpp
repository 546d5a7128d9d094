/*
 * Hooks into Qt's process-wide message handler, maps the message type to a LogLevel and writes the
 * text to the "qt" logger with its category in front.
 */
#include "device_gui/window/qt_log.hpp"

#include <QtGlobal>
#include <QString>

#include "brivane_firmware_api/core/log.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

void to_log(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  LogLevel level = LogLevel::info;
  switch (type) {
    case QtDebugMsg:
      level = LogLevel::debug;
      break;
    case QtInfoMsg:
      level = LogLevel::info;
      break;
    case QtWarningMsg:
      level = LogLevel::warning;
      break;
    case QtCriticalMsg:
      level = LogLevel::error;
      break;
    case QtFatalMsg:
      level = LogLevel::critical;
      break;
  }
  // The category may be null, which std::string must not be built from; message "x" without one is
  // logged as "default: x".
  const char* category = context.category != nullptr ? context.category : "default";
  get_logger("qt").log(level, std::string(category) + ": " + message.toStdString());
}

}  // namespace

QtMessageHandler install_qt_message_handler() { return qInstallMessageHandler(to_log); }

}  // namespace device_gui
