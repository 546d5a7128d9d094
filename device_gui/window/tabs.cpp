#include "device_gui/window/tabs.hpp"

#include <QMessageBox>

#include "brivane_firmware_api/core/log.hpp"
#include "device_gui/window/download_frame.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

DeviceGui::TabFrame placeholder(std::string name, std::string text) {
  return {std::move(name), [text = std::move(text)](QWidget* notebook, MyDeviceGuiAssets&) {
            return placeholder_frame(notebook, text);
          }};
}

}  // namespace

std::vector<DeviceGui::TabFrame> research_tool_tabs(const ResearchToolOptions& options) {
  InstallationSettings settings;
  try {
    settings = load_installation_settings();
  } catch (const SettingsError& e) {
    // Start-up has told the user already; the tab starts at the default folder.
    get_logger("brivane.research_tool").warning("Download tab: {}", e.what());
  }
  return research_tool_tabs(options, settings, installation_settings_path());
}

std::vector<DeviceGui::TabFrame> research_tool_tabs(const ResearchToolOptions& options, const InstallationSettings& settings,
                                                    const std::filesystem::path& settings_file) {
  DownloadFrameOptions download{options.history_download, settings, settings_file};
  // Until their screens are built the tabs say what will be there and where the work can be done
  // today; none of them pretends to work.
  return {
      placeholder("Utilities",
                  "Utilities: information, settings, clock and battery of the selected sensors, and their firmware "
                  "channel on the device management server. This screen is not built yet."),
      {"Download",
       [download](QWidget* notebook, MyDeviceGuiAssets& assets) { return new DownloadFrame(notebook, assets, download); }},
      placeholder("Update",
                  "Update: new firmware for the selected sensors from the device management server. This screen is "
                  "not built yet; \"tavo-cli update\" updates a sensor today."),
      placeholder("Cloud", "Cloud: the sensors' records on the cloud portal. This screen is not built yet."),
      placeholder("Device groups",
                  "Device groups: named groups of sensors, selected in the scan list with one click. This screen is "
                  "not built yet."),
  };
}

VersionCheck::VersionCheck(DeviceGui& gui, const InstallationSettings& settings, VersionService service,
                           std::string current_version, std::chrono::milliseconds exit_wait) {
  auto queue = gui.gui_manager().queue();
  DeviceGui* window = &gui;
  _thread.start("version-check", [queue, window, service = std::move(service), download_page = settings.download_page,
                                  current_version = std::move(current_version)](std::stop_token) {
    std::string problem;
    auto notice = new_version_notice(current_version, service, download_page, &problem);
    // Work items run only while the window lives (its manager drops them when it goes), so the
    // window pointer is good whenever one runs.
    try {
      queue->enqueue([window, notice, problem] {
        if (!problem.empty()) window->show_warning("The check for a newer version of this program failed: " + problem);
        if (notice) {
          QMessageBox box(QMessageBox::Information, "New version available", QString::fromStdString(*notice),
                          QMessageBox::Ok, &window->root());
          box.setTextFormat(Qt::PlainText);
          box.exec();
        }
      });
    } catch (const GuiManagerError&) {
      // The window closed before the answer came: nobody to tell.
    }
  }, {.stop_timeout = exit_wait});
}

VersionCheck::~VersionCheck() = default;

}  // namespace device_gui
