/*
 * Carries packets between this program and remote radios through a local radio on a serial port.
 * Outgoing data goes from a transmission through the client to the device, which encodes it as one
 * frame and posts it to an I/O thread that writes queued frames one at a time. Incoming bytes are
 * decoded on that same thread, and the client's callback picks the transmission by the sender's
 * address and puts the data in its event queue. The client must be entered before a transmission
 * can start. The locks of transmission, client and routing table nest in that order, and closing
 * the radio waits for its thread with none of them taken by the closing code.
 */
#include "brivane_firmware_api/ble/xbee/xbee.hpp"

#include <array>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <deque>
#include <thread>

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

namespace {

Logger& xbee_log() { return get_logger("brivane.ble.bgapi"); }

constexpr std::chrono::seconds IO_STOP_TIMEOUT{5};

// Each set_option() here is the overload that throws, so one catch turns any refused setting into
// an IoError naming the port. Options set before the refused one stay set; the callers drop the
// port in that case.
void configure_port(asio::serial_port& port, const std::string& name, int baudrate, const XBeeSerialSettings& s) {
  using base = asio::serial_port_base;
  try {
    port.set_option(base::baud_rate(static_cast<unsigned>(baudrate)));
    port.set_option(base::character_size(static_cast<unsigned>(s.data_bits)));
    switch (s.parity) {
      case XBeeSerialSettings::Parity::none: port.set_option(base::parity(base::parity::none)); break;
      case XBeeSerialSettings::Parity::odd: port.set_option(base::parity(base::parity::odd)); break;
      case XBeeSerialSettings::Parity::even: port.set_option(base::parity(base::parity::even)); break;
    }
    // Any value other than 2 means one stop bit.
    port.set_option(base::stop_bits(s.stop_bits == 2 ? base::stop_bits::two : base::stop_bits::one));
    switch (s.flow_control) {
      case XBeeSerialSettings::FlowControl::none: port.set_option(base::flow_control(base::flow_control::none)); break;
      case XBeeSerialSettings::FlowControl::hardware:
        port.set_option(base::flow_control(base::flow_control::hardware));
        break;
      case XBeeSerialSettings::FlowControl::software:
        port.set_option(base::flow_control(base::flow_control::software));
        break;
    }
  } catch (const std::system_error& error) {
    throw IoError(fmt::format("could not configure port {}: {}", name, error.what()));
  }
}

// Opens and locks the port: two programs on one radio would take each other's frames.
void open_port(asio::serial_port& port, const std::string& name) {
  asio::error_code ec;
  port.open(name, ec);
  if (ec) throw IoError(fmt::format("could not open port {}: {}", name, ec.message()));
  try {
    lock_port(port.native_handle(), name);
  } catch (...) {
    // `ec` only takes the result of the close; the caller gets the locking error, rethrown
    // unchanged.
    port.close(ec);
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Addresses

XBee64BitAddress XBee64BitAddress::from_hex_string(std::string_view text) {
  std::string_view digits = text;
  // The prefix is dropped only when something follows it: "0x13A2" leaves "13A2", while a bare
  // "0x" stays whole and is refused below at its 'x'.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  // Sixteen digits of 4 bits fill the 64-bit value exactly, so the shifts below cannot lose a
  // digit.
  if (digits.empty() || digits.size() > 16) {
    throw InvalidValue(fmt::format("Invalid XBee 64-bit address: '{}'", text));
  }
  std::uint64_t value = 0;
  for (char c : digits) {
    // The cast matters: the <cctype> functions are undefined for a negative char, which a
    // non-ASCII byte can be.
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw InvalidValue(fmt::format("Invalid XBee 64-bit address: '{}'", text));
    }
    int nibble = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    // Each digit moves the earlier ones up by 4 bits: "1A" gives 1, then 1 * 16 + 10 = 26.
    value = (value << 4) | static_cast<std::uint64_t>(nibble);
  }
  return XBee64BitAddress(value);
}

std::string XBee64BitAddress::str() const { return fmt::format("{:016X}", _value); }

// ---------------------------------------------------------------------------------------------
// The local radio

struct XBeeDevice::Shared {
  // Guards `callbacks` alone; the counters are atomic, so they can be read while the I/O thread
  // adds to them.
  std::mutex mutex;
  std::vector<DataReceivedCallback> callbacks;
  std::atomic<std::size_t> discarded_bytes{0};
  std::atomic<std::size_t> malformed{0};
  std::atomic<std::size_t> failed_deliveries{0};
  std::atomic<unsigned> frame_id{0};

  // 1..255: a frame id of 0 would ask the radio for no transmit status.
  std::uint8_t next_frame_id() { return static_cast<std::uint8_t>(frame_id.fetch_add(1) % 255 + 1); }
};

// What one opening of the port uses; the I/O thread holds it, so a thread left running after a
// stop that timed out never touches a freed device.
struct XBeeDevice::Io {
  Io(std::string name, std::shared_ptr<Shared> state)
      : serial(context), guard(asio::make_work_guard(context)), port(std::move(name)), shared(std::move(state)) {}

  // Declared before the port and the guard, which are built on it and must be destroyed before it.
  asio::io_context context;
  asio::serial_port serial;
  // Keeps run() from returning while no operation is pending, as after a failed read; shut()
  // releases it.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::string port;
  std::shared_ptr<Shared> shared;
  // Atomic because senders and is_open() read it from other threads. Once cleared it stays so: a
  // reopening makes a new Io.
  std::atomic<bool> open{true};
  // I/O thread only.
  XBeeFrameDecoder decoder;
  std::array<std::uint8_t, 256> buffer{};
  std::deque<Bytes> writes;
  // Set by the first port error; later frames are then dropped in queue_write().
  bool failed = false;

  // One read is under way at a time: the next starts only after on_read() has taken the bytes, so
  // `buffer` is not overwritten while it is being decoded.
  void read() {
    serial.async_read_some(asio::buffer(buffer), [this](const asio::error_code& ec, std::size_t n) { on_read(ec, n); });
  }

  void on_read(const asio::error_code& ec, std::size_t n) {
    // Bytes that arrive together with an error are still decoded before the error ends the chain
    // of reads.
    if (n > 0) take(ByteView(buffer).first(n));
    if (ec) {
      // An aborted read is the result of the port being cancelled or closed here, not a fault of
      // the line.
      if (ec != asio::error::operation_aborted && open.load()) fail(ec.message());
      return;
    }
    read();
  }

  void fail(const std::string& cause) {
    // A read and a write can both fail from one cause; only the first is logged.
    if (failed) return;
    failed = true;
    xbee_log().error("XBee port {} failed: {}", port, cause);
    asio::error_code ignored;
    serial.close(ignored);
  }

  void take(ByteView bytes) {
    std::vector<XBeeFrameEvent> events;
    // The decoder is a member, so what it holds carries over from one read to the next.
    decoder.feed(bytes, events);
    for (auto& event : events) {
      if (event.kind == XBeeFrameEvent::Kind::discarded) {
        shared->discarded_bytes += event.count;
        xbee_log().warning("XBee port {}: skipped {} bytes ({})", port, event.count, discard_reason_text(event.reason));
        continue;
      }
      XBeeApiFrame frame;
      try {
        frame = parse_api_frame(event.frame_data);
      } catch (const InvalidValue& error) {
        ++shared->malformed;
        xbee_log().warning("XBee port {}: unreadable frame skipped: {}", port, error.what());
        // One bad frame costs only itself: the remaining events of the same read are still
        // handled.
        continue;
      }
      if (auto* packet = std::get_if<ReceivePacket>(&frame)) {
        deliver(*packet);
      } else if (auto* status = std::get_if<TransmitStatus>(&frame)) {
        if (status->delivery_status != XBeeFrameBytes::DELIVERY_SUCCESS) {
          ++shared->failed_deliveries;
          xbee_log().warning("XBee transmit of frame {} failed: {} (delivery status 0x{:02X}, {} retries)",
                             status->frame_id, delivery_status_text(status->delivery_status),
                             status->delivery_status, status->retry_count);
        }
      } else {
        xbee_log().debug("XBee port {}: frame type 0x{:02X} ignored", port, event.frame_data[0]);
      }
    }
  }

  void deliver(ReceivePacket& packet) {
    // Moves the data out, so the packet is spent after this. Only bit 0x02 of the options decides
    // `broadcast`: 0x42 counts as broadcast, 0x41 does not.
    XBeeMessage message{XBee64BitAddress(packet.source), std::move(packet.data), (packet.options & 0x02) != 0};
    std::vector<DataReceivedCallback> callbacks;
    {
      std::lock_guard lock(shared->mutex);
      // The callbacks run on a copy, outside the lock, so one may register another without
      // deadlock; the new one first runs for the next packet.
      callbacks = shared->callbacks;
    }
    for (auto& callback : callbacks) {
      try {
        callback(message);
      } catch (...) {
        log_exception(xbee_log(), LogLevel::error, "Error in an XBee received-data callback");
      }
    }
  }

  // I/O thread.
  void queue_write(Bytes frame) {
    if (failed || !open.load()) return;
    writes.push_back(std::move(frame));
    // A size of 1 means the queue was empty, so no write is under way and this call must start
    // one. With more, the running write's handler reaches the frame in its turn.
    if (writes.size() == 1) write_next();
  }

  // The queue is not empty exactly while a write is under way; only that write's handler takes
  // frames off it, so a close cannot empty it under a write that is just finishing.
  void write_next() {
    if (writes.empty()) return;
    // The operation reads straight from the front element, which must stay in place until the
    // handler runs. Appending to a deque does not move its elements, so queue_write() may add
    // frames meanwhile.
    asio::async_write(serial, asio::buffer(writes.front()), [this](const asio::error_code& ec, std::size_t) {
      if (ec || failed || !open.load()) {
        if (ec && ec != asio::error::operation_aborted && open.load()) fail(ec.message());
        // One failed or cancelled write drops everything queued behind it.
        writes.clear();
        return;
      }
      writes.pop_front();
      write_next();
    });
  }

  void run() {
    read();
    context.run();
  }

  // Any thread: ends the I/O thread once pending handlers have completed.
  void shut() {
    // Cleared before the cancel, so that the handlers it ends see a wanted close and log no
    // failure.
    open.store(false);
    // The port is touched on the I/O thread, where its reads and writes run. Posting comes before
    // the guard is released: after a failed read nothing else might keep run() going, and it could
    // return with this step undone.
    asio::post(context, [this] {
      asio::error_code ignored;
      serial.cancel(ignored);
      serial.close(ignored);
    });
    guard.reset();
  }
};

XBeeDevice::XBeeDevice(std::string port, int baudrate, XBeeSerialSettings settings)
    : _port(std::move(port)), _baudrate(baudrate), _settings(settings), _shared(std::make_shared<Shared>()) {}

XBeeDevice::~XBeeDevice() { close(); }

// The new Io stays local until the port is open, set and its thread started. If a step throws,
// `_io` is still empty and open() can be tried again.
void XBeeDevice::open() {
  std::lock_guard lock(_mutex);
  if (_io) throw InvalidValue(fmt::format("XBee device on {} is already open", _port));
  auto io = std::make_shared<Io>(_port, _shared);
  open_port(io->serial, _port);
  configure_port(io->serial, _port, _baudrate, _settings);
  _thread.start(
      "xbee-io", [io](std::stop_token) { io->run(); },
      {.logger = &xbee_log(),
       .on_failure =
           [io](std::exception_ptr) {
             // From here is_open() is false and sending throws, but `_io` is still set, so close()
             // has to be called before the radio can be opened again.
             io->open.store(false);
             asio::error_code ignored;
             io->serial.close(ignored);
           },
       .stop_timeout = IO_STOP_TIMEOUT});
  _io = std::move(io);
}

void XBeeDevice::close() {
  std::shared_ptr<Io> io;
  {
    std::lock_guard lock(_mutex);
    // Taking the pointer out under the lock lets just one caller do the closing; a second returns
    // at once, perhaps before the first has finished.
    io = std::move(_io);
  }
  if (!io) return;
  // Runs without `_mutex`: a callback on the I/O thread may be calling is_open() or sending, and
  // waiting for that thread with the lock held would block both.
  io->shut();
  // The port is touched from this thread only once the I/O thread has ended; after a time-out that
  // thread may still be using it.
  if (_thread.stop(IO_STOP_TIMEOUT)) {
    asio::error_code ignored;
    io->serial.close(ignored);  // the thread may have ended before its last step ran
  }
}

bool XBeeDevice::is_open() const {
  std::lock_guard lock(_mutex);
  return _io != nullptr && _io->open.load();
}

// Kept in the shared state, so a callback stays registered through close() and a later open().
void XBeeDevice::add_data_received_callback(DataReceivedCallback callback) {
  std::lock_guard lock(_shared->mutex);
  _shared->callbacks.push_back(std::move(callback));
}

void XBeeDevice::send_data_async_64(XBee64BitAddress remote, ByteView data) {
  std::shared_ptr<Io> io;
  {
    std::lock_guard lock(_mutex);
    io = _io;
  }
  if (!io || !io->open.load()) throw IoError(fmt::format("XBee device on {} is not open", _port));
  TransmitRequest request;
  request.frame_id = _shared->next_frame_id();
  request.destination = remote.value();
  request.data.assign(data.begin(), data.end());
  // Encoded on the caller's thread, so data that does not fit a frame is reported to the caller.
  // The request holds its own copy, as the view may not outlive this call.
  Bytes frame = encode_api_frame(request);
  // The handler holds the Io, keeping it alive until the frame is queued. If the radio is closed
  // in between, queue_write() drops the frame.
  asio::post(io->context, [io, frame = std::move(frame)]() mutable { io->queue_write(std::move(frame)); });
}

std::size_t XBeeDevice::discarded_bytes() const { return _shared->discarded_bytes.load(); }
std::size_t XBeeDevice::malformed_frames() const { return _shared->malformed.load(); }
std::size_t XBeeDevice::failed_deliveries() const { return _shared->failed_deliveries.load(); }

// ---------------------------------------------------------------------------------------------
// Programmable module

ProgrammableXBeeDevice::ProgrammableXBeeDevice(std::string port, int baudrate, XBeeSerialSettings settings,
                                               Sleep sleep)
    : XBeeDevice(port, baudrate, settings) {
  if (!sleep) sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
  asio::io_context context;
  asio::serial_port serial(context);
  open_port(serial, port);
  configure_port(serial, port, baudrate, XBeeSerialSettings{});
  auto write_all = [&](std::string_view text) {
    std::size_t taken = 0;
    while (taken < text.size()) {
      asio::error_code ec;
      // A write may take only part of the text: if 1 byte of CR LF goes out, the next round sends
      // the LF. Temporary errors just repeat the round.
      taken += serial.write_some(asio::buffer(text.substr(taken)), ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::interrupted) {
        throw IoError(fmt::format("writing port {}: {}", port, ec.message()));
      }
    }
  };
  write_all("\r\n");
  sleep(BOOT_PAUSE);
  write_all("\r\n");
  sleep(BOOT_PAUSE);
  write_all("B");
  asio::error_code ignored;
  // Closed again so that a later open() can take the port and its lock.
  serial.close(ignored);
}

// ---------------------------------------------------------------------------------------------
// Client

struct XBeeClient::Routes {
  struct Entry {
    // Identifies the entry in disconnect(), which also runs from the transmission's destructor,
    // when the weak pointer can no longer be locked.
    TransmissionXBee* tm;
    std::weak_ptr<TransmissionXBee> weak;
    XBee64BitAddress address;
  };
  std::mutex mutex;
  std::vector<Entry> open;  // in the order they were opened

  // The radio's I/O thread.
  void route(const XBeeMessage& message) {
    std::shared_ptr<TransmissionXBee> target;
    {
      std::lock_guard lock(mutex);
      for (auto& entry : open) {
        if (entry.address == message.remote) {
          // Stays null when the transmission is already being destroyed; the message is then
          // discarded as if no entry matched.
          target = entry.weak.lock();
          break;
        }
      }
    }
    if (!target) {
      xbee_log().info("Received message for {} but no open transmission found. Message discarded.",
                      message.remote.str());
      return;
    }
    target->rx_data(message);
  }
};

XBeeClient::XBeeClient(std::string port, int baudrate, DeviceFactory factory)
    : _port(std::move(port)), _baudrate(baudrate), _factory(std::move(factory)) {}

XBeeClient::~XBeeClient() { leave(); }

void XBeeClient::enter() {
  std::lock_guard lock(_mutex);
  if (_device) throw InvalidValue("Local XBee is already open.");
  auto device = _factory ? _factory(_port, _baudrate) : std::make_shared<XBeeDevice>(_port, _baudrate);
  auto routes = std::make_shared<Routes>();
  device->open();
  // The callback holds the routing table, not the client, so a late frame cannot reach a client
  // that is gone.
  device->add_data_received_callback([routes](const XBeeMessage& message) { routes->route(message); });
  // The members are set last: when the factory or open() throws, the client is still left.
  _routes = std::move(routes);
  _device = std::move(device);
}

void XBeeClient::leave() {
  std::shared_ptr<XBeeDevice> device;
  std::vector<std::shared_ptr<TransmissionXBee>> open;
  {
    std::lock_guard lock(_mutex);
    device = std::move(_device);
    if (_routes) {
      std::lock_guard routes_lock(_routes->mutex);
      for (auto& entry : _routes->open) {
        // Shared pointers keep the transmissions alive until they are closed below. One whose last
        // owner is gone is skipped, as its destructor closes it.
        if (auto tm = entry.weak.lock()) open.push_back(std::move(tm));
      }
      _routes->open.clear();
    }
    _routes.reset();
  }
  // Outside the lock: closing waits for the radio's thread, which may be routing a frame into a
  // transmission that is just now starting and waiting for this lock.
  if (device) device->close();
  // Nothing reaches them any more: their sequences end, so that no reader waits for ever.
  for (auto& tm : open) {
    try {
      tm->close();
    } catch (...) {
      log_exception(xbee_log(), LogLevel::error, "closing a transmission while leaving failed");
    }
  }
}

std::shared_ptr<XBeeDevice> XBeeClient::device() const {
  std::lock_guard lock(_mutex);
  return _device;
}

// Needs no lock: the remote holds its radio alive. After leave() that radio is closed, and the
// send throws IoError.
void XBeeClient::push(const RemoteXBeeDevice& remote, ByteView packet) {
  remote.local->send_data_async_64(remote.address, packet);
}

RemoteXBeeDevice XBeeClient::connect(TransmissionXBee& tm) {
  std::lock_guard lock(_mutex);
  if (!_device) throw InvalidValue("Local XBee is closed.");
  // Must not lock the transmission, whose start() already holds its mutex during this call.
  const XBee64BitAddress address = tm.xbee_64bit_addr();
  std::lock_guard routes_lock(_routes->mutex);
  for (auto& entry : _routes->open) {
    if (entry.address == address) {
      throw InvalidValue(fmt::format("XBee is already connnected to {}", address.str()));
    }
  }
  // The weak pointer is empty for a transmission not owned by a shared_ptr: it would register, yet
  // every message for it would be discarded.
  _routes->open.push_back({&tm, tm.weak_from_this(), address});
  return RemoteXBeeDevice{_device, address};
}

void XBeeClient::disconnect(TransmissionXBee& tm) {
  std::lock_guard lock(_mutex);
  // This is the path taken when leave() closes the transmissions, since it has dropped the table
  // by then.
  if (!_routes) return;
  std::lock_guard routes_lock(_routes->mutex);
  std::erase_if(_routes->open, [&](const Routes::Entry& entry) { return entry.tm == &tm; });
}

// ---------------------------------------------------------------------------------------------
// Transmission

TransmissionXBee::TransmissionXBee(std::shared_ptr<XBeeClient> xbee_client, std::string_view remote_xbee_addr)
    : _client(std::move(xbee_client)), _address(XBee64BitAddress::from_hex_string(remote_xbee_addr)) {}

TransmissionXBee::~TransmissionXBee() { close(); }

// Holds the mutex to the end, so a frame routed right after connect() waits in rx_data() and is
// queued once `_closed` is false. As connect() comes before any change, its errors leave the
// transmission closed.
void TransmissionXBee::start() {
  std::lock_guard lock(_mutex);
  if (!_closed) throw InvalidValue(fmt::format("XBee transmission for {} is already open.", _address.str()));
  RemoteXBeeDevice remote = _client->connect(*this);
  // A first start keeps the queue made with the object, so a sequence taken before it sees the
  // events. After a close the new queue leaves the old end marker to the old sequence's readers.
  if (_ended) {
    _queue = std::make_shared<EventQueue>();
    _ended = false;
  }
  _remote = std::move(remote);
  _closed = false;
}

void TransmissionXBee::close() {
  {
    std::lock_guard lock(_mutex);
    if (_closed) return;
    _closed = true;
    _remote.reset();
    // Pushed in the same locked step that sets `_closed`, so no frame can land behind the end
    // marker.
    _queue->push(std::nullopt);
    _ended = true;
  }
  _client->disconnect(*this);
  xbee_log().debug("transmitter shutting down!");
}

bool TransmissionXBee::is_open() const {
  std::lock_guard lock(_mutex);
  return !_closed;
}

void TransmissionXBee::push(ByteView packet) {
  std::optional<RemoteXBeeDevice> remote;
  {
    std::lock_guard lock(_mutex);
    // `_remote` has a value just while the transmission is open. The copy keeps the radio alive
    // during a send made outside the lock.
    remote = _remote;
  }
  if (!remote) throw InvalidValue(fmt::format("Connection to remote device {} is not open", _address.str()));
  _client->push(*remote, packet);
}

EventSequence TransmissionXBee::event_source() {
  std::shared_ptr<EventQueue> queue;
  {
    std::lock_guard lock(_mutex);
    queue = _queue;
  }
  // Captures the queue, not the transmission, so the sequence may outlive it and stays with the
  // opening it was taken from.
  return EventSequence([queue]() -> std::optional<Event> {
    for (;;) {
      std::optional<Event> event = queue->pop();
      if (!event) return std::nullopt;
      // With queued data of 0 and 12 bytes and then the end marker, the reader gets one event of
      // 12 bytes and then the end.
      if (!event->data.empty()) return event;
    }
  });
}

void TransmissionXBee::rx_data(const XBeeMessage& message) {
  std::lock_guard lock(_mutex);
  if (_closed) return;  // a frame routed just before the close: its sequence has ended
  _queue->push(Event{message.data, META_INCOMING});
}

}  // namespace brivane_firmware_api
