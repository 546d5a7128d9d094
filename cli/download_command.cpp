/*
 * Downloads the recordings of one or more sensors, prints the path of each saved file and returns
 * 0 or 1. run_download turns the command and the installation settings into options, then takes
 * one of two ways. With a back end, executor jobs supply the BLE clients and several sensors may
 * run at once; on the other roads it builds a list of devices whose open functions connect when
 * they are called. Both ways end in a run that holds preview and logging results. One
 * TerminalNotes object takes the notes and progress of either way, behind a mutex because parallel
 * jobs share it.
 */
#include "cli/download_command.hpp"
#include "cli/commands.hpp"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/cloud/settings.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "device_gui/download/download_job.hpp"
#include "device_gui/download/upload.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/model/device.hpp"
#include "brivane_firmware_api/ble_service/byte_stream.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;
using device_gui::DownloadDevice;

namespace {

Logger& download_log() { return get_logger("brivane.device_gui.download"); }

// Notes as lines on stderr, and a progress bar per sensor while stderr is a terminal.
class TerminalNotes : public device_gui::DownloadNotes {
 public:
  // The terminal test looks at the process's own stderr, not at the stream passed in.
  explicit TerminalNotes(std::ostream& err) : _err(err), _bar(::isatty(STDERR_FILENO) == 1) {}

  void text(const std::string& text) override {
    download_log().info("download_module: {}", text);
    _line(text);
  }
  // The value must lie between 0 and 1, since the bar is 30 cells wide and a negative cell count
  // would become a huge string length. A value of 0.5 gives 15 hashes, 15 dots and " 50%". The
  // carriage return redraws the bar in place, with no line end.
  void progress(const DownloadDevice& device, double value) override {
    if (!_bar) return;
    std::lock_guard lock(_mutex);
    int filled = static_cast<int>(value * 30);
    _err << fmt::format("\r{} [{}{}] {:3d}%", device.name, std::string(static_cast<std::size_t>(filled), '#'),
                        std::string(static_cast<std::size_t>(30 - filled), '.'), static_cast<int>(value * 100))
         << std::flush;
    _bar_shown = true;
  }
  void device_started(const DownloadDevice& device, int position, int count) override {
    _line(fmt::format("Download progress for {} (Device {} / {})", device.name, position, count));
  }
  void note(const DownloadDevice& device, const std::string& text) override {
    download_log().info("[{}] {}", device.address, text);
    _line(fmt::format("[{}] {}", device.name, text));
  }
  // The log gets the exception's type and the sensor's address, the terminal only the name and the
  // message.
  void failure(const DownloadDevice& device, const std::string& text, const std::exception& error) override {
    download_log().error("[{}] {}: {}", device.address, type_name(typeid(error)), error.what());
    _line(fmt::format("[{}] {} {}", device.name, text, error.what()));
  }

 private:
  // Takes the mutex itself, so a caller must not hold it already.
  void _line(const std::string& text) {
    std::lock_guard lock(_mutex);
    // Return to column one and erase to the end of the line, or the rest of a longer bar would
    // stay behind the text. Without a bar no escape codes are written, which keeps redirected
    // output plain.
    if (_bar_shown) _err << "\r\033[K";
    _bar_shown = false;
    _err << text << std::endl;
  }

  std::ostream& _err;
  bool _bar;
  bool _bar_shown = false;
  // Guards writes to _err and the _bar_shown flag; _bar is fixed at construction and is read
  // without it.
  std::mutex _mutex;
};

// The sensors of a back end's road, each downloaded by a job of the back end's executor, as many
// at once as the back end has adapters: the preview of every sensor, then their logging data.
device_gui::DownloadRun download_with_backend(const DownloadCommand& command, const device_gui::DownloadOptions& options,
                                              const RestClientOptions& client_options, TerminalNotes& notes) {
  device_gui::BleWorkExecutor executor(make_cli_backend(command.road.backend, command.road.sensors));
  auto& backend = executor.backend();
  std::vector<DownloadDevice> devices;
  if (command.all) {
    // The scan needs a BLE client too, so it runs as an executor job; result() waits for it and
    // raises its failure here.
    auto found = executor
                     .submit("scan_pass",
                             [](const device_gui::BleClientPtr& client) {
                               return BleByteStream::static_scan_devices(*client, NotSet, std::nullopt, 3).devices;
                             })
                     .result();
    for (const auto& device : found) {
      device_gui::TavoDevice sensor(device);
      // A sensor without a name is shown by its address. The open and restart functions stay empty
      // here, because they need the client that a job receives later.
      devices.push_back({sensor.name().empty() ? sensor.address() : sensor.name(), sensor.address(), nullptr, nullptr});
    }
    if (devices.empty()) throw IoError("no sensor found");
  } else {
    for (const auto& address : command.road.addresses) devices.push_back({address, address, nullptr, nullptr});
  }
  // Jobs are mapped over positions instead of devices, so that each can say where it stands: index
  // 0 of 3 is reported as "Device 1 / 3".
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < devices.size(); ++i) indices.push_back(i);
  std::atomic<bool> cancel{false};
  auto phase = [&](std::string_view endpoint) {
    auto job = [&, endpoint](const device_gui::BleClientPtr& client, std::size_t i) {
      // Each job works on its own copy, because open and restart are tied to this job's client
      // while the shared list is only read.
      DownloadDevice device = devices[i];
      device.open = [client, address = device.address, client_options] {
        auto rest = ble_device(client, false, address, 3, 3, std::nullopt, DEFAULT_CLIENT_KIND, client_options);
        rest->start();
        device_gui::log_link_params(*client, "after connect");
        return rest;
      };
      // Holds a reference to the back end inside the executor, so this device copy must not
      // outlive the enclosing function.
      device.restart = [&backend, client] { backend.restart(*client); };
      notes.device_started(device, static_cast<int>(i) + 1, static_cast<int>(devices.size()));
      return device_gui::download_device(device, endpoint, options, notes, cancel);
    };
    std::vector<device_gui::DeviceResult> results;
    // The jobs refer to locals of this function and of the phase, so neither may unwind while a
    // job still runs. Reading the results first could raise one sensor's failure too early.
    auto mapped = executor.map("download_device", job, indices);
    mapped.wait_all();  // every sensor's job ends before a failure of one is raised
    for (auto result : mapped) results.push_back(std::move(result));
    return results;
  };
  device_gui::DownloadRun run;
  run.preview = phase(device_gui::PREVIEW_ENDPOINT);
  if (command.preview) {
    run.result = "Download Preview finished";
  } else {
    run.logging = phase(device_gui::LOGGING_ENDPOINT);
    run.result = "Download finished";
  }
  notes.text(run.result);
  return run;
}

}  // namespace

// Returns 0 only if the run reports everything saved. An exception on the way, such as an unknown
// time zone or an empty scan, is logged and gives 1.
int run_download(const DownloadCommand& command, std::ostream& out, std::ostream& err) {
  TerminalNotes notes(err);
  try {
    device_gui::DownloadOptions options;
    options.save_folder = command.out;
    if (command.tz) options.zone = date::locate_zone(*command.tz);
    options.storage.stream_packet_timeout = SignalStorage::STREAM_PACKET_TIMEOUT;

    if (!command.no_upload) {
      InstallationSettings settings = load_installation_settings();
      // An address on the command line wins over the installation setting.
      std::string url = command.upload_url.value_or(settings.upload_url);
      // A missing address is no failure: the uploader stays unset, the user is told and the
      // download goes on.
      if (url.empty()) {
        err << "No upload URL is set (upload_url in " << installation_settings_path().string()
            << ", TAVO_UPLOAD_URL or --upload); the files are saved but not uploaded" << std::endl;
      } else {
        http::Options http_options;
        http_options.ca_bundle = settings.ca_bundle;
        options.upload = device_gui::make_uploader(url, http_options);
      }
    }

    RestClientOptions client_options;
    client_options.request_timeout = command.timeout;
    std::vector<DownloadDevice> devices;
    if (command.road.kind == Road::Kind::backend) {
      device_gui::DownloadRun run = download_with_backend(command, options, client_options, notes);
      // Preview paths come before logging paths, and a result without a file prints nothing.
      for (const auto* results : {&run.preview, &run.logging}) {
        for (const auto& r : *results) {
          if (r.file) out << r.file->string() << std::endl;
        }
      }
      return run.all_saved() ? 0 : 1;
    }
    if (command.road.ble() || command.road.kind == Road::Kind::xbee) {
      Road road = command.road;
      // Works on a copy of the road, as the command is const. The open functions below copy it
      // with the port already resolved.
      if (road.ble()) road.port = bled112_port(road.port);  // one dongle for the scan and every sensor
      std::vector<std::string> addresses = command.road.addresses;
      std::map<std::string, std::string> names;
      if (command.all) {
        for (const auto& found : ble_with_bled112_scan(road.port, 3)) {
          device_gui::TavoDevice sensor(found);
          addresses.push_back(sensor.address());
          names[sensor.address()] = sensor.name();
        }
        if (addresses.empty()) throw IoError("no sensor found");
      }
      for (const auto& address : addresses) {
        // Only scanned sensors can have a name; a given address, or a scanned sensor with an empty
        // name, is shown by its address.
        std::string name = names.count(address) > 0 && !names[address].empty() ? names[address] : address;
        // Captures copies, so the function stays usable after this loop step. Nothing connects
        // until it is called, and the client it returns is already started.
        devices.push_back(DownloadDevice{name, address, [=] {
                                           auto client = open_sensor_client(road, address, client_options);
                                           client->start();
                                           return client;
                                         },
                                         nullptr});
      }
    } else {
      // The remaining road leads to a single sensor at the port, so the port serves as its display
      // name and the address stays empty.
      devices.push_back(DownloadDevice{command.road.port, "", [=] {
                                         auto client = open_sensor_client(command.road, std::nullopt, client_options);
                                         client->start();
                                         return client;
                                       },
                                       nullptr});
    }

    std::atomic<bool> cancel{false};
    // The qualified name selects the device_gui function, which takes the device list, not the one
    // being defined here.
    device_gui::DownloadRun run = device_gui::run_download(devices, command.preview, options, notes, cancel);
    for (const auto* results : {&run.preview, &run.logging}) {
      for (const auto& r : *results) {
        if (r.file) out << r.file->string() << std::endl;
      }
    }
    return run.all_saved() ? 0 : 1;
  } catch (const std::exception& e) {
    log_exception(download_log(), LogLevel::error, "download command failed");
    err << fmt::format("Process failed: {}", e.what()) << std::endl;
    return 1;
  }
}

}  // namespace tavo_cli
