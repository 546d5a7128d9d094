#pragma once
// A simulated pair (or more) of XBee radios: a local radio on a pseudo-terminal that speaks API
// frames in escaped mode, and remote radios reached over a simulated radio link, each with a
// simulated sensor behind it that takes the link's packets directly (one packet per radio frame,
// no serial framing) and answers through a JSON REST server.
//
//   VirtualXBee radios;
//   auto& remote = radios.add_remote();          // address 0013A20041000001, a default sensor
//   radios.start();
//   std::cout << radios.port() << remote.address();   // a host opens the port as its local XBee
//   ...
//   radios.close();                              // every thread has ended when this returns
//
// Every transmit request gets its transmit status (unless its frame id is 0, which asks for
// none): delivered, or "address not found" when no remote radio has the destination address.
// Bytes before the first start delimiter (a programmable module's boot commands) are ignored.
// Threads: one reader of the pseudo-terminal that also delivers to the remotes' links; each
// remote's REST server runs on the radios' shared event loop.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble/xbee/xbee_frames.hpp"
#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "sim/serial/pty_stream.hpp"
#include "sim/serial/sensor.hpp"

namespace sim {

struct SimXBeeRemoteOptions {
  // 1 to 16 hex digits; empty: the next of 0013A20041000001, 0013A20041000002, ...
  std::string address;
  SensorIdentity identity;
};

class VirtualXBee;
class SimRadioLink;

class SimXBeeRemote {
 public:
  ~SimXBeeRemote();
  SimXBeeRemote(const SimXBeeRemote&) = delete;
  SimXBeeRemote& operator=(const SimXBeeRemote&) = delete;

  // 16 upper-case hex digits.
  std::string address() const { return fmt::format("{:016X}", _address); }
  std::uint64_t address_value() const { return _address; }
  SimulatedSensor& sensor() { return _sensor; }
  // Packets that crossed the radio link, each way.
  std::size_t packets_from_host() const { return _from_host.load(); }
  std::size_t packets_to_host() const { return _to_host.load(); }
  // Requests the sensor has begun answering and not finished: never above 1 while the host sends
  // one request at a time.
  std::size_t most_requests_at_once() const { return _most_at_once.load(); }

 private:
  friend class VirtualXBee;
  friend class SimRadioLink;
  SimXBeeRemote(VirtualXBee& radios, std::uint64_t address, SensorIdentity identity);

  VirtualXBee& _radios;
  const std::uint64_t _address;
  SimulatedSensor _sensor;
  std::shared_ptr<SimRadioLink> _link;
  std::unique_ptr<brivane_firmware_api::JsonRestServer> _server;
  std::atomic<std::size_t> _from_host{0};
  std::atomic<std::size_t> _to_host{0};
  std::atomic<std::size_t> _at_once{0};
  std::atomic<std::size_t> _most_at_once{0};
};

class VirtualXBee {
 public:
  // Creates the pseudo-terminal; IoError when none can be made.
  VirtualXBee();
  ~VirtualXBee();
  VirtualXBee(const VirtualXBee&) = delete;
  VirtualXBee& operator=(const VirtualXBee&) = delete;

  // The port a host opens as its local XBee.
  const std::string& port() const { return _stream->slave_path(); }

  // Before start(). InvalidValue for an address that is no 64-bit address or is taken.
  SimXBeeRemote& add_remote(SimXBeeRemoteOptions options = {});
  std::vector<SimXBeeRemote*> remotes();

  void start();
  // Idempotent.
  void close();

  // Transmit requests taken, and those for an address no remote radio has.
  std::size_t transmit_requests() const { return _requests.load(); }
  std::size_t unknown_destinations() const { return _unknown.load(); }
  // Bytes toward the host as they are: damaged frames for tests.
  void write_raw(brivane_firmware_api::ByteView bytes);

 private:
  friend class SimRadioLink;
  friend class SimXBeeRemote;
  void _run_reader();
  void _handle_request(brivane_firmware_api::TransmitRequest& request);
  void _send_to_host(const brivane_firmware_api::XBeeApiFrame& frame);

  std::shared_ptr<PtyDeviceStream> _stream;
  brivane_firmware_api::EventLoopThread _loop{"sim-xbee"};
  std::mutex _write_mutex;
  std::vector<std::unique_ptr<SimXBeeRemote>> _remotes;
  std::atomic<std::size_t> _requests{0};
  std::atomic<std::size_t> _unknown{0};
  bool _started = false;
  bool _closed = false;
  brivane_firmware_api::WorkerThread _reader;
};

}  // namespace sim
