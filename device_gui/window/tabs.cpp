#include "device_gui/window/tabs.hpp"

#include <QMessageBox>

#include "brivane_firmware_api/core/log.hpp"
#include "device_gui/window/download_frame.hpp"
#include "device_gui/window/groups_frame.hpp"
#include "device_gui/window/update_frame.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

std::vector<DeviceGui::TabFrame> research_tool_tabs(const ResearchToolOptions& options, TabServices services) {
  if (!services.open_url) services.open_url = system_url_opener();
  if (services.settings_file.empty()) services.settings_file = installation_settings_path();
  if (!services.dms_options) {
    DmsOptions dms;
    dms.http.ca_bundle = services.settings.ca_bundle;
    services.dms_options = dms;
  }
  // One question to the server for every tab that names channels, asked while the window opens.
  if (!services.channels) services.channels = channel_list_from_settings(services.settings, options.dms_token, *services.dms_options);
  if (!services.utilities.channels) services.utilities.channels = services.channels;
  const auto shared = std::make_shared<TabServices>(std::move(services));
  DownloadFrameOptions download{options.history_download, shared->settings, shared->settings_file};
  return {
      {"Utilities",
       [shared, token = options.dms_token](QWidget* notebook, MyDeviceGuiAssets& assets) -> QWidget* {
         return new UtilitiesFrame(notebook, assets, token, shared->utilities);
       }},
      {"Download",
       [download](QWidget* notebook, MyDeviceGuiAssets& assets) -> QWidget* { return new DownloadFrame(notebook, assets, download); }},
      {"Update",
       [shared, token = options.dms_token](QWidget* notebook, MyDeviceGuiAssets& assets) -> QWidget* {
         return new UpdateFrame(notebook, assets, token, shared->settings, *shared->dms_options, shared->channels);
       }},
      {"Cloud",
       [shared](QWidget* notebook, MyDeviceGuiAssets&) -> QWidget* {
         return new CloudFrame(notebook, shared->settings.cloud_portal, shared->open_url);
       }},
      {"Device groups",
       [shared](QWidget* notebook, MyDeviceGuiAssets& assets) -> QWidget* {
         return new DeviceGroupsFrame(notebook, assets,
                                      shared->groups_file.empty() ? default_groups_path() : shared->groups_file);
       }},
  };
}

UtilitiesSetup utilities_setup(const InstallationSettings& settings, const std::string& dms_token, std::string* warning) {
  UtilitiesSetup setup;
  if (settings.dms_url.empty() && warning) {
    *warning = std::string(NO_SERVER_SET) + "; firmware channel names show as \"unknown\"";
  }
  setup.sync_settings = dms_settings_sync(settings, dms_token);
  return setup;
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
