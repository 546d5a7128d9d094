#pragma once
// How a command reaches its sensor: the road options every sensor command takes, in one place,
// and the one way to open a REST client on the road given.
//
//   Road road;
//   RoadOptions options(subcommand);        // --serial, --bled112, --backend, --address, --group,
//                                           // --xbee, --xbee-address, --baud, --rtscts
//   ... parse ...
//   if (auto problem = options.finish(road)) return usage_error(*problem);
//   auto client = open_sensor_client(road, road.address(), rest_options);

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble/ble.hpp"

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

namespace brivane_firmware_api {
class RestClient;
struct RestClientOptions;
}  // namespace brivane_firmware_api

namespace device_gui {
class BleBackend;
class BleWorkExecutor;
}

namespace tavo_cli {

struct Road {
  enum class Kind { serial, bled112, backend, xbee };
  Kind kind = Kind::serial;
  std::string backend;                 // a BLE back end's name ("sim", "bled112", ..., "auto")
  std::optional<int> sensors;          // the simulated back end's number of sensors
  std::string port;                    // the serial port, the dongle's (empty: the first dongle found),
                                       // or the local XBee radio's
  std::vector<std::string> addresses;  // BLE: the sensors asked for (none: the only one near);
                                       // XBee: the 64-bit addresses of the sensors' radios
  int baud = 115200;                   // serial and XBee
  bool rtscts = false;                 // serial only

  bool ble() const { return kind != Kind::serial && kind != Kind::xbee; }
  // The one sensor asked for; absent: the only one near.
  std::optional<std::string> address() const;
};

class RoadOptions {
 public:
  enum class Addresses { one, many };
  explicit RoadOptions(CLI::App* command, Addresses addresses = Addresses::one);

  // After parsing: fills `road` from the options given. A usage error's text when no road, or
  // an option that does not fit the road, was given.
  std::optional<std::string> finish(Road& road) const;

  // An option that only a BLE road takes can name this one in `needs`.
  CLI::Option* ble_option() const { return _bled112; }

 private:
  CLI::Option* _serial;
  CLI::Option* _bled112;
  CLI::Option* _backend;
  CLI::Option* _address;
  CLI::Option* _xbee;
  CLI::Option* _xbee_address;
  CLI::Option* _group;
  bool _many;
  // Parsed values, copied into the road by `finish`.
  std::shared_ptr<Road> _given;
  struct AddressesGiven {
    std::string ble_address;             // --address of one sensor
    std::string address;                 // one sensor
    std::vector<std::string> addresses;  // many
    std::string group;                   // --group: the sensors of a saved group
  };
  std::shared_ptr<AddressesGiven> _addresses_given;
};

// A serial or XBee road whose port cannot be opened: one line saying why ("Cannot open the port
// /dev/ttyX: No such file or directory"), found at once, without touching the port. Absent for
// a usable port and for BLE roads.
std::optional<std::string> port_problem(const Road& road);

// A time in seconds (see parse_seconds) for an option's transform: "nan", "inf", values over a
// day, negatives and text are usage errors that name the range in words.
CLI::Validator seconds_check(bool zero_allowed);

// The dongle's port: the one given, else the first dongle plugged in (IoError "No BLE dongle
// found. Plug in a BLE dongle." when there is none).
std::string bled112_port(const std::string& given);

// The back ends --backend takes, "auto" first.
std::vector<std::string> backend_choices();
// Adds --backend and --sensors to `command`; the latter needs the former.
CLI::Option* add_backend_options(CLI::App* command, std::string& backend, std::optional<int>& sensors);
// The back end named by --backend. The simulated one has `sensors` sensors (default 5) at the
// same addresses on every run, so a scan's addresses serve the next command.
std::unique_ptr<device_gui::BleBackend> make_cli_backend(const std::string& name, std::optional<int> sensors);
// One scan pass of `seconds` as a job of the back end's executor, as the scan frame runs it.
brivane_firmware_api::BleDeviceSet scan_pass(device_gui::BleWorkExecutor& executor, double seconds);

// A REST client, not started, to the sensor on `road`; on a BLE road the sensor at `address` (the
// only one near when absent), reached within `connect_timeout` seconds per attempt. On a back
// end's road the client holds the back end and the acquired adapter until it goes.
// On an XBee road the sensor behind the radio at `address`, through the local radio on the road's
// port, which is opened here and shared by every client on that port until the last one is gone.
std::shared_ptr<brivane_firmware_api::RestClient> open_sensor_client(
    const Road& road, const std::optional<std::string>& address,
    const brivane_firmware_api::RestClientOptions& options, double connect_timeout = 3);

}  // namespace tavo_cli
