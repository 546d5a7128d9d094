#include "sim/serial/serial_sim.hpp"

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

void SerialSensorSim::start() { _server->start(); }

void SerialSensorSim::stop() {
  if (_stopped) return;
  _stopped = true;
  _sensor.storage().detach(_transmission.get());
  if (_server->running() || _server->accepting()) _server->stop();
  _server.reset();
  _transmission->close();
  _loop.stop();
}

}  // namespace sim
