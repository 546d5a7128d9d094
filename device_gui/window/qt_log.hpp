#pragma once
// Qt's own messages (warnings about fonts, platform plugins, widgets misused) go into the
// application log like every other line, not to a console the user never sees.

#include <QtGlobal>

namespace device_gui {

// Returns the handler it replaces.
QtMessageHandler install_qt_message_handler();

}  // namespace device_gui
