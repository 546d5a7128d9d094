#include "sim/serial/serial_sim.hpp"

#include <chrono>

#include "brivane_firmware_api/core/log.hpp"

namespace sim {

using namespace brivane_firmware_api;

namespace {

// A pseudo-terminal answers at once, so the sensor's own packets need no long answer time-out.
// Short matters: the framing primes the link when it starts, and with nobody listening yet those
// frames fill the window until they have failed; a host arriving meanwhile would wait that long.
TransmissionSettings default_sim_settings() {
  return TransmissionSettings(230, 8, 512, 8, 2, /*ack_timeout=*/0.25);
}

}  // namespace

SerialSensorSim::SerialSensorSim(SensorIdentity identity, std::optional<TransmissionSettings> settings)
    : _sensor(std::move(identity)),
      _stream(std::make_shared<PtyDeviceStream>()),
      _transmission(std::make_shared<TransmissionSerial>(_stream, settings ? *settings : default_sim_settings())) {
  _server = std::make_unique<JsonRestServer>(_transmission, nullptr, &_loop.loop());
  _server->register_module(_sensor.module());
  _server->register_module(_sensor.storage().module());
  _sensor.storage().attach(_transmission);
  _sensor.storage().set_link_dropper([stream = _stream] { stream->close(); });
  _server->register_module(_sensor.bootloader().module());
  _sensor.bootloader().set_link_dropper([stream = _stream] { stream->close(); });
}

SerialSensorSim::~SerialSensorSim() { stop(); }

void SerialSensorSim::start() {
  if (_starter.joinable()) return;
  _starter = std::thread([this] {
    try {
      std::unique_lock lock(_start_mutex);
      while (!_stop_starting) {
        if (_stream->host_connected()) {
          _server->start();
          return;
        }
        // A host opening the port sends nothing the sensor could wait for; the line is looked at
        // again as often as the stream does.
        _start_cv.wait_for(lock, std::chrono::milliseconds(20));
      }
    } catch (const std::exception& e) {
      get_logger("sim.serial").error("the simulated sensor did not start: {}", e.what());
    }
  });
}

void SerialSensorSim::stop() {
  if (_stopped) return;
  _stopped = true;
  {
    std::lock_guard lock(_start_mutex);
    _stop_starting = true;
  }
  _start_cv.notify_all();
  if (_starter.joinable()) _starter.join();
  _sensor.storage().detach(_transmission.get());
  if (_server->running() || _server->accepting()) _server->stop();
  _server.reset();
  _transmission->close();
  _loop.stop();
}

}  // namespace sim
