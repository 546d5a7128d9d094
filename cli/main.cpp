// tavo-cli: scripted and headless work with sensors, on the same device library as the research
// tool.
//
//   tavo-cli rest --serial PORT [--baud N] [--rtscts] [--timeout S] METHOD URI [BODY]
//   tavo-cli sim serial [--seconds N]

#include <CLI/CLI.hpp>

#include <iostream>

#include "brivane_firmware_api/log.hpp"
#include "brivane_firmware_api/packet.hpp"
#include "cli/commands.hpp"

namespace {

constexpr int EXIT_USAGE = 2;

int usage_error(const std::string& message, const CLI::App& app) {
  std::cerr << message << "\n\n" << app.help() << std::flush;
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    brivane_firmware_api::configure_application_log();
  } catch (const std::exception& e) {
    std::cerr << "cannot open the application log: " << e.what() << std::endl;
    return 1;
  }

  CLI::App app{"Headless front end of the research tool", "tavo-cli"};
  app.require_subcommand(1);
  bool debug = false;
  app.add_flag("--debug", debug, "Write DEBUG lines to the application log");

  tavo_cli::RestCommand rest;
  std::string body;
  CLI::App* rest_cmd = app.add_subcommand("rest", "Send one REST request to a sensor and print the answer");
  rest_cmd->add_option("--serial", rest.port, "Serial port of the sensor")->required();
  rest_cmd->add_option("--baud", rest.baud, "Baud rate (default 115200)")->check(CLI::PositiveNumber);
  rest_cmd->add_flag("--rtscts", rest.rtscts, "RTS/CTS flow control");
  rest_cmd->add_option("--timeout", rest.timeout, "Request time-out in seconds (default 3)")
      ->check(CLI::PositiveNumber);
  rest_cmd->add_option("METHOD", rest.method, "GET, PUT, POST or DELETE")
      ->required()
      ->check(CLI::IsMember({"GET", "PUT", "POST", "DELETE"}));
  rest_cmd->add_option("URI", rest.uri, "Resource path, such as /battery")->required();
  rest_cmd->add_option("BODY", body, "Request body as JSON text");

  tavo_cli::SimSerialCommand sim_serial;
  CLI::App* sim_cmd = app.add_subcommand("sim", "Simulated devices");
  sim_cmd->require_subcommand(1);
  CLI::App* sim_serial_cmd =
      sim_cmd->add_subcommand("serial", "Serve a simulated sensor on a new pseudo-terminal; prints its path");
  double seconds = 0;
  CLI::Option* seconds_opt =
      sim_serial_cmd->add_option("--seconds", seconds, "Stop after this many seconds")->check(CLI::NonNegativeNumber);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    const CLI::App* shown = &app;
    if (argc > 1 && std::string(argv[1]) == "rest") shown = rest_cmd;
    if (argc > 1 && std::string(argv[1]) == "sim") shown = (argc > 2 && std::string(argv[2]) == "serial") ? sim_serial_cmd : sim_cmd;
    return usage_error(e.what(), *shown);
  }

  if (debug) brivane_firmware_api::set_debug(brivane_firmware_api::logger());
  if (rest_cmd->parsed()) {
    if (rest_cmd->count("BODY") > 0) {
      try {
        if (!brivane_firmware_api::Json::accept(body)) throw std::invalid_argument("syntax error");
      } catch (const std::exception& e) {
        return usage_error("BODY is not JSON text: " + std::string(e.what()), *rest_cmd);
      }
      rest.body = body;
    }
    return tavo_cli::run_rest(rest, std::cout, std::cerr);
  }
  if (sim_serial_cmd->parsed()) {
    if (seconds_opt->count() > 0) sim_serial.seconds = seconds;
    return tavo_cli::run_sim_serial(sim_serial, std::cout, std::cerr);
  }
  return usage_error("no command given", app);
}
