#pragma once
// `tavo-cli fw`, `update` and `dms`: the sensor's firmware description, firmware updates from the
// device management server or a local image, and the server's answers. The server address and
// token come from the settings file and the environment (TAVO_DMS_URL, TAVO_DMS_TOKEN), never
// from the command line, where they would show in the process list.
//
//   fw ROAD info                                   the sensor description as one JSON line
//   update ROAD [--channel NAME] [--version V] [--allow-draft] [--image FILE]
//   dms channels | firmware CHANNEL | device ID    the server's answers as JSON
//   sim dms [--seconds N]                          a fake server on 127.0.0.1 for the demo

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/road.hpp"

namespace tavo_cli {

struct FirmwareCommand {
  std::string command;  // "fw", "update", "dms", "sim-dms"
  Road road;
  double timeout = 3;
  std::string channel;
  std::string version;
  bool allow_draft = false;
  // Questions (low battery, leaving the old 'tavo' channel) are answered yes; without it they are
  // asked on a terminal and answered no otherwise.
  bool yes = false;
  std::string image;
  std::string dms_action;  // channels, firmware, device
  std::string dms_argument;
  std::optional<double> seconds;
};

// 0 on success (an up-to-date sensor included); 1 with the reason on `err` otherwise.
int run_firmware(const FirmwareCommand& command, std::ostream& out, std::ostream& err);

// Adds the subcommands to the program's parser and runs the one that was parsed.
class FirmwareCli {
 public:
  explicit FirmwareCli(CLI::App& app);
  // The subcommand whose usage to show for a parse error of these arguments, or null.
  const CLI::App* shown_for(const std::vector<std::string>& args) const;
  // The exit status when one of these subcommands was parsed.
  std::optional<int> run(std::ostream& out, std::ostream& err);

 private:
  FirmwareCommand _command;
  CLI::App* _fw;
  CLI::App* _update;
  CLI::App* _dms;
  CLI::App* _sim_dms = nullptr;
  std::unique_ptr<RoadOptions> _fw_road;
  std::unique_ptr<RoadOptions> _update_road;
  double _seconds = 0;
  CLI::Option* _seconds_opt = nullptr;
  CLI::Option* _image_opt = nullptr;
};

}  // namespace tavo_cli
