#include "bgapi/api.hpp"

#include <termios.h>

#include <asio.hpp>
#include <chrono>
#include <mutex>
#include <thread>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"

namespace bgapi {

using brivane_firmware_api::IoError;

struct BlueGigaAPI::Impl {
  Impl(BlueGigaAPI& api, std::string name, BlueGigaCallbacks* cb, double read_timeout)
      : owner(&api),
        port_name(std::move(name)),
        callbacks(cb != nullptr ? cb : &own_callbacks),
        timeout(read_timeout),
        port(context),
        reader(BgapiPacketReader::Direction::from_dongle, [this](ByteView packet) { dispatch(packet); }) {}

  void close_port() {
    std::lock_guard lock(write_mutex);
    port_closed = true;
    asio::error_code ignored;
    port.close(ignored);
  }

  // A complete packet goes to the API's handlers while the API exists; once it is gone (destroyed
  // by a handler, or while the reader was left running) packets are dropped.
  void dispatch(ByteView packet) {
    std::lock_guard lock(dispatch_mutex);
    if (BlueGigaAPI* api = owner.load()) api->parse_bgapi_packet(packet);
  }

  // The API is going: no handler runs after this returns, except the one this may be called from
  // (the lock is recursive for that).
  void detach_owner() {
    std::lock_guard lock(dispatch_mutex);
    owner.store(nullptr);
  }

  void poll(std::size_t max_read_len);

  // How long a stop waits for the reader. Its pending read is cancelled at once, so it normally
  // ends within microseconds; the bound is for a reader that really hangs, and must be far above
  // what a loaded machine takes to schedule it: a reader left running may outlive the program's
  // static objects.
  std::chrono::milliseconds reader_stop_bound() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout)) +
           std::chrono::seconds(5);
  }

  void run_reader() {
    std::string failure;
    try {
      reader.clear();
      while (running.load()) poll(MAX_BGAPI_PACKET_SIZE);
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = brivane_firmware_api::exception_to_oneliner(std::current_exception());
    }
    end_reader(failure);
  }

  void end_reader(const std::string& failure) {
    close_port();
    // The failure is recorded and reported before the reader counts as ended, so whoever sees
    // `daemon_running()` false also sees the failure (and commands refused because of it).
    if (!failure.empty()) report_failure(failure);
    running.store(false);
  }

  void report_failure(const std::string& failure) {
    failed.store(true);
    bgapi_logger().error("BGAPI serial port {} failed: {}", port_name, failure);
    std::lock_guard lock(dispatch_mutex);
    if (owner.load() == nullptr) return;  // nobody left to tell, and `callbacks` may be gone with it
    try {
      callbacks->bgapi_port_failed(failure);
    } catch (...) {
      brivane_firmware_api::log_exception(bgapi_logger(), brivane_firmware_api::LogLevel::error,
                                          "Error while reporting the port failure");
    }
  }

  std::atomic<BlueGigaAPI*> owner;
  std::string port_name;
  BlueGigaCallbacks own_callbacks;
  BlueGigaCallbacks* callbacks;
  double timeout;
  asio::io_context context;
  asio::serial_port port;
  BgapiPacketReader reader;
  std::mutex write_mutex;     // one command's bytes at a time; also guards closing the port
  std::recursive_mutex dispatch_mutex;  // held while a handler runs; the API is not freed meanwhile
  bool port_closed = false;
  std::atomic<bool> failed{false};
  std::atomic<bool> running{false};
  std::mutex thread_mutex;  // start/stop
  bool started = false;     // guarded by thread_mutex
  brivane_firmware_api::WorkerThread thread;
};

BlueGigaAPI::BlueGigaAPI(const std::string& port, BlueGigaCallbacks* callbacks, unsigned baud, double timeout)
    : _impl(std::make_shared<Impl>(*this, port, callbacks, timeout)) {
  asio::error_code ec;
  _impl->port.open(port, ec);
  if (ec) throw IoError(fmt::format("could not open port {}: {}", port, ec.message()));
  // Two programs on one dongle take each other's answers; the second one is turned away at once.
  brivane_firmware_api::lock_port(_impl->port.native_handle(), port);
  try {
    _impl->port.set_option(asio::serial_port_base::baud_rate(baud));
    _impl->port.set_option(asio::serial_port_base::character_size(8));
    _impl->port.set_option(asio::serial_port_base::parity(asio::serial_port_base::parity::none));
    _impl->port.set_option(asio::serial_port_base::stop_bits(asio::serial_port_base::stop_bits::one));
    _impl->port.set_option(asio::serial_port_base::flow_control(asio::serial_port_base::flow_control::none));
  } catch (const std::system_error& error) {
    throw IoError(fmt::format("could not configure port {}: {}", port, error.what()));
  }
  // The first asynchronous read switches the descriptor to non-blocking mode and records that in
  // the port's state. Do it once here, before any thread exists, so that the reads of the reader
  // thread and the writes of other threads never change that state concurrently. A byte it may
  // catch is stale input, discarded below anyway.
  {
    std::uint8_t scratch = 0;
    _impl->port.async_read_some(asio::buffer(&scratch, 1), [](const asio::error_code&, std::size_t) {});
    asio::error_code ignored;
    _impl->port.cancel(ignored);
    _impl->context.run();
    _impl->context.restart();
  }
  ::tcflush(_impl->port.native_handle(), TCIOFLUSH);
}

BlueGigaAPI::~BlueGigaAPI() {
  stop_daemon();
  _impl->detach_owner();
  _impl->close_port();
}

const std::string& BlueGigaAPI::port() const { return _impl->port_name; }
double BlueGigaAPI::timeout() const { return _impl->timeout; }
bool BlueGigaAPI::daemon_running() const { return _impl->running.load(); }
std::uint64_t BlueGigaAPI::dropped_bytes() const { return _impl->reader.dropped_bytes(); }

void BlueGigaAPI::start_daemon() {
  std::lock_guard lock(_impl->thread_mutex);
  if (_impl->started) return;  // a stopped API is not restarted
  _impl->started = true;
  _impl->running.store(true);
  // The reader holds the state it uses, so that a handler may destroy the API, and a reader that
  // does not end in time is left running without reaching freed memory.
  _impl->thread.start(
      "bgapi-reader", [impl = _impl](std::stop_token) { impl->run_reader(); },
      {.logger = &bgapi_logger(),
       .on_failure = [impl = _impl](std::exception_ptr error) {
         impl->end_reader(brivane_firmware_api::exception_to_oneliner(error));
       },
       .stop_timeout = _impl->reader_stop_bound()});
}

void BlueGigaAPI::stop_daemon() {
  std::lock_guard lock(_impl->thread_mutex);
  _impl->running.store(false);
  if (!_impl->started) return;
  // End the pending read at once instead of waiting for its time-out.
  asio::post(_impl->context, [impl = _impl.get()] {
    asio::error_code ignored;
    impl->port.cancel(ignored);
  });
  // From a handler on the reader thread: the thread ends after this step.
  if (_impl->thread.is_current()) return;
  _impl->thread.stop(_impl->reader_stop_bound());
}

void BlueGigaAPI::poll_serial(std::size_t max_read_len) {
  auto impl = _impl;  // a handler may destroy the API during the step
  impl->poll(max_read_len);
}

void BlueGigaAPI::Impl::poll(std::size_t max_read_len) {
  Impl& impl = *this;
  if (impl.failed.load()) throw IoError(fmt::format("serial port {} failed", impl.port_name));
  std::size_t want = std::max<std::size_t>(1, std::min(impl.reader.wanted(), max_read_len));
  Bytes buffer(want);
  bool done = false;
  asio::error_code read_error;
  std::size_t received = 0;
  impl.port.async_read_some(asio::buffer(buffer), [&](const asio::error_code& ec, std::size_t n) {
    done = true;
    read_error = ec;
    received = n;
  });
  impl.context.restart();
  impl.context.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(impl.timeout)));
  if (!done) {
    asio::error_code ignored;
    impl.port.cancel(ignored);
    impl.context.restart();
    impl.context.run();
  }
  if (received > 0) {
    impl.reader.feed(ByteView(buffer).first(received));
    return;
  }
  if (read_error && read_error != asio::error::operation_aborted) {
    throw IoError(fmt::format("reading serial port {}: {}", impl.port_name, read_error.message()));
  }
  impl.reader.idle();
}

void BlueGigaAPI::send_command(std::uint8_t packet_class, std::uint8_t packet_command, ByteView payload) {
  Bytes packet = frame_packet(false, packet_class, packet_command, payload);
  bgapi_logger().debug("=>[ {} ]", hexlify_nice(packet));
  std::lock_guard lock(_impl->write_mutex);
  if (_impl->port_closed || _impl->failed.load()) {
    throw IoError(fmt::format("serial port {} is closed", _impl->port_name));
  }
  asio::error_code ec;
  asio::write(_impl->port, asio::buffer(packet), ec);
  if (ec) throw IoError(fmt::format("writing serial port {}: {}", _impl->port_name, ec.message()));
}

void BlueGigaAPI::parse_bgapi_packet(ByteView packet, BlueGigaCallbacks* callbacks) {
  bgapi_logger().debug("<=[ {} ]", hexlify_nice(packet));
  if (packet.size() < BGAPI_HEADER_SIZE) throw DecodeError("BGAPI packet shorter than its header");
  auto header = PacketHeader::parse(packet);
  if (header.technology != 0) {
    throw brivane_firmware_api::InvalidValue(fmt::format("Unsupported techlogy type: 0x{:02x}", header.technology));
  }
  ByteView payload = packet.subspan(BGAPI_HEADER_SIZE);
  if (header.event) {
    parse_bgapi_event(header.packet_class, header.packet_id, payload, callbacks);
  } else {
    parse_bgapi_response(header.packet_class, header.packet_id, payload, callbacks);
  }
}

void BlueGigaAPI::parse_bgapi_response(std::uint8_t packet_class, std::uint8_t packet_command, ByteView rx_payload,
                                       BlueGigaCallbacks* callbacks) {
  dispatch_response(packet_class, packet_command, rx_payload, callbacks != nullptr ? *callbacks : *_impl->callbacks);
}

void BlueGigaAPI::parse_bgapi_event(std::uint8_t packet_class, std::uint8_t packet_command, ByteView rx_payload,
                                    BlueGigaCallbacks* callbacks) {
  dispatch_event(packet_class, packet_command, rx_payload, callbacks != nullptr ? *callbacks : *_impl->callbacks);
}

}  // namespace bgapi
