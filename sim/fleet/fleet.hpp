#pragma once
// A fleet of simulated sensors behind one or several virtual BLED112 dongles that all hear every
// sensor. Each sensor advertises as the
// real one does (name "TAVO xx:yy", manufacturer data with its status and beacon value, the
// byte-stream service in the scan response) and serves its REST resources over the GATT byte
// stream: the device side of the serial framing and a JSON REST server, started afresh for every
// connection and stopped when the connection ends.
//
//   SensorFleet fleet;
//   auto& a = fleet.add_sensor();
//   auto& b = fleet.add_sensor({.status = DeviceStatus::DOWNLOAD_READY});
//   fleet.add_foreign_advertiser();
//   std::cout << fleet.port();   // a host opens this as its BLED112 dongle
//   SensorFleet shared({.dongles = 3});  // three dongles near the same sensors; a sensor linked
//                                        // through one is silent to the others
//   ...
//   fleet.close();               // every thread of the fleet has ended when this returns
//
// Threads: the dongle's own thread runs the peripherals' hooks; one worker thread of the fleet
// starts and stops the per-connection links (that work blocks, so it never runs on the dongle's
// thread); each link runs the framing's threads and shares the fleet's event loop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "brivane_firmware_api/core/blocking_queue.hpp"
#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "brivane_firmware_api/link/transmission.hpp"
#include "sim/bled112/virtual_bled112.hpp"
#include "sim/serial/sensor.hpp"

namespace sim {

using brivane_firmware_api::Bytes;
using brivane_firmware_api::ByteView;

struct FleetSensorOptions {
  // "C4:7A:11:22:12:34" (most significant octet first); empty: a fresh random static address.
  std::string address;
  DeviceStatus status = DeviceStatus::READY;
  bool occupied = false;             // the status byte's occupied bits
  std::uint16_t beacon = 37123;      // core temperature in m°C, its value modulo 5 the quality
  std::int8_t rssi = -50;
  std::uint16_t preferred_interval = 6;  // 1.25 ms units, asked for after connecting (7.5 ms)
  sim::BleTimingModel timing{};
  // The device side's framing settings; absent: settings suited to the modelled link.
  std::optional<brivane_firmware_api::TransmissionSettings> transmission_settings;
  // The sensor's signal storage (empty unless recorded into).
  StorageSimOptions storage;
  // Resources replaced on it (a null value is not served: an older firmware's missing resource).
  std::map<std::string, brivane_firmware_api::Json> resources;
  // The sensor's bootloader (firmware upload) and its fault switches.
  BootloaderOptions bootloader;
  // The firmware version it reports and the server's id of its channel; empty: the simulated
  // sensor's own.
  std::string firmware_version;
  std::string firmware_channel;
  // Served on every link besides the sensor's own resources.
  std::vector<std::shared_ptr<brivane_firmware_api::RestModule>> modules;

  // Fault switches.
  int refuse_connects = 0;                  // the first attempts never complete
  bool first_connection_without_in = false; // …4202 missing from the first connection's database
  std::optional<std::size_t> drop_after_notifications;  // once: the link is lost after this many
};

// The advertising packet of a sensor: flags, complete local name, manufacturer data.
Bytes sensor_advertising(const std::string& name, DeviceStatus status, bool occupied, std::uint16_t beacon);
// The scan response: the complete list of 128-bit services with the byte-stream service.
Bytes sensor_scan_response();

class SensorFleet;
class FleetByteStream;

class FleetSensor {
 public:
  ~FleetSensor();
  FleetSensor(const FleetSensor&) = delete;
  FleetSensor& operator=(const FleetSensor&) = delete;

  const std::string& address() const { return _address; }
  const std::string& name() const { return _name; }  // "TAVO 12:34"
  int ant_id() const;
  SimulatedSensor& sensor() { return _sensor; }
  // The sensor as the first dongle (or dongle `i`) hears it.
  sim::SimPeripheral& peripheral(std::size_t i = 0) { return *_peripherals.at(i); }

  // What the sensor advertises and answers from now on: a new status, its byte stream occupied or
  // free. A status the host writes into "/info/settings" is advertised the same way.
  void set_status(DeviceStatus status, bool occupied = false);

  // Arms the link-loss switch again: the running or next link is lost after `count` more
  // notifications.
  void drop_link_after_notifications(std::size_t count);
  // Links started so far (one per connection).
  std::size_t links_started() const;
  // Whether a link's framing and server are running now.
  bool link_running() const;
  // Bytes that crossed the radio link so far, over every connection: the notifications' payloads
  // the dongle took toward the host, and the bytes the host wrote to the sensor.
  std::size_t bytes_to_host() const;
  std::size_t bytes_from_host() const;

 private:
  friend class SensorFleet;
  struct Link;
  FleetSensor(SensorFleet& fleet, FleetSensorOptions options, std::string address, SensorIdentity identity);
  void _attach(std::vector<std::shared_ptr<sim::SimPeripheral>> peripherals);
  // The peripheral of the dongle that holds the link now (the first one between links).
  std::shared_ptr<sim::SimPeripheral> _linked_peripheral() const;
  // Dongle thread (of dongle `i`).
  void _on_connect(std::size_t i);
  void _on_disconnect(std::size_t i);
  void _on_write(std::size_t i, std::uint16_t handle, const Bytes& data);
  // Worker thread.
  void _start_link(const std::shared_ptr<Link>& link);
  void _stop_link(const std::shared_ptr<Link>& link);
  // Called by the stream for each batch of notifications it queued.
  void _count_notifications(std::size_t packets, std::size_t bytes);

  SensorFleet& _fleet;
  const FleetSensorOptions _options;
  const std::string _address;
  const std::string _name;
  SimulatedSensor _sensor;
  sim::ByteStreamHandles _handles;
  std::vector<std::shared_ptr<sim::SimPeripheral>> _peripherals;  // one per dongle

  mutable std::mutex _mutex;
  std::shared_ptr<Link> _link;  // the connection's link, absent between connections
  std::size_t _linked = 0;      // the dongle that holds it
  std::size_t _links_started = 0;
  std::size_t _links_running = 0;
  bool _occupied = false;  // advertised with every status
  bool _without_in_pending = false;
  std::optional<std::size_t> _drop_after;
  std::size_t _notifications = 0;  // of the current link
  std::size_t _bytes_to_host = 0;
  std::size_t _bytes_from_host = 0;
};

class SensorFleet {
 public:
  struct Options {
    std::optional<std::uint32_t> seed;  // of the random addresses; absent: a random seed
    std::size_t dongles = 1;            // virtual dongles that all hear every sensor (at least 1)
  };

  SensorFleet();
  explicit SensorFleet(Options options);
  ~SensorFleet();
  SensorFleet(const SensorFleet&) = delete;
  SensorFleet& operator=(const SensorFleet&) = delete;

  // The first dongle's serial port; every dongle's.
  const std::string& port() const { return _dongles.front()->port(); }
  std::vector<std::string> ports() const;
  sim::VirtualBled112& dongle(std::size_t i = 0) { return *_dongles.at(i); }

  FleetSensor& add_sensor(FleetSensorOptions options = {});
  // A device nearby that is no sensor: its own name, another company's data, a 16-bit service.
  std::shared_ptr<sim::SimPeripheral> add_foreign_advertiser();
  // A device whose advertising cannot be decoded: its last element runs past the end of the
  // packet, and its scan response names it with bytes that are no UTF-8.
  std::shared_ptr<sim::SimPeripheral> add_malformed_advertiser();

  std::vector<FleetSensor*> sensors();

  // Stops every link and the dongle; joins every thread. Idempotent.
  void close();

 private:
  friend class FleetSensor;
  using TaskQueue = brivane_firmware_api::BlockingQueue<std::optional<std::function<void()>>>;
  void _post(std::function<void()> task);
  // The same non-sensor device on every dongle; the first dongle's peripheral.
  std::shared_ptr<sim::SimPeripheral> _add_everywhere(const sim::PeripheralConfig& config,
                                                      const sim::GattDatabase& database);
  static void _worker_run(TaskQueue& tasks);
  std::string _random_address();

  std::vector<std::unique_ptr<sim::VirtualBled112>> _dongles;
  std::mutex _mutex;
  std::mt19937 _random;
  std::vector<std::unique_ptr<FleetSensor>> _sensors;
  brivane_firmware_api::EventLoopThread _loop{"sim-fleet"};
  std::shared_ptr<TaskQueue> _tasks = std::make_shared<TaskQueue>();  // shared with the worker
  brivane_firmware_api::WorkerThread _worker;
  bool _closed = false;
};

}  // namespace sim
