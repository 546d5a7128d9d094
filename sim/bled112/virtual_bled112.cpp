/*
 * Simulates a BLED112 dongle behind a pseudo-terminal: bytes from the host are cut into BGAPI
 * packets, dispatched to DongleCore's handlers and answered through one write queue. The dongle's
 * state belongs to a single io_context thread, and SimPeripheral and VirtualBled112 reach it
 * through sync(), which runs a function there and waits for it. Attribute answers, notifications
 * and write commands are queued on their connection and released by a timer that plays the
 * connection interval. Hooks run on the same thread, so they may call the public methods, and code
 * that runs one must expect the link to be gone afterwards.
 */
#include "sim/bled112/virtual_bled112.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bgapi/protocol.hpp"
#include "bgapi/reader.hpp"
#include "sim/bled112/command_handler.hpp"
#include "sim/pty/pty.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"

namespace sim {

using namespace bgapi;
using Clock = std::chrono::steady_clock;

namespace {

brivane_firmware_api::Logger& sim_logger() {
  static auto& logger = brivane_firmware_api::get_logger("sim.bled112");
  return logger;
}

// Takes a fractional count because connection intervals need it: 6 units of 1.25 ms are 7.5 ms,
// which a whole-millisecond type would cut to 7.
std::chrono::steady_clock::duration ms(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(value));
}

}  // namespace

// Attributes hold UUIDs least significant byte first, so the parsed text is reversed: "2A00"
// becomes 00 2A. Comparisons with UUIDs from the host rely on this order.
Bytes uuid_bytes(std::string_view text) {
  Bytes forward = bgapi::unhexlify(text, "UUID", "-");
  return Bytes(forward.rbegin(), forward.rend());
}

// ---- GATT database ---------------------------------------------------------------------------

std::uint16_t GattDatabase::add_service(const Bytes& uuid, bool primary) {
  // The service's range starts as its own declaration alone; add_characteristic() moves the end as
  // attributes are added. The group types are 0x2800 (primary) and 0x2801 (secondary), low byte
  // first.
  std::uint16_t handle = _next();
  Bytes group = primary ? Bytes{0x00, 0x28} : Bytes{0x01, 0x28};
  _attributes.push_back(Attribute{handle, group, uuid});
  _services.push_back(Service{handle, handle, group, uuid});
  return handle;
}

// Appends the declaration, the value, then the optional configuration descriptor and description,
// in that order. The descriptor must directly follow the value, because cccd_value() and the write
// handler find the value at the descriptor's handle minus one.
GattDatabase::CharacteristicHandles GattDatabase::add_characteristic(const Bytes& uuid, std::uint8_t properties,
                                                                     const std::string& user_description, Bytes value,
                                                                     bool with_cccd) {
  // The last line of work here extends the newest service, so there has to be one.
  if (_services.empty()) throw brivane_firmware_api::InvalidValue("add a service before its characteristics");
  CharacteristicHandles h;
  h.declaration = _next();
  // The declaration has to name the value's handle before the value attribute exists, so it is
  // computed rather than drawn from _next(). Both attributes must then be appended with nothing in
  // between.
  h.value = static_cast<std::uint16_t>(h.declaration + 1);
  // Declaration layout: properties, value handle low byte first, UUID. A value at handle 3 is
  // written as 03 00.
  Bytes declaration{properties, static_cast<std::uint8_t>(h.value & 0xFF), static_cast<std::uint8_t>(h.value >> 8)};
  declaration.insert(declaration.end(), uuid.begin(), uuid.end());
  _attributes.push_back(Attribute{h.declaration, {0x03, 0x28}, declaration});
  Attribute value_attribute{h.value, uuid, std::move(value)};
  value_attribute.properties = properties;
  value_attribute.is_value = true;
  _attributes.push_back(value_attribute);
  // Without notify or indicate there is nothing to subscribe to, so the descriptor is left out
  // even when asked for, and h.cccd keeps its initial value.
  if (with_cccd && (properties & (PROP_NOTIFY | PROP_INDICATE)) != 0) {
    h.cccd = _next();
    // The stored 00 00 is a placeholder for reads by type and by handle, which take the bits from
    // the connection's subscriptions instead.
    Attribute cccd{h.cccd, {0x02, 0x29}, {0x00, 0x00}};
    cccd.is_cccd = true;
    _attributes.push_back(cccd);
  }
  if (!user_description.empty()) {
    h.user_description = _next();
    _attributes.push_back(Attribute{h.user_description, {0x01, 0x29}, Bytes(user_description.begin(), user_description.end())});
  }
  // Handles count from 1 without gaps, so the number of attributes is also the last handle in use.
  _services.back().end = static_cast<std::uint16_t>(_attributes.size());
  return h;
}

// Handles are dense and start at 1, so handle 1 is index 0, and 0 or a handle past the end gives
// null. The pointer goes into the vector: adding attributes or replacing the database invalidates
// it.
GattDatabase::Attribute* GattDatabase::find(std::uint16_t handle) {
  if (handle == 0 || handle > _attributes.size()) return nullptr;
  return &_attributes[handle - 1];
}

// Builds a small first service and then the byte-stream service. The first takes handles 1 to 3
// (service, declaration, value), so the stream service starts at 4 and the value of "out" is at 6.
// Without the "in" characteristic, in_value keeps its default.
GattDatabase byte_stream_database(ByteStreamHandles* handles, bool with_in_characteristic) {
  GattDatabase db;
  db.add_service(uuid_bytes("1800"));
  db.add_characteristic(uuid_bytes("2A00"), PROP_READ, {}, Bytes{'T', 'A', 'V', 'O'});
  ByteStreamHandles h;
  h.service = db.add_service(uuid_bytes(brivane_firmware_api::BYTE_STREAM_SERVICE_UUID));
  auto out = db.add_characteristic(uuid_bytes(brivane_firmware_api::BYTE_STREAM_SENSOR_TO_HOST_UUID), PROP_NOTIFY, "out");
  h.out_value = out.value;
  h.out_cccd = out.cccd;
  if (with_in_characteristic) {
    h.in_value = db.add_characteristic(uuid_bytes(brivane_firmware_api::BYTE_STREAM_HOST_TO_SENSOR_UUID), PROP_WRITE | PROP_WRITE_NO_RESPONSE, "in").value;
  }
  // The handles are optional output; null means that the caller does not want them.
  if (handles != nullptr) *handles = h;
  return db;
}

// Two length-prefixed structures. 0x02 covers the two bytes after it; 0x11 is 17, one type byte
// and the 16 bytes of the service UUID. A UUID of another size would need another length byte.
Bytes byte_stream_advertising() {
  Bytes data{0x02, 0x01, 0x06, 0x11, 0x07};
  Bytes uuid = uuid_bytes(brivane_firmware_api::BYTE_STREAM_SERVICE_UUID);
  data.insert(data.end(), uuid.begin(), uuid.end());
  return data;
}

// ---- the dongle ----------------------------------------------------------------------------

struct DongleCore : BgapiCommandHandler, std::enable_shared_from_this<DongleCore> {
  // One live link. It sits in a map, so its address holds until teardown() erases it; queued
  // answers keep a plain pointer to it for that reason and must not run after the erase.
  struct Connection {
    std::uint8_t handle = 0;
    std::shared_ptr<SimPeripheral> peripheral;
    // The interval counts units of 1.25 ms, so the default 48 is 60 ms.
    std::uint16_t interval = 48, timeout = 100, latency = 0;
    std::unique_ptr<asio::steady_timer> timer;
    std::unique_ptr<asio::steady_timer> update_timer;  // the peripheral's parameter update
    std::deque<std::pair<std::uint16_t, Bytes>> notifications;  // (value handle, payload)
    std::deque<std::pair<std::uint16_t, Bytes>> writes;         // write commands toward the peripheral
    std::deque<std::function<void()>> att;                      // answers due with the next event
    std::map<std::uint16_t, std::vector<std::pair<std::uint16_t, Bytes>>> prepared;  // handle -> (offset, data)
    std::map<std::uint16_t, std::uint8_t> subscriptions;        // value handle -> CCCD bits
  };
  // A connect attempt that was accepted but has not led to a link. The peripheral is null when no
  // simulated device has the address; such an attempt waits until the host ends it or resets the
  // dongle. On success, interval_max becomes the connection's interval.
  struct PendingConnect {
    std::uint8_t handle;
    Bytes address;
    std::uint8_t address_type;
    std::uint16_t interval_max, timeout, latency;
    std::shared_ptr<SimPeripheral> peripheral;
    std::unique_ptr<asio::steady_timer> timer;
  };

  explicit DongleCore(VirtualBled112::Options opts)
      : options(std::move(opts)),
        master(context),
        scan_timer(context),
        reader(BgapiPacketReader::Direction::to_dongle, [this](ByteView packet) { on_packet(packet); }) {}

  // -- plumbing --

  // `self` is this core: the thread holds it, so that a hook on the thread may close or destroy the
  // dongle, and a thread left running by close() never reaches a freed core.
  void open(const std::shared_ptr<DongleCore>& self) {
    // The port name is stored and the first read queued before the thread starts, so neither needs
    // a lock. Both descriptors are released from the RawPty: the stream takes over the master, and
    // close() closes the slave.
    RawPty pty;
    slave_keepalive = pty.release_slave();  // keeps the master readable while the host reopens the port
    port = pty.slave_path();
    master.assign(pty.release_master());
    master.non_blocking(true);
    start_read();
    thread.start("virtual-bled112", [self](std::stop_token) { self->run(); });
  }

  // An exception thrown by a handler leaves context.run(); it is logged and run() is entered
  // again, which asio allows without a restart. A normal return means that the context was
  // stopped, because the work guard keeps an idle one running.
  void run() {
    for (;;) {
      try {
        context.run();
        return;
      } catch (...) {
        brivane_firmware_api::log_exception(sim_logger(), brivane_firmware_api::LogLevel::error,
                                            "Virtual dongle: error on its thread");
      }
    }
  }

  void close() {
    // The first call does the work and later ones return at once. Setting the flag before anything
    // else also releases callers waiting in sync().
    if (closed.exchange(true)) return;
    // Timers and the stream are not thread-safe, so they are shut down on the dongle's own thread
    // rather than here.
    asio::post(context, [this] {
      asio::error_code ignored;
      scan_timer.cancel();
      for (auto& [h, c] : connections) c.timer->cancel();
      if (pending) pending->timer->cancel();
      master.close(ignored);
      work.reset();
      context.stop();  // handlers still queued are dropped with the context
    });
    // From a hook on the dongle's thread the thread ends once that hook has returned.
    if (!thread.is_current()) thread.stop(STOP_TIMEOUT);
    // The slave is a bare descriptor that no object owns, so it is closed by hand; -1 marks that
    // there is none.
    if (slave_keepalive >= 0) ::close(slave_keepalive);
    slave_keepalive = -1;
  }

  // Runs f on the dongle's thread and returns its result, or a default value once the dongle is
  // closed: a bool query then gives false, a count 0. An exception from f is rethrown to the
  // caller.
  template <typename F>
  auto sync(F&& f) -> decltype(f()) {
    using R = decltype(f());
    // A hook is already on this thread. Posting from there and waiting would block the very thread
    // that has to run the task.
    if (context.get_executor().running_in_this_thread()) return f();
    // Shared, because the queued handler can still hold the task after this call has given up
    // waiting.
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto future = task->get_future();
    if (closed.load()) {
      if constexpr (std::is_void_v<R>) return; else return R{};
    }
    asio::post(context, [task] { (*task)(); });
    // Stopping the context leaves queued tasks unrun, so a plain wait could last for good. Waking
    // every 20 ms to look at the flag bounds it.
    while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (closed.load()) {
        if constexpr (std::is_void_v<R>) return; else return R{};
      }
    }
    return future.get();
  }

  // One read is in flight at a time. The next starts after feed() has returned, since both use the
  // same buffer.
  void start_read() {
    master.async_read_some(asio::buffer(read_buffer), [this](const asio::error_code& ec, std::size_t n) {
      if (ec) return;  // closed or unplugged
      reader.feed(ByteView(read_buffer).first(n));
      start_read();
    });
  }

  // Packets are queued rather than written directly: two overlapping async_write calls on one
  // stream could mix their bytes. After unplug() packets are dropped here.
  void send_to_host(Bytes packet) override {
    if (unplugged) return;
    out_queue.push_back(std::move(packet));
    if (!writing) write_next();
  }

  void write_next() {
    if (out_queue.empty() || unplugged) {
      writing = false;
      return;
    }
    writing = true;
    // asio::buffer() does not own its bytes, so the packet moves to a member that stays put until
    // the write completes.
    current_write = std::move(out_queue.front());
    out_queue.pop_front();
    asio::async_write(master, asio::buffer(current_write), [this](const asio::error_code& ec, std::size_t) {
      // A failed write ends the chain but keeps the queue; the next send_to_host() starts it
      // again.
      if (ec) {
        writing = false;
        return;
      }
      write_next();
    });
  }

  template <typename Message>
  void send(const Message& message) {
    send_to_host(message_packet(message));
  }

  void on_packet(ByteView packet) {
    auto header = PacketHeader::parse(packet);
    if (const auto* info = find_message(MessageKind::command, header.packet_class, header.packet_id)) {
      // The lock is limited to this block because dispatching can run a hook, and a hook may call
      // commands_received(), which takes the same non-recursive mutex. Recording first also means
      // that a command is counted before its answer leaves.
      std::lock_guard lock(log_mutex);
      commands.emplace_back(info->name);
    }
    dispatch_command(header.packet_class, header.packet_id, packet.subspan(BGAPI_HEADER_SIZE), *this);
  }

  // -- connections --

  std::optional<std::uint8_t> free_handle() const {
    // Gives the lowest free handle. A pending attempt reserves its own, because the host was
    // already told that number: with no links and an attempt on 0, the next is 1. Empty when
    // max_connections handles are taken.
    for (std::uint8_t h = 0; h < options.max_connections; ++h) {
      if (!connections.count(h) && !(pending && pending->handle == h)) return h;
    }
    return std::nullopt;
  }

  std::shared_ptr<SimPeripheral> find_peripheral(ByteView address, std::uint8_t type) {
    for (auto& p : peripherals) {
      if (Bytes(address.begin(), address.end()) == p->_config.address && p->_config.address_type == type) return p;
    }
    return nullptr;
  }

  // The pointer holds until this handle is torn down, as the map does not move other entries. Look
  // it up again after anything that can run a hook.
  Connection* connection(std::uint8_t handle) {
    auto it = connections.find(handle);
    return it == connections.end() ? nullptr : &it->second;
  }

  // Makes the link and starts its event timer. The handle must be free and the peripheral's link
  // already claimed by the caller. With report false, the host gets no event about the new
  // connection.
  void establish(std::uint8_t handle, const std::shared_ptr<SimPeripheral>& peripheral, std::uint16_t interval,
                 std::uint16_t timeout, std::uint16_t latency, bool report) {
    Connection& c = connections[handle];
    c.handle = handle;
    c.peripheral = peripheral;
    c.interval = interval;
    c.timeout = timeout;
    c.latency = latency;
    c.timer = std::make_unique<asio::steady_timer>(context);
    // Set before the hook runs, so that the hook already sees the peripheral as connected.
    peripheral->_connection = handle;
    ++peripheral->_stats.connections;
    if (report) {
      send(ble_evt_connection_status_t{.connection = handle,
                                       .flags = connection_connected | connection_completed,
                                       .address = peripheral->_config.address,
                                       .address_type = peripheral->_config.address_type,
                                       .conn_interval = interval,
                                       .timeout = timeout,
                                       .latency = latency,
                                       .bonding = 0xFF});
    }
    // The status event is queued before this call, so whatever the hook sends reaches the host
    // after the report of the connection.
    if (peripheral->_connect_hook) peripheral->_connect_hook();
    schedule_event(handle);
    // Plays a peripheral that asks for other parameters after connecting; 0 means that it does
    // not. With 48 granted and 6 preferred, events go from 60 ms apart to 7.5 ms once the delay
    // has passed.
    auto preferred = peripheral->_config.preferred_interval;
    if (preferred != 0 && preferred != interval) {
      c.update_timer = std::make_unique<asio::steady_timer>(context, ms(peripheral->_config.param_update_delay_ms));
      c.update_timer->async_wait([this, handle, preferred](const asio::error_code& ec) {
        Connection* conn = connection(handle);
        if (ec || conn == nullptr) return;
        auto& p = conn->peripheral;
        // The event timer already running keeps its old expiry; the new interval counts from the
        // next schedule_event().
        conn->interval = preferred;
        send(ble_evt_connection_status_t{.connection = handle,
                                         .flags = connection_connected | connection_parameters_change,
                                         .address = p->_config.address,
                                         .address_type = p->_config.address_type,
                                         .conn_interval = preferred,
                                         .timeout = conn->timeout,
                                         .latency = conn->latency,
                                         .bonding = 0xFF});
      });
    }
  }

  // Ends a link: timers first, then the state, then the event to the host, then the hook. An
  // unknown handle is ignored. Without a reason no event is sent, as a reset needs, but the hook
  // still runs and gets RESULT_LOCAL_HOST_TERMINATED.
  void teardown(std::uint8_t handle, std::optional<std::uint16_t> reported_reason) {
    auto it = connections.find(handle);
    if (it == connections.end()) return;
    // A copy of the pointer, since the erase below destroys the connection's own.
    auto peripheral = it->second.peripheral;
    it->second.timer->cancel();
    if (it->second.update_timer) it->second.update_timer->cancel();
    // Queued notifications, write commands and attribute answers are discarded with the
    // connection.
    connections.erase(it);
    peripheral->_connection = -1;
    // Frees the flag shared with other virtual dongles, so that one of them can claim the device.
    if (peripheral->_config.shared_link) peripheral->_config.shared_link->store(false);
    if (reported_reason) send(ble_evt_connection_disconnected_t{.connection = handle, .reason = *reported_reason});
    if (peripheral->_disconnect_hook) peripheral->_disconnect_hook(reported_reason.value_or(RESULT_LOCAL_HOST_TERMINATED));
  }

  void schedule_event(std::uint8_t handle) {
    Connection* c = connection(handle);
    if (c == nullptr || closed.load()) return;
    // Interval units are 1.25 ms: 48 gives an event after 60 ms.
    c->timer->expires_after(ms(c->interval * 1.25));
    // The timer's address is captured because handles are reused. A completion already queued when
    // its link ended carries no error, and the handle alone could match a newer connection; a
    // different timer shows that it is stale.
    c->timer->async_wait([this, handle, timer = c->timer.get()](const asio::error_code& ec) {
      if (ec) return;
      Connection* conn = connection(handle);
      if (conn == nullptr || conn->timer.get() != timer) return;
      connection_event(*conn);
      // The event may have ended the link, in which case the chain stops here.
      if (connection(handle) != nullptr) schedule_event(handle);
    });
  }

  // One connection event: write commands to the peripheral, then notifications to the host, then
  // the attribute answers due. Writes and notifications are each capped at packets_per_event, so
  // ten queued notifications with a cap of four take three events: 4, 4 and 2.
  void connection_event(Connection& c) {
    auto peripheral = c.peripheral;
    const auto& timing = peripheral->_config.timing;
    std::uint8_t handle = c.handle;
    // Host to peripheral: queued write commands.
    for (std::size_t i = 0; i < timing.packets_per_event && !c.writes.empty(); ++i) {
      // Taken off the queue before the hook runs, because the hook may drop the link and destroy
      // the queue.
      auto [att, data] = std::move(c.writes.front());
      c.writes.pop_front();
      ++peripheral->_stats.writes_received;
      // The hook is the sole receiver of a write command's data; the attribute's stored value
      // stays as it was.
      if (peripheral->_write_hook) peripheral->_write_hook(att, data);
      if (connection(handle) == nullptr) return;  // the hook dropped the link
    }
    // Peripheral to host: notifications.
    std::size_t sent = 0;
    for (; sent < timing.packets_per_event && !c.notifications.empty(); ++sent) {
      auto [att, data] = std::move(c.notifications.front());
      c.notifications.pop_front();
      send(ble_evt_attclient_attribute_value_t{
          .connection = handle, .atthandle = att, .type = attclient_attribute_value_type_notify, .value = data});
      ++peripheral->_stats.notifications_sent;
    }
    // Counts what this event really sent, so the maximum shows how full events got and not how
    // long the queue was.
    peripheral->_stats.max_notifications_per_event = std::max(peripheral->_stats.max_notifications_per_event, sent);
    if (sent > 0) ++peripheral->_stats.notification_events;
    // Attribute-protocol answers.
    auto att = std::move(c.att);
    // The answers run from the local list because one of them may erase the connection, and c with
    // it. Clearing the moved-from queue gives it a known state, and answers queued meanwhile wait
    // for the next event.
    c.att.clear();
    for (auto& answer : att) {
      if (connection(handle) == nullptr) return;  // an earlier answer ended the connection
      answer();
    }
  }

  // -- scanning --

  void scan_tick() {
    // Advertising is polled every 5 ms, so that is its finest step. Setting the expiry also
    // cancels a wait left over from an earlier scan, which keeps a single chain of ticks alive.
    scan_timer.expires_after(std::chrono::milliseconds(5));
    scan_timer.async_wait([this](const asio::error_code& ec) {
      if (ec || !is_scanning) return;
      auto now = Clock::now();
      for (auto& p : peripherals) {
        if (p->_connection >= 0 || p->_held_elsewhere()) continue;  // a connected peripheral stops advertising
        // A peripheral not yet in the map gets the clock's epoch as its due time and so advertises
        // on the first tick that sees it.
        auto& next = next_adv[p.get()];
        if (now < next) continue;
        // Counted from now and not from the missed due time, so a late tick does not cause a
        // burst.
        next = now + ms(p->_config.adv_interval_ms);
        send(ble_evt_gap_scan_response_t{.rssi = p->_config.rssi,
                                         .packet_type = p->_config.adv_packet_type,
                                         .sender = p->_config.address,
                                         .address_type = p->_config.address_type,
                                         .bond = 0xFF,
                                         .data = p->_adv_data});
        // Scan responses go out after the advertisement they belong to, and just for an active
        // scan, as set by ble_cmd_gap_set_scan_parameters().
        if (active_scan && !p->_config.scan_response.empty()) {
          send(ble_evt_gap_scan_response_t{.rssi = p->_config.rssi,
                                           .packet_type = GAP_SCAN_HEADER_SCAN_RSP,
                                           .sender = p->_config.address,
                                           .address_type = p->_config.address_type,
                                           .bond = 0xFF,
                                           .data = p->_config.scan_response});
        }
      }
      scan_tick();
    });
  }

  // -- commands --

  void ble_cmd_system_reset(const ble_cmd_system_reset_t&) override {
    // A reset drops everything without reporting it, then the dongle boots.
    std::vector<std::uint8_t> handles;
    // The handles are copied first because teardown() erases from the map being walked.
    for (auto& [h, c] : connections) handles.push_back(h);
    for (auto h : handles) teardown(h, std::nullopt);
    is_scanning = false;
    // Destroying the attempt destroys its timer, which cancels the wait.
    pending.reset();
    send(ble_evt_system_boot_t{.major = 1, .minor = 3, .patch = 2, .build = 122, .ll_version = 6, .protocol_version = 1, .hw = 1});
  }
  void ble_cmd_system_address_get(const ble_cmd_system_address_get_t&) override {
    send(ble_rsp_system_address_get_t{.address = options.address});
  }
  void ble_cmd_system_get_info(const ble_cmd_system_get_info_t&) override {
    send(ble_rsp_system_get_info_t{.major = 1, .minor = 3, .patch = 2, .build = 122, .ll_version = 6, .protocol_version = 1, .hw = 1});
  }
  void ble_cmd_system_get_connections(const ble_cmd_system_get_connections_t&) override {
    send(ble_rsp_system_get_connections_t{.maxconn = options.max_connections});
  }

  void ble_cmd_gap_set_scan_parameters(const ble_cmd_gap_set_scan_parameters_t& m) override {
    active_scan = m.active != 0;
    send(ble_rsp_gap_set_scan_parameters_t{.result = RESULT_OK});
  }
  void ble_cmd_gap_discover(const ble_cmd_gap_discover_t&) override {
    // Scanning and connecting exclude each other: a scan is refused while an attempt is pending,
    // and ble_cmd_gap_connect_direct() refuses during a scan.
    if (is_scanning || pending) {
      send(ble_rsp_gap_discover_t{.result = RESULT_DEVICE_IN_WRONG_STATE});
      return;
    }
    send(ble_rsp_gap_discover_t{.result = RESULT_OK});
    is_scanning = true;
    // Forgets the due times of the last scan, so that advertising peripherals show up on the first
    // tick.
    next_adv.clear();
    scan_tick();
  }
  // Ends whichever procedure is running, a scan or a connect attempt. With neither, the answer is
  // RESULT_DEVICE_IN_WRONG_STATE.
  void ble_cmd_gap_end_procedure(const ble_cmd_gap_end_procedure_t&) override {
    if (is_scanning) {
      is_scanning = false;
      scan_timer.cancel();
      send(ble_rsp_gap_end_procedure_t{.result = RESULT_OK});
      return;
    }
    if (pending) {
      // Moved out and cleared before anything else, so that a hook run by establish() finds no
      // attempt pending.
      auto attempt = std::move(*pending);
      pending.reset();
      attempt.timer->cancel();
      // _claim_link() stands last because it takes the link: it must not run unless the other
      // conditions hold.
      if (attempt.peripheral && attempt.peripheral->_connect_late && attempt.peripheral->_connection < 0 &&
          attempt.peripheral->_claim_link()) {
        // The race a real dongle has: the connection is made just as the cancel arrives.
        establish(attempt.handle, attempt.peripheral, attempt.interval_max, attempt.timeout, attempt.latency, true);
        // The host sees the connection event first and then the refused cancel, and has to work
        // out from the two that it is connected.
        send(ble_rsp_gap_end_procedure_t{.result = RESULT_DEVICE_IN_WRONG_STATE});
        return;
      }
      send(ble_rsp_gap_end_procedure_t{.result = RESULT_OK});
      return;
    }
    send(ble_rsp_gap_end_procedure_t{.result = RESULT_DEVICE_IN_WRONG_STATE});
  }
  void ble_cmd_gap_connect_direct(const ble_cmd_gap_connect_direct_t& m) override {
    auto handle = free_handle();
    if (pending || is_scanning) {
      send(ble_rsp_gap_connect_direct_t{.result = RESULT_DEVICE_IN_WRONG_STATE});
      return;
    }
    if (!handle) {
      send(ble_rsp_gap_connect_direct_t{.result = 0x0209});
      return;
    }
    // This accepts the attempt and names the handle; the link itself is reported later by a
    // connection status event.
    send(ble_rsp_gap_connect_direct_t{.result = RESULT_OK, .connection_handle = *handle});
    pending.emplace(PendingConnect{*handle, m.address, m.addr_type, m.conn_interval_max, m.timeout, m.latency,
                                   find_peripheral(m.address, m.addr_type), std::make_unique<asio::steady_timer>(context)});
    auto& p = pending->peripheral;
    // A device that is absent, connected, held by another dongle or not connectable gives no
    // error. The attempt stays pending with no timer set, until the host ends it.
    if (!p || p->_connection >= 0 || p->_held_elsewhere() || p->_config.adv_packet_type == GAP_SCAN_HEADER_ADV_NONCONN_IND) return;
    // The link is then made in ble_cmd_gap_end_procedure(), when the host gives up.
    if (p->_connect_late) return;
    // Each ignored attempt uses up one refusal: with a count of 2, the third attempt connects.
    if (p->_refuse_connects > 0) {
      --p->_refuse_connects;
      return;
    }
    pending->timer->expires_after(ms(p->_config.connect_delay_ms));
    pending->timer->async_wait([this, timer = pending->timer.get()](const asio::error_code& ec) {
      // As with connection events, the timer's address tells this attempt from a later one that
      // replaced it.
      if (ec || !pending || pending->timer.get() != timer) return;
      // Another dongle took the device meanwhile: the attempt stays pending, as a real one would.
      if (!pending->peripheral->_claim_link()) return;
      auto attempt = std::move(*pending);
      pending.reset();
      establish(attempt.handle, attempt.peripheral, attempt.interval_max, attempt.timeout, attempt.latency, true);
    });
  }
  void ble_cmd_gap_set_mode(const ble_cmd_gap_set_mode_t& m) override {
    mode = {m.discover, m.connect};
    send(ble_rsp_gap_set_mode_t{.result = RESULT_OK});
  }
  void ble_cmd_gap_set_adv_data(const ble_cmd_gap_set_adv_data_t& m) override {
    (m.set_scanrsp != 0 ? local_scan_response : local_adv_data) = m.adv_data;
    send(ble_rsp_gap_set_adv_data_t{.result = RESULT_OK});
  }

  void ble_cmd_connection_disconnect(const ble_cmd_connection_disconnect_t& m) override {
    Connection* c = connection(m.connection);
    if (c == nullptr) {
      send(ble_rsp_connection_disconnect_t{.connection = m.connection, .result = RESULT_NOT_CONNECTED});
      return;
    }
    // The command is accepted at once, but the link ends with its next event, after the writes and
    // notifications which that event still carries. The handle is captured by value, since
    // teardown destroys the connection.
    send(ble_rsp_connection_disconnect_t{.connection = m.connection, .result = RESULT_OK});
    std::uint8_t handle = m.connection;
    c->att.push_back([this, handle] { teardown(handle, RESULT_LOCAL_HOST_TERMINATED); });
  }

  // The attribute client: each answer is due with the connection's next event.
  template <typename Rsp>
  Connection* att_begin(std::uint8_t handle) {
    Connection* c = connection(handle);
    // Says just that the procedure has started. Its outcome follows as events when the queued
    // answer runs, so a caller that gets null here must queue nothing.
    send(Rsp{.connection = handle, .result = c == nullptr ? RESULT_NOT_CONNECTED : RESULT_OK});
    return c;
  }
  void completed(std::uint8_t handle, std::uint16_t result, std::uint16_t chrhandle = 0) {
    send(ble_evt_attclient_procedure_completed_t{.connection = handle, .result = result, .chrhandle = chrhandle});
  }

  void ble_cmd_attclient_read_by_group_type(const ble_cmd_attclient_read_by_group_type_t& m) override {
    Connection* c = att_begin<ble_rsp_attclient_read_by_group_type_t>(m.connection);
    if (c == nullptr) return;
    // The answer holds the peripheral by shared pointer and reads its database when it runs, so a
    // set_database() made in between is already seen.
    c->att.push_back([this, m, p = c->peripheral] {
      bool found = false;
      for (const auto& s : p->_db.services()) {
        // A service counts when its start lies in the range, even if its end lies beyond it.
        if (s.start < m.start || s.start > m.end || s.group_type != m.uuid) continue;
        send(ble_evt_attclient_group_found_t{.connection = m.connection, .start = s.start, .end = s.end, .uuid = s.uuid});
        found = true;
      }
      // Finding nothing is reported as "attribute not found", the normal way in which discovery of
      // a range ends.
      completed(m.connection, found ? RESULT_OK : RESULT_ATT_ATTRIBUTE_NOT_FOUND, m.end);
    });
  }
  void ble_cmd_attclient_find_information(const ble_cmd_attclient_find_information_t& m) override {
    Connection* c = att_begin<ble_rsp_attclient_find_information_t>(m.connection);
    if (c == nullptr) return;
    c->att.push_back([this, m, p = c->peripheral] {
      bool found = false;
      for (const auto& a : p->_db.attributes()) {
        if (a.handle < m.start || a.handle > m.end) continue;
        // Reports the attribute's type, not its content; a host finds the configuration
        // descriptors this way.
        send(ble_evt_attclient_find_information_found_t{.connection = m.connection, .chrhandle = a.handle, .uuid = a.type});
        found = true;
      }
      completed(m.connection, found ? RESULT_OK : RESULT_ATT_ATTRIBUTE_NOT_FOUND, m.end);
    });
  }
  void ble_cmd_attclient_read_by_type(const ble_cmd_attclient_read_by_type_t& m) override {
    Connection* c = att_begin<ble_rsp_attclient_read_by_type_t>(m.connection);
    if (c == nullptr) return;
    c->att.push_back([this, m, p = c->peripheral, conn = c] {
      bool found = false;
      for (const auto& a : p->_db.attributes()) {
        if (a.handle < m.start || a.handle > m.end || a.type != m.uuid) continue;
        Bytes value = a.value;
        // Subscriptions belong to the connection and not to the database, so a new link starts
        // unsubscribed.
        if (a.is_cccd) value = cccd_value(*conn, a.handle);
        send(ble_evt_attclient_attribute_value_t{.connection = m.connection,
                                                 .atthandle = a.handle,
                                                 .type = attclient_attribute_value_type_read_by_type,
                                                 .value = value});
        found = true;
      }
      completed(m.connection, found ? RESULT_OK : RESULT_ATT_ATTRIBUTE_NOT_FOUND, m.end);
    });
  }
  // The configuration descriptor directly follows its characteristic's value.
  static Bytes cccd_value(Connection& c, std::uint16_t cccd_handle) {
    // Descriptor 7 belongs to value 6. The first byte alone is stored, so the second is always 0;
    // with no entry the result is 00 00, unsubscribed.
    auto it = c.subscriptions.find(static_cast<std::uint16_t>(cccd_handle - 1));
    return Bytes{it == c.subscriptions.end() ? std::uint8_t{0} : it->second, 0};
  }
  std::optional<std::uint16_t> forced_write_result(SimPeripheral& p, std::uint16_t handle) {
    // Entries are not used up: a forced result applies to each later acknowledged or prepared
    // write to that handle. The earliest entry for a handle counts.
    for (auto& [h, r] : p._write_results) {
      if (h == handle) return r;
    }
    return std::nullopt;
  }
  void ble_cmd_attclient_read_by_handle(const ble_cmd_attclient_read_by_handle_t& m) override {
    Connection* c = att_begin<ble_rsp_attclient_read_by_handle_t>(m.connection);
    if (c == nullptr) return;
    // Runs when the command arrives and not when the answer is due, so the hook can still set the
    // value that this read will return.
    if (c->peripheral->_read_hook) c->peripheral->_read_hook(m.chrhandle);
    // The hook may have dropped the link, which would leave the earlier pointer dangling.
    c = connection(m.connection);
    if (c == nullptr) return;
    c->att.push_back([this, m, p = c->peripheral, conn = c] {
      auto* a = p->_db.find(m.chrhandle);
      if (a == nullptr) return completed(m.connection, RESULT_ATT_INVALID_HANDLE, m.chrhandle);
      // Properties restrict value attributes alone; declarations and descriptors can be read
      // regardless.
      if (a->is_value && (a->properties & PROP_READ) == 0) {
        return completed(m.connection, RESULT_ATT_READ_NOT_PERMITTED, m.chrhandle);
      }
      // A successful read ends with this value event. The procedure-completed event is sent for
      // failures.
      send(ble_evt_attclient_attribute_value_t{.connection = m.connection,
                                               .atthandle = a->handle,
                                               .type = attclient_attribute_value_type_read,
                                               .value = a->is_cccd ? cccd_value(*conn, a->handle) : a->value});
    });
  }
  void ble_cmd_attclient_read_long(const ble_cmd_attclient_read_long_t& m) override {
    Connection* c = att_begin<ble_rsp_attclient_read_long_t>(m.connection);
    if (c == nullptr) return;
    c->att.push_back([this, m, p = c->peripheral] {
      auto* a = p->_db.find(m.chrhandle);
      if (a == nullptr) return completed(m.connection, RESULT_ATT_INVALID_HANDLE, m.chrhandle);
      if (a->is_value && (a->properties & PROP_READ) == 0) {
        return completed(m.connection, RESULT_ATT_READ_NOT_PERMITTED, m.chrhandle);
      }
      // Sends the value in parts of 22 bytes: 50 bytes go as 22, 22 and 6, while 44 go as two
      // parts with no empty one after them. An empty value still gives one empty part, because of
      // the pos == 0 test.
      for (std::size_t pos = 0; pos < a->value.size() || pos == 0; pos += 22) {
        Bytes part(a->value.begin() + static_cast<std::ptrdiff_t>(std::min(pos, a->value.size())),
                   a->value.begin() + static_cast<std::ptrdiff_t>(std::min(pos + 22, a->value.size())));
        send(ble_evt_attclient_attribute_value_t{.connection = m.connection,
                                                 .atthandle = a->handle,
                                                 .type = attclient_attribute_value_type_read_blob,
                                                 .value = part});
        if (a->value.empty()) break;
      }
      completed(m.connection, RESULT_OK, m.chrhandle);
    });
  }
  void ble_cmd_attclient_attribute_write(const ble_cmd_attclient_attribute_write_t& m) override {
    Connection* c = att_begin<ble_rsp_attclient_attribute_write_t>(m.connection);
    if (c == nullptr) return;
    c->att.push_back([this, m, p = c->peripheral, conn = c] {
      auto* a = p->_db.find(m.atthandle);
      if (a == nullptr) return completed(m.connection, RESULT_ATT_INVALID_HANDLE, m.atthandle);
      // Checked before the descriptor and permission cases, so that a test can make a subscription
      // fail as well.
      if (auto forced = forced_write_result(*p, m.atthandle)) return completed(m.connection, *forced, m.atthandle);
      if (a->is_cccd) {
        // Kept under the value's handle, where notify() looks it up. Bit 0 enables notifications;
        // empty data counts as 0 and unsubscribes.
        conn->subscriptions[static_cast<std::uint16_t>(a->handle - 1)] = m.data.empty() ? 0 : m.data[0];
        return completed(m.connection, RESULT_OK, m.atthandle);
      }
      if (!a->is_value || (a->properties & PROP_WRITE) == 0) {
        return completed(m.connection, RESULT_ATT_WRITE_NOT_PERMITTED, m.atthandle);
      }
      a->value = m.data;
      completed(m.connection, RESULT_OK, m.atthandle);
      // Comes last: the value is stored and the completion queued, so whatever the hook sends
      // follows the completion.
      if (p->_write_hook) p->_write_hook(m.atthandle, m.data);
    });
  }
  // Answers at once and not with the next event, and sends no completion: the response tells
  // whether the packet was buffered, and connection_event() delivers it later.
  void ble_cmd_attclient_write_command(const ble_cmd_attclient_write_command_t& m) override {
    Connection* c = connection(m.connection);
    if (c == nullptr) {
      send(ble_rsp_attclient_write_command_t{.connection = m.connection, .result = RESULT_NOT_CONNECTED});
      return;
    }
    auto& p = *c->peripheral;
    // A write that exceeds one packet is refused, not split.
    if (m.data.size() > p._config.timing.payload) {
      send(ble_rsp_attclient_write_command_t{.connection = m.connection, .result = 0x0180});
      return;
    }
    // Out of memory comes either from a refusal set by the test or from a full buffer. The buffer
    // drains by packets_per_event packets per interval, so a host that waits and retries gets
    // through.
    if (p._refuse_writes > 0 || c->writes.size() >= p._config.timing.tx_buffer_packets) {
      if (p._refuse_writes > 0) --p._refuse_writes;
      ++p._stats.write_commands_refused;
      send(ble_rsp_attclient_write_command_t{.connection = m.connection, .result = RESULT_OUT_OF_MEMORY});
      return;
    }
    c->writes.emplace_back(m.atthandle, m.data);
    send(ble_rsp_attclient_write_command_t{.connection = m.connection, .result = RESULT_OK});
  }
  void ble_cmd_attclient_prepare_write(const ble_cmd_attclient_prepare_write_t& m) override {
    Connection* c = att_begin<ble_rsp_attclient_prepare_write_t>(m.connection);
    if (c == nullptr) return;
    c->att.push_back([this, m, p = c->peripheral, conn = c] {
      if (p->_db.find(m.atthandle) == nullptr) return completed(m.connection, RESULT_ATT_INVALID_HANDLE, m.atthandle);
      if (auto forced = forced_write_result(*p, m.atthandle)) return completed(m.connection, *forced, m.atthandle);
      // Parts are kept in order of arrival on the connection; the attribute does not change until
      // the execute command, and a lost link discards them.
      conn->prepared[m.atthandle].emplace_back(m.offset, m.data);
      completed(m.connection, RESULT_OK, m.atthandle);
    });
  }
  void ble_cmd_attclient_execute_write(const ble_cmd_attclient_execute_write_t& m) override {
    Connection* c = att_begin<ble_rsp_attclient_execute_write_t>(m.connection);
    if (c == nullptr) return;
    c->att.push_back([this, m, p = c->peripheral, conn = c] {
      // Emptied whether the host commits or cancels, so that old parts never leak into the next
      // long write.
      auto prepared = std::move(conn->prepared);
      conn->prepared.clear();
      if (m.commit != 0) {
        for (auto& [handle, parts] : prepared) {
          auto* a = p->_db.find(handle);
          // The database may have been replaced since the part was prepared.
          if (a == nullptr) continue;
          for (auto& [offset, data] : parts) {
            // Values grow but do not shrink: 4 bytes at offset 18 turn a 20-byte value into 22,
            // while a short write at offset 0 leaves the old tail in place. Where parts overlap,
            // the later one wins.
            if (a->value.size() < offset + data.size()) a->value.resize(offset + data.size());
            std::copy(data.begin(), data.end(), a->value.begin() + offset);
          }
          // Called once per attribute with the whole resulting value, not once per part.
          if (p->_write_hook) p->_write_hook(handle, a->value);
        }
      }
      completed(m.connection, RESULT_OK);
    });
  }
  void ble_cmd_sm_encrypt_start(const ble_cmd_sm_encrypt_start_t& m) override {
    Connection* c = connection(m.handle);
    send(ble_rsp_sm_encrypt_start_t{.handle = m.handle, .result = c == nullptr ? RESULT_NOT_CONNECTED : RESULT_OK});
    if (c == nullptr) return;
    // Using conn is sound here because connection_event() checks that the link still exists before
    // it runs an answer.
    c->att.push_back([this, handle = m.handle, conn = c] {
      auto& p = *conn->peripheral;
      send(ble_evt_connection_status_t{.connection = handle,
                                       .flags = connection_connected | connection_encrypted,
                                       .address = p._config.address,
                                       .address_type = p._config.address_type,
                                       .conn_interval = conn->interval,
                                       .timeout = conn->timeout,
                                       .latency = conn->latency,
                                       .bonding = 0});
    });
  }

  // The dongle's own database (peripheral role).
  void ble_cmd_attributes_write(const ble_cmd_attributes_write_t& m) override {
    auto it = local_db.find(m.handle);
    if (it == local_db.end()) {
      send(ble_rsp_attributes_write_t{.result = RESULT_ATT_INVALID_HANDLE});
      return;
    }
    Bytes& value = it->second.second;
    // The new value is the old one up to the offset, padded with zeros if shorter, then the new
    // bytes; an old tail is dropped. With 5 old bytes, one byte at offset 2 gives 3 bytes, and one
    // at offset 8 gives 9, with zeros at 5 to 7.
    value.resize(std::min<std::size_t>(value.size(), m.offset));
    value.resize(m.offset, 0);
    value.insert(value.end(), m.value.begin(), m.value.end());
    send(ble_rsp_attributes_write_t{.result = RESULT_OK});
  }
  void ble_cmd_attributes_read(const ble_cmd_attributes_read_t& m) override {
    auto it = local_db.find(m.handle);
    if (it == local_db.end()) {
      send(ble_rsp_attributes_read_t{.handle = m.handle, .offset = m.offset, .result = RESULT_ATT_INVALID_HANDLE});
      return;
    }
    const Bytes& value = it->second.second;
    // An offset past the end gives an empty part with RESULT_OK and not an error.
    Bytes part(value.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(m.offset, value.size())), value.end());
    send(ble_rsp_attributes_read_t{.handle = m.handle, .offset = m.offset, .result = RESULT_OK, .value = part});
  }
  void ble_cmd_attributes_read_type(const ble_cmd_attributes_read_type_t& m) override {
    auto it = local_db.find(m.handle);
    if (it == local_db.end()) return;  // no answer: the host's wait runs out
    send(ble_rsp_attributes_read_type_t{.handle = m.handle, .result = RESULT_OK, .value = it->second.first});
  }

  // -- state (the dongle's thread only, unless noted) --

  VirtualBled112::Options options;
  // Declared ahead of the work guard, stream and timers, which are built on it and have to be
  // destroyed before it.
  asio::io_context context;
  // Keeps context.run() from returning while nothing is queued; close() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  asio::posix::stream_descriptor master;
  asio::steady_timer scan_timer;
  BgapiPacketReader reader;
  std::array<std::uint8_t, 512> read_buffer{};
  std::deque<Bytes> out_queue;
  Bytes current_write;
  bool writing = false;
  bool unplugged = false;
  static constexpr std::chrono::milliseconds STOP_TIMEOUT{std::chrono::seconds(5)};
  brivane_firmware_api::WorkerThread thread;
  // Atomic because sync() reads it on the callers' threads while close() sets it.
  std::atomic<bool> closed{false};
  int slave_keepalive = -1;
  std::string port;  // set before the thread starts

  std::vector<std::shared_ptr<SimPeripheral>> peripherals;
  std::map<std::uint8_t, Connection> connections;
  std::optional<PendingConnect> pending;
  bool is_scanning = false;
  bool active_scan = false;
  // Keyed by plain address, which works because peripherals are added to the list and never taken
  // out.
  std::map<const SimPeripheral*, Clock::time_point> next_adv;
  std::pair<std::uint8_t, std::uint8_t> mode{0, 0};
  Bytes local_adv_data, local_scan_response;
  std::map<std::uint16_t, std::pair<Bytes, Bytes>> local_db;  // handle -> (type, value)

  mutable std::mutex log_mutex;  // guards `commands` (read from any thread)
  std::vector<std::string> commands;
};

// ---- SimPeripheral --------------------------------------------------------------------------

SimPeripheral::SimPeripheral(std::weak_ptr<DongleCore> core, PeripheralConfig config, GattDatabase database)
    : _core(std::move(core)), _config(std::move(config)), _adv_data(_config.adv_data), _db(std::move(database)) {}

// The back reference is weak because the core owns its peripherals, and a strong one would form a
// cycle. A peripheral that outlives the dongle gets default values; otherwise the locked pointer
// keeps the core alive for the call.
template <typename F>
auto SimPeripheral::_sync(F&& f) const {
  using R = decltype(f());
  auto core = _core.lock();
  if (!core) {
    if constexpr (std::is_void_v<R>) return; else return R{};
  }
  return core->sync(std::forward<F>(f));
}

// The hook is called on the dongle's thread. Setting it through that thread means that no call to
// the old hook is under way elsewhere once this returns.
void SimPeripheral::on_write(std::function<void(std::uint16_t, const Bytes&)> hook) {
  _sync([&] { _write_hook = std::move(hook); });
}
void SimPeripheral::on_connect(std::function<void()> hook) {
  _sync([&] { _connect_hook = std::move(hook); });
}
void SimPeripheral::on_disconnect(std::function<void(std::uint16_t)> hook) {
  _sync([&] { _disconnect_hook = std::move(hook); });
}
void SimPeripheral::on_read(std::function<void(std::uint16_t)> hook) {
  _sync([&] { _read_hook = std::move(hook); });
}

// Queues a notification; the connection's next events send it. Data longer than one payload is
// split into several packets with the same handle.
NotifyResult SimPeripheral::notify(std::uint16_t handle, ByteView data) {
  auto core = _core.lock();
  if (!core) return NotifyResult::not_connected;
  Bytes copy(data.begin(), data.end());
  return core->sync([&]() -> NotifyResult {
    auto* c = _connection >= 0 ? core->connection(static_cast<std::uint8_t>(_connection)) : nullptr;
    if (c == nullptr) return NotifyResult::not_connected;
    auto sub = c->subscriptions.find(handle);
    // Bit 0 is the notification bit, so a host that enabled indications alone counts as not
    // subscribed.
    if (sub == c->subscriptions.end() || (sub->second & 0x01) == 0) return NotifyResult::not_subscribed;
    // Division rounded up: 45 bytes with a payload of 20 need 3 packets. The payload must not be
    // 0.
    std::size_t packets = (copy.size() + _config.timing.payload - 1) / _config.timing.payload;
    // All or nothing: if the packets do not all fit, none is queued and the caller can retry with
    // the same data. Empty data counts as one packet.
    if (c->notifications.size() + std::max<std::size_t>(packets, 1) > _config.timing.notify_queue_packets) {
      return NotifyResult::no_buffer;
    }
    for (std::size_t pos = 0; pos < copy.size() || pos == 0; pos += _config.timing.payload) {
      auto end = std::min(copy.size(), pos + _config.timing.payload);
      c->notifications.emplace_back(handle, Bytes(copy.begin() + static_cast<std::ptrdiff_t>(pos),
                                                  copy.begin() + static_cast<std::ptrdiff_t>(end)));
      if (copy.empty()) break;
    }
    return NotifyResult::ok;
  });
}

void SimPeripheral::set_adv_data(Bytes data) {
  _sync([&] { _adv_data = std::move(data); });
}

// An unknown handle is ignored. The host is not told of the change; it sees the new value on its
// next read.
void SimPeripheral::set_value(std::uint16_t handle, Bytes value) {
  _sync([&] {
    if (auto* a = _db.find(handle)) a->value = std::move(value);
  });
}
Bytes SimPeripheral::value(std::uint16_t handle) const {
  return _sync([&]() -> Bytes {
    // find() is not const, hence the cast; the attribute is just read. An unknown handle gives the
    // same empty result as an empty value.
    auto* a = const_cast<GattDatabase&>(_db).find(handle);
    return a != nullptr ? a->value : Bytes{};
  });
}
// Live connections stay up and keep their subscriptions, which are stored by handle and so apply
// to whatever the new database has there.
void SimPeripheral::set_database(GattDatabase database) {
  _sync([&] { _db = std::move(database); });
}
void SimPeripheral::refuse_write_commands(int count) {
  _sync([&] { _refuse_writes = count; });
}
void SimPeripheral::refuse_connects(int count) {
  _sync([&] { _refuse_connects = count; });
}
void SimPeripheral::connect_late(bool late) {
  _sync([&] { _connect_late = late; });
}
void SimPeripheral::set_write_result(std::uint16_t handle, std::uint16_t att_error) {
  _sync([&] { _write_results.emplace_back(handle, att_error); });
}
// The host is told of a connection time-out, as if the device had gone out of range. Without a
// link this does nothing.
void SimPeripheral::drop_link() {
  auto core = _core.lock();
  if (!core) return;
  core->sync([&] {
    if (_connection >= 0) core->teardown(static_cast<std::uint8_t>(_connection), RESULT_CONNECTION_TIMEOUT);
  });
}
bool SimPeripheral::is_connected() const {
  return _sync([&] { return _connection >= 0; });
}
bool SimPeripheral::is_subscribed(std::uint16_t handle) const {
  auto core = _core.lock();
  if (!core) return false;
  return core->sync([&] {
    auto* c = _connection >= 0 ? core->connection(static_cast<std::uint8_t>(_connection)) : nullptr;
    if (c == nullptr) return false;
    auto it = c->subscriptions.find(handle);
    return it != c->subscriptions.end() && (it->second & 0x01) != 0;
  });
}
SimPeripheral::Stats SimPeripheral::stats() const {
  return _sync([&] { return _stats; });
}

// ---- VirtualBled112 -------------------------------------------------------------------------

VirtualBled112::VirtualBled112() : VirtualBled112(Options{}) {}

// Opening is a separate step because the thread needs a shared pointer to the core, which does not
// exist inside the core's own constructor.
VirtualBled112::VirtualBled112(Options options) : _core(std::make_shared<DongleCore>(std::move(options))) {
  _core->open(_core);
}

// The thread holds its own reference to the core, so dropping _core would not end it; close() has
// to.
VirtualBled112::~VirtualBled112() { close(); }

// Read without sync(), as the name is fixed before the thread starts.
const std::string& VirtualBled112::port() const { return _core->port; }

std::shared_ptr<SimPeripheral> VirtualBled112::add_peripheral(PeripheralConfig config, GattDatabase database) {
  std::shared_ptr<SimPeripheral> peripheral(new SimPeripheral(_core, std::move(config), std::move(database)));
  // Added on the dongle's thread, so a running scan picks the peripheral up at its next tick.
  _core->sync([&] { _core->peripherals.push_back(peripheral); });
  return peripheral;
}

// Makes a link that the host did not ask for and is not told about, with an interval of 48 units,
// 60 ms.
void VirtualBled112::connect_now(const std::shared_ptr<SimPeripheral>& peripheral) {
  _core->sync([&] {
    if (peripheral->_connection >= 0) return;
    auto handle = _core->free_handle();
    // The handle is tested first: claiming the link without a handle to use would leave it taken.
    if (handle && peripheral->_claim_link()) _core->establish(*handle, peripheral, 48, 100, 0, false);
  });
}

// The bytes are sent as given, with no framing added. They pass through the packet queue, so they
// land between packets and never inside one.
void VirtualBled112::inject(Bytes raw) {
  _core->sync([&] { _core->send_to_host(std::move(raw)); });
}

// The flag stops further output before the master is closed. Connections and their timers go on as
// before; close() is still needed to end the thread.
void VirtualBled112::unplug() {
  _core->sync([&] {
    _core->unplugged = true;
    asio::error_code ignored;
    _core->master.close(ignored);
  });
}

void VirtualBled112::close() { _core->close(); }

std::size_t VirtualBled112::connection_count() const {
  return _core->sync([&] { return _core->connections.size(); });
}

bool VirtualBled112::scanning() const {
  return _core->sync([&] { return _core->is_scanning; });
}

// Takes the log's own lock and not sync(), so the list can still be read after close().
std::vector<std::string> VirtualBled112::commands_received() const {
  std::lock_guard lock(_core->log_mutex);
  return _core->commands;
}

std::size_t VirtualBled112::count_command(std::string_view name) const {
  std::lock_guard lock(_core->log_mutex);
  return static_cast<std::size_t>(std::count(_core->commands.begin(), _core->commands.end(), name));
}

// Replaces type and value together. Handles set here are the ones that the host's attribute
// commands accept; others get an invalid-handle error or, for a type read, no answer.
void VirtualBled112::set_local_attribute(std::uint16_t handle, Bytes type, Bytes value) {
  _core->sync([&] { _core->local_db[handle] = {std::move(type), std::move(value)}; });
}

Bytes VirtualBled112::local_value(std::uint16_t handle) const {
  return _core->sync([&]() -> Bytes {
    auto it = _core->local_db.find(handle);
    return it == _core->local_db.end() ? Bytes{} : it->second.second;
  });
}

// Sends the event of a remote central writing an attribute. The local database does not change, so
// local_value() still gives the old value until the host writes it.
void VirtualBled112::central_write(std::uint8_t connection, std::uint16_t handle, Bytes value, std::uint16_t offset) {
  _core->sync([&] {
    _core->send(ble_evt_attributes_value_t{
        .connection = connection, .reason = 1, .handle = handle, .offset = offset, .value = value});
  });
}

void VirtualBled112::central_status(std::uint16_t handle, std::uint8_t flags) {
  _core->sync([&] { _core->send(ble_evt_attributes_status_t{.handle = handle, .flags = flags}); });
}

// Gives what the host last set for the advertisement or the scan response; empty before that and
// after close().
Bytes VirtualBled112::advertising_data(bool scan_response) const {
  return _core->sync([&] { return scan_response ? _core->local_scan_response : _core->local_adv_data; });
}

std::pair<std::uint8_t, std::uint8_t> VirtualBled112::gap_mode() const {
  return _core->sync([&] { return _core->mode; });
}

}  // namespace sim
