#include "cli/commands.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/link/packet.hpp"
#include "brivane_firmware_api/link/transmission.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/model/device.hpp"
#include "cli/road.hpp"
#include "sim/fleet/fleet.hpp"
#include "sim/serial/serial_sim.hpp"
#include "sim/xbee/virtual_xbee.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;

namespace {

Logger& cli_log() { return get_logger("tavo_cli"); }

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

// Returns on one of the blocked signals or once `seconds` have passed. Each wait is at most an
// hour, so no time can overflow the wait's fields; a wait that fails for any other reason than
// its time running out is an error, never a loop that spins without taking the signal.
void wait_for_stop(const sigset_t& stop_signals, std::optional<double> seconds, const char* what) {
  using Clock = std::chrono::steady_clock;
  if (seconds && !(std::isfinite(*seconds) && *seconds >= 0 && *seconds <= MAX_SECONDS)) {
    throw std::invalid_argument("--seconds out of range");
  }
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds.value_or(0)));
  constexpr double CHUNK_S = 3600;
  while (true) {
    double left = CHUNK_S;
    if (seconds) {
      left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) return;  // the time is up
      left = std::min(left, CHUNK_S);
    }
    double whole = 0;
    double fraction = std::modf(left, &whole);
    timespec wait{};
    wait.tv_sec = static_cast<time_t>(whole);
    wait.tv_nsec = std::clamp(static_cast<long>(fraction * 1e9), 0L, 999'999'999L);
    int signal_number = sigtimedwait(&stop_signals, nullptr, &wait);
    if (signal_number > 0) {
      cli_log().info("{} stopping on signal {}", what, signal_number);
      return;
    }
    if (errno != EAGAIN && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waiting for a stop signal");
    }
  }
}

// The storage of a demonstration sensor, in the layout its "/cbta/data" names (format 0), with the
// recording of wearer `seed`; it goes on recording while it is read.
sim::StorageSimOptions demo_storage(std::uint64_t seed) {
  sim::StorageSimOptions options = sim::StorageSimOptions::sensor(0, seed);
  options.record_every_requests = 25;
  return options;
}

std::string seconds_text(double seconds) { return fmt::format("{:g}", seconds); }

int rest_once(const RestCommand& command, std::ostream& out, std::ostream& err);

}  // namespace

double parse_seconds(const std::string& text, bool zero_allowed) {
  const char* reason = zero_allowed ? "must be a finite number of seconds, 0 or more and at most 86400 (one day)"
                                    : "must be a finite number of seconds above 0 and at most 86400 (one day)";
  double value = 0;
  std::size_t used = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    throw std::invalid_argument(reason);
  }
  if (used != text.size() || !std::isfinite(value) || value < 0 || (value == 0 && !zero_allowed) ||
      value > MAX_SECONDS) {
    throw std::invalid_argument(reason);
  }
  return value;
}

// The work runs on a thread of its own while this one keeps the deadline. Its output is held
// back until it ends, so work abandoned at the deadline never writes half an answer.
int run_rest(const RestCommand& command, std::ostream& out, std::ostream& err) {
  struct Outcome {
    std::ostringstream out, err;
    int status = 1;
  };
  auto outcome = std::make_shared<Outcome>();
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread worker([command, outcome, finished = std::move(finished)]() mutable {
    try {
      outcome->status = rest_once(command, outcome->out, outcome->err);
    } catch (const std::exception& e) {
      log_exception(cli_log(), LogLevel::error, "rest command failed");
      outcome->err << e.what() << std::endl;
      outcome->status = 1;
    }
    finished.set_value();
  });
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(command.timeout));
  if (done.wait_for(limit) != std::future_status::ready) {
    cli_log().error("rest command not done within {} s; abandoned", seconds_text(command.timeout));
    err << "Timed out: no answer within " << seconds_text(command.timeout) << " s" << std::endl;
    // The abandoned work may hold a port or wait on a device that does not answer: ending the
    // process ends it, releases the port's lock and keeps the worker off torn-down globals.
    std::_Exit(1);
  }
  worker.join();
  out << outcome->out.str() << std::flush;
  err << outcome->err.str() << std::flush;
  return outcome->status;
}

namespace {

// A request that can never go out is refused before any port is opened, naming the sizes; the
// link would only report "maximum payload size exceeded!" as an internal error.
std::optional<std::string> oversized_request(const RestCommand& command, const Json& value) {
  const std::uint8_t method = command.method == "GET"   ? METHOD_RQ_GET
                              : command.method == "PUT"  ? METHOD_RQ_PUT
                              : command.method == "POST" ? METHOD_RQ_POST
                                                         : METHOD_RQ_DELETE;
  const auto limit = static_cast<std::size_t>(TransmissionSettings().max_payload);
  try {
    auto packet = PacketJsonTransfer::make(method, command.uri, value);
    if (packet.buffer.size() <= limit) return std::nullopt;
    return fmt::format("The request does not fit in one packet: with its URI and body ({} bytes of JSON) it takes {} "
                       "bytes, at most {} fit",
                       value.is_null() ? 0 : dump_wire_json(value).size(), packet.buffer.size(), limit);
  } catch (const InvalidValue& e) {
    return fmt::format("The request does not fit in one packet: {}", e.what());
  }
}

int rest_once(const RestCommand& command, std::ostream& out, std::ostream& err) {
  try {
    Json value = command.body ? Json::parse(*command.body) : Json();
    if (auto refusal = oversized_request(command, value)) {
      err << *refusal << std::endl;
      return 1;
    }
    RestClientOptions options;
    // The command's deadline (run_rest) ends a request that gets no answer; the request's own
    // time-out only backs it up.
    options.request_timeout = command.timeout + 1;
    // Within the command's deadline: a connection attempt never takes longer than the whole.
    std::shared_ptr<RestClient> client =
        open_sensor_client(command.road, command.road.address(), options, std::min(3.0, command.timeout));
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
    err << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int run_scan(const ScanCommand& command, std::ostream& out, std::ostream& err) {
  try {
    BleDeviceSet found;
    if (command.backend) {
      // One scan pass as a job of the back end's executor, as the scan frame runs it.
      device_gui::BleWorkExecutor executor(make_cli_backend(*command.backend, command.sensors));
      found = scan_pass(executor, command.timeout);
    } else {
      found = ble_with_bled112_scan(bled112_port(command.port), command.timeout);
    }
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
      auto status = sensor.adv_data().status.value_or(device_gui::DeviceStatus::UNKNOWN);
      if (command.json) {
        Json line = {{"address", sensor.address()},
                     {"name", sensor.name()},
                     {"ant_id", ant},
                     {"status", device_gui::status_lower_name(status)},
                     {"rssi", rssi},
                     {"status_number", static_cast<int>(status)},
                     {"status_name", device_gui::status_name(status)}};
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
    err << e.what() << std::endl;
    return 1;
  }
}

std::string random_sim_device_id() {
  std::random_device random;
  return fmt::format("TAVO-SIM-{:04X}", random() & 0xFFFFu);
}

int run_sim_serial(const SimSerialCommand& command, std::ostream& out, std::ostream& err) {
  sigset_t stop_signals = block_stop_signals();
  try {
    sim::SensorIdentity identity;
    identity.device_id = command.device_id.value_or(random_sim_device_id());
    identity.storage = demo_storage(std::hash<std::string>{}(identity.device_id));
    sim::SerialSensorSim sim(identity);
    sim.sensor().storage().record(96);
    if (command.download_ready) {
      sim.sensor().set_status(sim::DeviceStatus::DOWNLOAD_READY);
    } else {
      sim.sensor().storage().set_state("recording");
    }
    sim.start();
    out << sim.slave_path() << std::endl;
    cli_log().info("Simulated sensor serving on {}", sim.slave_path());
    wait_for_stop(stop_signals, command.seconds, "Simulated sensor");
    sim.stop();
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "sim serial failed");
    err << e.what() << std::endl;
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
          {.status = command.download_ready ? DeviceStatus::DOWNLOAD_READY
                                            : statuses[static_cast<std::size_t>(i) % std::size(statuses)],
           .storage = demo_storage(static_cast<std::uint64_t>(i))});
      if (command.drop_link_after_buckets) {
        sensor.sensor().storage().set_faults(
            {.drop_link_after_buckets = static_cast<std::size_t>(*command.drop_link_after_buckets)});
      }
      sensor.sensor().storage().record(96);
      if (!command.download_ready) sensor.sensor().storage().set_state("recording");
      cli_log().info("Simulated sensor {} [{}]", sensor.name(), sensor.address());
    }
    out << fleet.port() << std::endl;
    cli_log().info("Virtual BLED112 with {} sensors on {}", command.sensors, fleet.port());
    wait_for_stop(stop_signals, command.seconds, "Virtual BLED112");
    fleet.close();
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "sim bled112 failed");
    err << e.what() << std::endl;
    return 1;
  }
}

int run_sim_xbee(const SimXBeeCommand& command, std::ostream& out, std::ostream& err) {
  sigset_t stop_signals = block_stop_signals();
  try {
    sim::VirtualXBee radios;
    for (int i = 0; i < command.sensors; ++i) {
      sim::SimXBeeRemoteOptions options;
      options.identity.storage = demo_storage(static_cast<std::uint64_t>(i));
      options.identity.device_id = fmt::format("TAVO-SIM-{:04}", i + 1);
      auto& remote = radios.add_remote(std::move(options));
      remote.sensor().storage().record(96);
      if (command.download_ready) {
        remote.sensor().set_status(sim::DeviceStatus::DOWNLOAD_READY);
      } else {
        remote.sensor().storage().set_state("recording");
      }
    }
    radios.start();
    out << radios.port() << '\n';
    for (auto* remote : radios.remotes()) out << remote->address() << '\n';
    out << std::flush;
    cli_log().info("Simulated XBee radios with {} sensors on {}", command.sensors, radios.port());
    wait_for_stop(stop_signals, command.seconds, "Simulated XBee radios");
    radios.close();
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "sim xbee failed");
    err << e.what() << std::endl;
    return 1;
  }
}

}  // namespace tavo_cli
