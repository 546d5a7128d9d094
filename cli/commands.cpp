#include "cli/commands.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <iterator>
#include <cmath>
#include <ctime>
#include <ostream>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/link/packet.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "device_gui/model/device.hpp"
#include "sim/fleet/fleet.hpp"
#include "sim/serial/serial_sim.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;

namespace {

Logger& cli_log() { return get_logger("tavo_cli"); }

// The dongle's port: the one given, else the first dongle plugged in.
std::string bled112_port(const std::string& given) {
  if (!given.empty()) return given;
  auto found = enumerate_bled112_adapters();
  if (found.empty()) throw IoError("no BLED112 dongle found");
  return found.front();
}

// Signals are taken by the calling thread alone; call before any thread exists.
sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

// Returns on one of the blocked signals or once `seconds` have passed.
void wait_for_stop(const sigset_t& stop_signals, std::optional<double> seconds, const char* what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds.value_or(0));
  while (true) {
    timespec wait{};
    if (seconds) {
      double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return;  // the time is up
      double whole = 0;
      double fraction = std::modf(left, &whole);
      wait.tv_sec = static_cast<time_t>(whole);
      wait.tv_nsec = static_cast<long>(fraction * 1e9);
    } else {
      wait.tv_sec = 3600;
    }
    int signal_number = sigtimedwait(&stop_signals, nullptr, &wait);
    if (signal_number > 0) {
      cli_log().info("{} stopping on signal {}", what, signal_number);
      return;
    }
  }
}

// A storage with recordings to read, which goes on recording while it is read.
sim::StorageSimOptions demo_storage() {
  sim::StorageSimOptions options;
  options.record_every_requests = 25;
  return options;
}

}  // namespace

int run_rest(const RestCommand& command, std::ostream& out, std::ostream& err) {
  try {
    RestClientOptions options;
    options.request_timeout = command.timeout;
    std::shared_ptr<RestClient> client;
    if (command.bled112) {
      client = ble_with_bled112_device(bled112_port(command.port), command.address, /*connect_timeout=*/3,
                                       /*connect_retries=*/3, std::nullopt, DEFAULT_CLIENT_KIND, options);
    } else {
      client = serial_device(command.port, command.baud, command.rtscts, std::nullopt, DEFAULT_CLIENT_KIND, options);
    }
    Json value = command.body ? Json::parse(*command.body) : Json();
    std::shared_ptr<Request> request;
    {
      RestClient::Scope scope(*client);
      if (command.method == "GET") {
        request = client->read(command.uri);
      } else if (command.method == "PUT") {
        request = client->update(command.uri, value);
      } else if (command.method == "POST") {
        request = client->create(command.uri, value);
      } else {
        request = client->delete_(command.uri);
      }
      request->wait(false);
    }
    cli_log().info("{}", request->str());
    if (request->status_code() != STATUS_CODE_OK) {
      err << request->status_message() << std::endl;
      return 1;
    }
    out << dump_wire_json(request->response()) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "rest command failed");
    err << exception_to_oneliner(e) << std::endl;
    return 1;
  }
}

int run_scan(const ScanCommand& command, std::ostream& out, std::ostream& err) {
  try {
    BleDeviceSet found = ble_with_bled112_scan(bled112_port(command.port), command.timeout);
    for (const auto& device : found) {
      device_gui::TavoDevice sensor(device);
      Json rssi = nullptr;
      if (auto advertisement = device->advertisement(); advertisement && advertisement->rssi) rssi = *advertisement->rssi;
      Json ant = nullptr;
      try {
        ant = device_gui::ble_addr_to_ant(sensor.address());
      } catch (const std::exception& e) {
        // An address without the short form: no ANT identifier to show.
        cli_log().debug("no ANT identifier for {}: {}", sensor.address(), e.what());
      }
      if (command.json) {
        Json line = {{"address", sensor.address()},
                     {"name", sensor.name()},
                     {"ant_id", ant},
                     {"status", device_gui::status_lower_name(sensor.adv_data().status.value_or(device_gui::DeviceStatus::UNKNOWN))},
                     {"rssi", rssi}};
        out << line.dump() << "\n";
      } else {
        out << sensor.str() << " ANT " << (ant.is_null() ? std::string("-") : ant.dump()) << " name " << Json(sensor.name()).dump()
            << " rssi " << (rssi.is_null() ? std::string("-") : rssi.dump()) << "\n";
      }
    }
    out << std::flush;
    cli_log().info("scan found {} sensors", found.size());
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "scan command failed");
    err << exception_to_oneliner(e) << std::endl;
    return 1;
  }
}

int run_sim_serial(const SimSerialCommand& command, std::ostream& out, std::ostream& err) {
  sigset_t stop_signals = block_stop_signals();
  try {
    sim::SensorIdentity identity;
    identity.storage = demo_storage();
    sim::SerialSensorSim sim(identity);
    sim.sensor().storage().record(96);
    sim.sensor().storage().set_state("recording");
    sim.start();
    out << sim.slave_path() << std::endl;
    cli_log().info("Simulated sensor serving on {}", sim.slave_path());
    wait_for_stop(stop_signals, command.seconds, "Simulated sensor");
    sim.stop();
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "sim serial failed");
    err << exception_to_oneliner(e) << std::endl;
    return 1;
  }
}

int run_sim_bled112(const SimBled112Command& command, std::ostream& out, std::ostream& err) {
  sigset_t stop_signals = block_stop_signals();
  try {
    using sim::DeviceStatus;
    // A few states, so that a scan shows them apart.
    const DeviceStatus statuses[] = {DeviceStatus::READY, DeviceStatus::LOGGING, DeviceStatus::DOWNLOAD_READY,
                                     DeviceStatus::STANDBY};
    sim::SensorFleet fleet;
    for (int i = 0; i < command.sensors; ++i) {
      auto& sensor = fleet.add_sensor(
          {.status = statuses[static_cast<std::size_t>(i) % std::size(statuses)], .storage = demo_storage()});
      if (command.drop_link_after_buckets) {
        sensor.sensor().storage().set_faults(
            {.drop_link_after_buckets = static_cast<std::size_t>(*command.drop_link_after_buckets)});
      }
      sensor.sensor().storage().record(96);
      sensor.sensor().storage().set_state("recording");
      cli_log().info("Simulated sensor {} [{}]", sensor.name(), sensor.address());
    }
    out << fleet.port() << std::endl;
    cli_log().info("Virtual BLED112 with {} sensors on {}", command.sensors, fleet.port());
    wait_for_stop(stop_signals, command.seconds, "Virtual BLED112");
    fleet.close();
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "sim bled112 failed");
    err << exception_to_oneliner(e) << std::endl;
    return 1;
  }
}

}  // namespace tavo_cli
