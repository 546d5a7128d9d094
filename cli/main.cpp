// tavo-cli: scripted and headless work with sensors, on the same device library as the research
// tool.
//
//   tavo-cli rest --serial PORT [--baud N] [--rtscts] [--timeout S] METHOD URI [BODY]
//   tavo-cli rest --bled112 [PORT] [--address ADDR] [--timeout S] METHOD URI [BODY]
//   tavo-cli rest --backend sim|bled112|osble|nordic|auto [--sensors N] [--address ADDR] METHOD URI [BODY]
//   tavo-cli rest --xbee PORT --xbee-address ADDR [--baud N] [--timeout S] METHOD URI [BODY]
//   tavo-cli scan (--bled112 [PORT] | --backend NAME [--sensors N]) [--timeout S] [--json]
//   tavo-cli storage (--serial PORT | --bled112 [PORT] [--address ADDR]) info|start|stop|erase
//   tavo-cli storage (--serial PORT | --bled112 [PORT] [--address ADDR]) read ENDPOINT --out FILE
//            [--per-bucket] [--resume BOOKMARK_FILE]
//   tavo-cli download (--serial PORT | --bled112 [PORT] (--address ADDR ... | --all)) --out DIR
//            [--preview] [--upload URL | --no-upload] [--tz ZONE]
//   tavo-cli sim serial [--seconds N] [--download-ready]
//   tavo-cli sim bled112 [--sensors N] [--seconds N] [--download-ready]
//   tavo-cli sim xbee [--sensors N] [--seconds N] [--download-ready]
//   (storage, download, fw and update take --backend NAME and --xbee PORT --xbee-address ADDR as well)
//   tavo-cli fw (--serial PORT | --bled112 [PORT] [--address ADDR]) info
//   tavo-cli update (--serial PORT | --bled112 [PORT] [--address ADDR]) [--channel NAME] [--version V]
//            [--allow-draft] [--image FILE]
//   tavo-cli dms channels | firmware CHANNEL | device ID
//   tavo-cli sim dms [--seconds N]
//   tavo-cli device ROAD [--address ADDR ... | --all] info [--json] | state STATE [--yes] | sync
//   tavo-cli plot FILE.csv --out FILE.png [--width W --height H]
//            | subject ... | settings ... | hrm scan|list|pair ID...

#include <CLI/CLI.hpp>
#include <date/tz.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "brivane_firmware_api/cloud/http.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/json.hpp"
#include "cli/command_guard.hpp"
#include "cli/commands.hpp"
#include "cli/firmware_command.hpp"
#include "cli/group_command.hpp"
#include "cli/device_command.hpp"
#include "cli/download_command.hpp"
#include "device_gui/window/plot_picture.hpp"
#include "cli/storage_command.hpp"

namespace {

constexpr int EXIT_USAGE = 2;

// "tavo-cli storage read" for the read subcommand of storage.
std::string command_path(const CLI::App& app) {
  std::string path = app.get_name();
  for (const CLI::App* parent = app.get_parent(); parent != nullptr; parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

// A command that needs a subcommand was given a word that is none: "unknown command 'x' of
// 'tavo-cli storage' (it takes info, start, ...)". CLI11 itself would only say that a subcommand
// is required.
std::optional<std::string> unknown_subcommand(const CLI::App& app) {
  auto subcommands = app.get_subcommands([](const CLI::App*) { return true; });
  if (subcommands.empty()) return std::nullopt;
  for (const std::string& word : app.remaining()) {
    if (word.empty() || word[0] == '-') continue;
    std::string names;
    for (const CLI::App* sub : subcommands) names += (names.empty() ? "" : ", ") + sub->get_name();
    return fmt::format("unknown command '{}' of '{}' (it takes {})", word, command_path(app), names);
  }
  return std::nullopt;
}

// The reason on one line and where the whole usage is; the usage itself would bury the reason.
int usage_error(const std::string& message, const CLI::App& app) {
  std::string reason = message;
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  std::cerr << reason << "\nRun '" << command_path(app) << " --help' for the usage.\n" << std::flush;
  return EXIT_USAGE;
}

// `--bled112` takes an optional port. Right before the method of a REST request it has none:
// "--bled112 GET /battery" means the first dongle, so the method is not taken as a port.
std::vector<std::string> arguments(int argc, char** argv) {
  static const std::set<std::string> methods{"GET",  "PUT",   "POST", "DELETE", "info",
                                             "start", "stop", "erase", "read", "state", "sync"};
  std::vector<std::string> out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bled112" && i + 1 < argc && methods.count(argv[i + 1]) > 0) arg = "--bled112=";
    out.push_back(arg);
  }
  return out;
}

using tavo_cli::seconds_check;

// An upload endpoint: an absolute http or https URL with a host. The reason never shows the URL's
// credentials or query.
CLI::Validator upload_url_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        try {
          brivane_firmware_api::http::url_origin(text);
          return {};
        } catch (const std::invalid_argument& e) {
          return e.what();
        }
      },
      "URL");
}

// BODY text from a file, or from standard input for "-".
std::string read_body_file(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    if (std::cin.bad()) throw std::runtime_error("cannot read the body from standard input");
    return text.str();
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the body file " + path + ": " + std::strerror(errno));
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read the body file " + path);
  return text.str();
}

// The result has to reach whoever reads it: a full disk or a closed output is a failure.
int checked_output(int status) {
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "cannot write the output: " << std::strerror(errno != 0 ? errno : EIO) << std::endl;
    return 1;
  }
  return status;
}

int run(int argc, char** argv);


// A standard descriptor that is closed at start would be taken by the next file opened (the log),
// and the output would land there. Each gets a placeholder: stdout one that fails every write
// (opened for reading only), so that a closed output is reported like any failed write.
void hold_standard_descriptors() {
  for (int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int flags = fd == 2 ? O_WRONLY : O_RDONLY;
    int placeholder = ::open("/dev/null", flags | O_CLOEXEC);
    if (placeholder >= 0 && placeholder != fd) {
      ::dup2(placeholder, fd);
      ::close(placeholder);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  // SIGPIPE would end the program without a word when the reader of its output has gone; the
  // failed write says so instead.
  std::signal(SIGPIPE, SIG_IGN);
  return checked_output(tavo_cli::run_guarded([&] { return run(argc, argv); }, std::cerr));
}

namespace {

int run(int argc, char** argv) {
  // The log is a help, never a reason to fail: a command (and --help) works without it.
  try {
    brivane_firmware_api::configure_application_log();
  } catch (const std::exception& e) {
    std::cerr << "warning: no application log: " << e.what() << std::endl;
  }

  CLI::App app{"Headless front end of the research tool", "tavo-cli"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tavo-cli ") + tavo_cli::VERSION);
  bool debug = false;
  app.add_flag("--debug", debug, "Write DEBUG lines to the application log");

  tavo_cli::RestCommand rest;
  std::string body;
  CLI::App* rest_cmd = app.add_subcommand("rest", "Send one REST request to a sensor and print the answer");
  tavo_cli::RoadOptions rest_road(rest_cmd);
  rest_cmd->add_option("--timeout", rest.timeout,
                       "Deadline of the whole command in seconds (default 10, at most 86400)")
      ->transform(seconds_check(false));
  rest_cmd->add_option("METHOD", rest.method, "GET, PUT, POST or DELETE")
      ->required()
      ->check(CLI::IsMember({"GET", "PUT", "POST", "DELETE"}));
  rest_cmd->add_option("URI", rest.uri, "Resource path, such as /battery")->required();
  CLI::Option* body_opt = rest_cmd->add_option("BODY", body, "Request body as JSON text");
  std::string body_file;
  CLI::Option* body_file_opt =
      rest_cmd->add_option("--body-file", body_file, "Read the request body (JSON text) from FILE; - is standard input")
          ->type_name("FILE");
  body_file_opt->excludes(body_opt);

  tavo_cli::ScanCommand scan;
  CLI::App* scan_cmd =
      app.add_subcommand("scan", "List the sensors near a BLE adapter (a BLED112 dongle unless --backend names another)");
  CLI::Option* scan_bled112_opt =
      scan_cmd->add_option("--bled112", scan.port, "BLED112 dongle's port (no value: the first dongle found)")
          ->expected(0, 1);
  std::string scan_backend;
  CLI::Option* scan_backend_opt = tavo_cli::add_backend_options(scan_cmd, scan_backend, scan.sensors);
  scan_backend_opt->excludes(scan_bled112_opt);
  scan_cmd->add_option("--timeout", scan.timeout, "Scan time in seconds (default 3, at most 86400)")
      ->transform(seconds_check(false));
  scan_cmd->add_flag("--json", scan.json, "One JSON object per sensor and line");

  tavo_cli::StorageCommand storage;
  CLI::App* storage_cmd = app.add_subcommand("storage", "Control a sensor's signal storage and read it out");
  storage_cmd->require_subcommand(1);
  tavo_cli::RoadOptions storage_road(storage_cmd);
  storage_cmd->add_option("--timeout", storage.timeout, "Request time-out in seconds (default 3, at most 86400)")
      ->transform(seconds_check(false));
  for (const char* action : {"info", "start", "stop", "erase"}) {
    storage_cmd->add_subcommand(action, std::string(action) == "info"    ? "Version, endpoints, state and usage as JSON"
                                        : std::string(action) == "erase" ? "Erase everything; returns when done"
                                                                          : std::string(action) + " recording");
  }
  CLI::App* storage_read_cmd = storage_cmd->add_subcommand("read", "Read one endpoint's recording into a CSV file");
  storage_read_cmd->add_option("ENDPOINT", storage.endpoint, "Endpoint id, such as cbta:d")->required();
  storage_read_cmd->add_option("--out", storage.out, "CSV file to write")->required();
  storage_read_cmd->add_flag("--per-bucket", storage.per_bucket, "Never use the streamed readout");
  std::string resume_file;
  CLI::Option* resume_opt =
      storage_read_cmd->add_option("--resume", resume_file, "Keep the bookmark here and go on from it");

  tavo_cli::DownloadCommand download;
  CLI::App* download_cmd =
      app.add_subcommand("download", "Download sensors' recordings into CSV files, as the Download button does");
  tavo_cli::RoadOptions download_road(download_cmd, tavo_cli::RoadOptions::Addresses::many);
  CLI::Option* download_all_opt =
      download_cmd->add_flag("--all", download.all, "Every sensor a scan finds");
  download_all_opt->excludes("--address")->excludes("--group");
  download_cmd->add_option("--timeout", download.timeout, "Request time-out in seconds (default 3, at most 86400)")
      ->transform(seconds_check(false));
  download_cmd->add_option("--out", download.out, "Folder to save the files in")->required();
  download_cmd->add_flag("--preview", download.preview, "Only the preview files (Download Preview)");
  std::string upload_url;
  CLI::Option* upload_opt =
      download_cmd->add_option("--upload", upload_url, "Upload endpoint, an http or https URL (default: the setting)")
          ->check(upload_url_check());
  CLI::Option* upload_timeout_opt =
      download_cmd
          ->add_option("--upload-timeout", download.upload_timeout,
                       "Time-out of each upload in seconds (default: the setting upload_timeout, else 30; at most 86400)")
          ->transform(seconds_check(false));
  CLI::Option* no_upload_opt = download_cmd->add_flag("--no-upload", download.no_upload, "Do not upload the files");
  upload_opt->excludes(no_upload_opt);
  std::string tz;
  CLI::Option* tz_opt =
      download_cmd->add_option("--tz", tz, "Time zone of the local-time column, such as Europe/Berlin (default: the system's)");

  std::string plot_csv, plot_png;
  int plot_width = 1200, plot_height = 700;
  CLI::App* plot_cmd =
      app.add_subcommand("plot", "Draw a saved recording into a PNG picture, as the research tool's plot shows it");
  plot_cmd->add_option("FILE", plot_csv, "A CSV file saved by a download")->required();
  plot_cmd->add_option("--out", plot_png, "The PNG file to write")->required();
  plot_cmd->add_option("--width", plot_width, "Width in pixels (default 1200)")->check(CLI::Range(200, 10000));
  plot_cmd->add_option("--height", plot_height, "Height in pixels (default 700)")->check(CLI::Range(150, 10000));

  tavo_cli::SimSerialCommand sim_serial;
  CLI::App* sim_cmd = app.add_subcommand("sim", "Simulated devices");
  sim_cmd->require_subcommand(1);
  CLI::App* sim_serial_cmd =
      sim_cmd->add_subcommand("serial", "Serve a simulated sensor on a new pseudo-terminal; prints its path");
  double seconds = 0;
  CLI::Option* seconds_opt =
      sim_serial_cmd->add_option("--seconds", seconds, "Stop after this many seconds (at most 86400)")
          ->transform(seconds_check(true));
  sim_serial_cmd->add_flag("--download-ready", sim_serial.download_ready,
                           "The sensor has stopped recording and is marked download-ready");
  std::string sim_device_id;
  CLI::Option* sim_device_id_opt =
      sim_serial_cmd
          ->add_option("--device-id", sim_device_id, "The sensor's device id (default: TAVO-SIM- and a random suffix)")
          ->check([](const std::string& id) {
            bool printable = !id.empty() && id.size() <= 32 &&
                             std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
            return printable ? std::string() : std::string("letters, digits, '-' and '_', 1 to 32 of them");
          });

  tavo_cli::SimBled112Command sim_bled112;
  CLI::App* sim_bled112_cmd = sim_cmd->add_subcommand(
      "bled112", "Host simulated sensors behind a virtual BLED112 dongle on a new pseudo-terminal; prints its path");
  sim_bled112_cmd->add_option("--sensors", sim_bled112.sensors, "Number of sensors (default 3)")->check(CLI::Range(0, 64));
  int drop_after = 0;
  CLI::Option* drop_after_opt =
      sim_bled112_cmd
          ->add_option("--drop-link-after-buckets", drop_after,
                       "Each sensor drops its link once after serving this many buckets of a readout")
          ->check(CLI::PositiveNumber);
  double bled112_seconds = 0;
  CLI::Option* bled112_seconds_opt =
      sim_bled112_cmd->add_option("--seconds", bled112_seconds, "Stop after this many seconds (at most 86400)")
          ->transform(seconds_check(true));
  sim_bled112_cmd->add_flag("--download-ready", sim_bled112.download_ready,
                            "Every sensor has stopped recording and is marked download-ready");

  tavo_cli::SimXBeeCommand sim_xbee;
  CLI::App* sim_xbee_cmd = sim_cmd->add_subcommand(
      "xbee", "Simulated sensors behind remote XBee radios, reached through a local radio on a new "
              "pseudo-terminal; prints its path, then each remote radio's address");
  sim_xbee_cmd->add_option("--sensors", sim_xbee.sensors, "Number of sensors (default 2)")->check(CLI::Range(0, 64));
  double xbee_seconds = 0;
  CLI::Option* xbee_seconds_opt =
      sim_xbee_cmd->add_option("--seconds", xbee_seconds, "Stop after this many seconds (at most 86400)")
          ->transform(seconds_check(true));
  sim_xbee_cmd->add_flag("--download-ready", sim_xbee.download_ready,
                         "Every sensor has stopped recording and is marked download-ready");

  tavo_cli::FirmwareCli firmware_cli(app);
  tavo_cli::GroupCli group_cli(app);
  tavo_cli::DeviceCli device_cli(app);

  std::vector<std::string> args = arguments(argc, argv);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << std::endl;
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* shown = &app;
    if (!args.empty() && args[0] == "rest") shown = rest_cmd;
    if (!args.empty() && args[0] == "scan") shown = scan_cmd;
    if (!args.empty() && args[0] == "storage") shown = storage_cmd;
    if (!args.empty() && args[0] == "download") shown = download_cmd;
    if (!args.empty() && args[0] == "plot") shown = plot_cmd;
    if (!args.empty() && args[0] == "sim") {
      shown = sim_cmd;
      if (args.size() > 1 && args[1] == "serial") shown = sim_serial_cmd;
      if (args.size() > 1 && args[1] == "bled112") shown = sim_bled112_cmd;
      if (args.size() > 1 && args[1] == "xbee") shown = sim_xbee_cmd;
    }
    if (const CLI::App* firmware = firmware_cli.shown_for(args)) shown = firmware;
    if (!args.empty() && args[0] == "group") shown = group_cli.command();
    if (const CLI::App* device = device_cli.shown_for(args)) shown = device;
    if (auto unknown = unknown_subcommand(*shown)) return usage_error(*unknown, *shown);
    return usage_error(e.what(), *shown);
  }

  if (debug) brivane_firmware_api::set_debug(brivane_firmware_api::logger());
  if (rest_cmd->parsed()) {
    if (auto problem = rest_road.finish(rest.road)) return usage_error(*problem, *rest_cmd);
    if (body_file_opt->count() > 0) {
      try {
        body = read_body_file(body_file);
      } catch (const std::exception& e) {
        return usage_error(e.what(), *rest_cmd);
      }
    }
    if (rest_cmd->count("BODY") > 0 || body_file_opt->count() > 0) {
      try {
        if (!brivane_firmware_api::Json::accept(body)) throw std::invalid_argument("syntax error");
      } catch (const std::exception& e) {
        return usage_error("BODY is not JSON text: " + std::string(e.what()), *rest_cmd);
      }
      rest.body = body;
    }
    return tavo_cli::run_rest(rest, std::cout, std::cerr);
  }
  if (scan_cmd->parsed()) {
    if (scan_bled112_opt->count() == 0 && scan_backend_opt->count() == 0) {
      return usage_error("--bled112 or --backend is required", *scan_cmd);
    }
    if (scan_backend_opt->count() > 0) scan.backend = scan_backend;
    return tavo_cli::run_scan(scan, std::cout, std::cerr);
  }
  if (storage_cmd->parsed()) {
    if (auto problem = storage_road.finish(storage.road)) return usage_error(*problem, *storage_cmd);
    if (auto problem = tavo_cli::port_problem(storage.road)) {
      std::cerr << *problem << std::endl;
      return 1;
    }
    for (const auto* sub : storage_cmd->get_subcommands()) storage.action = sub->get_name();
    if (resume_opt->count() > 0) storage.resume = resume_file;
    return tavo_cli::run_storage(storage, std::cout, std::cerr);
  }
  if (download_cmd->parsed()) {
    if (auto problem = download_road.finish(download.road)) return usage_error(*problem, *download_cmd);
    if (download.road.ble() && download.road.addresses.empty() && !download.all) {
      return usage_error(download.road.kind == tavo_cli::Road::Kind::backend
                             ? "--address, --group or --all is required with --backend"
                             : "--address, --group or --all is required with --bled112",
                         *download_cmd);
    }
    if (download.out.empty()) return usage_error("--out: an empty path names no folder", *download_cmd);
    try {
      auto settings = brivane_firmware_api::load_installation_settings(
          [](const std::string& line) { std::cerr << "warning: " << line << std::endl; });
      if (upload_timeout_opt->count() == 0) download.upload_timeout = settings.upload_timeout;
    } catch (const std::exception&) {
      // A settings file that cannot be read is reported by the download itself.
    }
    if (download.all && !download.road.ble()) return usage_error("--all needs --bled112 or --backend", *download_cmd);
    if (upload_opt->count() > 0) download.upload_url = upload_url;
    if (auto problem = tavo_cli::port_problem(download.road)) {
      std::cerr << *problem << std::endl;
      return 1;
    }
    if (tz_opt->count() > 0) {
      try {
        date::locate_zone(tz);
      } catch (const std::exception&) {
        return usage_error("--tz: unknown time zone " + tz, *download_cmd);
      }
      download.tz = tz;
    }
    return tavo_cli::run_download(download, std::cout, std::cerr);
  }
  if (plot_cmd->parsed()) {
    try {
      device_gui::render_plot_file(plot_csv, plot_png, plot_width, plot_height);
      return 0;
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
  }
  if (auto status = firmware_cli.run(std::cout, std::cerr)) return *status;
  if (auto status = group_cli.run(std::cout, std::cerr)) return *status;
  if (auto status = device_cli.run(std::cout, std::cerr)) return *status;
  if (sim_bled112_cmd->parsed()) {
    if (bled112_seconds_opt->count() > 0) sim_bled112.seconds = bled112_seconds;
    if (drop_after_opt->count() > 0) sim_bled112.drop_link_after_buckets = drop_after;
    return tavo_cli::run_sim_bled112(sim_bled112, std::cout, std::cerr);
  }
  if (sim_xbee_cmd->parsed()) {
    if (xbee_seconds_opt->count() > 0) sim_xbee.seconds = xbee_seconds;
    return tavo_cli::run_sim_xbee(sim_xbee, std::cout, std::cerr);
  }
  if (sim_serial_cmd->parsed()) {
    if (seconds_opt->count() > 0) sim_serial.seconds = seconds;
    if (sim_device_id_opt->count() > 0) sim_serial.device_id = sim_device_id;
    return tavo_cli::run_sim_serial(sim_serial, std::cout, std::cerr);
  }
  return usage_error("no command given", app);
}

}  // namespace
