#include "cli/commands.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <ostream>

#include "brivane_firmware_api/channels.hpp"
#include "brivane_firmware_api/log.hpp"
#include "brivane_firmware_api/packet.hpp"
#include "brivane_firmware_api/util.hpp"
#include "sim/serial/serial_sim.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;

namespace {

Logger& cli_log() { return get_logger("tavo_cli"); }

}  // namespace

int run_rest(const RestCommand& command, std::ostream& out, std::ostream& err) {
  try {
    RestClientOptions options;
    options.request_timeout = command.timeout;
    auto client = serial_device(command.port, command.baud, command.rtscts, std::nullopt, DEFAULT_CLIENT_KIND, options);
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

int run_sim_serial(const SimSerialCommand& command, std::ostream& out, std::ostream& err) {
  // Signals are taken by this thread alone: block them before any thread exists.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    brivane_sim::SerialSensorSim sim;
    sim.start();
    out << sim.slave_path() << std::endl;
    cli_log().info("Simulated sensor serving on {}", sim.slave_path());
    while (true) {
      timespec wait{};
      if (command.seconds) {
        double whole = 0;
        double fraction = std::modf(*command.seconds, &whole);
        wait.tv_sec = static_cast<time_t>(whole);
        wait.tv_nsec = static_cast<long>(fraction * 1e9);
      } else {
        wait.tv_sec = 3600;
      }
      int signal_number = sigtimedwait(&stop_signals, nullptr, &wait);
      if (signal_number > 0) {
        cli_log().info("Simulated sensor stopping on signal {}", signal_number);
        break;
      }
      if (errno == EAGAIN && command.seconds) break;  // the time is up
    }
    sim.stop();
    return 0;
  } catch (const std::exception& e) {
    log_exception(cli_log(), LogLevel::error, "sim serial failed");
    err << exception_to_oneliner(e) << std::endl;
    return 1;
  }
}

}  // namespace tavo_cli
