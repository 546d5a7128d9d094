/*
 * Simulates an operating system's BLE stack under an OsBleClient, in fake time. A request that is
 * to be answered puts a timer in the stack's queue; a clock thread takes the earliest one, moves
 * the fake time to it and runs its callback on the client's thread, where the event is raised.
 * FakePeripheral scripts decide the answers, and a time-stamped log keeps what was asked. One
 * mutex guards the queue, log and link table and is released before callbacks run. make_client()
 * starts the clock, and the stack must be owned by a shared_ptr by then.
 */
#include "tests/ble/fake_osble.hpp"

#include <fmt/format.h>

#include <chrono>

namespace brivane_test {

namespace {
constexpr double kStep = 0.01;  // fake seconds between a request and the stack's answer

std::string lower(std::string text) {
  // The cast matters because std::tolower is undefined for negative values other than EOF, which a
  // plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

FakePeripheral byte_stream_peripheral(const std::string& address, std::optional<std::string> name) {
  FakePeripheral p;
  p.address = address;
  p.name = std::move(name);
  p.advertised_services = {"00004200-F366-40B2-AC37-70CCE0AA83B1"};
  const std::string service = "00004200-f366-40b2-ac37-70cce0aa83b1";
  p.services = {"00001800-0000-1000-8000-00805f9b34fb", service};
  // The order fixes the handles that FakeLink gives out: 0x10, 0x13 and 0x16. Inserting an entry
  // shifts those after it.
  p.characteristics = {
      {"00002a00-0000-1000-8000-00805f9b34fb", "00001800-0000-1000-8000-00805f9b34fb", false, false,
       Bytes{'T', 'A', 'V', 'O'}},
      {"00004201-f366-40b2-ac37-70cce0aa83b1", service, true, true, {}},
      {"00004202-f366-40b2-ac37-70cce0aa83b1", service, false, false, {}},
  };
  return p;
}

// The queue keeps only weak references to timers; the caller's token owns the timer. Letting go of
// the token is therefore the way to cancel.
struct FakeOsStack::Timer {
  std::function<void()> callback;
};

// What a test reaches of one connection: the stack's events, while the link object lives.
struct FakeOsStack::LinkRecord {
  osble::Link::Events events;
  std::set<BleHandle> subscribed;
  std::map<std::string, BleHandle> handles;  // by characteristic UUID
  bool connected = false;
};

namespace {

class FakeScanner : public osble::Scanner {
 public:
  FakeScanner(std::shared_ptr<FakeOsStack> stack, std::vector<FakePeripheral> in_range, Events events,
              std::optional<osble::ScanError> start_error)
      : _stack(std::move(stack)), _in_range(std::move(in_range)), _events(std::move(events)), _start_error(start_error) {}

  void start(double seconds) override {
    _stack->record(fmt::format("scan start {:g}", seconds));
    if (_start_error) {
      // The stack reports a refused start from inside the call.
      if (_events.failed) _events.failed(*_start_error);
      // No timers are set after a refusal, so this scan detects nothing.
      return;
    }
    for (const auto& p : _in_range) {
      osble::Peer peer;
      peer.address = p.address;
      peer.name = p.name;
      Advertisement adv;
      adv.local_name = p.name;
      adv.service_uuids = p.advertised_services;
      adv.manufacturer_data = p.manufacturer_data;
      peer.advertisement = adv;
      // The value is not used here, only that the pointer is set: FakeLink logs "from scan" for
      // such a peer, and "by address" for one from peer_from_address(), which leaves it null.
      peer.platform = std::make_shared<int>(1);
      // The callback holds a bare this, so the token must live in the scanner: stop() or the
      // scanner's destruction drops it, and the callback then no longer fires.
      _timers.push_back(_stack->call_after(p.seen_after, [this, peer] {
        _seen[peer.address] = peer;
        if (_events.detected) _events.detected(peer);
      }));
    }
  }
  void stop() override {
    _stack->record("scan stop");
    _timers.clear();
  }
  // Results come in address order with one entry per address, and they remain after stop(), which
  // clears only the pending timers.
  std::vector<osble::Peer> discovered() const override {
    std::vector<osble::Peer> peers;
    for (const auto& [address, peer] : _seen) peers.push_back(peer);
    return peers;
  }

 private:
  std::shared_ptr<FakeOsStack> _stack;
  std::vector<FakePeripheral> _in_range;
  Events _events;
  std::optional<osble::ScanError> _start_error;
  std::vector<std::shared_ptr<void>> _timers;
  std::map<std::string, osble::Peer> _seen;
};

class FakeLink : public osble::Link {
 public:
  FakeLink(std::shared_ptr<FakeOsStack> stack, const osble::Peer& peer, Events events)
      : _stack(std::move(stack)), _address(peer.address), _record(std::make_shared<FakeOsStack::LinkRecord>()) {
    _record->events = std::move(events);
    _stack->register_link(_address, _record);
    _stack->record(fmt::format("link {} {}", _address, peer.platform ? "from scan" : "by address"));
  }
  ~FakeLink() override { _stack->record("link gone " + _address); }

  void connect_to_device() override {
    _stack->record("connect " + _address);
    const FakePeripheral p = _stack->peripheral_copy(_address);
    // No timer is set here, so the caller gets neither success nor failure and has to end the
    // attempt by itself.
    if (!p.in_range || p.connect == FakePeripheral::Connect::never) return;
    if (p.connect == FakePeripheral::Connect::fail) {
      later([this, error = p.connect_error] { _record->events.failed(error); });
      return;
    }
    later([this] {
      _record->connected = true;
      _record->events.connected();
    });
  }
  void disconnect_from_device() override {
    _stack->record("disconnect " + _address);
    // Clearing first cancels every answer still pending, including that of a connect. A link that
    // had not connected yet thus gets neither a connected nor a disconnected event.
    _timers.clear();
    if (!_record->connected) return;
    later([this] {
      _record->connected = false;
      _record->events.disconnected();
    });
  }
  bool is_connected() const override { return _record->connected; }
  void discover_services() override {
    later([this] {
      // The script is read when the answer is due, not when asked, so a change made by the test in
      // between still counts.
      _services = _stack->peripheral_copy(_address).services;
      _record->events.services_discovered();
    });
  }
  std::vector<std::string> services() const override { return _services; }
  void discover_details(const std::string& service_uuid) override {
    later([this, service_uuid] {
      const FakePeripheral p = _stack->peripheral_copy(_address);
      if (p.failing_details.count(service_uuid)) {
        _record->events.details_discovered(service_uuid, false);
        return;
      }
      for (std::size_t i = 0; i < p.characteristics.size(); ++i) {
        const auto& c = p.characteristics[i];
        if (c.service_uuid != service_uuid) continue;
        osble::Link::Characteristic ch;
        // The index runs over the whole list and not per service, so handles stay unique across
        // services. The third characteristic, index 2, gets 0x10 + 6 = 0x16.
        ch.handle = static_cast<BleHandle>(0x10 + 3 * i);
        ch.uuid = c.uuid;
        ch.service_uuid = c.service_uuid;
        ch.notify = c.notify;
        ch.has_cccd = c.has_cccd;
        _chars.push_back(ch);
        _record->handles[c.uuid] = ch.handle;
      }
      _record->events.details_discovered(service_uuid, true);
    });
  }
  std::vector<Characteristic> characteristics() const override { return _chars; }
  int mtu() const override { return _record->connected ? _stack->peripheral_copy(_address).mtu : -1; }

  void read(BleHandle handle) override {
    // Unlike the discovery answers, a read uses the script as it stood at the request, so a value
    // changed during the delay is not seen.
    const FakePeripheral p = _stack->peripheral_copy(_address);
    const std::string uuid = uuid_of(handle);
    if (p.hang_reads) return;
    later([this, handle, p, uuid] {
      if (p.fail_reads) {
        _record->events.gatt_failed(osble::GattError::characteristic_read);
        return;
      }
      for (const auto& c : p.characteristics) {
        // A handle that was not discovered has the UUID "?", matches nothing here and so gets no
        // answer.
        if (c.uuid == uuid) _record->events.read_done(handle, c.value);
      }
    });
  }
  void write(BleHandle handle, const Bytes& value, bool with_response) override {
    const std::string uuid = uuid_of(handle);
    // The log shows characters 4 to 7 of the UUID, such as "write-nr 4202 20" for 20 bytes sent
    // without response. The handle must have been discovered, since substr throws on the
    // one-character "?".
    _stack->record(fmt::format("write{} {} {}", with_response ? "" : "-nr", uuid.substr(4, 4), value.size()));
    auto on_write = _stack->peripheral_copy(_address).on_write;
    // The hook runs at once on the calling thread, on a copy of the script and without the stack's
    // lock, so it may call back into the stack. A write with response is confirmed one step later.
    if (on_write) on_write(uuid, value);
    if (with_response) later([this, handle] { _record->events.written(handle); });
  }
  void write_cccd(BleHandle handle, const Bytes& value) override {
    const std::string uuid = uuid_of(handle);
    _stack->record(fmt::format("cccd {} {:02x}{:02x}", uuid.substr(4, 4), value.at(0), value.at(1)));
    // Only the first byte decides, so 01 00 and 02 00 both subscribe and 00 00 unsubscribes. The
    // change takes effect with the answer; a notification sent before that is dropped.
    later([this, handle, on = value.at(0) != 0] {
      if (on) {
        _record->subscribed.insert(handle);
      } else {
        _record->subscribed.erase(handle);
      }
      _record->events.cccd_written(handle);
    });
  }

 private:
  // Tokens of fired timers stay in the list until the link disconnects or is destroyed. Dropping
  // them with the link matters because the events capture this.
  void later(std::function<void()> event) { _timers.push_back(_stack->call_after(kStep, std::move(event))); }
  std::string uuid_of(BleHandle handle) const {
    for (const auto& c : _chars) {
      if (c.handle == handle) return c.uuid;
    }
    return "?";
  }

  std::shared_ptr<FakeOsStack> _stack;
  std::string _address;
  std::shared_ptr<FakeOsStack::LinkRecord> _record;
  std::vector<std::string> _services;
  std::vector<Characteristic> _chars;
  std::vector<std::shared_ptr<void>> _timers;
};

class FakeCentral : public osble::Central {
 public:
  explicit FakeCentral(std::shared_ptr<FakeOsStack> stack) : _stack(std::move(stack)) {}

  osble::AdapterCheck check_adapter() override { return _stack->adapter_script(); }
  std::unique_ptr<osble::Scanner> make_scanner(osble::Scanner::Events events) override;
  std::unique_ptr<osble::Link> make_link(const osble::Peer& peer, osble::Link::Events events) override {
    return std::make_unique<FakeLink>(_stack, peer, std::move(events));
  }
  osble::Peer peer_from_address(const std::string& address) override {
    osble::Peer peer;
    peer.address = address;
    return peer;
  }
  double now() override { return _stack->now(); }
  std::shared_ptr<void> call_after(double seconds, std::function<void()> callback) override {
    return _stack->call_after(seconds, std::move(callback));
  }

  std::shared_ptr<FakeOsStack> _stack;
};

}  // namespace

FakeOsStack::FakeOsStack() = default;
// The clock thread uses this object's members through a bare pointer, so it has to be joined
// before they are destroyed.
FakeOsStack::~FakeOsStack() { stop_clock(); }

void FakeOsStack::add_peripheral(FakePeripheral peripheral) {
  std::lock_guard lock(_mutex);
  std::string address = peripheral.address;
  _peripherals[address] = std::move(peripheral);
}

FakePeripheral& FakeOsStack::peripheral(const std::string& address) {
  std::lock_guard lock(_mutex);
  return _peripherals.at(address);
}

// Handing out a copy lets links read the script and run its hooks after the lock is released.
FakePeripheral FakeOsStack::peripheral_copy(const std::string& address) {
  std::lock_guard lock(_mutex);
  return _peripherals.at(address);
}

std::vector<FakePeripheral> FakeOsStack::peripherals_in_range() {
  std::lock_guard lock(_mutex);
  std::vector<FakePeripheral> in_range;
  for (const auto& [address, p] : _peripherals) {
    if (p.in_range) in_range.push_back(p);
  }
  return in_range;
}

osble::AdapterCheck FakeOsStack::adapter_script() {
  std::lock_guard lock(_mutex);
  return adapter;
}

std::optional<osble::ScanError> FakeOsStack::scan_error_script() {
  std::lock_guard lock(_mutex);
  return scan_start_error;
}

std::shared_ptr<OsBleClient> FakeOsStack::make_client(OsBleClient::Options options) {
  // The client's factory keeps a weak reference, so the client alone does not keep the stack
  // alive; a FakeCentral, once made, does. shared_from_this() throws if no shared_ptr owns the
  // stack.
  std::weak_ptr<FakeOsStack> weak = shared_from_this();
  auto client = std::make_shared<OsBleClient>(options, [weak]() -> std::unique_ptr<osble::Central> {
    auto stack = weak.lock();
    return std::make_unique<FakeCentral>(stack);
  });
  {
    std::lock_guard lock(_mutex);
    _client = client;
  }
  // Assigning to a running jthread first stops and joins the old one, so a second call leaves one
  // clock, serving the newest client.
  _clock = std::jthread([this](std::stop_token stop) { _clock_run(stop); });
  return client;
}

void FakeOsStack::stop_clock() {
  if (_clock.joinable()) {
    _clock.request_stop();
    _changed.notify_all();
    _clock.join();
  }
}

double FakeOsStack::now() {
  std::lock_guard lock(_mutex);
  return _now;
}

std::vector<std::string> FakeOsStack::log() {
  std::lock_guard lock(_mutex);
  return _log;
}

std::vector<std::string> FakeOsStack::log_matching(const std::string& prefix) {
  std::vector<std::string> lines;
  for (const auto& line : log()) {
    auto space = line.find(' ');
    // Each line starts with its time and a space, so the comparison begins after the first space:
    // "scan" matches "0.01 scan stop".
    if (line.compare(space + 1, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}

std::size_t FakeOsStack::links_made() {
  std::lock_guard lock(_mutex);
  return _links_made;
}

void FakeOsStack::record(const std::string& what) {
  std::lock_guard lock(_mutex);
  _log.push_back(fmt::format("{:.2f} {}", _now, what));
}

std::shared_ptr<void> FakeOsStack::call_after(double seconds, std::function<void()> callback) {
  auto timer = std::make_shared<Timer>();
  timer->callback = std::move(callback);
  {
    std::lock_guard lock(_mutex);
    // The sequence number orders timers due at the same moment, so two requests made at 1.00 are
    // answered in the order they were made.
    _timers.emplace(std::make_pair(_now + seconds, _sequence++), timer);
  }
  _changed.notify_all();
  // The caller must keep this token; if it is ignored, the timer expires at once and its callback
  // is not run.
  return timer;
}

std::shared_ptr<FakeOsStack::LinkRecord> FakeOsStack::current_link(const std::string& address) {
  std::lock_guard lock(_mutex);
  auto it = _links.find(address);
  // The table holds weak references, so a destroyed link gives null here even though its address
  // is still listed.
  return it == _links.end() ? nullptr : it->second.lock();
}

void FakeOsStack::register_link(const std::string& address, const std::shared_ptr<LinkRecord>& link) {
  std::lock_guard lock(_mutex);
  _links[address] = link;
  ++_links_made;
}

void FakeOsStack::notify(const std::string& address, const std::string& char_uuid, const Bytes& value) {
  std::shared_ptr<OsBleClient> client;
  {
    std::lock_guard lock(_mutex);
    client = _client.lock();
  }
  const std::string uuid = lower(char_uuid);
  // The look-up happens on the client's thread, where the link's own callbacks also change the
  // record. The value is dropped unless the link is connected, the characteristic was discovered
  // and its subscription is on. The UUID was lowered because handles are keyed by the scripted,
  // lower-case form.
  client->run_on_thread([this, address, uuid, value] {
    auto link = current_link(address);
    if (!link || !link->connected) return;
    auto it = link->handles.find(uuid);
    if (it != link->handles.end() && link->subscribed.count(it->second)) link->events.notified(it->second, value);
  });
}

void FakeOsStack::drop(const std::string& address) {
  std::shared_ptr<OsBleClient> client;
  {
    std::lock_guard lock(_mutex);
    client = _client.lock();
  }
  client->run_on_thread([this, address] {
    auto link = current_link(address);
    if (!link || !link->connected) return;
    // The flag is cleared before the event, so a handler that asks is_connected() gets false.
    // Unlike disconnect_from_device(), this logs nothing and leaves pending answers queued.
    link->connected = false;
    link->events.disconnected();
  });
}

std::unique_ptr<osble::Scanner> FakeCentral::make_scanner(osble::Scanner::Events events) {
  // The script is read when the scanner is made, so a test may change it between scans.
  return std::make_unique<FakeScanner>(_stack, _stack->peripherals_in_range(), std::move(events),
                                       _stack->scan_error_script());
}

void FakeOsStack::_clock_run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::shared_ptr<OsBleClient> client;
    {
      std::unique_lock lock(_mutex);
      // Expired timers were cancelled.
      while (!_timers.empty() && _timers.begin()->second.expired()) _timers.erase(_timers.begin());
      if (_timers.empty()) {
        // New timers and a stop request both end the wait early; after 50 ms without either, the
        // loop simply starts over.
        _changed.wait_for(lock, stop, std::chrono::milliseconds(50), [this] { return !_timers.empty(); });
        continue;
      }
      client = _client.lock();
    }
    // The clock holds the client only for one round, so it does not keep the client alive and ends
    // when the client is gone.
    if (!client) return;
    try {
      // Whatever the client's thread is doing may add earlier timers: let it finish first.
      client->run_on_thread([] {});
      std::weak_ptr<Timer> due;
      {
        std::lock_guard lock(_mutex);
        // The queue is searched again because the client's thread may have added or cancelled
        // timers meanwhile. Cancelled ones are removed without moving the time: from 1.00, with a
        // cancelled timer at 1.50 and live ones at 2.00 and 5.00, the time becomes 2.00. The 5.00
        // timer stays, since the callback may add one at 2.01.
        while (!_timers.empty() && due.expired()) {
          auto first = _timers.begin();
          if (!first->second.expired()) {
            due = first->second;
            // The max keeps the fake time from running backwards if a timer was set with a
            // negative delay.
            _now = std::max(_now, first->first.first);
          }
          _timers.erase(first);
        }
      }
      // lock() also keeps the timer alive during the call. A callback may lead to stop() or a
      // disconnect that drops its own token, which would otherwise destroy the function while it
      // runs.
      client->run_on_thread([due] {
        // A timer whose token was let go meanwhile was cancelled.
        if (auto timer = due.lock()) timer->callback();
      });
    } catch (const std::exception&) {
      return;  // the client has shut down
    }
  }
}

}  // namespace brivane_test

// Qt's libraries and the GLib main loop under them are not built for the thread checker: the
// hand-overs inside them (Qt's events, its D-Bus thread, GLib's wake-ups) use locks it cannot see. What Qt does within itself is left unchecked; the client's
// own hand-overs use locks the checker sees and stay checked.
extern "C" const char* __tsan_default_suppressions() {
  // The checker's runtime finds this function by its name, hence the C linkage. Each entry ends
  // with a newline and names one library file, so a library with another file name needs its own
  // entry.
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6DBus.so.6\n"
         "called_from_lib:libQt6Bluetooth.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}
