/*
 * Describes and updates a sensor's firmware, queries the device management server and serves a
 * fake one for demos. FirmwareCli binds the options to one FirmwareCommand, and its run method
 * names the command, checks the road and hands over to run_firmware, which picks the work. An
 * update is split over two threads: update_steps talks to the sensor on a worker while run_update
 * waits for its end or for a signal. The two share an atomic phase, which decides what the user is
 * told after an interrupt, so its stores must keep their order relative to the flash.
 */
#include "cli/firmware_command.hpp"
#include "cli/progress_bar.hpp"
#include "cli/commands.hpp"
#include "cli/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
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
#include "device_gui/update/update_job.hpp"
#include "sim/http/fake_dms.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;
namespace fs = std::filesystem;

namespace {

// Carries a message meant for the user as it stands; the catch blocks print it through one_line
// and the command ends with status 1.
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
  InstallationSettings settings =
      load_installation_settings([](const std::string& line) { std::cerr << "warning: " << line << std::endl; });
  DmsOptions options;
  options.http.ca_bundle = settings.ca_bundle;
  return DeviceManagementServerApi(settings.dms_token, settings.dms_base_url(), options);
}

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A failure as one line: a server's error keeps its message and the server's own short reason
// ("detail"), never its whole JSON answer.
std::string one_line(const std::exception& e) {
  std::string text = e.what();
  // With the message "request refused" and the detail "unknown token" the line reads "request
  // refused: unknown token". A detail that is not a string is left out.
  if (const auto* dms = dynamic_cast<const DeviceManagementError*>(&e)) {
    text = dms->message();
    const auto& details = dms->details();
    if (details && details->is_object() && details->contains("detail") && (*details)["detail"].is_string()) {
      text += ": " + (*details)["detail"].get<std::string>();
    }
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// The image file, opened without ever waiting: a FIFO or a device node would block the open or the
// read until someone writes to it, and a device would hand out bytes without end.
std::shared_ptr<std::istream> open_image(const std::string& path, std::int64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw CommandFailed(fmt::format("cannot read the image {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the reason is kept first.
    int e = errno;
    ::close(fd);
    throw CommandFailed(fmt::format("cannot read the image {}: {}", path, std::strerror(e)));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw CommandFailed(fmt::format("the image {} is a folder", path));
  }
  if (!S_ISREG(st.st_mode)) {
    // A device that ends at once (such as /dev/null) is an empty image; anything else is not a file.
    ssize_t n = -1;
    // Only devices are read. A non-blocking read from a FIFO without a writer also returns 0,
    // which would pass it off as an empty image, so for a FIFO n stays -1.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      char byte = 0;
      n = ::read(fd, &byte, 1);
    }
    ::close(fd);
    if (n == 0) throw CommandFailed(fmt::format("empty image: {} holds no bytes", path));
    throw CommandFailed(fmt::format("the image {} is not a regular file (a FIFO or a device); give an image file", path));
  }
  ::close(fd);
  if (st.st_size == 0) throw CommandFailed(fmt::format("empty image: {} holds no bytes", path));
  if (st.st_size > FirmwareUpload::MAX_IMAGE_BYTES) {
    throw CommandFailed(fmt::format("the image {} has {} bytes; the sensor holds at most {} bytes", path, st.st_size,
                                    FirmwareUpload::MAX_IMAGE_BYTES));
  }
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!*file) throw CommandFailed(fmt::format("cannot read the image {}", path));
  size = static_cast<std::int64_t>(st.st_size);
  return file;
}

// A question of the update: on a terminal the user answers it; otherwise it is answered "no"
// (the sensor is left as it is) unless --yes answered every question beforehand.
std::string ask_on_terminal(bool yes, const std::string& title, const std::string& message, std::ostream& err) {
  if (yes) return "yes";
  // Both ends are needed: the question appears on stderr and the answer comes from stdin. With
  // either redirected the user could not take part.
  if (::isatty(STDIN_FILENO) == 0 || ::isatty(STDERR_FILENO) == 0) {
    get_logger("tavo_cli").info("{}: {} -- answered no (not asked: no terminal; --yes answers yes)", title, message);
    return "no";
  }
  err << title << ": " << message << " [y/N] " << std::flush;
  std::string answer;
  // End of input counts as no, as does a bare Enter or anything but the four spellings below.
  if (!std::getline(std::cin, answer)) return "no";
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" ? "yes" : "no";
}

// Where an update is: what an interrupt leaves behind depends on it.
enum class UpdatePhase { preparing, flashing, done };

// Does the whole update on the worker thread of run_update and returns the exit status; failures
// leave as exceptions. `phase` is written here and read by the waiting thread, so each store has
// to come as soon as the sensor's state changes, before any output that follows.
int update_steps(const FirmwareCommand& command, std::ostream& out, std::ostream& err, std::stop_token stop,
                 std::atomic<UpdatePhase>& phase) {
  std::int64_t image_size = -1;
  std::shared_ptr<std::istream> image;
  // A bad image path ends the command before the sensor is opened.
  if (!command.image.empty()) image = open_image(command.image, image_size);
  auto client = open_client(command);
  RestClient::Scope scope(*client);
  std::optional<DeviceManagementServerApi> dms;
  // Only the server route needs the settings and the token; with --image `dms` stays empty and
  // FirmwareUpdate gets a null pointer.
  if (command.image.empty()) dms.emplace(open_dms());
  FirmwareUpdate update(*client, dms ? &*dms : nullptr);
  Json description = update.query_device_info();
  std::string old_version = text_of(description["current_firmware_version"]);

  ProgressBar bar(err);
  // The erase is reported before it is sent: past this point the sensor may be without firmware.
  // An interrupt that came before it stops the update here, so nothing is erased.
  auto progress = [&](double p) {
    if (p < 0) {
      // The store must come before the check of the token. run_update goes the other way round,
      // first the stop request, then the phase: if it still finds `preparing`, this check comes
      // later and sees the request, so the erase is not sent and the message about unchanged
      // firmware holds. Swapped, an interrupt between the two could be reported as leaving the
      // firmware unchanged while the erase goes out.
      phase.store(UpdatePhase::flashing);
      if (stop.stop_requested()) throw CommandFailed("interrupted before the erase");
    }
    bar.show(p, p < 0 ? "erasing ..." : "");
  };
  std::string new_version;
  if (image) {
    update.upload_firmware_image(image, image_size, progress);
  } else {
    device_gui::UpdateTarget target = device_gui::update_target(command.channel, command.version);
    target.drafts_without_version = command.allow_draft;
    device_gui::DeviceUpdateContext context;
    context.channels = [&] { return dms->channel_list(); };
    context.make_dms = [&] { return std::make_unique<DeviceManagementServerApi>(*dms); };
    context.ask = [&](const std::string& title, const std::string& message, const std::string&) {
      return ask_on_terminal(command.yes, title, message, err);
    };
    context.note = [](const std::string& text) { get_logger("tavo_cli").info("update_module: {}", text); };
    context.progress = progress;
    device_gui::DeviceUpdateResult result = device_gui::update_device(*client, target, context);
    // Nothing was flashed, but the reason has to reach the user as a failure: the exception makes
    // it the error line and status 1, whereas up_to_date below is a success with status 0.
    if (result.outcome == device_gui::DeviceUpdateOutcome::skipped) {
      phase.store(UpdatePhase::done);
      throw CommandFailed(result.reason);
    }
    if (result.outcome == device_gui::DeviceUpdateOutcome::up_to_date) {
      phase.store(UpdatePhase::done);
      out << "Firmware is up to date (" << result.new_version << ")\n";
      return 0;
    }
    new_version = result.new_version;
  }
  phase.store(UpdatePhase::done);
  bar.done();
  // A sensor may restart right after the flash; its own word on the new version is a bonus.
  try {
    // A failure here is swallowed and the version reported by update_device is kept. After --image
    // there is none, so the closing line could read "1.2 -> ?".
    Json fw = client->read("/fw")->response();
    if (fw.is_object() && fw.contains("version")) new_version = text_of(fw["version"]);
  } catch (const std::exception&) {
  }
  out << "Firmware updated: " << old_version << " -> " << (new_version.empty() ? "?" : new_version) << "\n";
  return 0;
}

// The update runs on a thread of its own; SIGINT or SIGTERM ends the command at once with one line
// on what was cut short, and 130 or 143.
int run_update(const FirmwareCommand& command, std::ostream& out, std::ostream& err) {
  Interrupt interrupt;
  std::atomic<UpdatePhase> phase{UpdatePhase::preparing};
  std::mutex mutex;
  std::condition_variable changed;
  bool finished = false;
  int status = 1;
  std::ostringstream result;  // the answer, held back so that an interrupt never prints half of it
  std::ostringstream failure;
  // The worker uses locals of this function by reference. The function must therefore not return
  // while it runs: one way out joins it, the other leaves the process.
  std::thread worker([&] {
    int s = 1;
    // An exception leaving a thread's function would terminate the process, so it becomes text
    // here and `s` stays 1.
    try {
      s = update_steps(command, result, err, interrupt.token(), phase);
    } catch (const std::exception& e) {
      get_logger("tavo_cli").error("update failed: {}", e.what());
      failure << one_line(e) << "\n";
    }
    std::lock_guard lock(mutex);
    status = s;
    finished = true;
    changed.notify_all();
  });
  // Taking the mutex closes the gap between the waiter's check of the predicate and its sleep, in
  // which a bare notify would be lost. The callback must be set up before `lock` is taken: if the
  // stop was already requested, its constructor runs it on this very thread, and the mutex is not
  // recursive.
  std::stop_callback wake(interrupt.token(), [&] {
    std::lock_guard lock(mutex);
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return finished || interrupt.token().stop_requested(); });
  // When the work ended and a signal came as well, `finished` wins and the normal result is
  // printed.
  if (!finished) {
    // Read after the stop request: a phase before the flash here means the erase was never sent.
    UpdatePhase at = phase.load();
    std::string what = "update interrupted by " + interrupt.signal_name();
    if (at == UpdatePhase::flashing) {
      err << what << " during the flash: the sensor is left in its bootloader; run `tavo-cli update` again\n";
    } else if (at == UpdatePhase::done) {
      err << what << " after the flash\n";
    } else {
      err << what << " before the sensor was erased; its firmware is unchanged\n";
    }
    get_logger("tavo_cli").warning("update interrupted by {} ({})", interrupt.signal_name(),
                                   at == UpdatePhase::flashing ? "during the flash" : "outside the flash");
    // _Exit runs no destructors and need not flush buffers, so whatever is still held is pushed
    // out by hand. A plain return would destroy a joinable std::thread, which calls
    // std::terminate.
    out.flush();
    err.flush();
    std::fflush(nullptr);
    // The work still running is abandoned: its thread may wait on the sensor for a long time.
    std::_Exit(interrupt.exit_code());
  }
  lock.unlock();
  worker.join();
  out << result.str();
  err << failure.str();
  return status;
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
  dms.add_demo_catalogue();
  dms.add_device({"dev-1", "TAVO-SIM-0001", "TAVO-2",
                  {{"rkey", "demo"}, {"algorithm", {{"S0", 1.0}, {"S1", 1.0}, {"T0offset", 0.0}, {"T1offset", 0.0}}}}});
  // The simulated back ends' sensors (their ids follow their random addresses) for "Sync from DMS".
  dms.know_every_device("TAVO-SIM-", {{"rkey", "demo"},
                                      {"algorithm", {{"S0", 1.0}, {"S1", 1.0}, {"T0offset", 0.0}, {"T1offset", 0.0}}}});
  dms.start();
  // Flushed at once: a script reading this through a pipe needs both settings while the command
  // keeps serving.
  out << "TAVO_DMS_URL=" << dms.base_url() << "\nTAVO_DMS_TOKEN=" << token << "\n" << std::flush;
  signal(SIGINT, [](int) { g_stop = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  // With --seconds 2.5 the end lies 2500 ms ahead; without it 1e9 seconds, over 31 years, leaves
  // the stop to a signal. The loop looks every 50 ms, so it may end about that much late.
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(static_cast<std::int64_t>(command.seconds.value_or(1e9) * 1000));
  while (g_stop == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dms.stop();
  return 0;
}

}  // namespace

// Maps the command name set by FirmwareCli::run to its work. An exception from fw, dms or sim-dms
// becomes one error line and status 1; an unknown name also ends with 1.
int run_firmware(const FirmwareCommand& command, std::ostream& out, std::ostream& err) {
  try {
    if (command.command == "fw") {
      auto client = open_client(command);
      RestClient::Scope scope(*client);
      FirmwareUpdate update(*client, nullptr);
      out << update.query_device_info().dump() << "\n";
      return 0;
    }
    if (command.command == "update") return run_update(command, out, err);  // reports its own failures
    if (command.command == "dms") return run_dms(command, out);
    if (command.command == "sim-dms") return run_sim_dms(command, out);
    err << "unknown command\n";
  } catch (const std::exception& e) {
    get_logger("tavo_cli").error("{} failed: {}", command.command, e.what());
    err << one_line(e) << "\n";
  }
  return 1;
}

// Builds the subcommands and binds their options to members, which the parser writes to later, so
// this object has to stay at its address until parsing is over.
FirmwareCli::FirmwareCli(CLI::App& app) {
  auto road = [this](CLI::App* cmd) {
    auto options = std::make_unique<RoadOptions>(cmd);
    cmd->add_option("--timeout", _command.timeout, "Request time-out in seconds (default 3, at most 86400)")
        ->transform(seconds_check(false));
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
  _update->add_flag("--allow-draft", _command.allow_draft, "Draft firmware may be chosen (always so with --version)");
  _update->add_flag("--yes", _command.yes,
                    "Answer yes to the questions (low battery, leaving the 'tavo' channel); without it they are "
                    "asked on a terminal and answered no otherwise");
  // The option itself is kept because run has to tell an empty --image from an absent one.
  _image_opt = _update->add_option("--image", _command.image, "Upload this image file instead of asking the server");

  _dms = app.add_subcommand("dms", "The device management server's answers as JSON");
  _dms->require_subcommand(1);
  _dms->add_subcommand("channels", "Firmware channels: id -> name");
  _dms->add_subcommand("firmware", "Firmware versions of a channel")
      ->add_option("CHANNEL", _command.dms_argument, "Channel id")
      ->required();
  _dms->add_subcommand("device", "The server's record of a sensor")
      ->add_option("ID", _command.dms_argument, "The sensor's device id")
      ->required();

  // `sim` must already be on the app when this constructor runs, since `dms` is hung beneath it.
  if (CLI::App* sim = app.get_subcommand_ptr("sim").get()) {
    _sim_dms = sim->add_subcommand("dms", "Serve a fake device management server on 127.0.0.1; prints its settings");
    _seconds_opt = _sim_dms->add_option("--seconds", _seconds, "Stop after this many seconds (at most 86400)")
                       ->transform(seconds_check(true));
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

// Returns nothing when none of these commands was parsed, 2 for a usage error, 1 for a port
// problem and otherwise the status of run_firmware.
std::optional<int> FirmwareCli::run(std::ostream& out, std::ostream& err) {
  const RoadOptions* road = nullptr;
  const CLI::App* parsed = nullptr;
  if (_fw->parsed()) {
    parsed = _fw;
    _command.command = "fw";
    road = _fw_road.get();
  } else if (_update->parsed()) {
    _command.command = "update";
    road = _update_road.get();
    parsed = _update;
    // update_steps takes an empty path to mean the server route, so an empty --image would install
    // the server's firmware instead of failing.
    if (_image_opt->count() > 0 && _command.image.empty()) {
      err << "--image: an empty path names no image\nRun 'tavo-cli update --help' for the usage.\n";
      return 2;
    }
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
    // finish fills _command.road, so it has to come before port_problem looks at it. `dms` and
    // `sim-dms` leave `road` null and skip both.
    if (auto problem = road->finish(_command.road)) {
      err << *problem << "\nRun 'tavo-cli " << parsed->get_name() << " --help' for the usage.\n";
      return 2;
    }
    if (auto problem = port_problem(_command.road)) {
      err << *problem << "\n";
      return 1;
    }
  }
  return run_firmware(_command, out, err);
}

}  // namespace tavo_cli
