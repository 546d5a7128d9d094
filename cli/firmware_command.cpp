#include "cli/firmware_command.hpp"
#include "cli/progress_bar.hpp"
#include "cli/commands.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"
#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/cloud/dms.hpp"
#include "brivane_firmware_api/cloud/firmware_update.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "sim/http/fake_dms.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;
namespace fs = std::filesystem;

namespace {

class CommandFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::shared_ptr<RestClient> open_client(const FirmwareCommand& command) {
  RestClientOptions options;
  options.request_timeout = command.timeout;
  return open_sensor_client(command.road, command.road.address(), options);
}

DeviceManagementServerApi open_dms() {
  InstallationSettings settings = load_installation_settings();
  DmsOptions options;
  options.http.ca_bundle = settings.ca_bundle;
  return DeviceManagementServerApi(settings.dms_token, settings.dms_base_url(), options);
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

int run_update(const FirmwareCommand& command, std::ostream& out, std::ostream& err) {
  auto client = open_client(command);
  RestClient::Scope scope(*client);
  std::optional<DeviceManagementServerApi> dms;
  if (command.image.empty()) dms.emplace(open_dms());
  FirmwareUpdate update(*client, dms ? &*dms : nullptr);
  Json description = update.query_device_info();
  std::string old_version = text_of(description["current_firmware_version"]);

  ProgressBar bar(err);
  std::string new_version;
  if (!command.image.empty()) {
    std::error_code ec;
    auto size = fs::file_size(command.image, ec);
    auto file = std::make_shared<std::ifstream>(command.image, std::ios::binary);
    if (ec || !*file) throw CommandFailed(fmt::format("cannot read {}", command.image));
    update.upload_firmware_image(file, static_cast<std::int64_t>(size), [&](double p) { bar.show(p, p < 0 ? "erasing ..." : ""); });
  } else {
    std::string channel = command.channel;
    if (channel.empty()) {
      if (!description["current_channel"].is_string()) throw CommandFailed("the sensor names no channel: give --channel");
      channel = description["current_channel"].get<std::string>();
    }
    bool uploaded = update.check_update_firmware(
        channel, command.allow_draft ? std::optional<bool>(true) : std::nullopt,
        [&](const Json& info) { new_version = text_of(info["version"]); }, [&](double p) { bar.show(p, p < 0 ? "erasing ..." : ""); },
        command.version);
    if (!uploaded) {
      out << "Firmware is up to date (" << old_version << ")\n";
      return 0;
    }
  }
  bar.done();
  // A sensor may restart right after the flash; its own word on the new version is a bonus.
  try {
    Json fw = client->read("/fw")->response();
    if (fw.is_object() && fw.contains("version")) new_version = text_of(fw["version"]);
  } catch (const std::exception&) {
  }
  out << "Firmware updated: " << old_version << " -> " << (new_version.empty() ? "?" : new_version) << "\n";
  return 0;
}

int run_dms(const FirmwareCommand& command, std::ostream& out) {
  DeviceManagementServerApi dms = open_dms();
  if (command.dms_action == "channels") {
    Json channels = Json::object();
    for (const auto& [id, name] : dms.channel_list()) channels[id] = name;
    out << channels.dump() << "\n";
  } else if (command.dms_action == "firmware") {
    out << dms.firmware_list(command.dms_argument).dump() << "\n";
  } else {
    out << dms.find_device(command.dms_argument).dump() << "\n";
  }
  return 0;
}

volatile sig_atomic_t g_stop = 0;

int run_sim_dms(const FirmwareCommand& command, std::ostream& out) {
  std::random_device random;
  std::string token;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 40; ++i) token += alphabet[random() % 62];
  // Plain http on the loopback address: the demo needs no certificate, and the token never
  // leaves this machine.
  sim::FakeDms dms(nullptr, token);
  dms.add_channel("stable", "Stable");
  dms.add_channel("beta", "Beta");
  dms.add_firmware({"fw-1", "stable", "0.4.2"});
  dms.add_firmware({"fw-2", "stable", "0.9.9"});
  dms.add_firmware({"fw-3", "stable", "0.10.0"});
  dms.add_firmware({"fw-4", "beta", "0.11.0"});
  dms.add_device({"dev-1", "TAVO-SIM-0001", "TAVO-2",
                  {{"rkey", "demo"}, {"algorithm", {{"S0", 1.0}, {"S1", 1.0}, {"T0offset", 0.0}, {"T1offset", 0.0}}}}});
  dms.start();
  out << "TAVO_DMS_URL=" << dms.base_url() << "\nTAVO_DMS_TOKEN=" << token << "\n" << std::flush;
  signal(SIGINT, [](int) { g_stop = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(static_cast<std::int64_t>(command.seconds.value_or(1e9) * 1000));
  while (g_stop == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dms.stop();
  return 0;
}

}  // namespace

int run_firmware(const FirmwareCommand& command, std::ostream& out, std::ostream& err) {
  try {
    if (command.command == "fw") {
      auto client = open_client(command);
      RestClient::Scope scope(*client);
      FirmwareUpdate update(*client, nullptr);
      out << update.query_device_info().dump() << "\n";
      return 0;
    }
    if (command.command == "update") return run_update(command, out, err);
    if (command.command == "dms") return run_dms(command, out);
    if (command.command == "sim-dms") return run_sim_dms(command, out);
    err << "unknown command\n";
  } catch (const std::exception& e) {
    get_logger("tavo_cli").error("{} failed: {}", command.command, e.what());
    err << e.what() << "\n";
  }
  return 1;
}

FirmwareCli::FirmwareCli(CLI::App& app) {
  auto road = [this](CLI::App* cmd) {
    auto options = std::make_unique<RoadOptions>(cmd);
    cmd->add_option("--timeout", _command.timeout, "Request time-out in seconds (default 3)")->check(CLI::PositiveNumber);
    return options;
  };
  _fw = app.add_subcommand("fw", "The sensor's firmware description");
  _fw_road = road(_fw);
  _fw->require_subcommand(1);
  _fw->add_subcommand("info", "The sensor description for the server, as one JSON line");

  _update = app.add_subcommand("update", "Update the sensor's firmware (server and token from the settings)");
  _update_road = road(_update);
  _update->add_option("--channel", _command.channel, "Firmware channel (default: the sensor's own)");
  _update->add_option("--version", _command.version, "Firmware version to install (default: the newest)");
  _update->add_flag("--allow-draft", _command.allow_draft, "Draft firmware may be chosen");
  _update->add_option("--image", _command.image, "Upload this image file instead of asking the server");

  _dms = app.add_subcommand("dms", "The device management server's answers as JSON");
  _dms->require_subcommand(1);
  _dms->add_subcommand("channels", "Firmware channels: id -> name");
  _dms->add_subcommand("firmware", "Firmware versions of a channel")
      ->add_option("CHANNEL", _command.dms_argument, "Channel id")
      ->required();
  _dms->add_subcommand("device", "The server's record of a sensor")
      ->add_option("ID", _command.dms_argument, "The sensor's device id")
      ->required();

  if (CLI::App* sim = app.get_subcommand_ptr("sim").get()) {
    _sim_dms = sim->add_subcommand("dms", "Serve a fake device management server on 127.0.0.1; prints its settings");
    _seconds_opt = _sim_dms->add_option("--seconds", _seconds, "Stop after this many seconds")->check(CLI::NonNegativeNumber);
  }
}

const CLI::App* FirmwareCli::shown_for(const std::vector<std::string>& args) const {
  if (args.empty()) return nullptr;
  if (args[0] == "fw") return _fw;
  if (args[0] == "update") return _update;
  if (args[0] == "dms") return _dms;
  if (args[0] == "sim" && args.size() > 1 && args[1] == "dms") return _sim_dms;
  return nullptr;
}

std::optional<int> FirmwareCli::run(std::ostream& out, std::ostream& err) {
  const RoadOptions* road = nullptr;
  if (_fw->parsed()) {
    _command.command = "fw";
    road = _fw_road.get();
  } else if (_update->parsed()) {
    _command.command = "update";
    road = _update_road.get();
  } else if (_dms->parsed()) {
    _command.command = "dms";
    for (const auto* sub : _dms->get_subcommands()) _command.dms_action = sub->get_name();
  } else if (_sim_dms != nullptr && _sim_dms->parsed()) {
    _command.command = "sim-dms";
    if (_seconds_opt->count() > 0) _command.seconds = _seconds;
  } else {
    return std::nullopt;
  }
  if (road != nullptr) {
    if (auto problem = road->finish(_command.road)) {
      err << *problem << "\n";
      return 2;
    }
  }
  return run_firmware(_command, out, err);
}

}  // namespace tavo_cli
