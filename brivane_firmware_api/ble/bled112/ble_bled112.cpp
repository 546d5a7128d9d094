/*
 * Drives Bluetooth LE devices through a serial dongle: it scans, connects, discovers attributes,
 * and reads, writes and subscribes. Scan responses are folded into one record per address, and the
 * records are filtered into device objects that keep the response needed to connect later. A
 * device works through its current connection record, which the client also reaches by connection
 * handle so that events from the dongle find their device. Discovery has to run on a connection
 * before UUID lookups and descriptor writes can use its results. Where locks nest, the device's
 * lock is taken first and the client's device mutex second.
 */
#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/core/text.hpp"

namespace brivane_firmware_api {

namespace {

Logger& bgapi_log() { return get_logger("brivane.ble.bgapi"); }

using Clock = std::chrono::steady_clock;

// Only a public address type (0) and a random one (1) exist on the connect command; every
// random kind detected from the text goes out as random.
std::uint8_t wire_address_type(BleAddressType type) { return type == BleAddressType::PUBLIC ? 0 : 1; }

// Cuts a multi-line error text down to its final line for the log. Trailing newlines go first, so
// "a\nb\n\n" gives "b" and not an empty string; text that is empty or only newlines gives an empty
// string.
std::string last_line(const std::string& text) {
  auto trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto nl = trimmed.rfind('\n');
  return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

// What every response adds to its address's record: the complete local name, the complete service
// lists (a device that says its list is incomplete is not filtered by it), flags and appearance.
void apply_response(BleBlueGigaClient::DeviceRecord& record, const Advertisement& adv, const std::string& address) {
  // The name is replaced only when this response has one, so a scan response without a name does
  // not erase the one from an earlier advertising packet.
  if (adv.local_name) record.name = adv.local_name;
  for (const auto& e : adv.elements) {
    switch (e.type) {
      case ad_type::COMPLETE_LOCAL_NAME:
        if (!adv.local_name) bgapi_log().debug("Ignoring a local name that is not valid UTF-8 from device {}", address);
        break;
      case ad_type::APPEARANCE:
        if (e.data.size() == 2) {
          record.appearance = (e.data[0] << 8) | e.data[1];
        } else {
          bgapi_log().debug("Ignoring an appearance element of {} bytes from device {}", e.data.size(), address);
        }
        break;
      case ad_type::FLAGS:
        if (e.data.size() == 1) {
          record.flags = e.data[0];
        } else {
          bgapi_log().debug("Ignoring a flags element of {} bytes from device {}", e.data.size(), address);
        }
        break;
      case ad_type::SERVICES_16BIT_COMPLETE:
      case ad_type::SERVICES_32BIT_COMPLETE:
      case ad_type::SERVICES_128BIT_COMPLETE:
        // Services accumulate as a set over all responses from the address, so a UUID sent in the
        // advertising packet and another sent in the scan response both count for the filter.
        for (auto& uuid : ad_element_service_uuids(e)) record.services.insert(std::move(uuid));
        break;
      default: break;
    }
  }
}

// Parses a response's data once; a type the dongle's table does not list makes the whole
// response unusable, as an unparsable one is.
std::optional<Advertisement> parse_response(const bgapi::BLEScanResponse& response) {
  try {
    Advertisement adv = parse_advertising_data(response.data);
    // The returned name is discarded; the call is made for the exception it throws, which the
    // handler below turns into an empty result.
    for (const auto& e : adv.elements) (void)bgapi::get_ad_type_string(e.type);
    adv.rssi = response.rssi;
    return adv;
  } catch (const std::exception& e) {
    // Radio input from any device nearby must never fail a scan, nor hide other devices.
    bgapi_log().debug("Could not parse scan response for device {}: {}. adv. data: {}",
                      ble_bytes_address_to_string(response.sender, response.address_type), e.what(),
                      bgapi::hexlify_nice(response.data));
    return std::nullopt;
  }
}

}  // namespace

// ---- client ------------------------------------------------------------------------------------

BleBlueGigaClient::BleBlueGigaClient(const std::string& port, bgapi::BlueGigaModule::Options options)
    : bgapi::BlueGigaClient(port, options), _port(port) {}

// Opens the port, starts the reader and then asks for the dongle's own address as a proof that it
// answers. The reader has to run before that request. If the request fails, the only reference to
// the client goes away during the throw, and its destructor closes the port. The result has to
// live in a shared pointer because scanning and device_from_address call shared_from_this.
std::shared_ptr<BleBlueGigaClient> BleBlueGigaClient::open(const std::string& port,
                                                           bgapi::BlueGigaModule::Options options) {
  // The driver's frame and handler lines stay silent unless someone turns them on again.
  get_logger("bgapi").set_level(LogLevel::warning);
  std::shared_ptr<BleBlueGigaClient> client;
  try {
    client.reset(new BleBlueGigaClient(port, options));
  } catch (const std::exception& e) {
    throw BleConnectError(fmt::format("Opening serial port '{}' failed ({})", port, e.what()));
  }
  client->start_reader();
  try {
    client->get_ble_address(options.timeouts.address);
  } catch (const std::exception& e) {
    bgapi_log().error("The dongle on {} does not answer as a BLED112: {}", port, e.what());
    throw BleConnectError(DONGLE_NOT_WORKING);
  }
  return client;
}

// Nothing may escape a destructor, so errors from close are logged here. The shutdown after it
// also runs when close returned early or threw, which means that after a normal close it is
// reached a second time.
BleBlueGigaClient::~BleBlueGigaClient() {
  try {
    close();
  } catch (...) {
    log_exception(bgapi_log(), LogLevel::warning, "Error while closing the BLED112 client");
  }
  shutdown();
}

BleBlueGigaClient& BleBlueGigaClient::start() {
  reset_ble_state();
  return *this;
}

// Only the first call does the work; later ones return at once. Devices are disconnected before
// shutdown because their disconnect commands still need the open port.
BleBlueGigaClient& BleBlueGigaClient::close() {
  if (!_close_once.acquire()) return *this;
  // The loop runs over a copy of the map, since each disconnect removes its own entry and takes
  // the mutex to do so.
  for (auto& [handle, device] : connected_devices()) device->disconnect();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  try {
    shutdown();
  } catch (const std::exception& e) {
    bgapi_log().warning("Error during shutdown: \"{}\"", last_line(e.what()));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return *this;
}

// Returns a copy taken under the lock, so callers can call into devices without holding the mutex
// and without their iteration being disturbed by removals.
std::map<std::uint8_t, std::shared_ptr<BleBlueGigaDevice>> BleBlueGigaClient::connected_devices() const {
  std::lock_guard lock(_devices_mutex);
  return _connected_devices;
}

// While the entry exists, client and device hold shared pointers to each other, so neither is
// destroyed until the entry is removed by a disconnect, a lost link or close. A device already
// stored under the same handle is replaced.
void BleBlueGigaClient::add_connected_device(const std::shared_ptr<BleBlueGigaDevice>& device,
                                             std::uint8_t connection) {
  std::lock_guard lock(_devices_mutex);
  _connected_devices[connection] = device;
}

void BleBlueGigaClient::remove_connected_device(const std::shared_ptr<BleBlueGigaDevice>& device,
                                                std::uint8_t connection) {
  std::lock_guard lock(_devices_mutex);
  auto it = _connected_devices.find(connection);
  // The device is compared as well as the handle, because a handle can be taken over by a newer
  // connection. If device A cleans up late while handle 0 already belongs to B, B's entry stays.
  if (it != _connected_devices.end() && it->second == device) _connected_devices.erase(it);
}

// Connection records must be of this derived type: the cast in connect_device and the one in the
// attribute value event depend on it, and the latter stores values in fields that the derived type
// adds.
std::shared_ptr<bgapi::BLEConnection> BleBlueGigaClient::make_connection(std::uint8_t handle, Bytes address,
                                                                         std::uint8_t address_type,
                                                                         std::uint16_t interval,
                                                                         std::uint16_t timeout, std::uint16_t latency,
                                                                         std::uint8_t bond_handle) {
  return std::make_shared<BleBlueGigaConnection>(*this, handle, std::move(address), address_type, interval, timeout,
                                                 latency, bond_handle);
}

// Only the lookup happens under the mutex. The device is told after its release, because
// on_disconnect_internal takes the device's lock and then this mutex again; holding it here would
// deadlock. An unknown handle is ignored, which is the normal case after a local disconnect has
// already removed the entry.
void BleBlueGigaClient::_connection_lost(std::uint8_t connection, const std::string& reason) {
  std::shared_ptr<BleBlueGigaDevice> device;
  {
    std::lock_guard lock(_devices_mutex);
    auto it = _connected_devices.find(connection);
    if (it != _connected_devices.end()) device = it->second;
  }
  if (device) device->on_disconnect_internal(reason);
}

void BleBlueGigaClient::ble_rsp_connection_disconnect(const bgapi::ble_rsp_connection_disconnect_t& m) {
  bgapi::BlueGigaClient::ble_rsp_connection_disconnect(m);
  // This result is treated as a link that is already gone, so the device's state is cleared now
  // instead of waiting for a disconnected event.
  if (m.result == 390) _connection_lost(m.connection, "Not Connected");
}

void BleBlueGigaClient::ble_evt_connection_disconnected(const bgapi::ble_evt_connection_disconnected_t& m) {
  bgapi::BlueGigaClient::ble_evt_connection_disconnected(m);
  _connection_lost(m.connection, fmt::format("disconnected (reason {:#06x})", m.reason));
}

void BleBlueGigaClient::ble_evt_attclient_attribute_value(const bgapi::ble_evt_attclient_attribute_value_t& m) {
  // The cast gives null both for an unknown connection and for a record of another type, and then
  // only the base handling runs. The value is stored before that handling, so anything it triggers
  // already finds the new value under the handle.
  if (auto record = std::dynamic_pointer_cast<BleBlueGigaConnection>(connection(m.connection))) {
    std::lock_guard lock(record->values_mutex);
    record->handle_last_read_value[m.atthandle] = m.value;
  }
  bgapi::BlueGigaClient::ble_evt_attclient_attribute_value(m);
}

void BleBlueGigaClient::bgapi_port_failed(const std::string& reason) {
  bgapi::BlueGigaClient::bgapi_port_failed(reason);
  // An unplugged dongle ends every connection it carried.
  for (auto& [handle, device] : connected_devices()) device->on_disconnect_internal(reason);
}

std::shared_ptr<BleBlueGigaConnection> BleBlueGigaClient::connect_device(const bgapi::BLEScanResponse& target,
                                                                         ConnectOptions options) {
  bgapi::BlueGigaClient::ConnectParameters parameters;
  parameters.timeout = options.timeout;
  parameters.conn_interval_min = options.conn_interval_min;
  parameters.conn_interval_max = options.conn_interval_max;
  parameters.connection_timeout = options.connection_timeout;
  parameters.latency = options.latency;
  auto record = bgapi::BlueGigaClient::connect(target, parameters);
  return std::dynamic_pointer_cast<BleBlueGigaConnection>(record);
}

// Merges the latest advertising packet with the latest scan response; a missing half counts as
// empty, and with neither there is no advertisement. The signal strength is that of the most
// recent response of either kind.
std::optional<Advertisement> BleBlueGigaClient::DeviceRecord::advertisement() const {
  if (!advertising && !scan_response) return std::nullopt;
  Advertisement merged = merge_advertisements(advertising.value_or(Advertisement{}), scan_response.value_or(Advertisement{}));
  merged.rssi = rssi;
  return merged;
}

// Rebuilds the records from everything heard so far, while the caller's parsed list keeps the
// parsing itself incremental. With 40 entries parsed and 43 in the snapshot, only indices 40 to 42
// are parsed. This needs the responses to be append-only for the duration of a scan and the parsed
// list to start empty after they are cleared.
std::map<std::string, BleBlueGigaClient::DeviceRecord> BleBlueGigaClient::_build_records(
    std::vector<ParsedResponse>& parsed) {
  auto snapshot = scan_responses();
  for (std::size_t i = parsed.size(); i < snapshot.size(); ++i) {
    auto advertisement = parse_response(snapshot[i]);
    parsed.push_back({std::move(snapshot[i]), std::move(advertisement)});
  }

  std::map<std::string, DeviceRecord> records;
  for (const auto& [r, adv] : parsed) {
    // Unusable responses stay in the list as empty entries, because its length must match the
    // number of responses already looked at. They are skipped here and create no record.
    if (!adv) continue;
    std::string address = ble_bytes_address_to_string(r.sender, r.address_type);
    DeviceRecord& record = records[address];
    record.last_response = r;
    record.rssi = r.rssi;
    switch (r.packet_type) {
      case bgapi::GAP_SCAN_HEADER_SCAN_RSP: record.scan_response = adv; break;
      // Advertising packets that carry data, connectable or not.
      case bgapi::GAP_SCAN_HEADER_ADV_IND:
      case bgapi::GAP_SCAN_HEADER_ADV_NONCONN_IND:
      case bgapi::GAP_SCAN_HEADER_ADV_DISCOVER_IND: record.advertising = adv; break;
      default: break;
    }
    apply_response(record, *adv, address);
  }
  {
    std::lock_guard lock(_devices_mutex);
    // A whole record replaces the cached one for its address. Devices not heard in this scan keep
    // their older entry, so device_from_address can still use it.
    for (const auto& [address, record] : records) _cache[address] = record;
  }
  return records;
}

// Turns records into device objects. The address condition is applied only on request, so the same
// records can give both the wanted device and the full list of those nearby. The service condition
// applies in both cases.
BleDeviceSet BleBlueGigaClient::_filter(const std::map<std::string, DeviceRecord>& records,
                                        const BleScanRequest& request, bool with_address) {
  BleDeviceSet out;
  auto self = shared_from_this();
  for (const auto& [address, record] : records) {
    // The requested UUID is upper-cased to match the form of the stored ones. A device that sent
    // no complete service list has an empty set and so fails any service filter.
    if (request.service_uuid && !record.services.count(to_upper(*request.service_uuid))) continue;
    if (with_address && request.device_address && to_upper(*request.device_address) != address) continue;
    out.insert(std::make_shared<BleBlueGigaDevice>(self, address, record, *record.last_response));
  }
  return out;
}

// Listens until the timeout, or until the requested address has been heard. The first set of the
// result honours the address and the second leaves it out. Dongle errors and a failed port both
// reach the caller as BleTimeoutError, with the detail only in the debug log.
BleScanResult BleBlueGigaClient::scan_devices(const BleScanRequest& request) {
  try {
    if (request.active) active_scan(75, 50);
    // Old responses have to go before discovery starts: they would otherwise count as devices
    // heard now, and could end the scan at once.
    clear_scan_responses();
    std::vector<ParsedResponse> parsed;
    auto start = Clock::now();
    auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(request.timeout));
    api().ble_cmd_gap_discover(bgapi::gap_discover_observation);
    // The deadline is checked between sleeps of 100 ms, so the scan can overrun a little: a
    // timeout of 0.25 s sleeps three times and ends after about 0.3 s. A timeout of zero skips the
    // loop.
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      {
        std::lock_guard lock(_state_mutex);
        // Without this check a dongle that is unplugged during the scan would go unnoticed until
        // the deadline.
        if (!_port_failure.empty()) throw IoError(_port_failure);
      }
      if (request.device_address) {
        auto records = _build_records(parsed);
        auto found = _filter(records, request, true);
        // Records are keyed by address, so at most one can match. If a service is requested too,
        // the scan goes on until that address has also announced the service, which may arrive in
        // a later packet.
        if (found.size() == 1) {
          end_procedure();
          disable_scan(75, 50);
          return {found, _filter(records, request, false)};
        }
      }
    }
    end_procedure();
    disable_scan(75, 50);
    auto records = _build_records(parsed);
    return {_filter(records, request, true), _filter(records, request, false)};
  } catch (const bgapi::BlueGigaModuleException& e) {
    bgapi_log().debug("scan failed: {}", e.what());
    throw BleTimeoutError("scan_devices() failed");
  } catch (const IoError& e) {
    bgapi_log().debug("scan failed: {}", e.what());
    throw BleTimeoutError("scan_devices() failed");
  }
}

// Builds a device without scanning. If the address was heard before, the cached record supplies
// its name, services and last response, and connecting uses the address type from that response
// instead of the one worked out here.
BleDevicePtr BleBlueGigaClient::device_from_address(const std::string& device_address,
                                                    std::optional<BleAddressType> address_type) {
  Bytes sender = ble_string_to_bytes_address(device_address);
  if (!address_type) address_type = ble_string_detect_address_type(device_address);
  // An address type that cannot be detected makes the connect fail later, as the dongle would.
  std::uint8_t wire_type = address_type ? wire_address_type(*address_type) : 0xFF;
  DeviceRecord record;
  {
    std::lock_guard lock(_devices_mutex);
    auto it = _cache.find(device_address);
    if (it != _cache.end()) record = it->second;
  }
  // For an address not in the cache a substitute response is made, carrying just what connecting
  // needs: the address bytes and their type. The type 0xFF used for an undetected kind is above 1,
  // which connect rejects.
  bgapi::BLEScanResponse last = record.last_response
                                    ? *record.last_response
                                    : bgapi::BLEScanResponse(0, 0, sender, wire_type, 0xFF, Bytes{});
  return std::make_shared<BleBlueGigaDevice>(shared_from_this(), device_address, record, last);
}

// ---- device ------------------------------------------------------------------------------------

BleBlueGigaDevice::BleBlueGigaDevice(std::shared_ptr<BleBlueGigaClient> client, std::string address,
                                     const BleBlueGigaClient::DeviceRecord& record,
                                     bgapi::BLEScanResponse last_response)
    : _client(std::move(client)),
      _address(std::move(address)),
      _name(record.name),
      _ad_services(record.services),
      _advertisement(record.advertisement()),
      _last_response(std::move(last_response)) {}

std::shared_ptr<BleBlueGigaConnection> BleBlueGigaDevice::connection() const {
  std::lock_guard lock(_lock);
  return _connection;
}

// Tells whether a connection record is held; the dongle is not asked.
bool BleBlueGigaDevice::is_connected() { return connection() != nullptr; }

// Connects and then runs init_fn, if there is one. Retries cover failures of init_fn only: an
// error while connecting is thrown at once. With a retry_count of 2, init_fn can fail three times,
// the counter going from 3 to 0, before the final error. Each failed round disconnects first, so
// the next one starts from a clean state.
BleDevice& BleBlueGigaDevice::connect(double timeout, int retry_count, std::function<void(BleDevice&)> init_fn) {
  if (retry_count < 0) throw std::logic_error("retry_count must not be negative");
  if (init_fn) bgapi_log().warning("init_fn is deprecated");
  int attempts = retry_count + 1;
  for (;;) {
    {
      // The lock is held through the connect, so the connection and its entry in the client's map
      // appear together to other threads. It is released before init_fn, which needs it for its
      // own calls on this device.
      std::lock_guard lock(_lock);
      if (_last_response.address_type > 1) throw BleConnectError("unknown address type for " + _address);
      std::shared_ptr<BleBlueGigaConnection> record;
      try {
        record = _client->connect_device(_last_response, {.timeout = timeout,
                                                          .conn_interval_min = 6,
                                                          .conn_interval_max = 48,
                                                          .connection_timeout = 100,
                                                          .latency = 0});
      } catch (const bgapi::BlueGigaModuleException&) {
        throw BleConnectError("Connection timeout for " + _address);
      } catch (const BleConnectError&) {
        throw;
      } catch (const std::exception& e) {
        throw BleConnectError(e.what());
      }
      if (!record) throw BleConnectError("connection record of an unexpected kind for " + _address);
      // The record gets a weak reference, since the device already owns the record and a shared
      // one would keep both alive.
      record->owner = weak_from_this();
      _connection = record;
      _client->add_connected_device(shared_from_this(), record->handle());
    }
    if (!init_fn) return *this;
    try {
      init_fn(*this);
      return *this;
    } catch (const BleConnectError&) {
      log_exception(bgapi_log(), LogLevel::error, "Connection failed");
      --attempts;
    } catch (const BleTimeoutError&) {
      log_exception(bgapi_log(), LogLevel::error, "Connection failed");
      --attempts;
    } catch (const IoError&) {
      log_exception(bgapi_log(), LogLevel::error, "Connection failed");
      --attempts;
    } catch (const LookupError&) {
      log_exception(bgapi_log(), LogLevel::error, "Connection failed");
      // A missing characteristic would be missing again on the next try, so this ends the retries
      // whatever the count.
      attempts = 0;
    }
    disconnect();
    if (attempts <= 0) throw BleConnectError("Connecting failed for " + _address);
    bgapi_log().info("Retrying connection ...");
  }
}

// Common end of a connection for local disconnects, dongle events and port failures. Whoever comes
// first takes the record; later callers find none and get null, so subscribers hear of a loss
// once. The dongle is sent nothing from here, and the record is returned so that disconnect can do
// that.
std::shared_ptr<BleBlueGigaConnection> BleBlueGigaDevice::on_disconnect_internal(const std::string&) {
  std::map<std::uint16_t, BleValueHandler> handlers;
  std::shared_ptr<BleBlueGigaConnection> record;
  {
    std::lock_guard lock(_lock);
    record = std::move(_connection);
    _connection.reset();
    if (!record) return nullptr;
    _client->remove_connected_device(shared_from_this(), record->handle());
    handlers.swap(_handlers);
    // Callbacks leave the record before the handlers are told of the loss, so that none stays
    // registered after its subscription has ended.
    for (const auto& [handle, handler] : handlers) record->remove_attrclient_value_callback(handle);
  }
  // Handlers run after the lock is released because they may call back into this device, for
  // example to reconnect. An empty value means the connection is gone, and one handler that throws
  // does not keep the others from being told.
  for (const auto& [handle, handler] : handlers) {
    try {
      handler(std::nullopt);
    } catch (...) {
      log_exception(bgapi_log(), LogLevel::warning, "Subscription handler failed on connection loss");
    }
  }
  return record;
}

// Local state is cleared before the command goes out, so the disconnected event that follows finds
// no device to notify again. A failing command is logged and not thrown, and without a connection
// nothing is sent.
BleDevice& BleBlueGigaDevice::disconnect() {
  auto record = on_disconnect_internal("disconnect");
  if (record) {
    try {
      _client->disconnect(record->handle());
    } catch (...) {
      log_exception(bgapi_log(), LogLevel::error,
                    fmt::format("failed to disconnect from device \"{}\" [{}]", _name.value_or("<unknown>"), _address));
    }
  }
  bgapi_log().debug("disconnected from device \"{}\" [{}]", _name.value_or("<unknown>"), _address);
  return *this;
}

// Reads the attribute table in dependent steps: services first, because their handle ranges bound
// the later reads, then descriptors and characteristics within each service. The timeout applies
// to each request and not to the whole, so many services can take several times that long.
void BleBlueGigaDevice::discover_all(double timeout) {
  auto record = connection();
  if (!record) throw BleConnectError("not connected");
  try {
    record->read_by_group_type(bgapi::GATTService::PRIMARY_SERVICE_UUID, timeout);
    record->read_by_group_type(bgapi::GATTService::SECONDARY_SERVICE_UUID, timeout);
    auto services = record->get_services();
    std::sort(services.begin(), services.end(), [](auto& a, auto& b) { return a.start_handle < b.start_handle; });
    for (const auto& service : services) {
      record->find_information(service, timeout);
      record->read_by_type(service, bgapi::GATTCharacteristic::CHARACTERISTIC_UUID, timeout);
      record->read_by_type(service, bgapi::GATTCharacteristic::USER_DESCRIPTION, timeout);
      record->read_by_type(service, bgapi::GATTCharacteristic::CLIENT_CHARACTERISTIC_CONFIG, timeout);
    }
  } catch (const bgapi::BlueGigaModuleException&) {
    throw BleTimeoutError("discover_all() failed. This might be due to weak signal from the device.");
  }
  std::map<std::uint16_t, std::uint16_t> map;
  // Maps the value handle that callers use back to the declaration handle that identifies a
  // characteristic. A declaration at 16 with its value at 17 is stored as 17 to 16. The map is
  // built aside and swapped in under the lock, so a failed discovery leaves the previous one in
  // place.
  for (const auto& c : record->get_characteristics()) map[c.value_handle] = c.handle;
  std::lock_guard lock(_lock);
  _value_to_declaration = std::move(map);
}

// Searches what discovery stored in the connection record, without radio traffic. Characteristics
// are sorted by handle, so if a UUID occurs more than once the lowest handle wins. UUIDs compare
// without regard to the case of the caller's text.
BleHandle BleBlueGigaDevice::lookup_char_value_handle(const std::string& uuid_value,
                                                      const std::optional<std::string>& service_uuid) {
  if (uuid_value.empty()) throw InvalidValue("invalid UUID");
  auto record = connection();
  if (!record) throw BleConnectError(fmt::format("lookup_char_value_handle({}) failed (no connection)", uuid_value));
  std::optional<std::pair<std::uint16_t, std::uint16_t>> range;
  if (service_uuid) {
    auto services = record->get_services();
    std::sort(services.begin(), services.end(), [](auto& a, auto& b) { return a.start_handle < b.start_handle; });
    for (const auto& s : services) {
      try {
        if (ble_bytes_uuid_to_string(s.uuid) == to_upper(*service_uuid)) {
          range = std::pair(s.start_handle, s.end_handle);
          break;
        }
      } catch (const InvalidValue& e) {
        bgapi_log().debug("Skipping a service with an unusable UUID {}: {}", bgapi::hexlify_nice(s.uuid), e.what());
      }
    }
  }
  auto characteristics = record->get_characteristics();
  std::sort(characteristics.begin(), characteristics.end(), [](auto& a, auto& b) { return a.handle < b.handle; });
  for (const auto& c : characteristics) {
    std::string uuid;
    try {
      uuid = ble_bytes_uuid_to_string(c.uuid);
    } catch (const InvalidValue&) {
      continue;
    }
    if (uuid != to_upper(uuid_value)) continue;
    // Both ends belong to the service: with a range of 10 to 20, a declaration at 20 matches and
    // one at 21 does not.
    if (range && (c.handle < range->first || c.handle > range->second)) continue;
    return c.value_handle;
  }
  throw LookupError(fmt::format("characteristic with UUID {} not found!", uuid_value));
}

// Registers the handler locally and then writes the client configuration descriptor. What the peer
// is told depends on the two flags alone, so ending a subscription takes an empty handler and both
// flags false. Without a connection such a call is a quiet no-op, since losing the link already
// dropped the handlers.
void BleBlueGigaDevice::subscribe(BleHandle value_handle, BleValueHandler handler, bool notifications,
                                  bool indications) {
  auto record = connection();
  if (!record) {
    if (!handler) return;
    throw BleConnectError(fmt::format("subscribe({}, ..) failed (no connection)", value_handle));
  }
  auto handle = static_cast<std::uint16_t>(value_handle);
  // An empty function would throw when called, so a handler that does nothing takes its place and
  // overwrites the earlier one.
  if (!handler) handler = [](const std::optional<Bytes>&) {};
  {
    std::lock_guard lock(_lock);
    _handlers[handle] = handler;
  }
  // The callback is in place before the descriptor is written, so a value sent right after the
  // write is not missed.
  record->assign_attrclient_value_callback(handle, [handler](const Bytes& value) { handler(value); });

  std::optional<std::uint16_t> declaration;
  {
    std::lock_guard lock(_lock);
    auto it = _value_to_declaration.find(handle);
    if (it != _value_to_declaration.end()) declaration = it->second;
  }
  // The map is filled by discover_all. For a handle it does not contain, the handler stays
  // registered but no descriptor is written.
  if (!declaration) return;
  for (const auto& c : record->get_characteristics()) {
    if (c.handle != *declaration) continue;
    auto cccd = c.get_descriptor_by_uuid(bgapi::GATTCharacteristic::CLIENT_CHARACTERISTIC_CONFIG);
    if (!cccd) return;
    // The descriptor is two bytes, low byte first, with bit 0 for notifications and bit 1 for
    // indications: both give 3, 0 and neither gives 0, 0, which turns them off.
    Bytes value{static_cast<std::uint8_t>((indications ? 2 : 0) + (notifications ? 1 : 0)), 0};
    try {
      record->write_by_handle(cccd->handle, value, 3.0);
    } catch (const bgapi::BlueGigaModuleException& e) {
      bgapi_log().debug("client configuration write failed: {}", e.what());
      throw IoError(fmt::format("subscribe({}, ..) failed", value_handle));
    }
    return;
  }
}

void BleBlueGigaDevice::create_bond(double timeout) {
  auto record = connection();
  if (!record) throw BleConnectError("create_bond failed");
  try {
    record->request_encryption(true, timeout);
  } catch (const bgapi::BlueGigaModuleException&) {
    throw BleConnectError("create_bond failed");
  }
}

// A missing connection and a dongle error give the same IoError, so callers need to handle just
// one kind; the dongle's own message goes to the debug log. write and write_no_response follow the
// same pattern.
Bytes BleBlueGigaDevice::read(BleHandle handle) {
  auto record = connection();
  if (!record) throw IoError(fmt::format("read({}) failed", handle));
  try {
    return record->read_by_handle(static_cast<std::uint16_t>(handle), 3.0);
  } catch (const bgapi::BlueGigaModuleException& e) {
    bgapi_log().debug("read failed: {}", e.what());
    throw IoError(fmt::format("read({}) failed", handle));
  }
}

void BleBlueGigaDevice::write(BleHandle handle, ByteView value) {
  auto record = connection();
  if (!record) throw IoError(fmt::format("write({}, ..) failed", handle));
  try {
    record->write_by_handle(static_cast<std::uint16_t>(handle), value, 3.0);
  } catch (const bgapi::BlueGigaModuleException& e) {
    bgapi_log().debug("write failed: {}", e.what());
    throw IoError(fmt::format("write({}, ..) failed", handle));
  }
}

void BleBlueGigaDevice::write_no_response(BleHandle handle, ByteView value) {
  auto record = connection();
  if (!record) throw IoError(fmt::format("write_no_response({}, ..) failed", handle));
  try {
    // A dongle that keeps refusing drops the data after five attempts; the framing re-sends.
    record->wr_noresp_by_handle(static_cast<std::uint16_t>(handle), value, 5, 3.0);
  } catch (const bgapi::BlueGigaModuleException& e) {
    bgapi_log().debug("write without response failed: {}", e.what());
    throw IoError(fmt::format("write_no_response({}, ..) failed", handle));
  }
}

// Picks ports by USB vendor and product id and keeps the lister's order. No port is opened, so a
// listed dongle may still fail in open. The result is empty if none matches.
std::vector<std::string> enumerate_bled112_adapters(const SerialPortLister& lister) {
  std::vector<std::string> out;
  for (const auto& port : lister()) {
    if (port.usb_vid == BLED112_USB_VID && port.usb_pid == BLED112_USB_PID) out.push_back(port.name);
  }
  return out;
}

}  // namespace brivane_firmware_api
