#pragma once
// The Utilities tab's dialogs on the command line, under `tavo-cli device ROAD`:
//
//   subject --id ID --age N --weight N --height N --sex male|female --pos wrist|arm|chest
//   settings [--standby allowed|disabled] [--algorithm-mode NAME] [--ant-moxy NAME]
//   hrm scan | hrm list | hrm pair ID... | hrm pair --clear
//
// The values are checked with the dialogs' rules before any sensor is touched; a bad one is a usage
// error naming the field and what it takes.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device_gui/utilities/hrm.hpp"
#include "device_gui/utilities/settings.hpp"

namespace CLI {
class App;
}

namespace tavo_cli {

struct SettingsArgs {
  // subject
  std::string id, age, weight, height, sex, pos;
  // settings
  std::string standby, algorithm_mode, ant_moxy;
  // hrm
  std::vector<std::string> ids;
  bool clear = false;

  CLI::App* subject = nullptr;
  CLI::App* settings = nullptr;
  CLI::App* hrm = nullptr;
  CLI::App* hrm_scan = nullptr;
  CLI::App* hrm_list = nullptr;
  CLI::App* hrm_pair = nullptr;
};

// Adds the subcommands to `device`.
void add_settings_subcommands(CLI::App& device, SettingsArgs& args);

// The work of the chosen subcommand, checked: a usage problem, or the work to run on the devices.
struct SettingsWork {
  std::optional<std::string> problem;
  std::function<std::string(const std::vector<device_gui::UtilityDevice>&, device_gui::UtilityNotes&,
                            device_gui::UtilityRunner&)>
      run;
};
// Absent when none of these subcommands was chosen.
std::optional<SettingsWork> settings_work(const SettingsArgs& args);

}  // namespace tavo_cli
