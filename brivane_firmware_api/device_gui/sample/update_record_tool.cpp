// The GUI toolkit's sample program, the "Update and Recording Tool": a scan frame for one BLED112
// dongle, an "Update" tab and a "Record" tab, put together from the toolkit alone.
//
// The options are parsed before Qt starts, so --help and bad options work without a display.

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <QApplication>
#include <QTabWidget>
#include <QTimer>

#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/device_gui/device_gui.hpp"
#include "brivane_firmware_api/device_gui/sample/sample_window.hpp"
#include "brivane_firmware_api/device_gui/sample/simulated_dongle.hpp"

using namespace brivane_firmware_api;
using namespace brivane_firmware_api::sample;

int main(int argc, char** argv) {
  std::string dms_token;
  std::string channel;
  bool simulated = false;
  std::size_t sensors = 2;
  bool demo = false;

  CLI::App app{"Update and Recording Tool", "update_record_tool"};
  app.add_option("--dms-token", dms_token, "Device Management Server Auth Token to use.");  // default: the installation's
  app.add_option("-c,--channel", channel, "Default Firmware channel to flash to the device.");
  app.add_flag("--simulated-dongle", simulated,
               "Use a virtual BLED112 dongle with simulated sensors made inside this program instead of a "
               "plugged-in dongle (this tool's own addition, for trying it without hardware).");
  app.add_option("--simulated-sensors", sensors, "Simulated sensors near the virtual dongle (with --simulated-dongle).")
      ->check(CLI::Range(1, 50));
  app.add_flag("--demo", demo,
               "With --simulated-dongle: scan at once, and once every simulated sensor is listed stop the scan and "
               "refresh the Record tab's sensor list (this tool's own addition, for demonstrations).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "update_record_tool: " << e.what() << " (see --help)\n";
    return 2;
  }
  // Qt aborts the process when it finds no display; say why instead.
  const auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
    std::cerr << "update_record_tool: No display (DISPLAY and WAYLAND_DISPLAY are unset): the window cannot open.\n";
    return 1;
  }

  try {
    // The library's one log file; the tool works without it when the folder cannot be made.
    try {
      configure_application_log();
    } catch (const std::exception& e) {
      std::cerr << "update_record_tool: no log file (" << e.what() << ")\n";
    }
    // A token on the command line shows in the process list; the installation's own token (its
    // owner-only settings file or the environment) serves when none is given.
    if (dms_token.empty()) {
      try {
        dms_token = load_installation_settings([](const std::string& line) { std::cerr << line << "\n"; }).dms_token;
      } catch (const std::exception& e) {
        std::cerr << "update_record_tool: " << e.what() << "\n";
      }
    }
    std::unique_ptr<SimulatedDongle> dongle;
    if (simulated) dongle = std::make_unique<SimulatedDongle>(sensors);
    const AdapterPortLister ports =
        dongle ? AdapterPortLister([port = dongle->port()] { return std::vector<std::string>{port}; })
               : default_adapter_port_lister();

    QApplication qt(argc, argv);
    SampleToolOptions options;
    options.dms_token = dms_token;
    options.channel = channel;
    options.ports = ports;
    UpdateRecordToolWindow gui(std::move(options));
    if (demo && dongle) {
      // Steps a user would take first, done by the program: scan, stop once all are listed, then
      // the Record tab's sensor list.
      auto& scan = gui.scan_frame();
      auto* record = &gui.record_frame();
      auto* steps = new QTimer(&gui.root());
      QTimer::singleShot(0, &gui.root(), [&scan] { scan.scan_cb(); });
      QObject::connect(steps, &QTimer::timeout, &gui.root(), [&gui, &scan, record, steps, sensors] {
        if (scan.scanning()) {
          if (scan.device_list->item_data().size() >= sensors) scan.scan_stop_cb();
          return;
        }
        if (scan.device_list->item_data().size() < sensors) return;
        steps->stop();
        gui.notebook().setCurrentWidget(record);
        record->update_sensor_list_cb();
      });
      steps->start(200);
    }
    const int status = gui.mainloop();
    return status;
  } catch (const std::exception& e) {
    std::cerr << "update_record_tool: " << e.what() << "\n";
    return 1;
  }
}
