// A simulated nRF52 connectivity dongle, loaded by the Nordic client as its dongle adapter. Its
// radio is a fleet of simulated sensors behind a virtual BLED112 that this module drives through
// the BLED112 back end: every sensor, link and GATT service is the fleet's own, and this file only
// maps the adapter's calls onto that central and records what the client asked for.

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "brivane_firmware_api/core/text.hpp"
#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"
#include "brivane_firmware_api/ble/nordic/nordic_driver.hpp"
#include "brivane_firmware_api/core/ble_address.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "sim/bled112/virtual_bled112.hpp"
#include "sim/fleet/fleet.hpp"
#include "sim/nordic/nordic_sim_control.hpp"

// Keeps the two entry functions at the end visible to a loader even when the module is built with
// hidden symbols.
#define SIM_NORDIC_EXPORT __attribute__((visibility("default")))

namespace sim::nordic {
namespace {

namespace nd = brivane_firmware_api::nordic_driver;
namespace bfa = brivane_firmware_api;
using bfa::to_upper;

// Matches the 23-byte minimum ATT MTU less its 3-byte header, so a piece of this size fits a link
// that never exchanged its MTU.
constexpr std::size_t BLED112_CHUNK = 20;

// Failures leave the module as standard exceptions only: the loading program has its own copy of
// every error class of the device library.
template <typename F>
auto guarded(const char* what, F&& f) -> decltype(f()) {
  // Returns whatever f returns, void included. Only std::exception and what derives from it is
  // translated, giving texts such as "connect failed: ..."; anything else thrown passes through
  // unchanged.
  try {
    return f();
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("{}: {}", what, e.what()));
  }
}

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char may hold.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The text the model's back ends use for a UUID ("180D", full form in upper case).
std::string model_text(const nd::Uuid& uuid) {
  // Four digits are always written, so 0x2A becomes "002A".
  return uuid.is_16bit ? fmt::format("{:04X}", uuid.value16) : to_upper(uuid.value128);
}

// The parsed address is reversed so that out[0] is the octet written first in the text;
// "AA:BB:CC:DD:EE:FF" gives out[0] = 0xAA. text_of() prints from index 0 and so yields the same
// address again.
std::array<std::uint8_t, 6> octets_of(const std::string& address) {
  auto lsb_first = bfa::parse_ble_address(address);
  std::array<std::uint8_t, 6> out{};
  std::reverse_copy(lsb_first.begin(), lsb_first.end(), out.begin());
  return out;
}

std::string text_of(const nd::PeerAddress& peer) {
  std::string out;
  for (std::size_t i = 0; i < peer.octets.size(); ++i) out += fmt::format("{}{:02X}", i ? ":" : "", peer.octets[i]);
  return out;
}

// The cast by number needs both address type enums to number their values alike; connect() relies
// on the same when it casts back. An address whose type cannot be told counts as public.
nd::AddressType detected_type(const std::string& address) {
  auto type = bfa::ble_string_detect_address_type(address);
  return type ? static_cast<nd::AddressType>(static_cast<int>(*type)) : nd::AddressType::PUBLIC;
}

class SimConnection;
class SimDongle;

// Everything the module holds; never destroyed, so nothing of it runs at the process's exit.
struct State {
  // Guards the fields below, which the client's calls and the test's control calls share. It is
  // not recursive, so code holding it must not call a method that locks it again, such as
  // operations_time_out().
  mutable std::mutex mutex;
  Record record;
  // The counters of failures to come drop by one with each call they affect; at zero the calls go
  // through to the fleet.
  int fail_connects = 0;
  std::string fail_error;
  int time_out_connects = 0;
  int peer_mtu = 247;
  bool time_out_operations = false;
  int fail_opens = 0;
  bool fail_opens_foreign = false;
  std::unique_ptr<SensorFleet> fleet;
  // Weak, so that the client alone decides how long a dongle lives, while reset() can still close
  // those that exist.
  std::vector<std::weak_ptr<SimDongle>> dongles;
  // The last callback subscribed for each characteristic of the current or last connection.
  std::map<bfa::BleHandle, nd::NotificationCallback> callbacks;

  // Caller holds the mutex. The first open() or add_sensor() creates the fleet, and so does the
  // first one after reset() has taken it away.
  SensorFleet& ensure_fleet() {
    if (!fleet) fleet = std::make_unique<SensorFleet>();
    return *fleet;
  }
};

// The client's side and SimControl both work on this one object, which is how the settings of a
// test reach the dongles. The static's initialization is thread-safe, so either side may come
// first.
State& state() {
  static auto* s = new State();
  return *s;
}

class SimService : public nd::Service {
 public:
  explicit SimService(nd::Uuid uuid) : _uuid(std::move(uuid)) {}
  nd::Uuid uuid() const override { return _uuid; }
  std::string text() const { return model_text(_uuid); }

 private:
  nd::Uuid _uuid;
};

class SimCharacteristic : public nd::Characteristic {
 public:
  SimCharacteristic(nd::Uuid uuid, bfa::BleHandle handle) : _uuid(std::move(uuid)), _handle(handle) {}
  nd::Uuid uuid() const override { return _uuid; }
  bfa::BleHandle handle() const { return _handle; }

 private:
  nd::Uuid _uuid;
  bfa::BleHandle _handle;
};

// How a connection's link ends; shared with the central's subscription handlers, which may outlive
// the connection object.
class LinkState {
 public:
  // The callback runs at most once. If the link was already lost it runs at once on the caller's
  // thread, so a loss between connecting and registering is not missed; if the link ended through
  // disconnect() it is dropped. It is called after the lock is released, so it may use this object
  // again.
  void on_lost(std::function<void()> callback) {
    bool lost_already = false;
    {
      std::lock_guard lock(_mutex);
      if (_ended) {
        lost_already = !_disconnecting;
      } else {
        _on_lost = std::move(callback);
      }
    }
    if (lost_already && callback) callback();
  }
  // Must come before the central is told to disconnect: the end may be reported while that call is
  // still running and would then count as a loss.
  void disconnecting() {
    std::lock_guard lock(_mutex);
    _disconnecting = true;
  }
  // The central reported the link's end: a loss unless disconnect() asked for it.
  void ended() {
    std::function<void()> lost;
    {
      std::lock_guard lock(_mutex);
      // Every subscription of the connection reports the same end; only the first report counts.
      if (_ended) return;
      _ended = true;
      // The callback is taken out under the lock and called outside it. Clearing the member also
      // frees what the callback captured when the end was asked for.
      if (!_disconnecting) lost = std::move(_on_lost);
      _on_lost = nullptr;
    }
    if (lost) lost();
  }

 private:
  std::mutex _mutex;
  std::function<void()> _on_lost;
  bool _disconnecting = false;
  bool _ended = false;
};

class SimConnection : public nd::Connection {
 public:
  explicit SimConnection(bfa::BleDevicePtr device) : _device(std::move(device)) {}

  // Nothing goes over the air: the result is the smallest of the request, the dongle's configured
  // maximum and the peer's limit, but at least 23. A request of 247 with a configured 185 and a
  // peer limit of 100 gives 100; with no configured maximum it gives 23.
  bool exchange_mtu(int mtu, double) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.mtu_exchanges.push_back(mtu);
    int limit = s.record.max_att_mtu > 0 ? s.record.max_att_mtu : 23;
    _mtu = std::max(23, std::min({mtu, limit, s.peer_mtu}));
    return true;
  }

  // A time-out is an ordinary result, false, whereas any other failure throws. A time-out set by
  // the test returns at once, without waiting for timeout_s.
  bool discover(double timeout_s) override {
    if (operations_time_out()) return false;
    try {
      _device->discover_all(timeout_s);
      return true;
    } catch (const bfa::BleTimeoutError&) {
      return false;
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("discovery failed: {}", e.what()));
    }
  }

  // Answered from the database description without asking the sensor, so it does not depend on
  // discover(). UUIDs are compared as bytes, and the service returned carries the UUID in the form
  // the caller used.
  std::shared_ptr<nd::Service> find_service(const nd::Uuid& uuid) override {
    // Every sensor of the fleet has the database the virtual BLED112 hosts for it.
    const auto wanted = sim::uuid_bytes(model_text(uuid));
    const auto database = sim::byte_stream_database();
    for (const auto& service : database.services()) {
      if (service.uuid == wanted) return std::make_shared<SimService>(uuid);
    }
    return nullptr;
  }

  // `within` must come from find_service(), since it is cast without a check. A characteristic
  // that does not exist gives nullptr; other lookup failures throw.
  std::shared_ptr<nd::Characteristic> find_characteristic(const nd::Uuid& uuid, const nd::Service* within) override {
    std::optional<std::string> service;
    if (within) service = static_cast<const SimService*>(within)->text();
    bfa::BleHandle handle = 0;
    try {
      handle = _device->lookup_char_value_handle(model_text(uuid), service);
    } catch (const bfa::LookupError&) {
      return nullptr;
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format("lookup failed: {}", e.what()));
    }
    std::lock_guard lock(_mutex);
    // One object per handle: asking again returns the same pointer, with the UUID form of the
    // first request.
    auto& known = _characteristics[handle];
    if (!known) known = std::make_shared<SimCharacteristic>(uuid, handle);
    return known;
  }

  // An empty optional stands for a time-out only; a failed read throws. The time limit passed in
  // is not used.
  std::optional<nd::Value> read(nd::Characteristic& characteristic, double) override {
    if (operations_time_out()) return std::nullopt;
    auto value = guarded("read failed", [&] { return _device->read(handle(characteristic)); });
    return nd::Value(value.begin(), value.end());
  }

  bool write(nd::Characteristic& characteristic, const nd::Value& value, double) override {
    if (operations_time_out()) return false;
    guarded("write failed", [&] { _device->write(handle(characteristic), value); });
    return true;
  }

  // The dongle takes a whole ATT payload; the virtual BLED112 behind it carries 20 bytes a packet.
  void write_without_response(nd::Characteristic& characteristic, const nd::Value& value) override {
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      s.record.largest_write_without_response = std::max(s.record.largest_write_without_response, value.size());
    }
    // A value of up to 20 bytes passes at any MTU. At an MTU of 23 the limit is 23 - 3 = 20, so 21
    // bytes throw; at 247 it is 244 bytes.
    if (static_cast<int>(value.size()) > _mtu - 3 && value.size() > BLED112_CHUNK) {
      throw std::runtime_error(fmt::format("{} bytes do not fit the MTU of {}", value.size(), _mtu.load()));
    }
    guarded("write without response failed", [&] {
      // 244 bytes leave as twelve packets of 20 and one of 4. An empty value sends nothing, though
      // it was counted in the record above.
      for (std::size_t offset = 0; offset < value.size(); offset += BLED112_CHUNK) {
        std::size_t n = std::min(BLED112_CHUNK, value.size() - offset);
        _device->write_no_response(handle(characteristic), bfa::ByteView(value.data() + offset, n));
      }
    });
  }

  // The callback goes both to the central, for real values, and to the shared state, from where
  // deliver_late_notification() can call it. The state's lock is released before the central is
  // called. Subscribing again to the same handle replaces the stored callback.
  bool subscribe(nd::Characteristic& characteristic, nd::NotificationCallback callback, double) override {
    if (operations_time_out()) return false;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      ++s.record.subscribes;
      s.callbacks[handle(characteristic)] = callback;
    }
    // The link's end reaches the callback of a real library never; only values pass. The central
    // behind this dongle tells its subscribers of a lost link, which is how the loss is noticed here.
    guarded("subscribe failed", [&] {
      _device->subscribe(
          handle(characteristic),
          [callback, link = _link](const std::optional<bfa::Bytes>& value) {
            if (value) {
              callback(nd::Value(value->begin(), value->end()));
            } else {
              link->ended();
            }
          },
          true, false);
    });
    return true;
  }

  // The callback stays in the shared state on purpose of no value being lost to the control side:
  // deliver_late_notification() can still call it after the client has unsubscribed.
  bool unsubscribe(nd::Characteristic& characteristic, double) override {
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      ++s.record.unsubscribes;
    }
    guarded("unsubscribe failed", [&] { _device->subscribe(handle(characteristic), nullptr, false, false); });
    return true;
  }

  bool connected() const override { return _device->is_connected(); }
  std::optional<int> mtu() const override { return _mtu.load(); }

  void on_link_lost(std::function<void()> callback) override { _link->on_lost(std::move(callback)); }

  bool disconnect(double) override {
    _link->disconnecting();
    guarded("disconnect failed", [&] { _device->disconnect(); });
    return true;
  }

 private:
  // Asked by discover(), read(), write() and subscribe() before they touch the device. Writes
  // without response, unsubscribe() and disconnect() do not ask and still work while the setting
  // is on.
  static bool operations_time_out() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.time_out_operations;
  }

  // Valid only for characteristics that find_characteristic() returned; the cast is not checked.
  static bfa::BleHandle handle(nd::Characteristic& characteristic) {
    return static_cast<SimCharacteristic&>(characteristic).handle();
  }

  bfa::BleDevicePtr _device;
  // Stays at the BLE default of 23 until exchange_mtu() is called. Atomic because it is read and
  // set without _mutex, which guards only the map of characteristics.
  std::atomic<int> _mtu{23};
  std::mutex _mutex;
  std::map<bfa::BleHandle, std::shared_ptr<SimCharacteristic>> _characteristics;
  std::shared_ptr<LinkState> _link = std::make_shared<LinkState>();
};

class SimDongle : public nd::Dongle {
 public:
  explicit SimDongle(std::string port) : _port(std::move(port)) {}
  // Calls close_radio() rather than close(), so the record counts only the closes the client asked
  // for. Nothing may be thrown out of a destructor, hence the catch-all.
  ~SimDongle() override {
    try {
      close_radio();
    } catch (...) {
    }
  }

  // Mostly kept for the test to inspect, but max_att_mtu also caps every later exchange_mtu().
  void configure(const nd::DongleConfig& config) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.vendor_uuid_count = config.vendor_uuid_count;
    s.record.max_att_mtu = config.max_att_mtu;
    s.record.event_length = config.event_length;
  }

  void set_default_connection_params(const nd::ConnectionParams& params) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.min_interval_ms = params.min_interval_ms;
    s.record.max_interval_ms = params.max_interval_ms;
    s.record.supervision_timeout_ms = params.supervision_timeout_ms;
    s.record.slave_latency = params.slave_latency;
  }

  void open() override {
    auto& s = state();
    std::string port;
    {
      std::lock_guard lock(s.mutex);
      port = s.ensure_fleet().port();
      // Counted before a failure is played, so failed attempts are included. After fail_opens(2,
      // false) two calls throw, the third opens the radio, and the record shows three opens.
      ++s.record.opens;
      if (s.fail_opens > 0) {
        --s.fail_opens;
        // An int is not a std::exception, so a caller that catches only standard exceptions does
        // not catch it.
        if (s.fail_opens_foreign) throw 7;
        throw std::runtime_error("the port is busy");
      }
    }
    // Runs without either lock held. The client is stored only once it has started, so a failed
    // start leaves _radio as it was.
    auto radio = guarded("opening the dongle failed", [&] {
      auto client = bfa::BleBlueGigaClient::open(port);
      client->start();
      return client;
    });
    std::lock_guard lock(_mutex);
    _radio = std::move(radio);
  }

  void close() override {
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      ++s.record.closes;
    }
    close_radio();
  }

  // The client is taken out under the lock and closed outside it, so other calls are not held up
  // by the closing. A second call finds nothing and does nothing, which lets close(), reset() and
  // the destructor follow one another.
  void close_radio() {
    std::shared_ptr<bfa::BleBlueGigaClient> radio;
    {
      std::lock_guard lock(_mutex);
      radio = std::move(_radio);
      _radio.reset();
    }
    if (radio) radio->close();
  }

  std::vector<nd::AdvertisingPeer> scan(const nd::ScanParams& params, double wait_s) override {
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      s.record.scans.push_back({params.interval_ms, params.window_ms, params.duration_s, wait_s});
    }
    auto found = guarded("scan failed", [&] {
      // The scan lasts duration_s; wait_s is only recorded. Of the result, only the service_only
      // list is reported to the client.
      return radio()->scan_devices({.timeout = static_cast<double>(params.duration_s)}).service_only;
    });
    std::vector<nd::AdvertisingPeer> peers;
    for (const auto& device : found) {
      nd::AdvertisingPeer peer;
      peer.address = {detected_type(device->address()), octets_of(device->address())};
      peer.local_name = device->name();
      // The library's own texts: lower case, 16-bit ones as four digits.
      for (const auto& service : device->ad_services()) {
        // The length of the text decides the list: "180D" has four characters and becomes "180d"
        // among the 16-bit ones, and any other length is first brought to its canonical form.
        if (service.size() == 4) peer.uuids16.push_back(lower(service));
        else peer.uuids128.push_back(lower(bfa::ble_uuid_canonical(service)));
      }
      peers.push_back(std::move(peer));
    }
    return peers;
  }

  // Failures come before time-outs: with one of each pending, the first call throws, the second
  // returns nullptr at once and the third connects. preferred_mtu is only recorded; the connection
  // starts at 23 until exchange_mtu().
  std::shared_ptr<nd::Connection> connect(const nd::PeerAddress& peer, int preferred_mtu, double timeout_s) override {
    auto& s = state();
    {
      std::lock_guard lock(s.mutex);
      s.record.connects.push_back({text_of(peer), static_cast<int>(peer.type), preferred_mtu, timeout_s});
      if (s.fail_connects > 0) {
        --s.fail_connects;
        throw std::runtime_error(s.fail_error);
      }
      if (s.time_out_connects > 0) {
        --s.time_out_connects;
        return nullptr;
      }
    }
    auto device = guarded("connect failed", [&] {
      auto d = radio()->device_from_address(text_of(peer),
                                            static_cast<bfa::BleAddressType>(static_cast<int>(peer.type)));
      d->connect(timeout_s, 0);
      return d;
    });
    {
      // Done only after a successful connect, so a failed attempt leaves the last connection's
      // callbacks available for a late notification.
      std::lock_guard lock(s.mutex);
      s.callbacks.clear();
    }
    return std::make_shared<SimConnection>(std::move(device));
  }

 private:
  // Hands out shared ownership, so a client in use by a scan or connect stays alive even if
  // close_radio() takes it out meanwhile.
  std::shared_ptr<bfa::BleBlueGigaClient> radio() {
    std::lock_guard lock(_mutex);
    if (!_radio) throw std::runtime_error("the dongle is not open");
    return _radio;
  }

  const std::string _port;
  std::mutex _mutex;
  std::shared_ptr<bfa::BleBlueGigaClient> _radio;
};

class SimLibrary : public nd::Library {
 public:
  std::shared_ptr<nd::Dongle> create_dongle(const std::string& serial_port) override {
    auto dongle = std::make_shared<SimDongle>(serial_port);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.record.dongle_ports.push_back(serial_port);
    // Drops the entries of destroyed dongles, so the list does not grow with each one created.
    std::erase_if(s.dongles, [](const auto& d) { return d.expired(); });
    s.dongles.push_back(dongle);
    return dongle;
  }
};

class SimControl : public Control {
 public:
  // Everything is moved out under the lock and shut down after it, so closing runs while other
  // calls can still take the mutex. A dongle the client still holds survives without a radio, and
  // its scan() and connect() throw until it is opened again.
  void reset() override {
    auto& s = state();
    std::vector<std::shared_ptr<SimDongle>> dongles;
    std::unique_ptr<SensorFleet> fleet;
    std::map<bfa::BleHandle, nd::NotificationCallback> callbacks;
    {
      std::lock_guard lock(s.mutex);
      for (auto& weak : s.dongles) {
        if (auto d = weak.lock()) dongles.push_back(std::move(d));
      }
      s.dongles.clear();
      fleet = std::move(s.fleet);
      callbacks.swap(s.callbacks);
      s.record = Record{};
      s.fail_connects = 0;
      s.time_out_connects = 0;
      s.peer_mtu = 247;
      s.time_out_operations = false;
      s.fail_opens = 0;
    }
    // The dongles' clients talk to the fleet's port, so they are closed while the fleet still
    // exists.
    for (auto& d : dongles) d->close_radio();
    if (fleet) fleet->close();
  }

  // The lock is held throughout so that reset() cannot take the fleet away meanwhile. The address
  // returned is the one the sensor itself reports.
  std::string add_sensor(const SensorSpec& spec) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return guarded("adding a sensor failed", [&] {
      return s.ensure_fleet()
          .add_sensor({.address = spec.address, .status = static_cast<DeviceStatus>(spec.status)})
          .address();
    });
  }

  Record record() const override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.record;
  }

  // The next `count` connects throw with exactly this text; zero cancels what is left of an
  // earlier setting.
  void fail_connects(int count, const std::string& error) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.fail_connects = count;
    s.fail_error = error;
  }

  void time_out_connects(int count) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.time_out_connects = count;
  }

  // Takes effect at the next exchange_mtu(); a value already agreed on a connection stays.
  void set_peer_mtu(int mtu) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.peer_mtu = mtu;
  }

  void fail_opens(int count, bool foreign) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.fail_opens = count;
    s.fail_opens_foreign = foreign;
  }

  // Addresses are compared without regard to case. An unknown address throws, as does a call
  // before any fleet exists.
  void drop_link(const std::string& address) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.fleet) throw std::runtime_error("no sensor to drop the link of");
    for (auto* sensor : s.fleet->sensors()) {
      if (to_upper(sensor->address()) == to_upper(address)) {
        guarded("dropping the link failed", [&] { sensor->peripheral().drop_link(); });
        return;
      }
    }
    throw std::runtime_error("no sensor " + address);
  }

  void time_out_operations(bool on) override {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.time_out_operations = on;
  }

  // Returns how many callbacks were called: 0 if nothing has been subscribed since the last
  // successful connect. They run on a copy with the lock released, because a callback may call
  // back into a connection, whose operations lock the same mutex.
  std::size_t deliver_late_notification(const std::vector<std::uint8_t>& value) override {
    std::map<bfa::BleHandle, nd::NotificationCallback> callbacks;
    {
      auto& s = state();
      std::lock_guard lock(s.mutex);
      callbacks = s.callbacks;
    }
    for (auto& [handle, callback] : callbacks) callback(value);
    return callbacks.size();
  }
};

}  // namespace
}  // namespace sim::nordic

// C linkage gives the function a plain name that a loader can look up. The entry and the library
// are statics, so the pointer stays valid after the return and each call gives the same one.
extern "C" SIM_NORDIC_EXPORT const brivane_firmware_api::nordic_driver::Entry* tavo_nordic_driver_entry() {
  static sim::nordic::SimLibrary library;
  static const brivane_firmware_api::nordic_driver::Entry entry{brivane_firmware_api::nordic_driver::INTERFACE_VERSION,
                                                                &library};
  return &entry;
}

// The control object has no data of its own; it acts through state(), the same object the
// library's dongles use.
extern "C" SIM_NORDIC_EXPORT sim::nordic::Control* tavo_nordic_sim_control() {
  static sim::nordic::SimControl control;
  return &control;
}
