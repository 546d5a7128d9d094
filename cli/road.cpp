/*
 * Turns a command's road options into a filled `Road`, and that into a REST client. The
 * constructor registers options whose values land in shared storage at parse time; `finish` then
 * checks their combination and copies them out. `open_sensor_client` switches on the road's kind
 * and first brings up what it needs: a leased back end, a dongle's port or a shared local radio.
 * `finish` has to run between parsing and opening, since it settles the kind and the addresses.
 */
#include "cli/road.hpp"

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "brivane_firmware_api/ble/xbee/xbee_channels.hpp"
#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "cli/commands.hpp"
#include "cli/group_command.hpp"
#include "device_gui/backend/backend.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/backend/sim_backend.hpp"

namespace tavo_cli {

using namespace brivane_firmware_api;

std::optional<std::string> Road::address() const {
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

// The parser keeps references to the bound values, so they sit in heap objects that stay put when
// this object is copied or moved.
RoadOptions::RoadOptions(CLI::App* command, Addresses addresses)
    : _given(std::make_shared<Road>()), _addresses_given(std::make_shared<AddressesGiven>()) {
  // --serial, --bled112 and --xbee all write `port`; the exclusions below let at most one of them
  // through, so none overwrites another.
  _serial = command->add_option("--serial", _given->port, "Serial port of the sensor");
  _bled112 = command->add_option("--bled112", _given->port, "BLED112 dongle's port (no value: the first dongle found)")
                 ->expected(0, 1);
  _serial->excludes(_bled112);
  _backend = add_backend_options(command, _given->backend, _given->sensors);
  _backend->excludes(_serial)->excludes(_bled112);
  if (addresses == Addresses::many) {
    _address = command->add_option("--address", _given->addresses, "BLE address of a sensor (repeatable)")
                   ->take_all()
                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    // A plain text: a list taking one value also swallows a request body that follows the URI.
    _address = command->add_option("--address", _addresses_given->ble_address,
                                   "BLE address of the sensor (needed when several are near)");
  }
  _many = addresses == Addresses::many;
  _group = command->add_option("--group", _addresses_given->group,
                               _many ? "The sensors of a saved group (tavo-cli group), in place of --address"
                                     : "The sensor of a saved group of one (tavo-cli group), in place of --address");
  _group->excludes(_address);
  _xbee = command->add_option("--xbee", _given->port, "Serial port of the local XBee radio");
  _xbee->excludes(_serial)->excludes(_bled112)->excludes(_backend);
  if (addresses == Addresses::many) {
    _xbee_address = command->add_option("--xbee-address", _addresses_given->addresses,
                                        "64-bit address of a sensor's XBee radio, in hex (repeatable)")
                        ->take_all()
                        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  } else {
    // A plain text: a list taking one value also swallows a request body that follows the URI.
    _xbee_address = command->add_option("--xbee-address", _addresses_given->address,
                                        "64-bit address of the sensor's XBee radio, in hex");
  }
  _xbee_address->needs(_xbee);
  command->add_option("--baud", _given->baud, "Baud rate (default 115200)")->check(CLI::PositiveNumber);
  command->add_flag("--rtscts", _given->rtscts, "RTS/CTS flow control");
}

std::optional<std::string> RoadOptions::finish(Road& road) const {
  // Counts are tested rather than values, because a bare --bled112 leaves `port` empty and would
  // look as if nothing had been given.
  if (_serial->count() == 0 && _bled112->count() == 0 && _backend->count() == 0 && _xbee->count() == 0) {
    return "--serial, --bled112, --backend or --xbee is required";
  }
  if (_address->count() > 0 && (_serial->count() > 0 || _xbee->count() > 0)) {
    return "--address needs a BLE road (--bled112 or --backend)";
  }
  if (_xbee->count() > 0 && _xbee_address->count() == 0) return "--xbee-address is required with --xbee";
  if (_group->count() > 0 && (_serial->count() > 0 || _xbee->count() > 0)) {
    return "--group needs a BLE road (--bled112 or --backend)";
  }
  // Replaces all that the caller's road held. Errors returned above leave it untouched; those
  // returned below leave it partly filled.
  road = *_given;
  if (!_addresses_given->ble_address.empty()) road.addresses = {_addresses_given->ble_address};
  if (_group->count() > 0) {
    std::string problem;
    road.addresses = group_addresses(_addresses_given->group, std::cerr, problem);
    if (!problem.empty()) return problem;
    // `address()` hands out the first entry only, so a group of 3 would silently lose two sensors
    // in a one-sensor command.
    if (!_many && road.addresses.size() > 1) {
      return fmt::format("--group: the group \"{}\" holds {} sensors; this command works on one",
                         _addresses_given->group, road.addresses.size());
    }
  }
  road.kind = _backend->count() > 0 ? Road::Kind::backend
              : _bled112->count() > 0 ? Road::Kind::bled112
                                      : Road::Kind::serial;
  if (_xbee->count() > 0) {
    road.kind = Road::Kind::xbee;
    road.addresses = _addresses_given->addresses;
    // The constructor binds either the single text or the list, so the other is still empty; this
    // line acts for one-sensor commands only.
    if (!_addresses_given->address.empty()) road.addresses = {_addresses_given->address};
    for (const auto& address : road.addresses) {
      try {
        // Called for its exception alone: the road keeps the text, and a malformed address becomes
        // a usage error before the radio is opened.
        XBee64BitAddress::from_hex_string(address);
      } catch (const std::exception& e) {
        return std::string("--xbee-address: ") + e.what();
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> port_problem(const Road& road) {
  if (road.kind != Road::Kind::serial && road.kind != Road::Kind::xbee) return std::nullopt;
  struct stat st {};
  int error = 0;
  // The checks go from existence to file type to permission, and the first to fail names the
  // reason. For "/dev", `stat` succeeds, the directory test matches and the message ends in the
  // text for EISDIR.
  if (road.port.empty()) {
    error = ENOENT;
  } else if (::stat(road.port.c_str(), &st) != 0) {
    error = errno;
  } else if (S_ISDIR(st.st_mode)) {
    error = EISDIR;
  } else if (::access(road.port.c_str(), R_OK | W_OK) != 0) {
    error = errno;
  }
  if (error == 0) return std::nullopt;
  return "Cannot open the port " + road.port + ": " + std::strerror(error);
}

CLI::Validator seconds_check(bool zero_allowed) {
  // An empty return accepts the value. The text is also rewritten to the parsed number, which
  // reaches the option under `transform` but not under `check`, as that works on a copy.
  return CLI::Validator(
      [zero_allowed](std::string& text) -> std::string {
        try {
          text = fmt::format("{}", parse_seconds(text, zero_allowed));
          return {};
        } catch (const std::invalid_argument& e) {
          return e.what();
        }
      },
      zero_allowed ? "SECONDS>=0" : "SECONDS>0");
}

std::string bled112_port(const std::string& given) {
  if (!given.empty()) return given;
  auto found = enumerate_bled112_adapters();
  if (found.empty()) throw IoError("No BLE dongle found. Plug in a BLE dongle.");
  return found.front();
}

std::vector<std::string> backend_choices() {
  std::vector<std::string> names{"auto"};
  for (const auto& [name, factory] : device_gui::BLE_BACKENDS()) names.push_back(name);
  return names;
}

CLI::Option* add_backend_options(CLI::App* command, std::string& backend, std::optional<int>& sensors) {
  auto* option = command->add_option("--backend", backend, "BLE back end: sim, bled112, osble, nordic or auto")
                     ->check(CLI::IsMember(backend_choices()));
  command->add_option("--sensors", sensors, "Simulated sensors of --backend sim (default 5)")
      ->check(CLI::Range(1, 1000))
      ->needs(option);
  return option;
}

std::unique_ptr<device_gui::BleBackend> make_cli_backend(const std::string& name, std::optional<int> sensors) {
  // Built here because `make_backend` is given just the name and so cannot receive the number of
  // sensors; for other names `sensors` is ignored.
  if (name == "sim") {
    device_gui::SimFleetOptions options;
    options.sensors = static_cast<std::size_t>(sensors.value_or(5));
    options.seed = 20231;
    return std::make_unique<device_gui::SimBackend>(std::nullopt, options);
  }
  return device_gui::make_backend(name);
}

namespace {

// A channel through a back end: the back end and the acquired adapter live as long as the client.
struct BackendChannel {
  // Members are destroyed in reverse order, so the lease ends before its back end goes; the
  // destructor drops this channel's client ahead of both.
  std::unique_ptr<device_gui::BleBackend> backend;
  std::optional<device_gui::ClientLease> lease;
  std::shared_ptr<RestClient> rest;
  ~BackendChannel() { rest.reset(); }
};

// The local radio on `port`, entered; one per port while any channel holds it, since the radio's
// port is held by one opening at a time and its frames are routed to every sensor behind it.
std::shared_ptr<XBeeClient> local_xbee(const std::string& port, int baud) {
  static std::mutex mutex;
  // Weak entries let the radio go with its last channel; an expired entry stays in the map until
  // the next opening replaces it.
  static std::map<std::string, std::weak_ptr<XBeeClient>> open;
  // Held through `enter` as well, so two parallel jobs cannot both find the port unopened; the
  // second waits, then shares the first one's radio.
  std::lock_guard lock(mutex);
  // `baud` counts only for the call that opens the port; later calls get the radio as it is.
  if (auto radio = open[port].lock()) return radio;
  auto radio = std::make_shared<XBeeClient>(port, baud);
  radio->enter();
  // Stored only after `enter` has returned: if that throws, the entry stays empty and the next
  // call tries afresh.
  open[port] = radio;
  return radio;
}

}  // namespace

std::shared_ptr<RestClient> open_sensor_client(const Road& road, const std::optional<std::string>& address,
                                               const RestClientOptions& options, double connect_timeout) {
  switch (road.kind) {
    case Road::Kind::backend: {
      auto channel = std::make_shared<BackendChannel>();
      channel->backend = make_cli_backend(road.backend, road.sensors);
      channel->lease.emplace(channel->backend->acquire());
      channel->rest = ble_device(channel->lease->client(), false, address, connect_timeout, /*connect_retries=*/3,
                                 std::nullopt, DEFAULT_CLIENT_KIND, options);
      // Points at the client but shares ownership of the whole channel; returning `rest` itself
      // would let the lease and back end go as this function ends.
      return std::shared_ptr<RestClient>(channel, channel->rest.get());
    }
    case Road::Kind::bled112:
      return ble_with_bled112_device(bled112_port(road.port), address, connect_timeout, /*connect_retries=*/3,
                                     std::nullopt, DEFAULT_CLIENT_KIND, options);
    case Road::Kind::xbee:
      return xbee_device(local_xbee(road.port, road.baud), address.value_or(""), DEFAULT_CLIENT_KIND, options);
    case Road::Kind::serial:
      break;
  }
  return serial_device(road.port, road.baud, road.rtscts, std::nullopt, DEFAULT_CLIENT_KIND, options);
}

BleDeviceSet scan_pass(device_gui::BleWorkExecutor& executor, double seconds) {
  // The executor supplies the client and runs the job; `result` makes the caller wait for the
  // devices, so the call blocks for the whole pass.
  return executor
      .submit("scan_pass",
              [seconds](const device_gui::BleClientPtr& client) {
                return BleByteStream::static_scan_devices(*client, NotSet, std::nullopt, seconds).devices;
              })
      .result();
}

}  // namespace tavo_cli
