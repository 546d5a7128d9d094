#pragma once
// The tabs of the research tool's window, in their order, with the options each gets; and the
// version check that runs beside the window when it opens.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "device_gui/app/channel_list.hpp"
#include "device_gui/app/startup.hpp"
#include "device_gui/app/version_check.hpp"
#include "device_gui/window/cloud_frame.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/utilities_frame.hpp"

namespace device_gui {

// What the tabs stand on besides the command line; tests replace the parts that reach outside.
struct TabServices {
  brivane_firmware_api::InstallationSettings settings;
  // Where the Download tab remembers a chosen save folder; empty: the per-user settings file.
  std::filesystem::path settings_file;
  // Empty: "groups.cfg" in the per-user folder.
  std::filesystem::path groups_file;
  // Empty: the system's browser.
  UrlOpener open_url;
  // How the Update tab reaches the device management server (CA bundle and time-outs from the
  // settings when not given).
  std::optional<brivane_firmware_api::DmsOptions> dms_options;
  // The Utilities tab's settings copy from the server (utilities_setup); its channel names come
  // from `channels` when it gives none.
  UtilitiesSetup utilities;
  // The server's firmware channels, asked once for every tab; null: asked here, on a thread of
  // its own, as the settings say.
  std::shared_ptr<ChannelList> channels;
};

// "Utilities", "Download", "Update", "Cloud", "Device groups". The Download tab takes its folder
// and upload endpoint from the services' settings and remembers a chosen folder in their
// settings file.
std::vector<DeviceGui::TabFrame> research_tool_tabs(const ResearchToolOptions& options, TabServices services = {});

// What the Utilities tab needs from the installation's server; nothing is asked here (the
// channel names come from the tabs' shared channel list). A server that is not set leaves the
// channel names "unknown", and `warning` says so.
UtilitiesSetup utilities_setup(const brivane_firmware_api::InstallationSettings& settings, const std::string& dms_token,
                               std::string* warning);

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
