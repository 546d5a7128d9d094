#include "sim/fleet/fleet.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "brivane_firmware_api/ble/sensor_profile.hpp"
#include "brivane_firmware_api/rest/device_status.hpp"
#include "brivane_firmware_api/core/ble_address.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace sim {

using namespace brivane_firmware_api;

namespace {

Logger& fleet_log() { return get_logger("brivane.sim.fleet"); }

// The answer time-out of the device side: a frame of 230 bytes needs a few connection events each
// way, and a full window queued behind it a few dozen more.
TransmissionSettings default_fleet_settings() { return TransmissionSettings(230, 8, 512, 8, 2, /*ack_timeout=*/1.0); }

// The length byte counts the type byte but not itself: the 6 bytes of manufacturer data below get
// length 7 and take 8 bytes in all.
void append_element(Bytes& data, std::uint8_t type, ByteView value) {
  data.push_back(static_cast<std::uint8_t>(value.size() + 1));
  data.push_back(type);
  data.insert(data.end(), value.begin(), value.end());
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// ---- advertising ---------------------------------------------------------------------------------

Bytes sensor_advertising(const std::string& name, DeviceStatus status, bool occupied, std::uint16_t beacon) {
  Bytes data{0x02, 0x01, 0x06};
  append_element(data, 0x09, text_bytes(name));
  // The status sits in the low four bits and the occupied flag in bit 5, so status 2 on an
  // occupied sensor gives 0x22.
  auto status_byte = static_cast<std::uint8_t>((static_cast<int>(status) & 0x0F) | (occupied ? 0x20 : 0x00));
  const Bytes manufacturer{static_cast<std::uint8_t>(ZINTORA_BLE_COMPANY_ID & 0xFF),
                           static_cast<std::uint8_t>(ZINTORA_BLE_COMPANY_ID >> 8),
                           0x00,  // format version
                           status_byte, static_cast<std::uint8_t>(beacon & 0xFF), static_cast<std::uint8_t>(beacon >> 8)};
  append_element(data, 0xFF, manufacturer);
  return data;
}

// Carries the service UUID apart from the advertising data. With a ten-character name that data
// already takes 3 + 12 + 8 = 23 of the 31 bytes of a legacy advertisement, and a 128-bit UUID
// element needs 18 more.
Bytes sensor_scan_response() {
  Bytes data;
  append_element(data, 0x07, sim::uuid_bytes(BYTE_STREAM_SERVICE_UUID));
  return data;
}

// ---- the device side of the byte stream ------------------------------------------------------------

// What the host writes to …4202 arrives as received chunks; what the framing writes goes out as
// notifications on …4201, as many as the peripheral's notification queue takes now. A write waits
// (briefly, again and again) while the queue is full or the host has not subscribed yet, as the
// sensor's firmware holds its bytes until the host can take them.
class FleetByteStream : public ByteStream {
 public:
  // Both sizes are raised to at least 1: write() divides by the payload, and a window of 0 packets
  // would never send a byte.
  FleetByteStream(std::shared_ptr<sim::SimPeripheral> peripheral, std::uint16_t out_handle, std::size_t payload,
                  std::size_t max_packets, std::function<void(std::size_t, std::size_t)> sent)
      : _peripheral(std::move(peripheral)),
        _out_handle(out_handle),
        _payload(std::max<std::size_t>(payload, 1)),
        _max_packets(std::max<std::size_t>(max_packets, 1)),
        _sent(std::move(sent)) {}

  void start() override {}

  void close() override {
    {
      std::lock_guard lock(_mutex);
      if (_closed) return;
      _closed = true;
    }
    // Nothing follows this end marker, because received() pushes only under the lock and only
    // while _closed is false. The notify then wakes a write() that is waiting for room.
    _queue->push(std::nullopt);
    _cv.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(_mutex);
    return _closed;
  }

  EventSequence event_source() override { return EventSequence::from_queue(_queue); }

  void received(const Bytes& data) {
    if (data.empty()) return;
    std::lock_guard lock(_mutex);
    if (!_closed) _queue->push(Event{data, {}});
  }

  // Returns how many bytes were taken, which can be fewer than the buffer holds; the caller sends
  // the rest with another call. Blocks until the peripheral takes something, and throws IoError
  // once the link is closed or lost.
  std::size_t write(ByteView buffer) override {
    if (buffer.empty()) return 0;
    while (true) {
      if (closed()) throw IoError("the BLE link is closed");
      std::size_t n = std::min(buffer.size(), _max_packets * _payload);
      while (true) {
        switch (_peripheral->notify(_out_handle, buffer.first(n))) {
          case sim::NotifyResult::ok:
            // Packets are rounded up: 50 bytes at a payload of 20 count as 3. No lock is held
            // here, as the callback may drop the link, and the disconnect hook closes this very
            // stream.
            if (_sent) _sent((n + _payload - 1) / _payload, n);
            return n;
          case sim::NotifyResult::not_connected:
            // Closing first makes later writes fail at the check above and ends the event sequence
            // for the reader.
            close();
            throw IoError("the BLE link is lost");
          case sim::NotifyResult::not_subscribed:
            n = 0;
            break;
          case sim::NotifyResult::no_buffer:
            // Halves the number of whole packets until the queue takes them. With a payload of 20
            // and 160 bytes to send, the tries are 160, 80, 40 and 20 bytes; if even one packet
            // does not fit, n becomes 0 and the outer loop waits.
            n = n <= _payload ? 0 : std::max(_payload, ((n + _payload - 1) / _payload / 2) * _payload);
            break;
        }
        if (n == 0) break;
      }
      std::unique_lock lock(_mutex);
      // Only close() signals _cv, so room in the queue or a new subscription is found by trying
      // again every 2 ms.
      _cv.wait_for(lock, std::chrono::milliseconds(2), [this] { return _closed; });
    }
  }

 private:
  std::shared_ptr<sim::SimPeripheral> _peripheral;
  const std::uint16_t _out_handle;
  const std::size_t _payload;
  const std::size_t _max_packets;
  std::function<void(std::size_t, std::size_t)> _sent;  // notifications and bytes the dongle took
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  bool _closed = false;
  std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
};

// ---- one sensor ----------------------------------------------------------------------------------

struct FleetSensor::Link {
  // Exists from the connect on, while the transmission and server below stay null until the worker
  // starts the link. They remain null if the stream closed before that, so _stop_link() checks
  // both.
  std::shared_ptr<FleetByteStream> stream;
  std::shared_ptr<TransmissionSerial> transmission;
  std::unique_ptr<JsonRestServer> server;
};

void FleetSensor::set_status(DeviceStatus status, bool occupied) {
  {
    std::lock_guard lock(_mutex);
    _occupied = occupied;
  }
  _sensor.set_status(status);  // the listener advertises it
}

FleetSensor::FleetSensor(SensorFleet& fleet, FleetSensorOptions options, std::string address, SensorIdentity identity)
    : _fleet(fleet),
      _options(std::move(options)),
      _address(std::move(address)),
      _name("TAVO " + _address.substr(12)),
      _sensor(std::move(identity)),
      _without_in_pending(_options.first_connection_without_in),
      _drop_after(_options.drop_after_notifications) {
  _occupied = _options.occupied;
  _sensor.set_status(_options.status);
  // What the sensor advertises follows its status, however it changes (a download sets it ready).
  _sensor.set_status_listener([this](DeviceStatus status) {
    bool occupied = false;
    std::vector<std::shared_ptr<sim::SimPeripheral>> peripherals;
    {
      std::lock_guard lock(_mutex);
      occupied = _occupied;
      peripherals = _peripherals;
    }
    const Bytes advertising = sensor_advertising(_name, status, occupied, _options.beacon);
    for (const auto& peripheral : peripherals) peripheral->set_adv_data(advertising);
  });
}

FleetSensor::~FleetSensor() = default;

int FleetSensor::ant_id() const {
  // The last two octets, as a host derives it from the address text.
  int high = std::stoi(_address.substr(12, 2), nullptr, 16);
  int low = std::stoi(_address.substr(15, 2), nullptr, 16);
  return (high << 8) | low;
}

// Counts from now on: after 40 notifications on the current link, a count of 10 sets the limit to
// 50. A count of 0 drops a current link at once. Without a link the count applies to the next
// connection, where 0 means its first notification.
void FleetSensor::drop_link_after_notifications(std::size_t count) {
  bool now = false;
  {
    std::lock_guard lock(_mutex);
    now = _link && count == 0;
    if (!now) _drop_after = (_link ? _notifications : 0) + count;
  }
  // Made after the lock is released, because dropping the link leads to _on_disconnect(), which
  // takes the same mutex.
  if (now) _linked_peripheral()->drop_link();
}

std::shared_ptr<sim::SimPeripheral> FleetSensor::_linked_peripheral() const {
  std::lock_guard lock(_mutex);
  return _peripherals.at(_linked);
}

std::size_t FleetSensor::links_started() const {
  std::lock_guard lock(_mutex);
  return _links_started;
}

bool FleetSensor::link_running() const {
  std::lock_guard lock(_mutex);
  return _links_running > 0;
}

std::size_t FleetSensor::bytes_to_host() const {
  std::lock_guard lock(_mutex);
  return _bytes_to_host;
}

std::size_t FleetSensor::bytes_from_host() const {
  std::lock_guard lock(_mutex);
  return _bytes_from_host;
}

void FleetSensor::_attach(std::vector<std::shared_ptr<sim::SimPeripheral>> peripherals) {
  {
    std::lock_guard lock(_mutex);  // the status listener reads them from the server's thread
    _peripherals = std::move(peripherals);
  }
  for (std::size_t i = 0; i < _peripherals.size(); ++i) {
    _peripherals[i]->on_connect([this, i] { _on_connect(i); });
    _peripherals[i]->on_disconnect([this, i](std::uint16_t) { _on_disconnect(i); });
    _peripherals[i]->on_write([this, i](std::uint16_t handle, const Bytes& data) { _on_write(i, handle, data); });
  }
}

void FleetSensor::_on_connect(std::size_t i) {
  auto link = std::make_shared<Link>();
  // The stream is ready before the link is published, so bytes the host writes before the worker
  // has started the server wait in its queue.
  link->stream = std::make_shared<FleetByteStream>(_peripherals[i], _handles.out_value, _options.timing.payload,
                                                   _options.timing.notify_queue_packets,
                                                   [this](std::size_t packets, std::size_t bytes) {
                                                     _count_notifications(packets, bytes);
                                                   });
  {
    std::lock_guard lock(_mutex);
    _link = link;
    _linked = i;
    // Notifications are counted per link, while the byte totals run on over all connections.
    _notifications = 0;
    ++_links_started;
  }
  fleet_log().debug("{}: connected, starting link", _name);
  // Starting can take long, and this hook must not hold up the dongle's thread, so the worker does
  // it.
  _fleet._post([this, link] { _start_link(link); });
}

void FleetSensor::_on_disconnect(std::size_t i) {
  std::shared_ptr<Link> link;
  bool restore = false;
  {
    std::lock_guard lock(_mutex);
    if (i != _linked) return;  // not the dongle that held the link
    // Whoever takes _link under the lock, this hook or SensorFleet::close(), posts the stop. The
    // other finds it empty, so a link is stopped once.
    link = std::move(_link);
    _link.reset();
    restore = std::exchange(_without_in_pending, false);
  }
  // The first connection saw the database without …4202; later ones get the whole service.
  if (restore) {
    // This dongle's peripheral at once (the next connection may follow right away); the other
    // dongles' from the worker, since a dongle's thread must not wait for another dongle's.
    _peripherals[i]->set_database(sim::byte_stream_database(nullptr, true));
    if (_peripherals.size() > 1) {
      _fleet._post([this, i] {
        for (std::size_t k = 0; k < _peripherals.size(); ++k) {
          if (k != i) _peripherals[k]->set_database(sim::byte_stream_database(nullptr, true));
        }
      });
    }
  }
  if (!link) return;
  fleet_log().debug("{}: disconnected, stopping link", _name);
  // Closed here rather than by the worker: a start still waiting in the queue then gives up at its
  // first check, and a write() blocked on a full queue ends instead of holding up the stop.
  link->stream->close();
  _fleet._post([this, link] { _stop_link(link); });
}

void FleetSensor::_on_write(std::size_t i, std::uint16_t handle, const Bytes& data) {
  // Writes to other attributes, such as the subscription to notifications, are not stream data.
  if (handle != _handles.in_value) return;
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(_mutex);
    if (i != _linked) return;
    link = _link;
    _bytes_from_host += data.size();
  }
  if (link) link->stream->received(data);
}

// Runs on the worker. The modules are all registered before the server starts, so the first
// request already finds its route. If a step throws, the stream is closed and the half-built link
// stays until the disconnect or close() hands it to _stop_link().
void FleetSensor::_start_link(const std::shared_ptr<Link>& link) {
  if (link->stream->closed()) return;  // the connection ended before its link could start
  try {
    auto settings = _options.transmission_settings ? *_options.transmission_settings : default_fleet_settings();
    link->transmission = std::make_shared<TransmissionSerial>(link->stream, settings);
    link->server = std::make_unique<JsonRestServer>(link->transmission, nullptr, &_fleet._loop.loop());
    link->server->register_module(_sensor.module());
    link->server->register_module(_sensor.storage().module());
    _sensor.storage().attach(link->transmission);
    // The storage and the bootloader cut the link through the sensor, which knows the dongle that
    // holds it.
    _sensor.storage().set_link_dropper([this] { drop_link_after_notifications(0); });
    link->server->register_module(_sensor.bootloader().module());
    _sensor.bootloader().set_link_dropper([this] { drop_link_after_notifications(0); });
    for (const auto& module : _options.modules) link->server->register_module(module);
    link->server->start();
    std::lock_guard lock(_mutex);
    ++_links_running;
  } catch (const std::exception&) {
    log_exception(fleet_log(), LogLevel::error, fmt::format("{}: the link did not start", _name));
    link->stream->close();
  }
}

// Takes the link apart from the top down: storage detached, server stopped and destroyed, then the
// transmission closed, since the server works on the transmission to the last. A failing stop is
// logged and the rest still goes on.
void FleetSensor::_stop_link(const std::shared_ptr<Link>& link) {
  bool was_running = link->server != nullptr;
  if (link->transmission) _sensor.storage().detach(link->transmission.get());
  try {
    if (link->server && (link->server->running() || link->server->accepting())) link->server->stop();
  } catch (const std::exception&) {
    log_exception(fleet_log(), LogLevel::warning, fmt::format("{}: stopping the link's server failed", _name));
  }
  link->server.reset();
  if (link->transmission) link->transmission->close();
  link->transmission.reset();
  if (was_running) {
    std::lock_guard lock(_mutex);
    --_links_running;
  }
  fleet_log().debug("{}: link stopped", _name);
}

void FleetSensor::_count_notifications(std::size_t packets, std::size_t bytes) {
  std::optional<std::size_t> drop;
  {
    std::lock_guard lock(_mutex);
    _notifications += packets;
    _bytes_to_host += bytes;
    // One write can add several packets, so the count may pass the limit: from 48, a write of 8
    // packets reaches 56 and triggers a limit of 50. The limit is cleared before the drop, so it
    // works once.
    if (_drop_after && _notifications >= *_drop_after) {
      _drop_after.reset();
      drop = _notifications;
    }
  }
  if (drop) {
    fleet_log().info("{}: dropping the link after {} notifications", _name, *drop);
    _linked_peripheral()->drop_link();
  }
}

// ---- the fleet -----------------------------------------------------------------------------------

SensorFleet::SensorFleet() : SensorFleet(Options{}) {}

// A given seed repeats the generated addresses, and with them names and device ids, when the
// sensors are added in the same order.
SensorFleet::SensorFleet(Options options)
    : _random(options.seed ? *options.seed : std::random_device{}()) {
  // A request for 0 dongles still creates one. The first octet of each address is its number from
  // 1 on.
  for (std::size_t i = 0; i < std::max<std::size_t>(options.dongles, 1); ++i) {
    // Each dongle has an address of its own, as real ones do.
    sim::VirtualBled112::Options dongle_options;
    dongle_options.address[0] = static_cast<std::uint8_t>(i + 1);
    _dongles.push_back(std::make_unique<sim::VirtualBled112>(dongle_options));
  }
  // Starting and stopping a link can take seconds (a server finishing its requests, the framing
  // closing); close() waits that long for every link at most.
  _worker.start("sim-fleet-tasks", [tasks = _tasks](std::stop_token) { _worker_run(*tasks); },
                {.logger = &fleet_log(), .stop_timeout = std::chrono::seconds(30)});
}

SensorFleet::~SensorFleet() { close(); }

// The caller holds _mutex, as _sensors is read here. An address is drawn again if another sensor
// has the same last two octets, because the name, ant_id() and the device id are built from just
// these.
std::string SensorFleet::_random_address() {
  std::set<std::string> taken;
  for (auto& s : _sensors) taken.insert(s->address().substr(12));
  std::uniform_int_distribution<int> octet(0, 255);
  while (true) {
    // A random static address: the two top bits of the most significant octet set.
    Bytes octets(BLE_ADDRESS_SIZE);
    for (auto& o : octets) o = static_cast<std::uint8_t>(octet(_random));
    // The last byte in memory is the first octet of the text. A random 0x15 becomes 0xD5 here.
    octets.back() = static_cast<std::uint8_t>(0xC0 | (octets.back() & 0x3F));
    std::string address = format_ble_address(octets);
    if (taken.count(address.substr(12)) == 0) return address;
  }
}

FleetSensor& SensorFleet::add_sensor(FleetSensorOptions options) {
  std::lock_guard lock(_mutex);
  if (_closed) throw std::logic_error("the fleet is closed");
  std::string address = options.address.empty() ? _random_address() : options.address;
  for (auto& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Bytes raw = parse_ble_address(address);
  SensorIdentity identity;
  identity.device_id = "TAVO-SIM-" + address.substr(12, 2) + address.substr(15, 2);
  identity.storage = options.storage;
  identity.bootloader = options.bootloader;
  if (!options.firmware_version.empty()) identity.version = options.firmware_version;
  if (!options.firmware_channel.empty()) identity.channel = options.firmware_channel;
  for (const auto& [path, value] : options.resources) identity.resources[path] = value;

  std::unique_ptr<FleetSensor> sensor(new FleetSensor(*this, options, address, identity));
  sim::PeripheralConfig config;
  config.address = raw;
  config.address_type = 1;
  config.adv_data = sensor_advertising(sensor->name(), options.status, options.occupied, options.beacon);
  config.scan_response = sensor_scan_response();
  config.rssi = options.rssi;
  config.preferred_interval = options.preferred_interval;
  config.timing = options.timing;
  auto database = sim::byte_stream_database(&sensor->_handles, !options.first_connection_without_in);
  if (options.first_connection_without_in) {
    // The handles are those of the whole service: …4202 is the last attribute.
    sim::byte_stream_database(&sensor->_handles, true);
  }
  if (_dongles.size() > 1) config.shared_link = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::shared_ptr<sim::SimPeripheral>> peripherals;
  for (auto& dongle : _dongles) {
    auto peripheral = dongle->add_peripheral(config, database);
    if (options.refuse_connects > 0) peripheral->refuse_connects(options.refuse_connects);
    peripherals.push_back(std::move(peripheral));
  }
  sensor->_attach(std::move(peripherals));
  _sensors.push_back(std::move(sensor));
  return *_sensors.back();
}

std::shared_ptr<sim::SimPeripheral> SensorFleet::add_foreign_advertiser() {
  sim::PeripheralConfig config;
  config.address = parse_ble_address("00:1B:7F:44:55:66");
  config.address_type = 0;
  config.adv_data = {0x02, 0x01, 0x06};
  append_element(config.adv_data, 0x09, text_bytes("Thermo ZX"));
  append_element(config.adv_data, 0xFF, Bytes{0xFF, 0xFF, 0x01, 0x02, 0x03});
  // A list of 16-bit service UUIDs, low byte first: 0x09, 0x18 is the service 1809 that the
  // database below contains.
  append_element(config.adv_data, 0x03, Bytes{0x09, 0x18});
  config.rssi = -70;
  sim::GattDatabase database;
  database.add_service(sim::uuid_bytes("1809"));
  return _add_everywhere(config, database);
}

// Gives a scanner broken input to cope with. A parser that believed the length 0x0F below would
// read 10 bytes past the end of the advertising data.
std::shared_ptr<sim::SimPeripheral> SensorFleet::add_malformed_advertiser() {
  sim::PeripheralConfig config;
  config.address = parse_ble_address("D2:00:00:00:BA:D0");
  config.address_type = 1;
  // Flags, then manufacturer data that claims 15 bytes and carries 5.
  config.adv_data = {0x02, 0x01, 0x06, 0x0F, 0xFF, 0xF6, 0x0B, 0x00, 0x01};
  // A name that is no UTF-8, flags without their byte, an element of length 0, then junk.
  config.scan_response = {0x05, 0x09, 'T', 0xC3, 0x28, 0xFF, 0x01, 0x01, 0x00, 0x7E, 0x7E};
  config.rssi = -80;
  return _add_everywhere(config, sim::GattDatabase{});
}

// Returns the peripheral on the first dongle only; calls on it do not go to those on the other
// dongles.
std::shared_ptr<sim::SimPeripheral> SensorFleet::_add_everywhere(const sim::PeripheralConfig& config,
                                                                 const sim::GattDatabase& database) {
  std::lock_guard lock(_mutex);
  std::shared_ptr<sim::SimPeripheral> first;
  for (auto& dongle : _dongles) {
    auto peripheral = dongle->add_peripheral(config, database);
    if (!first) first = peripheral;
  }
  return first;
}

std::vector<std::string> SensorFleet::ports() const {
  std::vector<std::string> out;
  for (const auto& dongle : _dongles) out.push_back(dongle->port());
  return out;
}

// The pointers are valid as long as the fleet exists, and close() does not remove sensors.
std::vector<FleetSensor*> SensorFleet::sensors() {
  std::lock_guard lock(_mutex);
  std::vector<FleetSensor*> out;
  for (auto& s : _sensors) out.push_back(s.get());
  return out;
}

void SensorFleet::_post(std::function<void()> task) { _tasks->push(std::move(task)); }

// Runs tasks one at a time in the order they were posted, so the start of a link is over before
// its stop begins. An empty entry ends the loop. Exceptions are caught per task, as one that
// escaped would end the thread and leave later links unstopped.
void SensorFleet::_worker_run(TaskQueue& tasks) {
  while (true) {
    auto task = tasks.pop();
    if (!task) return;
    try {
      (*task)();
    } catch (...) {
      log_exception(fleet_log(), LogLevel::error, "fleet task failed");
    }
  }
}

// A second call, such as the destructor's after an explicit close(), returns at once. The lock is
// released before the rest, because sensors() takes it again.
void SensorFleet::close() {
  {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    _closed = true;
  }
  // No hook runs once the dongle is closed; then every link still open is stopped by the worker.
  for (auto& dongle : _dongles) dongle->close();
  for (auto* sensor : sensors()) {
    std::shared_ptr<FleetSensor::Link> link;
    {
      std::lock_guard lock(sensor->_mutex);
      link = std::move(sensor->_link);
      sensor->_link.reset();
    }
    if (link) {
      link->stream->close();
      _post([sensor, link] { sensor->_stop_link(link); });
    }
  }
  // Pushed after the stops, so the worker finishes them before it ends.
  _tasks->push(std::nullopt);
  _worker.stop(std::chrono::seconds(30));
  // Comes last, because the links' servers were given this loop and may need it while they stop.
  _loop.stop();
}

}  // namespace sim
