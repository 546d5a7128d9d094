#pragma once
// The tabs of the research tool's window, in their order, with the options each gets; and the
// version check that runs beside the window when it opens.

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "device_gui/app/startup.hpp"
#include "device_gui/app/version_check.hpp"
#include "device_gui/window/main_window.hpp"

namespace device_gui {

// "Utilities", "Download", "Update", "Cloud", "Device groups". The Download tab takes its folder
// and upload endpoint from `settings` and remembers a chosen folder in `settings_file`.
std::vector<DeviceGui::TabFrame> research_tool_tabs(const ResearchToolOptions& options,
                                                    const brivane_firmware_api::InstallationSettings& settings,
                                                    const std::filesystem::path& settings_file);
// The same with the per-user settings file and the process environment.
std::vector<DeviceGui::TabFrame> research_tool_tabs(const ResearchToolOptions& options);

// Asks the version service on a thread of its own, so that a network that never answers cannot
// keep the window from opening or responding; when a newer version exists an information box
// "New version available" says how to get it. A service that was configured but could not be
// asked leaves a warning line in the window. Lives as long as the window.
//
// At exit a check still waiting for the network is waited for at most `exit_wait`, then left to
// end on its own: it holds nothing of the window, whose queue drops what it sends too late.
class VersionCheck {
 public:
  static constexpr std::chrono::milliseconds EXIT_WAIT{500};

  VersionCheck(DeviceGui& gui, const brivane_firmware_api::InstallationSettings& settings,
               VersionService service, std::string current_version = RESEARCH_TOOL_VERSION,
               std::chrono::milliseconds exit_wait = EXIT_WAIT);
  ~VersionCheck();
  VersionCheck(const VersionCheck&) = delete;
  VersionCheck& operator=(const VersionCheck&) = delete;

 private:
  brivane_firmware_api::WorkerThread _thread;
};

}  // namespace device_gui
