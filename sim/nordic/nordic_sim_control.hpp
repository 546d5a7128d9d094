#pragma once
// The test side of the simulated nRF52 connectivity dongle. The simulation is a shared object
// (sim_nordic_driver) that the Nordic client loads as its dongle adapter; besides the adapter's
// entry it exports one for tests:
//
//   extern "C" sim::nordic::Control* tavo_nordic_sim_control();
//
// Inside, the simulated dongle's radio is a fleet of simulated sensors behind a virtual BLED112
// that the module drives itself, so the sensors serve their REST resources over the byte-stream
// service exactly as they do behind the virtual BLED112. What the client configured and asked for
// is recorded here, for tests to check. Only standard types cross the boundary: the module keeps
// its own copy of the device library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::nordic {

inline constexpr const char* CONTROL_ENTRY_POINT = "tavo_nordic_sim_control";

struct SensorSpec {
  std::string address;  // "C4:7A:11:22:12:34"; empty: a fresh random static address
  int status = 1;       // the advertised and served device status (1: ready)
};

struct ScanRecord {
  int interval_ms = 0;
  int window_ms = 0;
  int duration_s = 0;
  double wait_s = 0;
};

struct ConnectRecord {
  std::string address;  // as the client's address record has it, most significant first
  int address_type = -1;
  int preferred_mtu = 0;
  double timeout_s = 0;
};

struct Record {
  std::vector<std::string> dongle_ports;  // of every dongle object created
  int vendor_uuid_count = -1;             // of the last configuration
  int max_att_mtu = -1;
  int event_length = -1;
  double min_interval_ms = -1;            // the last default connection parameters
  double max_interval_ms = -1;
  int supervision_timeout_ms = -1;
  int slave_latency = -1;
  int opens = 0;
  int closes = 0;
  std::vector<ScanRecord> scans;
  std::vector<ConnectRecord> connects;  // every attempt
  std::vector<int> mtu_exchanges;       // the MTU asked for in each exchange
  std::size_t largest_write_without_response = 0;
  int subscribes = 0;
  int unsubscribes = 0;
};

class Control {
 public:
  virtual ~Control() = default;
  // Closes every dongle and the fleet, and forgets the record and the fault switches.
  virtual void reset() = 0;
  // A sensor within reach of the dongle; its address text.
  virtual std::string add_sensor(const SensorSpec& spec) = 0;
  virtual Record record() const = 0;

  // Fault switches for the next connection attempts: they fail with `error`, or end without a
  // connection as an attempt that times out does.
  virtual void fail_connects(int count, const std::string& error) = 0;
  virtual void time_out_connects(int count) = 0;
  // The peer's own MTU limit (247 by default).
  virtual void set_peer_mtu(int mtu) = 0;
  // The next `count` opens of a dongle fail: with a standard error "the port is busy", or with
  // `foreign` an object of no error class at all, as a library of another make may throw.
  virtual void fail_opens(int count, bool foreign) = 0;
  // The link to that sensor is lost, as when the sensor walks out of reach.
  virtual void drop_link(const std::string& address) = 0;
  // While on, discovery, reads, writes with response and subscriptions end without finishing
  // within their wait (they answer false or no value), as a peer that stopped answering leaves them.
  virtual void time_out_operations(bool on) = 0;
  // Delivers a notification through the last callback the client subscribed for each
  // characteristic of the current or last connection, unsubscribed or not, as a library might
  // deliver one that was under way; the number of callbacks called.
  virtual std::size_t deliver_late_notification(const std::vector<std::uint8_t>& value) = 0;
};

using ControlFunction = Control* (*)();

}  // namespace sim::nordic
