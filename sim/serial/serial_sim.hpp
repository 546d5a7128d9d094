#pragma once
// A simulated sensor served on a pseudo-terminal: the device side of the serial framing with a
// JSON REST server on top, on an event loop of its own.
//
//   SerialSensorSim sim;            // creates the pseudo-terminal
//   sim.start();
//   std::cout << sim.slave_path();  // a host opens this as its serial port
//   ...
//   sim.stop();                     // every thread of the simulation has ended when this returns

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "brivane_firmware_api/link/transmission.hpp"
#include "sim/serial/pty_stream.hpp"
#include "sim/serial/sensor.hpp"

namespace sim {

class SerialSensorSim {
 public:
  explicit SerialSensorSim(SensorIdentity identity = {},
                           std::optional<brivane_firmware_api::TransmissionSettings> settings = std::nullopt);
  ~SerialSensorSim();
  SerialSensorSim(const SerialSensorSim&) = delete;
  SerialSensorSim& operator=(const SerialSensorSim&) = delete;

  const std::string& slave_path() const { return _stream->slave_path(); }
  SimulatedSensor& sensor() { return _sensor; }

  // The sensor is switched on when the first host opens the port: the framing primes the link
  // with a window of packets when it starts, and with nobody on the line they would each fail
  // their answer time-out (two dozen warnings before anyone came). Returns at once.
  void start();
  // Idempotent.
  void stop();

 private:
  SimulatedSensor _sensor;
  std::shared_ptr<PtyDeviceStream> _stream;
  std::shared_ptr<brivane_firmware_api::TransmissionSerial> _transmission;
  brivane_firmware_api::EventLoopThread _loop{"sim-serial"};
  std::unique_ptr<brivane_firmware_api::JsonRestServer> _server;
  bool _stopped = false;
  std::mutex _start_mutex;
  std::condition_variable _start_cv;
  bool _stop_starting = false;
  std::thread _starter;
};

}  // namespace sim
