#include "cli/road.hpp"

#include <CLI/CLI.hpp>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;

std::optional<std::string> Road::address() const {
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

RoadOptions::RoadOptions(CLI::App* command, Addresses addresses) : _given(std::make_shared<Road>()) {
  _serial = command->add_option("--serial", _given->port, "Serial port of the sensor");
  _bled112 = command->add_option("--bled112", _given->port, "BLED112 dongle's port (no value: the first dongle found)")
                 ->expected(0, 1);
  _serial->excludes(_bled112);
  if (addresses == Addresses::many) {
    _address = command->add_option("--address", _given->addresses, "BLE address of a sensor (repeatable)")
                   ->take_all()
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    _address = command->add_option("--address", _given->addresses,
                                   "BLE address of the sensor (needed when several are near)")
                   ->expected(1)
                   ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  _address->needs(_bled112);
  command->add_option("--baud", _given->baud, "Baud rate (default 115200)")->check(CLI::PositiveNumber);
  command->add_flag("--rtscts", _given->rtscts, "RTS/CTS flow control");
}

std::optional<std::string> RoadOptions::finish(Road& road) const {
  if (_serial->count() == 0 && _bled112->count() == 0) return "--serial or --bled112 is required";
  road = *_given;
  road.kind = _bled112->count() > 0 ? Road::Kind::bled112 : Road::Kind::serial;
  return std::nullopt;
}

std::string bled112_port(const std::string& given) {
  if (!given.empty()) return given;
  auto found = enumerate_bled112_adapters();
  if (found.empty()) throw IoError("No BLE dongle found. Plug in a BLE dongle.");
  return found.front();
}

std::shared_ptr<RestClient> open_sensor_client(const Road& road, const std::optional<std::string>& address,
                                               const RestClientOptions& options, double connect_timeout) {
  switch (road.kind) {
    case Road::Kind::bled112:
      return ble_with_bled112_device(bled112_port(road.port), address, connect_timeout, /*connect_retries=*/3,
                                     std::nullopt, DEFAULT_CLIENT_KIND, options);
    case Road::Kind::serial:
      break;
  }
  return serial_device(road.port, road.baud, road.rtscts, std::nullopt, DEFAULT_CLIENT_KIND, options);
}

}  // namespace tavo_cli
