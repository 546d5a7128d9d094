/*
 * Carries a plain byte stream over two GATT characteristics, for the central and for the
 * peripheral side. On the central side BleByteStream connects through its device manager and
 * forwards to a BleByteStreamClient, which it holds only between a successful start() and close().
 * On the peripheral side BleByteStreamPeripheral registers a BleByteStreamService, whose
 * InCharacteristic passes a central's writes to received(). Both sides push incoming bytes into a
 * queue read through event_source(), where an empty optional marks the end. write() may take fewer
 * bytes than offered, so callers must go by the returned count.
 */
#include "brivane_firmware_api/ble_service/byte_stream.hpp"

#include <algorithm>
#include <cassert>
#include <system_error>
#include <thread>

#include "brivane_firmware_api/core/log.hpp"

namespace brivane_firmware_api {

namespace {
Logger& ble_log() { return get_logger("brivane.ble"); }
}  // namespace

// ---- BleByteStreamClient -----------------------------------------------------------------------

BleByteStreamClient::BleByteStreamClient(BleDevicePtr device, std::optional<std::string> service_uuid,
                                         std::optional<std::string> char_in_uuid,
                                         std::optional<std::string> char_out_uuid)
    : _device(std::move(device)),
      _service_uuid(service_uuid.value_or(BleByteStream::SERVICE_UUID)),
      _char_in_uuid(char_in_uuid.value_or(BleByteStream::IN_CHAR_UUID)),
      _char_out_uuid(char_out_uuid.value_or(BleByteStream::OUT_CHAR_UUID)) {}

void BleByteStreamClient::start() {
  // Both lookups come before the subscription, so when either throws, nothing has been subscribed
  // yet.
  _in_handle = _device->lookup_char_value_handle(_char_in_uuid);
  _out_handle = _device->lookup_char_value_handle(_char_out_uuid);
  // The callback holds the queue weakly and does not capture this. If the device still calls it
  // after the client is gone, lock() gives null and the value is dropped.
  std::weak_ptr<EventQueue> queue = _queue;
  _device->subscribe(
      _in_handle,
      [queue](const std::optional<Bytes>& value) {
        auto q = queue.lock();
        if (!q) return;
        if (value) {
          // An empty notification carries no stream data and is skipped; the end is signalled by
          // nullopt alone.
          if (!value->empty()) q->push(Event{*value, {}});
        } else {
          q->push(std::nullopt);  // the connection is gone
        }
      },
      true, false);
}

void BleByteStreamClient::close() {
  // The end marker is pushed when this guard is destroyed, so a reader of the queue is released
  // even if unsubscribing throws.
  struct EndQueue {
    EventQueue& queue;
    ~EndQueue() { queue.push(std::nullopt); }
  } end{*_queue};
  // The handle is -1 until start() has looked it up, so closing a client that was not started
  // makes no call to the device.
  if (_in_handle >= 0) _device->subscribe(_in_handle, nullptr, false, false);
}

EventSequence BleByteStreamClient::event_source() { return EventSequence::from_queue(_queue); }

std::size_t BleByteStreamClient::write(ByteView buffer) {
  if (!_device) throw IoError("Device not connected!");
  // A write without response spends 3 bytes of the MTU on its header. With an MTU of 23 the chunk
  // is 20 bytes, with 247 it is 244, and a smaller reported MTU still gives 20. Of a 300-byte
  // buffer at MTU 247, 244 bytes are written and returned, and the caller must offer the other 56
  // again.
  std::size_t chunk = std::min(buffer.size(), static_cast<std::size_t>(std::max(20, _device->mtu() - 3)));
  try {
    _device->write_no_response(_out_handle, buffer.first(chunk));
  } catch (const IoError&) {
    throw IoError("OSError!?");
  } catch (const std::system_error&) {
    throw IoError("OSError!?");
  } catch (const std::exception& e) {
    // Whatever the back end raises, the framing above must see a failed stream so that the link
    // shuts down cleanly instead of losing its transmitter thread.
    throw IoError(exception_to_oneliner(e));
  }
  return chunk;
}

// ---- BleByteStream -----------------------------------------------------------------------------

BleByteStream::BleByteStream(std::shared_ptr<BleClient> ble_client, bool manage_client,
                             std::optional<std::string> device_address, std::optional<BleAddressType> address_type,
                             double connect_timeout, int connect_retries)
    : _manager(std::move(ble_client), manage_client, std::move(device_address), address_type, connect_timeout,
               connect_retries) {}

// An exception must not leave a destructor, so it is logged. The call reaches this class's close()
// even for a derived object, whose own part is already destroyed by now.
BleByteStream::~BleByteStream() {
  try {
    close();
  } catch (...) {
    log_exception(ble_log(), LogLevel::warning, "Error while closing the BLE byte stream");
  }
}

BleScanResult BleByteStream::static_scan_devices(BleClient& ble_client, ServiceArg service_uuid,
                                                 std::optional<std::string> device_address, double timeout,
                                                 bool active) {
  BleScanRequest request;
  // The variant keeps two cases apart: NotSet filters by SERVICE_UUID, while an empty optional is
  // passed on as no service filter.
  request.service_uuid = std::holds_alternative<NotSetType>(service_uuid)
                             ? std::optional<std::string>(SERVICE_UUID)
                             : std::get<std::optional<std::string>>(service_uuid);
  request.device_address = std::move(device_address);
  request.timeout = timeout;
  request.active = active;
  return ble_client.scan_devices(request);
}

BleScanResult BleByteStream::scan(ServiceArg service_uuid, std::optional<std::string> device_address,
                                  std::optional<double> timeout) {
  // The device manager itself serves as the client for the scan, and without a timeout the scan
  // gets the manager's connect timeout.
  return static_scan_devices(_manager, std::move(service_uuid), std::move(device_address),
                             timeout.value_or(_manager.connect_timeout));
}

BleScanResult BleByteStream::scan_devices(const BleScanRequest& request) { return _manager.scan_devices(request); }

BleDevicePtr BleByteStream::device_from_address(const std::string& device_address,
                                                std::optional<BleAddressType> address_type) {
  return _manager.device_from_address(device_address, address_type);
}

void BleByteStream::start() {
  retry_helper retry(_manager.connect_retries());
  try {
    while (retry) {
      retry.attempt<LookupError>(
          [&] {
            _manager.start();
            try {
              BleDevicePtr device = _manager.device();
              // Bonding is done on the fresh connection before the characteristics are looked up
              // and subscribed. An error in it takes the same disconnect path as a failing lookup.
              if (need_bond()) device->create_bond();
              auto client = std::make_shared<BleByteStreamClient>(device, SERVICE_UUID, IN_CHAR_UUID, OUT_CHAR_UUID);
              client->start();
              // The client is published last and under the lock, so write() and event_source() on
              // another thread see either no client or one whose start() has finished.
              std::lock_guard lock(_mutex);
              _client = std::move(client);
              _device = std::move(device);
            } catch (...) {
              // Only the connection goes: a managed client (a dongle this stream owns) must stay
              // open for the reconnection, and is closed below when no attempt is left.
              _manager.disconnect_device();
              throw;
            }
          },
          {.logger = &ble_log(), .message = "Byte stream service not usable on this connection, reconnecting"});
    }
  } catch (...) {
    // The caller must get the error that ended the start, so a second error from closing is logged
    // and the first one is rethrown.
    try {
      _manager.close();
    } catch (...) {
      log_exception(ble_log(), LogLevel::warning, "Closing the connection after a failed start failed");
    }
    throw;
  }
}

void BleByteStream::close() {
  // The client is taken out under the lock but closed after it is released, so the mutex is not
  // held during a call to the device. From then on write() throws and event_source() gives an
  // empty sequence. A second close() finds no client and goes straight to the manager.
  std::shared_ptr<BleByteStreamClient> client;
  {
    std::lock_guard lock(_mutex);
    client = std::move(_client);
    _client.reset();
    _device.reset();
  }
  // Closes the manager even when closing the client throws. Throwing a second exception during
  // unwinding would end the program, so in that case the manager's error is logged; otherwise it
  // reaches the caller, which is why the destructor is noexcept(false).
  struct CloseManager {
    RawBleDeviceManager& manager;
    ~CloseManager() noexcept(false) {
      if (std::uncaught_exceptions() > 0) {
        try {
          manager.close();
        } catch (...) {
          log_exception(ble_log(), LogLevel::warning, "Closing the BLE connection failed");
        }
      } else {
        manager.close();
      }
    }
  } close_manager{_manager};
  if (client) client->close();
}

EventSequence BleByteStream::event_source() {
  std::shared_ptr<BleByteStreamClient> client;
  {
    std::lock_guard lock(_mutex);
    // The local copy keeps the client alive for the call below even if close() drops the member
    // meanwhile.
    client = _client;
  }
  if (!client) return EventSequence();
  return client->event_source();
}

std::size_t BleByteStream::write(ByteView buffer) {
  std::shared_ptr<BleByteStreamClient> client;
  {
    std::lock_guard lock(_mutex);
    client = _client;
  }
  if (!client) throw IoError("Device not connected!");
  return client->write(buffer);
}

// ---- peripheral side ---------------------------------------------------------------------------

BleByteStreamService::OutCharacteristic::OutCharacteristic(BleByteStreamService& s)
    : Characteristic(OUT_CHAR_UUID, {.user_description = "out", .properties = {BlePeripheral::CharProp::NOTIFY}}),
      service(s) {}

// Names are seen from the side that uses them: this IN has the UUID that BleByteStream calls OUT.
BleByteStreamService::InCharacteristic::InCharacteristic(BleByteStreamService& s)
    : Characteristic(IN_CHAR_UUID,
                     {.user_description = "in",
                      .properties = {BlePeripheral::CharProp::WRITE, BlePeripheral::CharProp::WRITE_WITHOUT_RESPONSE}}),
      service(s) {}

void BleByteStreamService::InCharacteristic::on_write(ByteView value) { service.received(value); }

// The service owns both characteristics, and they refer back to it by plain reference, so neither
// may be used once the service is destroyed.
BleByteStreamService::BleByteStreamService() : BlePeripheral::Service(SERVICE_UUID, true) {
  _out = std::make_shared<OutCharacteristic>(*this);
  _characteristics = {_out, std::make_shared<InCharacteristic>(*this)};
}

void BleByteStreamService::start() { _started.store(true); }

void BleByteStreamService::close() {
  // The flag is cleared before the end marker is queued, so writes that arrive later are dropped
  // in received() and not placed behind the marker.
  _started.store(false);
  _queue->push(std::nullopt);
}

EventSequence BleByteStreamService::event_source() { return EventSequence::from_queue(_queue); }

void BleByteStreamService::received(ByteView value) {
  // The bytes are copied because the view does not own them and the queue is read later.
  if (_started.load() && !value.empty()) _queue->push(Event{Bytes(value.begin(), value.end()), {}});
}

std::size_t BleByteStreamService::write(ByteView buffer) {
  if (buffer.empty()) return 0;
  ByteView chunk = buffer.first(std::min(buffer.size(), NOTIFICATION_SIZE));
  auto result = _out->send_notification(chunk);
  switch (result) {
    case BlePeripheral::NotifyResult::OK:
      // After a delivered chunk the log timer is cleared, so the next loss of subscribers is
      // logged at once and not held back by the 15 seconds.
      _last_no_subscriber_log.reset();
      return chunk.size();
    case BlePeripheral::NotifyResult::NOT_SUBSCRIBED: {
      auto now = std::chrono::steady_clock::now();
      if (!_last_no_subscriber_log || now - *_last_no_subscriber_log > std::chrono::seconds(15)) {
        ble_log().info("Discarding BleByteStream data since no subscribers are listening ...");
        _last_no_subscriber_log = now;
      }
      // Dropped bytes are reported as written, so the sender moves on through its data and does
      // not stall while no central listens.
      return chunk.size();
    }
    case BlePeripheral::NotifyResult::NO_BUFFER:
      // Returning 0 tells the caller that nothing was taken and the same bytes must be offered
      // again. The short sleep keeps such a retry loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return 0;
  }
  ble_log().warning("Unhandled result \"{}\"", to_string(result));
  return 0;
}

// ---- BleByteStreamPeripheral -------------------------------------------------------------------

BleByteStreamPeripheral::BleByteStreamPeripheral(BleServer& ble_server)
    : _server(ble_server), _service(std::make_shared<BleByteStreamService>()) {}

BleByteStreamPeripheral::~BleByteStreamPeripheral() {
  try {
    exit();
  } catch (...) {
    log_exception(ble_log(), LogLevel::warning, "Error while unregistering the byte-stream peripheral");
  }
}

std::vector<std::string> BleByteStreamPeripheral::ad_services() const { return {BleByteStreamService::SERVICE_UUID}; }

std::vector<std::shared_ptr<BlePeripheral::Service>> BleByteStreamPeripheral::services() const {
  if (!_service) return {};
  return {_service};
}

BleByteStreamService& BleByteStreamPeripheral::enter() {
  if (_entered) throw std::logic_error("only once");
  // Set before registering, so an object whose registration throws is used up too. The flag is not
  // cleared by exit().
  _entered = true;
  _registration = _server.register_peripheral(*this);
  return *_service;
}

void BleByteStreamPeripheral::exit() {
  auto registration = std::move(_registration);
  _registration.reset();
  // The service is released after the registration is destroyed, even if destroying it throws. The
  // reference given by enter() must not be used after that, and services() returns an empty list.
  struct Forget {
    BleByteStreamPeripheral& self;
    ~Forget() { self._service.reset(); }
  } forget{*this};
  if (registration) registration->destroy();
}

}  // namespace brivane_firmware_api
