/*
 * Turns the options of `tavo-cli download` into a list of sensors, a way to open each one and a
 * runner, then lets device_gui::run_download do the reading and saving. The overload without a
 * stop token wraps the other: it supplies the token of an Interrupt and turns a signal into the
 * exit status. The road decides the rest: a back end runs its sensors through one shared executor,
 * the other roads open a client per sensor and use a sequential runner. Notes, progress and saved
 * paths come back through TerminalNotes, which is finished before the summary is printed.
 */
#include "cli/download_command.hpp"
#include "cli/commands.hpp"
#include "cli/interrupt.hpp"
#include "cli/download_notes.hpp"
#include "cli/progress_bar.hpp"

#include <ostream>
#include <stop_token>

#include <fmt/format.h>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/download/download_job.hpp"
#include "device_gui/download/executor_runner.hpp"
#include "device_gui/download/upload.hpp"
#include "device_gui/model/device.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;
using device_gui::DownloadDevice;

namespace {

Logger& download_log() { return get_logger("brivane.device_gui.download"); }

// Whether a scanned sensor holds something this run downloads: a preview exists from logging on,
// logging data once the sensor is download-ready (or left downloading by a broken run).
bool holds_download(const device_gui::TavoDevice& sensor, bool preview_only) {
  // No status in the advertisement means the sensor is left out, the same as a status the switch
  // does not list.
  auto status = sensor.adv_data().status;
  if (!status) return false;
  switch (*status) {
    case DeviceStatus::DOWNLOAD_READY:
    case DeviceStatus::DOWNLOADING:
      return true;
    case DeviceStatus::LOGGING:
      // With --preview a sensor that is still logging qualifies; a whole download passes it over
      // until its status is DOWNLOAD_READY or DOWNLOADING.
      return preview_only;
    default:
      return false;
  }
}

// The sensors of --all: those a scan finds that hold something to download; the others are named
// on stderr.
std::vector<DownloadDevice> choose_scanned(const BleDeviceSet& found, bool preview_only, std::ostream& err) {
  std::vector<DownloadDevice> devices;
  for (const auto& device : found) {
    device_gui::TavoDevice sensor(device);
    std::string name = sensor.name().empty() ? sensor.address() : sensor.name();
    if (!holds_download(sensor, preview_only)) {
      err << fmt::format("[{}] nothing to download (status {})", name,
                         sensor.adv_data().status ? status_name(*sensor.adv_data().status) : "unknown")
          << std::endl;
      continue;
    }
    // No open function is set here: a back end's runner works through its executor, and on a BLE
    // dongle run_download fills it in afterwards.
    devices.push_back({name, sensor.address(), nullptr, nullptr});
  }
  return devices;
}

}  // namespace

int run_download(const DownloadCommand& command, std::ostream& out, std::ostream& err) {
  // SIGINT or SIGTERM ends every sensor's job after its current bucket: what was saved stays
  // saved, and the working folders keep what was read for the next run.
  Interrupt interrupt;
  // The Interrupt has to exist before the run starts, since its token is what carries the signal
  // to the jobs.
  int status = run_download(command, out, err, interrupt.token());
  // The run's own status counts only when no signal came; after one the exit code is the signal's,
  // even if every file happened to be saved by then.
  if (interrupt.signal() == 0) return status;
  err << fmt::format("download interrupted by {}: the files listed above are saved; what was read of the others is kept "
                     "in {} and the same command resumes it",
                     interrupt.signal_name(), (std::filesystem::path(command.out) / ".tavo-download").string())
      << std::endl;
  out.flush();
  return interrupt.exit_code();
}

int run_download(const DownloadCommand& command, std::ostream& out, std::ostream& err, std::stop_token stop) {
  ProgressBar bar(err);
  TerminalNotes notes(out, bar, command.preview ? 1 : 2);
  try {
    device_gui::DownloadOptions options;
    options.save_folder = command.out;
    // An unknown zone name makes locate_zone throw, so the command ends with status 1 before a
    // sensor is opened.
    if (command.tz) options.zone = date::locate_zone(*command.tz);
    options.storage.stream_packet_timeout = SignalStorage::STREAM_PACKET_TIMEOUT;

    if (!command.no_upload) {
      InstallationSettings settings = load_installation_settings();
      // --upload wins over the installation setting. An empty URL from either is no error:
      // options.upload stays unset and the run goes on, only saving.
      std::string url = command.upload_url.value_or(settings.upload_url);
      if (url.empty()) {
        err << "No upload URL is set (upload_url in " << installation_settings_path().string()
            << ", TAVO_UPLOAD_URL or --upload); the files are saved but not uploaded" << std::endl;
      } else {
        http::Options http_options;
        http_options.ca_bundle = settings.ca_bundle;
        options.upload = device_gui::make_uploader(url, http_options, command.upload_timeout);
      }
    }

    RestClientOptions client_options;
    client_options.request_timeout = command.timeout;
    std::vector<DownloadDevice> devices;
    // Declared before the runner and therefore destroyed after it, because the ExecutorRunner is
    // built on a reference to this executor. The --all scan uses the same one, so the back end is
    // made only once.
    std::unique_ptr<device_gui::BleWorkExecutor> executor;
    std::unique_ptr<device_gui::DeviceRunner> runner;

    if (command.road.kind == Road::Kind::backend) {
      executor = std::make_unique<device_gui::BleWorkExecutor>(make_cli_backend(command.road.backend, command.road.sensors));
      if (command.all) {
        auto found = scan_pass(*executor, 3);
        devices = choose_scanned(found, command.preview, err);
      } else {
        for (const auto& address : command.road.addresses) devices.push_back({address, address, nullptr, nullptr});
      }
      device_gui::ChannelSettings channel;
      channel.client = client_options;
      runner = std::make_unique<device_gui::ExecutorRunner>(*executor, channel);
    } else if (command.road.ble() || command.road.kind == Road::Kind::xbee) {
      Road road = command.road;
      if (road.ble()) road.port = bled112_port(road.port);  // one dongle for the scan and every sensor
      if (command.all) {
        devices = choose_scanned(ble_with_bled112_scan(road.port, 3), command.preview, err);
      } else {
        for (const auto& address : command.road.addresses) devices.push_back({address, address, nullptr, nullptr});
      }
      for (auto& device : devices) {
        // Everything is captured by value because the function is called later, from the run. The
        // address is copied now, which lets the XBee branch below clear device.address and still
        // reach the radio.
        device.open = [road, address = device.address, client_options] {
          auto client = open_sensor_client(road, address, client_options);
          client->start();
          return client;
        };
        if (road.kind == Road::Kind::xbee) {
          // The radio's address is no BLE address, and the sensor reports none of its own: the
          // header's ble_address stays empty and the device id names the files, as on a serial
          // road.
          err << fmt::format("[{}] reached over XBee: the files' ble_address line stays empty (the sensor reports no BLE "
                             "address; the device id names the files)",
                             device.name)
              << std::endl;
          device.address.clear();
        }
      }
      runner = std::make_unique<device_gui::SequentialRunner>();
    } else {
      // A road with a single sensor at its port: the port serves as the name, the address stays
      // empty and the client is opened without one.
      devices.push_back(DownloadDevice{command.road.port, "", [road = command.road, client_options] {
                                         auto client = open_sensor_client(road, std::nullopt, client_options);
                                         client->start();
                                         return client;
                                       },
                                       nullptr});
      runner = std::make_unique<device_gui::SequentialRunner>();
    }
    if (command.all && devices.empty()) {
      err << "No sensor with something to download was found" << std::endl;
      return 1;
    }

    device_gui::DownloadRun run = device_gui::run_download(devices, command.preview, options, notes, *runner, stop);
    // Closes the bar first, as it shares stderr with the summary lines that follow.
    notes.finish();
    for (const auto& line : run.summary()) err << line << std::endl;
    std::vector<std::string> not_uploaded;
    for (const auto* results : {&run.preview, &run.logging}) {
      for (const auto& r : *results) {
        // An upload error without a saved file is not listed, as the line below promises that the
        // files are saved.
        if (!r.upload_error.empty() && r.file) not_uploaded.push_back(r.file->string());
      }
    }
    if (!not_uploaded.empty()) {
      err << fmt::format("Not uploaded (the files are saved): {}", fmt::join(not_uploaded, ", ")) << std::endl;
    }
    return run.all_saved() ? 0 : 1;
  } catch (const std::exception& e) {
    log_exception(download_log(), LogLevel::error, "download command failed");
    err << fmt::format("Process failed: {}", e.what()) << std::endl;
    return 1;
  }
}

}  // namespace tavo_cli
