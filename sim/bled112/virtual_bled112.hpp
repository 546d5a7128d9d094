#pragma once
// A virtual BLED112 dongle: the dongle's side of BGAPI on a pseudo-terminal, hosting simulated
// peripherals. The driver opens `port()` as its serial port.
//
//   sim::VirtualBled112 dongle;
//   sim::ByteStreamHandles h;
//   auto sensor = dongle.add_peripheral({.address = ..., .adv_data = ...}, sim::byte_stream_database(&h));
//   sensor->on_write([&](std::uint16_t handle, const Bytes& data) { ... });
//   sensor->notify(h.out_value, bytes);   // queued, sent at the link's modelled rate
//
// The dongle answers every command of the catalogue (commands it does not model get a response
// with all fields zero), reports scans, connections (with the peripheral's later parameter
// update), the attribute-client events in a real dongle's order (group found, find information,
// attribute values, procedure completed), notifications, disconnections and link loss.
//
// Link timing: each connection has connection events every interval (1.25 ms units); per event
// at most `packets_per_event` notifications go to the host and as many queued write commands
// reach the peripheral, each carrying at most 20 bytes; attribute-protocol answers come with the
// next event.
//
// Threads: the dongle runs one thread of its own. Hooks run on it and must not block (they may
// call `notify`). Every public call is safe from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brivane_firmware_api/ble/sensor_profile.hpp"
#include "brivane_firmware_api/core/events.hpp"

namespace sim {

using brivane_firmware_api::ByteView;
using brivane_firmware_api::Bytes;

// A UUID text as the dongle carries it, least significant byte first: "2902" gives 02 29,
// "00004200-F366-40B2-AC37-70CCE0AA83B1" its 16 bytes reversed.
Bytes uuid_bytes(std::string_view text);

// Characteristic properties.
inline constexpr std::uint8_t PROP_READ = 0x02;
inline constexpr std::uint8_t PROP_WRITE_NO_RESPONSE = 0x04;
inline constexpr std::uint8_t PROP_WRITE = 0x08;
inline constexpr std::uint8_t PROP_NOTIFY = 0x10;
inline constexpr std::uint8_t PROP_INDICATE = 0x20;

class GattDatabase {
 public:
  struct Attribute {
    std::uint16_t handle = 0;
    Bytes type;              // attribute type UUID (bytes, least significant first)
    Bytes value;
    std::uint8_t properties = 0;  // for a characteristic value: the characteristic's properties
    bool is_value = false;
    bool is_cccd = false;
  };
  struct Service {
    std::uint16_t start = 0, end = 0;
    Bytes group_type;  // 0x2800 primary, 0x2801 secondary
    Bytes uuid;
  };
  struct CharacteristicHandles {
    std::uint16_t declaration = 0, value = 0, cccd = 0, user_description = 0;  // 0: none
  };

  // Returns the service's first handle.
  std::uint16_t add_service(const Bytes& uuid, bool primary = true);
  // Declaration, value, then (for notify or indicate, unless `with_cccd` is false) the client
  // configuration descriptor, then the user description when one is given.
  CharacteristicHandles add_characteristic(const Bytes& uuid, std::uint8_t properties, const std::string& user_description = {},
                                           Bytes value = {}, bool with_cccd = true);

  const std::vector<Attribute>& attributes() const { return _attributes; }
  std::vector<Attribute>& attributes() { return _attributes; }
  const std::vector<Service>& services() const { return _services; }
  Attribute* find(std::uint16_t handle);

 private:
  std::uint16_t _next() { return static_cast<std::uint16_t>(_attributes.size() + 1); }
  std::vector<Attribute> _attributes;  // handle n at index n - 1
  std::vector<Service> _services;
};

// The sensor's byte-stream service: …4200 with …4201 (notify, "out") and …4202 (write, write
// without response, "in").
struct ByteStreamHandles {
  std::uint16_t service = 0;
  std::uint16_t out_value = 0;  // …4201, notified to the host
  std::uint16_t out_cccd = 0;
  std::uint16_t in_value = 0;   // …4202, written by the host (0 when left out)
};
// A generic-access service first (so the byte stream is not the only service), then the byte stream.
GattDatabase byte_stream_database(ByteStreamHandles* handles = nullptr, bool with_in_characteristic = true);
// Advertising data: flags 06 and the complete 128-bit service list with the byte-stream service.
Bytes byte_stream_advertising();

struct BleTimingModel {
  std::size_t packets_per_event = 4;       // each way, per connection event
  std::size_t payload = 20;                // bytes per notification or write command
  std::size_t tx_buffer_packets = 8;       // write commands the dongle holds toward the peripheral
  std::size_t notify_queue_packets = 32;   // notifications the peripheral can have queued
};

struct PeripheralConfig {
  Bytes address;                  // 6 bytes, least significant first
  std::uint8_t address_type = 0;  // 0 public, 1 random
  Bytes adv_data;
  Bytes scan_response;            // empty: the peripheral sends no scan response
  std::uint8_t adv_packet_type = 0;  // 0 connectable undirected, 2 non-connectable
  std::int8_t rssi = -60;
  double adv_interval_ms = 20;
  std::uint16_t preferred_interval = 0;  // 1.25 ms units; asked for after connecting (0: none)
  double param_update_delay_ms = 30;
  double connect_delay_ms = 5;
  BleTimingModel timing{};
  // One device heard by several dongles: its peripherals on each share this flag. A device takes
  // one link at a time, so while one dongle holds it, it neither advertises to nor accepts a
  // connection from the others. Absent: the peripheral stands alone.
  std::shared_ptr<std::atomic<bool>> shared_link;
};

enum class NotifyResult { ok, not_subscribed, no_buffer, not_connected };

class VirtualBled112;
struct DongleCore;

class SimPeripheral {
 public:
  struct Stats {
    std::size_t writes_received = 0;          // write commands delivered to the peripheral
    std::size_t write_commands_refused = 0;
    std::size_t notifications_sent = 0;
    std::size_t max_notifications_per_event = 0;
    std::size_t notification_events = 0;      // connection events that carried notifications
    std::size_t connections = 0;
  };

  // Hooks run on the dongle's thread.
  void on_write(std::function<void(std::uint16_t handle, const Bytes& data)> hook);
  void on_connect(std::function<void()> hook);
  void on_disconnect(std::function<void(std::uint16_t reason)> hook);
  void on_read(std::function<void(std::uint16_t handle)> hook);  // before a read is answered

  // Queues a notification (cut into 20-byte packets); sent at the link's modelled rate.
  NotifyResult notify(std::uint16_t handle, ByteView data);
  void set_value(std::uint16_t handle, Bytes value);
  Bytes value(std::uint16_t handle) const;
  // Swaps the whole attribute table, as a firmware that changes its services does; meant for the
  // time between connections.
  void set_database(GattDatabase database);
  // Swaps what the peripheral advertises from its next advertising event on (a status change).
  void set_adv_data(Bytes data);

  // Fault switches.
  void refuse_write_commands(int count);    // the next `count` write commands: "Out Of Memory"
  void refuse_connects(int count);          // the next `count` attempts never complete
  void connect_late(bool late);             // attempts complete only as the host cancels them
  void set_write_result(std::uint16_t handle, std::uint16_t att_error);  // writes with response fail
  void drop_link();                         // link loss: "Connection Timeout"

  bool is_connected() const;
  bool is_subscribed(std::uint16_t handle) const;
  Stats stats() const;
  const Bytes& address() const { return _config.address; }

 private:
  friend class VirtualBled112;
  friend struct DongleCore;
  SimPeripheral(std::weak_ptr<DongleCore> core, PeripheralConfig config, GattDatabase database);
  template <typename F>
  auto _sync(F&& f) const;
  // Another dongle holds the link of the same device.
  bool _held_elsewhere() const { return _connection < 0 && _config.shared_link && _config.shared_link->load(); }
  // Takes the device's one link for this dongle; false when another dongle has it.
  bool _claim_link() {
    bool free = false;
    return !_config.shared_link || _config.shared_link->compare_exchange_strong(free, true);
  }

  std::weak_ptr<DongleCore> _core;
  const PeripheralConfig _config;
  Bytes _adv_data;  // on the dongle's thread; starts as the configuration's
  // State below: the dongle's thread only.
  GattDatabase _db;
  std::function<void(std::uint16_t, const Bytes&)> _write_hook;
  std::function<void()> _connect_hook;
  std::function<void(std::uint16_t)> _disconnect_hook;
  std::function<void(std::uint16_t)> _read_hook;
  int _refuse_writes = 0;
  int _refuse_connects = 0;
  bool _connect_late = false;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> _write_results;
  int _connection = -1;  // dongle connection handle, -1 when not connected
  Stats _stats;
};

class VirtualBled112 {
 public:
  struct Options {
    Bytes address{0x01, 0x00, 0x00, 0xEE, 0xEE, 0xEE};  // the dongle's own address
    std::uint8_t max_connections = 8;
  };

  VirtualBled112();
  explicit VirtualBled112(Options options);
  ~VirtualBled112();
  VirtualBled112(const VirtualBled112&) = delete;
  VirtualBled112& operator=(const VirtualBled112&) = delete;

  // The serial port path for the driver.
  const std::string& port() const;

  std::shared_ptr<SimPeripheral> add_peripheral(PeripheralConfig config, GattDatabase database);
  // A connection the dongle already holds, made without the host (as an earlier program left it).
  void connect_now(const std::shared_ptr<SimPeripheral>& peripheral);
  // Raw bytes to the host, between packets (garbage, truncated packets).
  void inject(Bytes raw);
  // The dongle is pulled out: the pseudo-terminal's master closes.
  void unplug();
  // Stops the dongle's thread, waiting for it a few seconds at most. Called by the destructor; a
  // peripheral's hook may call it too (or destroy the dongle): the thread then ends after the hook.
  void close();

  std::size_t connection_count() const;
  bool scanning() const;
  // Names of the commands received, in order ("gap_discover" ...).
  std::vector<std::string> commands_received() const;
  std::size_t count_command(std::string_view name) const;

  // The dongle's own GATT database, for the peripheral role.
  void set_local_attribute(std::uint16_t handle, Bytes type, Bytes value);
  Bytes local_value(std::uint16_t handle) const;
  // A central wrote one of the dongle's attributes / changed its subscription.
  void central_write(std::uint8_t connection, std::uint16_t handle, Bytes value, std::uint16_t offset = 0);
  void central_status(std::uint16_t handle, std::uint8_t flags);
  // What the host set with gap_set_adv_data (scan response or advertising data) and gap_set_mode.
  Bytes advertising_data(bool scan_response) const;
  std::pair<std::uint8_t, std::uint8_t> gap_mode() const;

 private:
  std::shared_ptr<DongleCore> _core;
};

}  // namespace sim
