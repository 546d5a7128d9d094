#pragma once
// `tavo-cli device`: what the Utilities tab does with the selected sensors, on the same code path.
//
//   device ROAD info [--json]                 the device information lines of each sensor
//   device ROAD state STATE [--yes]           logging, download-ready, measuring, shipping, ready, factory-reset
//   device ROAD sync                          the device management server's settings into each sensor
//   device ROAD subject | settings | hrm ...  the tab's dialogs (cli/settings_command.hpp)
//
// ROAD as for the other commands; through a back end several sensors at once (--address repeated,
// or --all for every sensor a scan finds). One block per sensor on stdout: its name and address,
// then its lines indented (with --json one JSON object per sensor and line). A question of the
// tab ("data will be lost ...") is asked on the terminal; without one it is refused unless --yes
// answers it. Exit 0 when every sensor did what was asked, 1 otherwise, 2 for usage errors.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/road.hpp"
#include "cli/settings_command.hpp"

namespace CLI {
class App;
}

namespace tavo_cli {

struct DeviceCommand {
  Road road;
  bool all = false;
  double timeout = 3;   // seconds per request
  std::string action;   // info, state, sync
  std::string state;    // for "state"
  bool json = false;
  bool yes = false;
  // subject, settings, hrm: checked before the command runs
  std::optional<SettingsWork> settings;
};

// The states `device state` takes, in the order of the tab's box.
const std::vector<std::string>& device_state_names();

int run_device(const DeviceCommand& command, std::ostream& out, std::ostream& err);

class DeviceCli {
 public:
  explicit DeviceCli(CLI::App& app);
  const CLI::App* shown_for(const std::vector<std::string>& args) const;
  std::optional<int> run(std::ostream& out, std::ostream& err);

 private:
  DeviceCommand _command;
  SettingsArgs _settings;
  CLI::App* _device;
  std::unique_ptr<RoadOptions> _road;
};

}  // namespace tavo_cli
