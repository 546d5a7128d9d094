/*
 * Starts the research tool and turns each outcome into an exit status. research_tool_main runs in
 * a fixed order: log, command line, display check, back end name, server settings, window,
 * warnings, version check, and then hands control to hooks.run. Steps that fail before the window
 * exists print or show the reason and return early. The hooks carry the parts a test replaces,
 * namely the error box, the back end and the event loop.
 */
#include "device_gui/window/app_main.hpp"

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <QTabWidget>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "device_gui/app/startup.hpp"
#include "device_gui/app/version_check.hpp"
#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/window/main_window.hpp"
#include "device_gui/window/qt_log.hpp"
#include "device_gui/window/tabs.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& app_log() { return get_logger("brivane.research_tool"); }

// Qt cannot open a window without a display and would abort; the tool says so instead.
bool display_available() {
  // One non-empty variable is enough, and a variable set to an empty string counts as unset.
  // QT_QPA_PLATFORM is accepted because a platform such as "offscreen" needs no display.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The simulated fleet's size: TAVO_SIM_SENSORS, 12 by default.
std::size_t sim_sensor_count() {
  if (const char* text = std::getenv("TAVO_SIM_SENSORS"); text != nullptr && *text != '\0') {
    try {
      // std::stol throws for text without a number and for one too large for long. Both end at the
      // warning below, as do -1 and 5001, which parse but miss the range.
      const long n = std::stol(text);
      if (n >= 0 && n <= 5000) return static_cast<std::size_t>(n);
    } catch (const std::exception&) {
      // Reported below.
    }
    app_log().warning("TAVO_SIM_SENSORS={} is no count from 0 to 5000; using 12", text);
  }
  return 12;
}

}  // namespace

ResearchToolHooks default_research_tool_hooks() {
  ResearchToolHooks hooks;
  hooks.show_error = [](const std::string& text) {
    QMessageBox box(QMessageBox::Critical, "Error", QString::fromStdString(text), QMessageBox::Ok);
    // Left to itself, QMessageBox guesses the format, and an error text containing angle brackets
    // could be rendered as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
  };
  hooks.make_backend = [](const std::string& name, std::optional<int> max_concurrent) -> std::unique_ptr<BleBackend> {
    // The simulated back end is built here so that the sensor count reaches it; other names go to
    // the free function make_backend.
    if (name == "sim") {
      SimFleetOptions fleet;
      fleet.sensors = sim_sensor_count();
      return std::make_unique<SimBackend>(max_concurrent, fleet);
    }
    return make_backend(name, max_concurrent);
  };
  hooks.run = [](DeviceGui& gui) { return gui.mainloop(); };
  return hooks;
}

int research_tool_main(int argc, char** argv, const ResearchToolHooks& hooks) {
  try {
    configure_application_log();
  } catch (const std::exception& e) {
    // Without its log the tool still works; the user learns why nothing is logged.
    std::cerr << "The log file cannot be opened: " << e.what() << "\n";
  }
  ParsedCommandLine parsed = parse_research_tool_options(argc, argv);
  // Absent options mean the run ends here, with the exit status the parser chose.
  if (!parsed.options) {
    std::cout << parsed.output << std::flush;
    std::cerr << parsed.errors << std::flush;
    return parsed.exit_status;
  }
  const ResearchToolOptions& options = *parsed.options;
  if (QApplication::instance() == nullptr && !display_available()) {
    std::cerr << "No display: the research tool needs a desktop session (DISPLAY or WAYLAND_DISPLAY is not set).\n"
                 "tavo-cli does the same work on the command line.\n";
    return 1;
  }
  install_qt_message_handler();

  std::string backend_name;
  try {
    backend_name = announce_start(options, running_executable_path(argv[0]));
  } catch (const std::exception& e) {
    log_exception(app_log(), LogLevel::error, "start-up failed");
    std::cerr << e.what() << "\n";
    return 1;
  }

  // Tests bring their own application object.
  std::unique_ptr<QApplication> app;
  // Declared before the window, so it is destroyed after it: widgets must not outlive the
  // application object.
  if (QApplication::instance() == nullptr) app = std::make_unique<QApplication>(argc, argv);

  // Only a missing adapter keeps the window from opening: a server that cannot be asked leaves the
  // channel names "unknown" and a warning line.
  std::string server_warning;
  UtilitiesSetup utilities = utilities_setup(parsed.settings, options.dms_token, &server_warning);

  std::unique_ptr<DeviceGui> gui;
  try {
    DeviceSettings settings;
    settings.scan_timeout = options.scan_timeout;
    settings.connect_timeout = options.connect_timeout;
    settings.connect_retries = options.connect_retries;
    // The back end is built as an argument, so its exceptions reach the handler below too. The
    // settings are copied because the version check still needs them, while utilities is moved
    // from and must not be used afterwards.
    gui = std::make_unique<DeviceGui>(
        window_title(), [](QWidget* parent, MyDeviceGuiAssets& assets) { return new ScanFrame(parent, assets); },
        research_tool_tabs(options, TabServices{.settings = parsed.settings,
                                                .settings_file = installation_settings_path(),
                                                .utilities = std::move(utilities)}),
        settings, hooks.make_backend(backend_name, options.ble_max_concurrent));
  } catch (const std::exception& e) {
    const std::string text = report_startup_failure(e, options.debug);
    // An exception from the error box is only logged, so the exit status 1 is still returned.
    try {
      hooks.show_error(text);
    } catch (const std::exception& shown) {
      app_log().error("The error box could not be shown: {}", shown.what());
    }
    return 1;  // a start-up that failed is no success
  }
  std::vector<std::string> warnings;
  if (parsed.settings_warning) warnings.push_back(*parsed.settings_warning);
  if (!server_warning.empty()) warnings.push_back(server_warning);
  if (!warnings.empty()) gui->show_warning(fmt::format("{}", fmt::join(warnings, "\n")));
  // The README's pictures of single screens (scripts/screenshot) open the window on that tab.
  if (const char* tab = std::getenv("TAVO_START_TAB"); tab != nullptr && *tab != '\0') {
    // The tab's text must match exactly; without a match the current tab stays.
    for (int i = 0; i < gui->notebook().count(); ++i) {
      if (gui->notebook().tabText(i) == QString::fromUtf8(tab)) gui->notebook().setCurrentIndex(i);
    }
  }
  // Lives until hooks.run returns and is destroyed before the window it refers to.
  VersionCheck version_check(*gui, parsed.settings, VersionService::from_settings(parsed.settings));
  return hooks.run(*gui);
}

}  // namespace device_gui
