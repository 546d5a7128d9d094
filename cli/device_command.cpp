/*
 * Registers the `device` subcommands with CLI11 and runs the chosen one against one or more
 * sensors. The parser fills the command, DeviceCli::run completes and checks it, and run_device
 * turns the road into a list of devices plus a runner: a shared executor for a back end, one
 * sensor after the other for the remaining roads. The utility functions report through BlockNotes,
 * which collects lines under a lock until print() writes them, and ask through Questions. The
 * blocks go to `out`, while questions, warnings and the closing result go to `err`.
 */
#include "cli/device_command.hpp"

#include <unistd.h>

#include <iostream>
#include <map>
#include <mutex>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/model/device.hpp"
#include "device_gui/utilities/utilities.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;
using device_gui::UtilityDevice;

namespace {

Logger& device_log() { return get_logger("brivane.device_gui.utilities"); }

// The lines of every sensor, kept per sensor so that parallel work prints one block each; the
// run's own texts go to stderr at once.
class BlockNotes : public device_gui::UtilityNotes {
 public:
  explicit BlockNotes(std::ostream& err) : _err(err) {}

  void text(const std::string& text) override {
    std::lock_guard lock(_mutex);
    _err << text << std::endl;
  }
  // Logs at once but shows the line only in print(). The two texts compared below are the sole way
  // a plain note marks a sensor as failed, so they must match the sender's wording exactly; a
  // reworded text would leave the exit status at 0.
  void note(const UtilityDevice& device, const std::string& text) override {
    device_log().info("[{}] {}", device.address, text);
    std::lock_guard lock(_mutex);
    auto& block = _block(device);
    block.lines.push_back(text);
    if (text == "Manually skipped." || text == "Target device state not allowed or not supported.") block.failed = true;
  }
  // The exception's type goes to the log only; the sensor's block gets the message and what().
  // With "Error:" and "no answer" the line reads "Error: no answer" and the sensor counts as
  // failed, while any other message adds its line without changing the result.
  void failure(const UtilityDevice& device, const std::string& message, const std::exception& error) override {
    device_log().error("[{}] {}: {}", device.address, type_name(typeid(error)), error.what());
    std::lock_guard lock(_mutex);
    auto& block = _block(device);
    block.lines.push_back(message + " " + error.what());
    // A server that could not be asked while a recording starts does not stop the start.
    if (message == "Error:") block.failed = true;
  }

  // Blocks in the order of `devices`; true when no sensor failed.
  bool print(const std::vector<UtilityDevice>& devices, bool json, std::ostream& out) {
    std::lock_guard lock(_mutex);
    bool ok = true;
    for (const auto& d : devices) {
      const Block& block = _blocks[_key(d)];
      // A sensor without a single line also makes the result false, so work that never reported on
      // it does not pass as success. The lookup creates an empty block for such a sensor.
      ok = ok && !block.failed && !block.lines.empty();
      if (json) {
        Json lines = Json::array();
        for (const auto& l : block.lines) lines.push_back(l);
        out << Json{{"device", d.name}, {"address", d.address}, {"lines", lines}, {"ok", !block.failed}}.dump() << "\n";
      } else {
        // The address is added only where it says something new: a sensor given by address has the
        // same text as its name and prints it once, a scanned one prints as "name [address]".
        out << (d.address.empty() || d.address == d.name ? d.name : fmt::format("{} [{}]", d.name, d.address)) << "\n";
        for (const auto& l : block.lines) out << "  " << l << "\n";
      }
    }
    out << std::flush;
    return ok;
  }

 private:
  struct Block {
    std::vector<std::string> lines;
    bool failed = false;
  };
  // The line break keeps the two parts apart, so "ab" with "c" and "a" with "bc" get different
  // keys. Devices equal in both name and address share one block.
  static std::string _key(const UtilityDevice& d) { return d.name + "\n" + d.address; }
  // Call with _mutex held. The first use of a key inserts an empty block; later insertions leave
  // the returned reference valid, as std::map does not move its elements.
  Block& _block(const UtilityDevice& d) { return _blocks[_key(d)]; }

  std::ostream& _err;
  // Guards _blocks and keeps the lines that text() writes to _err whole when several sensors
  // report at the same time.
  std::mutex _mutex;
  std::map<std::string, Block> _blocks;
};

// A question on the terminal (one at a time, whichever sensor asks); without a terminal it is
// refused unless --yes answered it beforehand.
class Questions {
 public:
  Questions(bool yes, std::ostream& err) : _yes(yes), _err(err), _terminal(::isatty(STDIN_FILENO) == 1) {}

  bool ask(const std::string& title, const std::string& message) {
    // Held until the answer has been read, so a second sensor's question appears only after the
    // first is settled.
    std::lock_guard lock(_mutex);
    if (_yes) {
      _err << title << ": " << message << " -- yes (--yes)" << std::endl;
      return true;
    }
    if (!_terminal) {
      _err << title << ": " << message << " -- refused: no terminal to ask on (--yes answers yes)" << std::endl;
      return false;
    }
    _err << title << ": " << message << " [y/N] " << std::flush;
    std::string answer;
    // End of input counts as no, as does any answer other than the three below; an empty line or
    // "Yes" refuses too.
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
  }

 private:
  bool _yes;
  std::ostream& _err;
  bool _terminal;
  std::mutex _mutex;
};

// Pairs the two lists by position: "measuring" has index 2 and so yields lookup[2].second. A
// change to the order or length of device_state_names() must be matched in STATUS_LOOKUP(). An
// unknown name gives nullopt.
std::optional<DeviceStatus> state_of(const std::string& name) {
  const auto& names = device_state_names();
  const auto& lookup = device_gui::STATUS_LOOKUP();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return lookup[i].second;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<std::string>& device_state_names() {
  static const std::vector<std::string> names = {"logging",  "download-ready", "measuring",
                                                 "shipping", "ready",          "factory-reset"};
  return names;
}

int run_device(const DeviceCommand& command, std::ostream& out, std::ostream& err) {
  // Declared outside the try block so that it outlives the runner and the executor that report to
  // it.
  BlockNotes notes(err);
  try {
    RestClientOptions client_options;
    client_options.request_timeout = command.timeout;
    std::vector<UtilityDevice> devices;
    // Must stay declared before the runner, which is built on *executor: destruction goes in
    // reverse order, so the runner goes first.
    std::unique_ptr<device_gui::BleWorkExecutor> executor;
    std::unique_ptr<device_gui::UtilityRunner> runner;
    const Road& road = command.road;

    if (road.kind == Road::Kind::backend) {
      executor = std::make_unique<device_gui::BleWorkExecutor>(make_cli_backend(road.backend, road.sensors));
      if (command.all) {
        auto found = scan_pass(*executor, 3);
        for (const auto& device : found) {
          device_gui::TavoDevice sensor(device);
          // A sensor without a name is listed under its address. No client factory is given on
          // this road, as the runner gets the executor and the channel settings instead.
          devices.push_back({sensor.name().empty() ? sensor.address() : sensor.name(), sensor.address(), nullptr});
        }
      } else {
        for (const auto& address : road.addresses) devices.push_back({address, address, nullptr});
      }
      device_gui::ChannelSettings channel;
      channel.client = client_options;
      runner = std::make_unique<device_gui::ExecutorUtilityRunner>(*executor, channel, "device_" + command.action);
    } else {
      // A copy, because the port is resolved and scanned addresses are appended while the command
      // itself is const.
      Road opened = road;
      if (opened.ble()) {
        opened.port = bled112_port(opened.port);
        if (command.all) {
          for (const auto& device : ble_with_bled112_scan(opened.port, 3)) {
            device_gui::TavoDevice sensor(device);
            opened.addresses.push_back(sensor.address());
          }
        }
      }
      std::vector<std::optional<std::string>> targets;
      if (opened.kind == Road::Kind::serial) {
        targets.push_back(std::nullopt);
      } else if (opened.addresses.empty()) {
        targets.push_back(std::nullopt);  // the only sensor near
      } else {
        for (const auto& a : opened.addresses) targets.push_back(a);
      }
      for (const auto& target : targets) {
        std::string name = target.value_or(opened.kind == Road::Kind::serial ? opened.port : "sensor");
        // An XBee radio's address is no BLE address: the sensor gets no ANT ID line there.
        std::string address = opened.ble() && target ? *target : std::string();
        // Captures by value, since the runner calls this after the loop's variables are gone.
        // Nothing is opened while the list is being built.
        devices.push_back({name, address, [opened, target, client_options] {
                             auto client = open_sensor_client(opened, target, client_options);
                             client->start();
                             return client;
                           }});
      }
      runner = std::make_unique<device_gui::SequentialUtilityRunner>();
    }
    if (devices.empty()) {
      err << "No sensor was found" << std::endl;
      return 1;
    }

    std::string result;
    // Settings work takes precedence over the action's name; the branches below are reached only
    // when there is none.
    if (command.settings) {
      result = command.settings->run(devices, notes, *runner);
    } else if (command.action == "info") {
      std::string warning;
      InstallationSettings settings =
          load_installation_settings([&err](const std::string& line) { err << "warning: " << line << std::endl; });
      device_gui::DeviceInfo info = device_gui::device_info_from_settings(settings, settings.dms_token, &warning);
      if (!warning.empty()) err << "warning: " << warning << std::endl;
      result = device_gui::run_device_info(info, devices, notes, *runner);
    } else {
      InstallationSettings settings =
          load_installation_settings([&err](const std::string& line) { err << "warning: " << line << std::endl; });
      // options.ask keeps a reference to this object, so both have to live until the run below has
      // returned.
      Questions questions(command.yes, err);
      device_gui::StatusOptions options;
      options.ask = [&questions](const std::string& title, const std::string& message) {
        return questions.ask(title, message);
      };
      options.sync_settings = device_gui::dms_settings_sync(settings, settings.dms_token);
      if (command.action == "state") {
        auto target = state_of(command.state);
        // The command line already restricts STATE to the known names; this covers a DeviceCommand
        // filled in some other way.
        if (!target) throw InvalidValue("unknown state " + command.state);
        result = device_gui::run_set_status(devices, *target, options, notes, *runner);
        // A refused question ends the command with status 1 before any sensor block is printed.
        if (result == device_gui::USER_ABORTED_STATE_CHANGE) {
          err << result << std::endl;
          return 1;
        }
      } else {
        result = device_gui::run_sync_dms(devices, options, notes, *runner);
      }
    }
    bool ok = notes.print(devices, command.json, out);
    // Kept off `out`, so that with --json the output holds nothing but one object per sensor.
    err << result << std::endl;
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    log_exception(device_log(), LogLevel::error, "device command failed");
    err << fmt::format("Process failed: {}", e.what()) << std::endl;
    return 1;
  }
}

// The options write straight into _command and _settings, so this object must stay in place until
// parsing is over. RoadOptions has to come before --all, because excludes("--address") looks that
// option up by name and CLI11 throws if it is not registered yet.
DeviceCli::DeviceCli(CLI::App& app) {
  _device = app.add_subcommand("device", "The Utilities tab's work: device information, device state, server settings");
  _road = std::make_unique<RoadOptions>(_device, RoadOptions::Addresses::many);
  _device->add_flag("--all", _command.all, "Every sensor a scan finds")->excludes("--address");
  _device->add_option("--timeout", _command.timeout, "Request time-out in seconds (default 3, at most 86400)")
      ->transform(seconds_check(false));
  _device->require_subcommand(1);
  _device->add_subcommand("info", "The device information lines of each sensor")
      ->add_flag("--json", _command.json, "One JSON object per sensor");
  CLI::App* state = _device->add_subcommand("state", "Set each sensor's state");
  state->add_option("STATE", _command.state, "logging, download-ready, measuring, shipping, ready or factory-reset")
      ->required()
      ->check(CLI::IsMember(device_state_names()));
  state->add_flag("--yes", _command.yes, "Answer yes to the questions before data is lost");
  _device->add_subcommand("sync", "Copy the device management server's settings into each sensor");
  add_settings_subcommands(*_device, _settings);
}

const CLI::App* DeviceCli::shown_for(const std::vector<std::string>& args) const {
  if (!args.empty() && args[0] == "device") return _device;
  return nullptr;
}

// Returns nullopt when another command was parsed, 2 for a usage error and 1 for a port problem;
// otherwise the status of run_device. finish() comes first because it fills in the road that the
// later checks read.
std::optional<int> DeviceCli::run(std::ostream& out, std::ostream& err) {
  if (!_device->parsed()) return std::nullopt;
  if (auto problem = _road->finish(_command.road)) {
    err << *problem << "\nRun 'tavo-cli device --help' for the usage.\n";
    return 2;
  }
  if (_command.all && !_command.road.ble()) {
    err << "--all needs --bled112 or --backend\nRun 'tavo-cli device --help' for the usage.\n";
    return 2;
  }
  // Other roads can fall back to a single unnamed sensor, but a back end without addresses or a
  // scan would leave the device list empty.
  if (_command.road.kind == Road::Kind::backend && _command.road.addresses.empty() && !_command.all) {
    err << "--address or --all is required with --backend\nRun 'tavo-cli device --help' for the usage.\n";
    return 2;
  }
  if (auto problem = port_problem(_command.road)) {
    err << *problem << std::endl;
    return 1;
  }
  // require_subcommand(1) lets exactly one subcommand through, so the loop sets the action once.
  for (const auto* sub : _device->get_subcommands()) _command.action = sub->get_name();
  _command.settings = settings_work(_settings);
  if (_command.settings && _command.settings->problem) {
    err << *_command.settings->problem << "\nRun 'tavo-cli device " << _command.action << " --help' for the usage.\n";
    return 2;
  }
  return run_device(_command, out, err);
}

}  // namespace tavo_cli
