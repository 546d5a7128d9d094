#pragma once
// The narrow interface through which the Nordic client drives an nRF52 dongle with connectivity
// firmware. An adapter over the vendor's dongle library implements it in a shared object that the
// client loads at run time, so that nothing else in the program needs that library:
//
//   extern "C" const brivane_firmware_api::nordic_driver::Entry* tavo_nordic_driver_entry();
//
// The entry answers the interface version the adapter was built against and the library object,
// which lives as long as the process. Only standard types cross this boundary, and failures cross
// it as standard exceptions (std::runtime_error and its kin): the adapter and the program may
// carry their own copies of everything else.
//
// Every call may block; the adapter delivers notifications on threads of its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brivane_firmware_api::nordic_driver {

// Raised whenever anything in this file changes shape.
inline constexpr std::uint32_t INTERFACE_VERSION = 2;
inline constexpr const char* ENTRY_POINT = "tavo_nordic_driver_entry";

enum class AddressType : int {
  PUBLIC = 0,
  RANDOM_STATIC = 1,
  RANDOM_PRIVATE_RESOLVABLE = 2,
  RANDOM_PRIVATE_NON_RESOLVABLE = 3,
};

// A peer's address record: its type and six octets, most significant first (as written in the
// address text).
struct PeerAddress {
  AddressType type = AddressType::PUBLIC;
  std::array<std::uint8_t, 6> octets{};
};

// A 16-bit UUID, or a 128-bit one as 36 lower-case characters with dashes.
struct Uuid {
  bool is_16bit = true;
  std::uint16_t value16 = 0;
  std::string value128;

  static Uuid bits16(std::uint16_t value) { return Uuid{true, value, {}}; }
  static Uuid bits128(std::string lower_case_text) { return Uuid{false, 0, std::move(lower_case_text)}; }
};

struct DongleConfig {
  int vendor_uuid_count = 0;  // vendor-specific 128-bit UUID bases the stack makes room for
  int max_att_mtu = 23;
  int event_length = 0;       // radio time per connection event, in the stack's units
};

// Used for every peripheral the dongle connects to from then on.
struct ConnectionParams {
  double min_interval_ms = 0;
  double max_interval_ms = 0;
  int supervision_timeout_ms = 0;
  int slave_latency = 0;
};

struct ScanParams {
  int interval_ms = 0;
  int window_ms = 0;
  int duration_s = 0;
};

// One advertising peer of a scan report; the UUID texts are the library's own.
struct AdvertisingPeer {
  PeerAddress address;
  std::optional<std::string> local_name;
  std::vector<std::string> uuids16;
  std::vector<std::string> uuids128;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual Uuid uuid() const = 0;
};

// The same object is answered for the same characteristic as long as its connection lives.
class Characteristic {
 public:
  virtual ~Characteristic() = default;
  virtual Uuid uuid() const = 0;
};

using Value = std::vector<std::uint8_t>;
using NotificationCallback = std::function<void(const Value& value)>;

// One link to a peer. A `bool` answer is false when the operation did not finish within its wait.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool exchange_mtu(int mtu, double timeout_s) = 0;
  virtual bool discover(double timeout_s) = 0;
  // Null when the discovered database has no such service / characteristic. Without `within`
  // the whole database is searched.
  virtual std::shared_ptr<Service> find_service(const Uuid& uuid) = 0;
  virtual std::shared_ptr<Characteristic> find_characteristic(const Uuid& uuid, const Service* within) = 0;
  // Absent when no answer came within the wait.
  virtual std::optional<Value> read(Characteristic& characteristic, double timeout_s) = 0;
  virtual bool write(Characteristic& characteristic, const Value& value, double timeout_s) = 0;
  virtual void write_without_response(Characteristic& characteristic, const Value& value) = 0;
  // The callback runs on the library's thread, for each notification or indication.
  virtual bool subscribe(Characteristic& characteristic, NotificationCallback callback, double timeout_s) = 0;
  virtual bool unsubscribe(Characteristic& characteristic, double timeout_s) = 0;
  virtual bool connected() const = 0;
  // `callback` runs once, on the library's thread, when the link ends other than by disconnect()
  // (the peer went away, the supervision time-out passed); at once when it has ended already.
  virtual void on_link_lost(std::function<void()> callback) = 0;
  // Absent when the library cannot tell.
  virtual std::optional<int> mtu() const = 0;
  virtual bool disconnect(double timeout_s) = 0;
};

class Dongle {
 public:
  virtual ~Dongle() = default;
  virtual void configure(const DongleConfig& config) = 0;
  virtual void set_default_connection_params(const ConnectionParams& params) = 0;
  virtual void open() = 0;
  virtual void close() = 0;
  // Scans for `params.duration_s` and waits up to `wait_s` for the scan to end; the peers seen.
  virtual std::vector<AdvertisingPeer> scan(const ScanParams& params, double wait_s) = 0;
  // Null when no connection was made within `timeout_s`.
  virtual std::shared_ptr<Connection> connect(const PeerAddress& peer, int preferred_mtu, double timeout_s) = 0;
};

class Library {
 public:
  virtual ~Library() = default;
  // A dongle object on that serial port, not opened yet.
  virtual std::shared_ptr<Dongle> create_dongle(const std::string& serial_port) = 0;
};

struct Entry {
  std::uint32_t interface_version = 0;  // first, so that any later layout can still be told apart
  Library* library = nullptr;
};

using EntryFunction = const Entry* (*)();

}  // namespace brivane_firmware_api::nordic_driver
