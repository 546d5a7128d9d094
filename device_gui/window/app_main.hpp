#pragma once
// The research tool's start: command line, log, back end, window, version check, event loop. The
// program's main() calls it; tests call it with their own error box and back end.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device_gui/backend/backend.hpp"

namespace device_gui {

class DeviceGui;

struct ResearchToolHooks {
  // Shows a start-up failure (the "Error" box).
  std::function<void(const std::string& text)> show_error;
  // Builds the back end of that name ("sim" included).
  std::function<std::unique_ptr<BleBackend>(const std::string& name, std::optional<int> max_concurrent)> make_backend;
  // Runs instead of the event loop once the window is built; its value is the exit status.
  std::function<int(DeviceGui& gui)> run;
};

// The default hooks: a modal box, make_backend (with TAVO_SIM_SENSORS simulated sensors for
// "sim"), the event loop.
ResearchToolHooks default_research_tool_hooks();

// Exit status: 0 after the window closed or after --help, 1 when start-up failed, 2 after a usage
// error.
int research_tool_main(int argc, char** argv, const ResearchToolHooks& hooks = default_research_tool_hooks());

}  // namespace device_gui
