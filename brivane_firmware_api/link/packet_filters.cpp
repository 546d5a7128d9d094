#include "brivane_firmware_api/link/packet_filters.hpp"

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/link/packet.hpp"

namespace brivane_firmware_api {

namespace {

Logger& device_log() { return get_logger("device:log"); }
Logger& device_log2() { return get_logger("brivane.device.log"); }

// The device's own log entries are noisy; only errors reach the application log by default.
const bool device_loggers_configured = [] {
  device_log().set_level(LogLevel::error);
  device_log2().set_level(LogLevel::error);
  return true;
}();

LogLevel host_level(const std::string& device_level) {
  if (device_level == "fatal") return LogLevel::critical;
  if (device_level == "error") return LogLevel::error;
  if (device_level == "warning") return LogLevel::warning;
  if (device_level == "message" || device_level == "verbose") return LogLevel::info;
  return LogLevel::debug;
}

Transmission& require(const std::shared_ptr<Transmission>& transmission) {
  if (!transmission) throw InvalidValue("a filter needs a transmission to wrap");
  return *transmission;
}

}  // namespace

PacketFilter::PacketFilter(std::shared_ptr<Transmission> transmission)
    : _transmission(std::move(transmission)),
      _consumer(
          require(_transmission),
          [this](const Event& event) {
            if (!_take(event)) _queue->push(event);
          },
          nullptr,
          [this] {
            _on_shutdown();
            _queue->push(std::nullopt);
          }) {}

PacketFilter::~PacketFilter() { _join(); }

void PacketFilter::_join() {
  // The consumer ends when the wrapped sequence ends, which closing brings about.
  _transmission->close();
  _consumer.join();
}

void PacketFilter::start() {
  _transmission->start();
  _consumer.start();
}

void PacketFilter::close() { _transmission->close(); }

void PacketFilter::push(ByteView packet) { _transmission->push(packet); }

EventSequence PacketFilter::event_source() { return EventSequence::from_queue(_queue); }

PacketLogFilter::~PacketLogFilter() { _join(); }

bool PacketLogFilter::_take(const Event& event) {
  (void)device_loggers_configured;
  if (event.meta != Transmission::META_INCOMING || !PacketLog::probe(event.data)) return false;
  PacketLog packet = PacketLog::parse(event.data);
  LogLevel level = host_level(packet.level);
  std::string text = packet.str();
  device_log().logf(level, "device:{}", text);
  device_log2().logf(level, "device:{}", text);
  return true;
}

}  // namespace brivane_firmware_api
