/*
 * Drives a BLE dongle by turning its asynchronous messages into blocking calls. A caller's thread
 * starts a named procedure, sends a command and waits; the reader thread runs the message
 * handlers, which store what arrived and then complete or abort that procedure. The module and
 * each connection have a procedure state of their own, and the client keeps two more for connect
 * and end-procedure responses. Module state is guarded by `_state_mutex`, connection data by
 * `_data_mutex`. Calls that wait must not run on the reader thread, because it delivers the
 * completions.
 */
#include "bgapi/module.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <utility>

#include "brivane_firmware_api/core/util.hpp"

namespace bgapi {

namespace {

// Keeps fractions, so a time-out of 0.5 waits half a second instead of being truncated to 0.
std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

bool is_discovery_success(std::uint16_t result) {
  // A search that found nothing (more) ends with "Attribute Not Found": that is its normal end.
  return result == RESULT_OK || result == RESULT_ATT_ATTRIBUTE_NOT_FOUND;
}

struct AdTypeName {
  std::uint8_t type;
  const char* name;
};
// The type numbers have gaps (11, 12, 19 and 31, for example). A type without an entry makes
// `get_ad_type_string` throw, which also ends the parsing of the advertisement that holds it.
constexpr AdTypeName AD_TYPES[] = {
    {1, "BLE_GAP_AD_TYPE_FLAGS"},
    {2, "BLE_GAP_AD_TYPE_16BIT_SERVICE_UUID_MORE_AVAILABLE"},
    {3, "BLE_GAP_AD_TYPE_16BIT_SERVICE_UUID_COMPLETE"},
    {4, "BLE_GAP_AD_TYPE_32BIT_SERVICE_UUID_MORE_AVAILABLE"},
    {5, "BLE_GAP_AD_TYPE_32BIT_SERVICE_UUID_COMPLETE"},
    {6, "BLE_GAP_AD_TYPE_128BIT_SERVICE_UUID_MORE_AVAILABLE"},
    {7, "BLE_GAP_AD_TYPE_128BIT_SERVICE_UUID_COMPLETE"},
    {8, "BLE_GAP_AD_TYPE_SHORT_LOCAL_NAME"},
    {9, "BLE_GAP_AD_TYPE_COMPLETE_LOCAL_NAME"},
    {10, "BLE_GAP_AD_TYPE_TX_POWER_LEVEL"},
    {13, "BLE_GAP_AD_TYPE_CLASS_OF_DEVICE"},
    {14, "BLE_GAP_AD_TYPE_SIMPLE_PAIRING_HASH_C"},
    {15, "BLE_GAP_AD_TYPE_SIMPLE_PAIRING_RANDOMIZER_R"},
    {16, "BLE_GAP_AD_TYPE_SECURITY_MANAGER_TK_VALUE"},
    {17, "BLE_GAP_AD_TYPE_SECURITY_MANAGER_OOB_FLAGS"},
    {18, "BLE_GAP_AD_TYPE_SLAVE_CONNECTION_INTERVAL_RANGE"},
    {20, "BLE_GAP_AD_TYPE_SOLICITED_SERVICE_UUIDS_16BIT"},
    {21, "BLE_GAP_AD_TYPE_SOLICITED_SERVICE_UUIDS_128BIT"},
    {22, "BLE_GAP_AD_TYPE_SERVICE_DATA"},
    {23, "BLE_GAP_AD_TYPE_PUBLIC_TARGET_ADDRESS"},
    {24, "BLE_GAP_AD_TYPE_RANDOM_TARGET_ADDRESS"},
    {25, "BLE_GAP_AD_TYPE_APPEARANCE"},
    {26, "BLE_GAP_AD_TYPE_ADVERTISING_INTERVAL"},
    {27, "BLE_GAP_AD_TYPE_LE_BLUETOOTH_DEVICE_ADDRESS"},
    {28, "BLE_GAP_AD_TYPE_LE_ROLE"},
    {29, "BLE_GAP_AD_TYPE_SIMPLE_PAIRING_HASH_C256"},
    {30, "BLE_GAP_AD_TYPE_SIMPLE_PAIRING_RANDOMIZER_R256"},
    {32, "BLE_GAP_AD_TYPE_SERVICE_DATA_32BIT_UUID"},
    {33, "BLE_GAP_AD_TYPE_SERVICE_DATA_128BIT_UUID"},
    {61, "BLE_GAP_AD_TYPE_3D_INFORMATION_DATA"},
    {255, "BLE_GAP_AD_TYPE_MANUFACTURER_SPECIFIC_DATA"},
};

// Wall-clock seconds, used to stamp scan responses. Deadlines in this code use `steady_clock`
// instead, because the system clock can be set back or forward during a wait.
double now_epoch() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// ---- ProcedureManager -----------------------------------------------------------------------

void ProcedureManager::start_procedure(std::string_view procedure_type) {
  // Must run before the command is sent. The answer may arrive on the reader thread before the
  // caller starts waiting; a reset done after sending would erase that completion and the wait
  // would run to its time-out.
  std::lock_guard lock(_mutex);
  _current = std::string(procedure_type);
  _result = 0;
  _completion_result = 0;
  _signal = false;
  _abort_reason.clear();
}

bool ProcedureManager::wait_for_procedure(double timeout) { return wait_outcome(timeout) == Outcome::completed; }

// The predicate is tested before sleeping, so a completion that came between the send and this
// call is seen at once, and spurious wake-ups are ignored. An abort is told from a completion only
// by a non-empty `_abort_reason`.
ProcedureManager::Outcome ProcedureManager::wait_outcome(double timeout) {
  std::unique_lock lock(_mutex);
  if (!_cv.wait_for(lock, seconds(timeout), [&] { return _signal; })) return Outcome::timed_out;
  return _abort_reason.empty() ? Outcome::completed : Outcome::aborted;
}

void ProcedureManager::procedure_complete(std::string_view procedure_type, std::uint16_t result) {
  {
    std::lock_guard lock(_mutex);
    // `_result` takes each reported result, even one nobody waits for. `_completion_result`
    // changes only when the named procedure is the current one, so a waiter reads the result that
    // ended its own wait and not that of an unrelated message.
    _result = result;
    if (!_current || *_current != procedure_type) return;
    _signal = true;
    _completion_result = result;
  }
  // Notified after the lock is released, so the woken thread does not run straight into a mutex
  // still held here.
  _cv.notify_all();
}

// For messages that can end more than one kind of procedure. The result is recorded once and the
// waiter is signalled if the current procedure is any of those named.
void ProcedureManager::procedure_complete(std::initializer_list<std::string_view> procedure_types, std::uint16_t result) {
  {
    std::lock_guard lock(_mutex);
    _result = result;
    if (!_current) return;
    bool named = false;
    for (auto type : procedure_types) named = named || *_current == type;
    if (!named) return;
    _signal = true;
    _completion_result = result;
  }
  _cv.notify_all();
}

void ProcedureManager::abort_procedure(const std::string& reason) {
  {
    std::lock_guard lock(_mutex);
    // A procedure that has already completed keeps its outcome: an abort arriving before the
    // waiter wakes does not turn success into failure. The first abort reason also stays. `reason`
    // must not be empty, since `wait_outcome` would then report a completion.
    if (!_current || _signal) return;
    _abort_reason = reason;
    _signal = true;
  }
  _cv.notify_all();
}

std::uint16_t ProcedureManager::procedure_result() const {
  std::lock_guard lock(_mutex);
  return _result;
}

std::uint16_t ProcedureManager::completion_result() const {
  std::lock_guard lock(_mutex);
  return _completion_result;
}

std::string ProcedureManager::abort_reason() const {
  std::lock_guard lock(_mutex);
  return _abort_reason;
}

std::optional<std::string> ProcedureManager::current_procedure() const {
  std::lock_guard lock(_mutex);
  return _current;
}

// ---- advertising ----------------------------------------------------------------------------

std::string get_ad_type_string(std::uint8_t type_ord) {
  for (const auto& entry : AD_TYPES) {
    if (entry.type == type_ord) return entry.name;
  }
  throw LookupError(fmt::format("Unknown advertising element type {}", type_ord));
}

BLEScanResponse::BLEScanResponse(std::int8_t rssi_, std::uint8_t packet_type_, Bytes sender_, std::uint8_t address_type_,
                                 std::uint8_t bond_, Bytes data_)
    : rssi(rssi_),
      packet_type(packet_type_),
      sender(std::move(sender_)),
      address_type(address_type_),
      bond(bond_),
      data(std::move(data_)),
      created(now_epoch()) {}

// Walks elements of the form length, type, payload, where the length counts the type byte. For the
// bytes 2 1 6 3 3 15 24, the first element has type 1 and payload {6}; `i` moves to 3, where type
// 3 has payload {15, 24} and yields one 2-byte service. `i` then becomes 7 and the loop ends.
// Elements stored before a malformed one stay stored when this throws.
void BLEScanResponse::parse_advertisement_data() {
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t length = data[i];
    // A zero length leaves no room for the type byte that each element must have.
    if (length == 0) throw DecodeError(fmt::format("Advertising element of length 0 at offset {}", i));
    std::size_t begin = i + 1;
    // An element that claims more bytes than were received is cut at the end of the data and still
    // stored; only one with no type byte left is an error.
    std::size_t end = std::min(data.size(), begin + length);
    if (begin >= end) throw DecodeError(fmt::format("Advertising element without a type at offset {}", i));
    std::uint8_t type = data[begin];
    AdElement element{get_ad_type_string(type), Bytes(data.begin() + static_cast<std::ptrdiff_t>(begin + 1),
                                                      data.begin() + static_cast<std::ptrdiff_t>(end))};
    // `group` is the UUID size in bytes for the service-list types and 0 for the others, whose
    // payload is kept only in `adv_payload`.
    std::size_t group = 0;
    if (type == 2 || type == 3) group = 2;
    if (type == 4 || type == 5) group = 4;
    if (type == 6 || type == 7) group = 16;
    if (group != 0) {
      // Takes whole UUIDs only: 5 payload bytes with a group of 2 give two services, and the odd
      // byte remains just in `adv_payload`. The bytes keep the order in which they were received.
      for (std::size_t g = 0; g + group <= element.data.size(); g += group) {
        services.emplace_back(element.data.begin() + static_cast<std::ptrdiff_t>(g),
                              element.data.begin() + static_cast<std::ptrdiff_t>(g + group));
      }
    }
    adv_payload.push_back(std::move(element));
    i += length + 1;
  }
}

const std::vector<Bytes>& BLEScanResponse::get_services() {
  parse_advertisement_data();
  return services;
}

// ---- GATT records ---------------------------------------------------------------------------

GATTCharacteristic::GATTCharacteristic(std::uint16_t declaration_handle, ByteView declaration_value)
    : handle(declaration_handle), properties(0), value_handle(0) {
  // Layout: one byte of properties, the value handle in two bytes, low byte first, then the UUID.
  // The value 2 3 0 0 42 gives properties 2, value handle 3 and UUID {0, 42}. Exactly 3 bytes pass
  // the check and leave the UUID empty.
  if (declaration_value.size() < 3) {
    throw DecodeError(fmt::format("Characteristic declaration at handle {} too short ({} bytes)", declaration_handle,
                                  declaration_value.size()));
  }
  properties = declaration_value[0];
  value_handle = static_cast<std::uint16_t>(declaration_value[1] | (declaration_value[2] << 8));
  uuid.assign(declaration_value.begin() + 3, declaration_value.end());
}

void GATTCharacteristic::add_descriptor(const Bytes& descriptor_uuid, std::uint16_t descriptor_handle,
                                        const Bytes& descriptor_value) {
  // An attribute whose type equals the characteristic's own UUID is its value; any other type is
  // filed as a descriptor. Descriptors are keyed by UUID, so a later one of the same type replaces
  // the earlier.
  if (descriptor_uuid == uuid) {
    value = descriptor_value;
  } else {
    descriptors[descriptor_uuid] = GATTCharacteristicDescriptor{descriptor_handle, descriptor_value};
  }
}

std::optional<GATTCharacteristicDescriptor> GATTCharacteristic::get_descriptor_by_uuid(const Bytes& descriptor_uuid) const {
  auto it = descriptors.find(descriptor_uuid);
  if (it == descriptors.end()) return std::nullopt;
  return it->second;
}

// ---- BLEConnection --------------------------------------------------------------------------

BLEConnection::BLEConnection(BlueGigaModule& module, std::uint8_t handle, Bytes address, std::uint8_t address_type,
                             std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency, std::uint8_t bond_handle)
    : _module(module),
      _handle(handle),
      _address(std::move(address)),
      _address_type(address_type),
      _bond_handle(bond_handle),
      _interval(interval),
      _timeout(timeout),
      _latency(latency) {}

// The getters take the lock because the reader thread rewrites these fields in `on_parameters`,
// `on_encrypted` and `on_disconnected`.
std::uint16_t BLEConnection::interval() const {
  std::lock_guard lock(_data_mutex);
  return _interval;
}
std::uint16_t BLEConnection::timeout() const {
  std::lock_guard lock(_data_mutex);
  return _timeout;
}
std::uint16_t BLEConnection::latency() const {
  std::lock_guard lock(_data_mutex);
  return _latency;
}
std::uint8_t BLEConnection::flags() const {
  std::lock_guard lock(_data_mutex);
  return _flags;
}
bool BLEConnection::is_connected() const {
  std::lock_guard lock(_data_mutex);
  return _connected;
}
std::uint16_t BLEConnection::disconnect_reason() const {
  std::lock_guard lock(_data_mutex);
  return _disconnect_reason;
}

// Fails early, with the stored reason, instead of sending on a closed link. A link lost while a
// procedure is waiting is reported through `on_disconnected`, which aborts the procedure.
void BLEConnection::_check_connected(const char* what) const {
  std::lock_guard lock(_data_mutex);
  if (!_connected) {
    throw BlueGigaModuleException(fmt::format("{} failed: connection {} is closed [{}]", what, _handle,
                                              result_text(_disconnect_reason)));
  }
}

// The common path of the blocking calls: start, send, wait, then return the result that ended the
// wait. An abort throws its reason and a time-out throws `timeout_text`. A result other than OK is
// returned, not thrown, because callers judge it differently: a search accepts "Attribute Not
// Found", a write does not. If `send` throws, nothing is waited for.
std::uint16_t BLEConnection::_run(std::string_view procedure, const std::function<void()>& send, double timeout,
                                  const std::string& timeout_text) {
  start_procedure(procedure);
  send();
  switch (wait_outcome(timeout)) {
    case Outcome::completed:
      return completion_result();
    case Outcome::aborted:
      throw BlueGigaModuleException(abort_reason());
    case Outcome::timed_out:
      break;
  }
  throw BlueGigaModuleException(timeout_text);
}

// Searches the whole handle range, 1 to 0xFFFF. The services are not returned: each arrives as a
// group-found event that `update_service` stores before the completion event ends the wait, so
// `get_services` has them afterwards.
void BLEConnection::read_by_group_type(const Bytes& group_type, std::optional<double> timeout) {
  _check_connected("Read By Group procedure");
  auto result = _run(
      PROCEDURE, [&] { _module.api().ble_cmd_attclient_read_by_group_type(_handle, 1, 0xFFFF, group_type); },
      _or(timeout, _module.timeouts().gatt), "Read By Group procedure did not complete before timeout!");
  if (!is_discovery_success(result)) {
    throw BlueGigaModuleException(fmt::format("Read By Group procedure failed: [{}]", result_text(result)));
  }
}

// The values found arrive as attribute-value events and pass through `update_handle`, which throws
// for a handle whose UUID is not recorded. Run `find_information` over the same service first.
void BLEConnection::read_by_type(const GATTService& service, const Bytes& type, std::optional<double> timeout) {
  _check_connected("Read By Type procedure");
  auto result = _run(
      PROCEDURE,
      [&] { _module.api().ble_cmd_attclient_read_by_type(_handle, service.start_handle, service.end_handle, type); },
      _or(timeout, _module.timeouts().gatt), "Read By Type procedure did not complete before timeout!");
  if (!is_discovery_success(result)) {
    throw BlueGigaModuleException(fmt::format("Read By Type procedure failed: [{}]", result_text(result)));
  }
}

// Fills the handle and UUID maps through `update_uuid`. The calls that take a UUID look their
// handles up there, and `update_handle` needs the maps to classify values.
void BLEConnection::find_information(const GATTService& service, std::optional<double> timeout) {
  _check_connected("Find Information");
  auto result = _run(
      PROCEDURE,
      [&] { _module.api().ble_cmd_attclient_find_information(_handle, service.start_handle, service.end_handle); },
      _or(timeout, _module.timeouts().find_information), "Find Information did not complete before timeout!");
  if (!is_discovery_success(result)) {
    throw BlueGigaModuleException(fmt::format("Find Information failed: [{}]", result_text(result)));
  }
}

Bytes BLEConnection::read_by_handle(std::uint16_t handle, std::optional<double> timeout) {
  _check_connected("Read Attribute by Handle");
  {
    // Set before the command goes out, so that the reader thread recognises the answer however
    // soon it comes; a value left from an earlier read is cleared at the same time.
    std::lock_guard lock(_data_mutex);
    _awaited_read = handle;
    _read_value.reset();
  }
  std::uint16_t result;
  try {
    result = _run(
        READ_ATTRIBUTE, [&] { _module.api().ble_cmd_attclient_read_by_handle(_handle, handle); },
        _or(timeout, _module.timeouts().gatt), "Read Attribute by Handle did not complete before timeout!");
  } catch (...) {
    // Without this reset, an answer arriving after the time-out would still match `_awaited_read`
    // and be stored as a read value.
    std::lock_guard lock(_data_mutex);
    _awaited_read.reset();
    throw;
  }
  std::lock_guard lock(_data_mutex);
  _awaited_read.reset();
  if (result != RESULT_OK) {
    throw BlueGigaModuleException(fmt::format("Read Attribute by Handle failed! Connection:{} - Handle:{} - [{}]",
                                              _handle, handle, result_text(result)));
  }
  // An OK result can also come from `on_procedure_result`, which ends a read without supplying a
  // value, so success alone does not prove that there is one.
  if (!_read_value) {
    throw BlueGigaModuleException(
        fmt::format("Read Attribute by Handle ended without a value! Connection:{} - Handle:{}", _handle, handle));
  }
  return *std::exchange(_read_value, std::nullopt);
}

// Waits for the procedure-completed event, or for a response that refuses the command. Both reach
// this connection through `on_procedure_result`.
void BLEConnection::write_by_handle(std::uint16_t handle, ByteView value, std::optional<double> timeout) {
  _check_connected("Write");
  auto result = _run(
      PROCEDURE, [&] { _module.api().ble_cmd_attclient_attribute_write(_handle, handle, value); },
      _or(timeout, _module.timeouts().gatt),
      fmt::format("Write did not complete before timeout! Connection:{} - Handle:{}", _handle, handle));
  if (result != RESULT_OK) {
    throw BlueGigaModuleException(
        fmt::format("Write failed! Connection:{} - Handle:{} - [{}]", _handle, handle, result_text(result)));
  }
}

// Here the dongle's own response ends the wait, so true means that it accepted the packet, not
// that the peer received it. With 3 attempts there are at most three sends and two pauses; with 0
// or fewer nothing is sent and the result is false. A time-out or an abort throws at once and is
// not retried.
bool BLEConnection::wr_noresp_by_handle(std::uint16_t handle, ByteView value, int attempts, std::optional<double> timeout) {
  _check_connected("Write without response");
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto result = _run(
        PROCEDURE, [&] { _module.api().ble_cmd_attclient_write_command(_handle, handle, value); },
        _or(timeout, _module.timeouts().gatt),
        fmt::format("Write without response did not complete before timeout! Connection:{} - Handle:{}", _handle,
                    handle));
    if (result == RESULT_OK) return true;
    // The dongle cannot queue the packet now: give the link one connection interval to drain.
    if (attempt < attempts) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(get_conn_interval_ms()));
  }
  return false;
}

// Returns no data: what is read arrives as attribute-value events, handled by `update_handle` and
// by any callback assigned to the handle.
void BLEConnection::read_long_by_handle(std::uint16_t handle, std::optional<double> timeout) {
  _check_connected("Long Read");
  auto result = _run(
      PROCEDURE, [&] { _module.api().ble_cmd_attclient_read_long(_handle, handle); },
      _or(timeout, _module.timeouts().gatt),
      fmt::format("Long Read did not complete before timeout! Connection:{} - Handle:{}", _handle, handle));
  if (result != RESULT_OK) {
    throw BlueGigaModuleException(
        fmt::format("Long Read failed! Connection:{} - Handle:{} - [{}]", _handle, handle, result_text(result)));
  }
}

// Queues the value in pieces at the peer, then commits them with one execute-write. With an MTU of
// 23 a piece holds 18 bytes, so 40 bytes from offset 0 go out as 18, 18 and 4 bytes at offsets 0,
// 18 and 36. The time-out applies to each step, not to the whole write.
void BLEConnection::reliable_write_by_handle(std::uint16_t handle, ByteView value, std::size_t offset,
                                             std::optional<double> timeout) {
  _check_connected("Reliable write");
  double wait = _or(timeout, _module.timeouts().gatt);
  std::string timeout_text =
      fmt::format("Reliable write did not complete before timeout! Connection:{} - Handle:{}", _handle, handle);
  // `offset` skips bytes of `value` and is also the position in the attribute, so byte n of
  // `value` is written to byte n of the attribute. An offset at or past the end leaves no pieces,
  // and only the execute-write is sent.
  ByteView data = offset < value.size() ? value.subspan(offset) : ByteView{};
  const std::size_t chunk = mtu() - 5;  // a prepare-write request carries handle and offset besides the data
  for (std::size_t pos = 0; pos < data.size(); pos += chunk) {
    ByteView piece = data.subspan(pos, std::min(chunk, data.size() - pos));
    auto attribute_offset = static_cast<std::uint16_t>(offset + pos);
    auto result = _run(
        PROCEDURE, [&] { _module.api().ble_cmd_attclient_prepare_write(_handle, handle, attribute_offset, piece); },
        wait, timeout_text);
    if (result != RESULT_OK) {
      // Execute-write with flag 0 discards the queue, where flag 1 commits it. A failure here is
      // only logged, so that the caller gets the error of the piece that was refused.
      try {  // drop what the peer queued so far
        _run(PROCEDURE, [&] { _module.api().ble_cmd_attclient_execute_write(_handle, 0); }, wait, timeout_text);
      } catch (const std::exception& e) {
        bgapi_logger().warning("Dropping the queued writes of connection {} failed: {}", _handle, e.what());
      }
      throw BlueGigaModuleException(fmt::format("Reliable write failed! Connection:{} - Handle:{} - Offset:{} - [{}]",
                                                _handle, handle, attribute_offset, result_text(result)));
    }
  }
  auto result = _run(PROCEDURE, [&] { _module.api().ble_cmd_attclient_execute_write(_handle, 1); }, wait, timeout_text);
  if (result != RESULT_OK) {
    throw BlueGigaModuleException(fmt::format("Reliable write failed! Connection:{} - Handle:{} - [{}]", _handle, handle,
                                              result_text(result)));
  }
}

// Acceptance of the command does not end the wait. It ends when a connection status event carries
// the encrypted flag, through `on_encrypted`, or when the response refuses the command.
void BLEConnection::request_encryption(bool bond, std::optional<double> timeout) {
  _check_connected("Start Encryption");
  auto result = _run(
      START_ENCRYPTION, [&] { _module.api().ble_cmd_sm_encrypt_start(_handle, bond ? 1 : 0); },
      _or(timeout, _module.timeouts().encryption), "Start Encryption did not complete before timeout!");
  if (result != RESULT_OK) {
    throw BlueGigaModuleException(fmt::format("Start Encryption failed! [{}]", result_text(result)));
  }
}

namespace {
// Returns a copy of the handle list, so the loops below hold no lock while they wait for the
// reader thread, which needs that lock to store data.
std::vector<std::uint16_t> handles_or_throw(const BLEConnection& connection, const Bytes& uuid) {
  auto handles = connection.get_handles_by_uuid(uuid);
  if (!handles) throw LookupError(fmt::format("No attribute with UUID {}", hexrev(uuid)));
  return *handles;
}
}  // namespace

void BLEConnection::write_by_uuid(const Bytes& uuid, ByteView value, std::optional<double> timeout) {
  // One UUID can belong to several attributes, and each is written in turn. The first failure
  // throws: later handles are not written and earlier ones keep the new value.
  for (auto h : handles_or_throw(*this, uuid)) write_by_handle(h, value, timeout);
}
void BLEConnection::wr_noresp_by_uuid(const Bytes& uuid, ByteView value, int attempts, std::optional<double> timeout) {
  for (auto h : handles_or_throw(*this, uuid)) wr_noresp_by_handle(h, value, attempts, timeout);
}
void BLEConnection::reliable_write_by_uuid(const Bytes& uuid, ByteView value, std::size_t offset,
                                           std::optional<double> timeout) {
  for (auto h : handles_or_throw(*this, uuid)) reliable_write_by_handle(h, value, offset, timeout);
}
void BLEConnection::read_long_by_uuid(const Bytes& uuid, std::optional<double> timeout) {
  for (auto h : handles_or_throw(*this, uuid)) read_long_by_handle(h, timeout);
}

// The descriptor is known only once its value has been read and filed under the characteristic,
// and `characteristic` is a snapshot. Fetch it with `get_characteristics` after that read.
void BLEConnection::characteristic_subscription(const GATTCharacteristic& characteristic, bool indicate, bool notify,
                                                std::optional<double> timeout) {
  auto descriptor = characteristic.get_descriptor_by_uuid(GATTCharacteristic::CLIENT_CHARACTERISTIC_CONFIG);
  if (!descriptor) {
    throw BlueGigaModuleException("Unable to find Client Characteristic Config (must Read by Type 0x2902)");
  }
  // A 16-bit value, low byte first, with notify as bit 0 and indicate as bit 1: both give {3, 0},
  // indicate alone {2, 0}. With neither, {0, 0} is written, which switches the subscription off.
  Bytes config{static_cast<std::uint8_t>((indicate ? 2 : 0) + (notify ? 1 : 0)), 0};
  write_by_handle(descriptor->handle, config, _or(timeout, _module.timeouts().subscription));
}

// One callback per handle: assigning again replaces the earlier one. It runs on the reader thread,
// so it must not call anything that waits for a procedure.
void BLEConnection::assign_attrclient_value_callback(std::uint16_t handle, ValueCallback callback) {
  std::lock_guard lock(_data_mutex);
  _attrclient_value_cb[handle] = std::move(callback);
}

// Does nothing for a handle without a callback. A callback that `update_handle` has already copied
// can still run once after this returns.
void BLEConnection::remove_attrclient_value_callback(std::uint16_t handle) {
  std::lock_guard lock(_data_mutex);
  _attrclient_value_cb.erase(handle);
}

// Keyed by start handle, so discovering the same service again overwrites its entry instead of
// adding a second one.
void BLEConnection::update_service(std::uint16_t start_handle, std::uint16_t end_handle, const Bytes& uuid) {
  std::lock_guard lock(_data_mutex);
  _services[start_handle] = GATTService{start_handle, end_handle, uuid};
}

// Both directions change under one lock, so a reader never sees a handle in one map and not in the
// other. A UUID maps to a list because several attributes can share a type.
void BLEConnection::update_uuid(std::uint16_t handle, const Bytes& uuid) {
  std::lock_guard lock(_data_mutex);
  _handle_uuid[handle] = uuid;
  _uuid_handle[uuid].push_back(handle);
}

// Files a value by the type recorded for its handle: a characteristic declaration creates a
// record, and anything else goes to the characteristic it belongs to. An unrecorded handle throws
// before anything is stored or any callback runs.
void BLEConnection::update_handle(std::uint16_t handle, const Bytes& value) {
  ValueCallback callback;
  {
    std::lock_guard lock(_data_mutex);
    auto type = _handle_uuid.find(handle);
    if (type == _handle_uuid.end()) {
      throw BlueGigaModuleException(fmt::format("Attribute Value for Handle {} received with unknown UUID!", handle));
    }
    if (type->second == GATTCharacteristic::CHARACTERISTIC_UUID) {
      // Reading a declaration again replaces the whole record, including the value and descriptors
      // gathered so far, so read the declarations before the descriptors.
      _characteristics.insert_or_assign(handle, GATTCharacteristic(handle, value));
    } else {
      // The owner is the nearest declaration below the handle. With declarations at 10 and 13,
      // handle 12 finds 13 by `lower_bound` and steps back to 10. A handle below the first
      // declaration has no owner, and its value goes only to the callback.
      auto it = _characteristics.lower_bound(handle);
      if (it != _characteristics.begin()) {
        --it;
        it->second.add_descriptor(type->second, handle, value);
      }
    }
    auto cb = _attrclient_value_cb.find(handle);
    if (cb != _attrclient_value_cb.end()) callback = cb->second;
  }
  // Called on a copy after the lock is released, so that the callback can use the getters or
  // remove itself without locking `_data_mutex` a second time.
  if (callback) callback(value);
}

// Returns copies, so the caller can go through them while the reader thread goes on adding
// services.
std::vector<GATTService> BLEConnection::get_services() const {
  std::lock_guard lock(_data_mutex);
  std::vector<GATTService> out;
  for (const auto& [start, service] : _services) out.push_back(service);
  return out;
}

std::vector<GATTCharacteristic> BLEConnection::get_characteristics() const {
  std::lock_guard lock(_data_mutex);
  std::vector<GATTCharacteristic> out;
  for (const auto& [decl, characteristic] : _characteristics) out.push_back(characteristic);
  return out;
}

// A UUID that was never recorded gives `nullopt`, which `handles_or_throw` turns into a
// LookupError.
std::optional<std::vector<std::uint16_t>> BLEConnection::get_handles_by_uuid(const Bytes& uuid) const {
  std::lock_guard lock(_data_mutex);
  auto it = _uuid_handle.find(uuid);
  if (it == _uuid_handle.end()) return std::nullopt;
  return it->second;
}

std::optional<Bytes> BLEConnection::get_uuid_by_handle(std::uint16_t handle) const {
  std::lock_guard lock(_data_mutex);
  auto it = _handle_uuid.find(handle);
  if (it == _handle_uuid.end()) return std::nullopt;
  return it->second;
}

// The fields are stored before the procedure completes, so a thread woken by the completion
// already reads the new parameters.
void BLEConnection::on_parameters(std::uint8_t flags, std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency) {
  {
    std::lock_guard lock(_data_mutex);
    _flags = flags;
    _interval = interval;
    _timeout = timeout;
    _latency = latency;
  }
  procedure_complete(CONN_PARAM_UPDATE);
}

void BLEConnection::on_encrypted(std::uint8_t flags) {
  {
    std::lock_guard lock(_data_mutex);
    _flags = flags;
  }
  procedure_complete(START_ENCRYPTION);
}

void BLEConnection::on_attribute_value(std::uint16_t handle, std::uint8_t type, const Bytes& value) {
  bool read_answer = false;
  {
    std::lock_guard lock(_data_mutex);
    // Only the answer to the read being waited for ends it: a notification of the same handle
    // arriving meanwhile must not pass for the value read.
    if (type == attclient_attribute_value_type_read && _awaited_read == handle) {
      _read_value = value;
      read_answer = true;
    }
  }
  // An error from `update_handle`, such as an unknown UUID or a throwing callback, is held back
  // until the read has been completed. `read_by_handle` therefore gets its value even for a handle
  // that was never discovered, and the error still reaches the caller of this method.
  std::exception_ptr error;
  try {
    update_handle(handle, value);
  } catch (...) {
    error = std::current_exception();
  }
  if (read_answer) procedure_complete(READ_ATTRIBUTE, RESULT_OK);
  if (error) std::rethrow_exception(error);
}

// Names both kinds because a single-handle read waits under `READ_ATTRIBUTE` while the other
// attribute operations wait under `PROCEDURE`. Without the second name, a refused or failed read
// would be noticed only at its time-out.
void BLEConnection::on_procedure_result(std::uint16_t result, bool) { procedure_complete({PROCEDURE, READ_ATTRIBUTE}, result); }

void BLEConnection::on_write_command_result(std::uint16_t result) { procedure_complete(PROCEDURE, result); }

// The state changes before the abort, so a caller that catches the resulting exception already
// sees `is_connected()` false and the reason.
void BLEConnection::on_disconnected(std::uint16_t reason) {
  {
    std::lock_guard lock(_data_mutex);
    _connected = false;
    _disconnect_reason = reason;
  }
  abort_procedure(fmt::format("Connection {} lost [{}]", _handle, result_text(reason)));
}

// ---- BlueGigaModule -------------------------------------------------------------------------

BlueGigaModule::BlueGigaModule(const std::string& port, Options options)
    : _api(std::make_unique<BlueGigaAPI>(port, this, options.baud, options.timeout)), _timeouts(options.timeouts) {}

// Does nothing when a derived destructor has already shut the module down. A derived class that
// overrides handlers should do so, because its overrides are gone by the time this destructor
// runs.
BlueGigaModule::~BlueGigaModule() { shutdown(); }

// The constructor only opens the port, so no handler runs before this call. Blocking calls need
// the reader running, or packets fed in by another thread, to receive their completions.
void BlueGigaModule::start_reader() { _api->start_daemon(); }

// Runs once; later calls return at the flag. The reader is told to stop first, then waiting
// threads are released with an abort instead of being left to time out. `connections()` returns a
// copy, so `_state_mutex` is not held while the connections are aborted.
void BlueGigaModule::shutdown() {
  {
    std::lock_guard lock(_state_mutex);
    if (_shut_down) return;
    _shut_down = true;
  }
  _api->stop_daemon();
  std::string reason = "BGAPI module shut down";
  abort_procedure(reason);
  for (auto& [handle, connection] : connections()) connection->abort_procedure(reason);
}

std::shared_ptr<BLEConnection> BlueGigaModule::make_connection(std::uint8_t handle, Bytes address,
                                                               std::uint8_t address_type, std::uint16_t interval,
                                                               std::uint16_t timeout, std::uint16_t latency,
                                                               std::uint8_t bond_handle) {
  return std::make_shared<BLEConnection>(*this, handle, std::move(address), address_type, interval, timeout, latency,
                                         bond_handle);
}

// Null when no connection with this handle has been recorded. The shared pointer keeps the record
// alive for its holder even after a new connection with the same handle replaces it in the map.
std::shared_ptr<BLEConnection> BlueGigaModule::connection(std::uint8_t handle) const {
  std::lock_guard lock(_state_mutex);
  auto it = _connections.find(handle);
  return it == _connections.end() ? nullptr : it->second;
}

std::map<std::uint8_t, std::shared_ptr<BLEConnection>> BlueGigaModule::connections() const {
  std::lock_guard lock(_state_mutex);
  return _connections;
}

std::shared_ptr<BLEConnection> BlueGigaModule::most_recent_connection() const {
  std::lock_guard lock(_state_mutex);
  return _most_recent_connection;
}

std::optional<Bytes> BlueGigaModule::address() const {
  std::lock_guard lock(_state_mutex);
  return _address;
}

// The answer is cached, so later calls send nothing. No procedure is used: the handler stores the
// map and this loop checks for it every millisecond, returning `nullopt` at the deadline.
std::optional<std::map<std::string, std::string>> BlueGigaModule::get_module_info(std::optional<double> timeout) {
  {
    std::lock_guard lock(_state_mutex);
    if (_module_info) return _module_info;
  }
  _api->ble_cmd_system_get_info();
  auto deadline = std::chrono::steady_clock::now() + seconds(timeout ? *timeout : _timeouts.module_info);
  for (;;) {
    {
      std::lock_guard lock(_state_mutex);
      if (_module_info || std::chrono::steady_clock::now() >= deadline) return _module_info;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Bytes BlueGigaModule::get_ble_address(std::optional<double> timeout) {
  start_procedure(GET_ADDRESS);
  _api->ble_cmd_system_address_get();
  auto outcome = wait_outcome(timeout ? *timeout : _timeouts.address);
  if (outcome == Outcome::aborted) throw BlueGigaModuleException(abort_reason());
  if (outcome == Outcome::timed_out) throw BlueGigaModuleException("No response to get_ble_address!");
  // The handler stores the address before it completes the procedure, so it is present here once
  // the wait has succeeded.
  std::lock_guard lock(_state_mutex);
  return _address.value_or(Bytes{});
}

// Turns advertising off, closes handles 0 to 7 one after another, then ends whatever discovery or
// connection attempt is running. A handle without a connection is answered with "not connected",
// which ends its wait early; otherwise each one can take the full disconnect time-out.
void BlueGigaModule::reset_ble_state() {
  _api->ble_cmd_gap_set_mode(gap_non_discoverable, gap_non_connectable);
  for (std::uint8_t handle = 0; handle < 8; ++handle) disconnect(handle);
  end_dongle_procedure();
}

// Sends the command without waiting for its response, unlike `BlueGigaClient::end_procedure`.
void BlueGigaModule::end_dongle_procedure() { _api->ble_cmd_gap_end_procedure(); }

// Returns normally whether or not the link closed in time. The wait ends with the disconnected
// event, or with a response saying that there was no such connection.
void BlueGigaModule::disconnect(std::uint8_t connection_handle) {
  start_procedure(DISCONNECT);
  _api->ble_cmd_connection_disconnect(connection_handle);
  wait_for_procedure(_timeouts.disconnect);
}

void BlueGigaModule::allow_bonding() { _api->ble_cmd_sm_set_bondable_mode(1); }
void BlueGigaModule::disallow_bonding() { _api->ble_cmd_sm_set_bondable_mode(0); }
void BlueGigaModule::delete_bonding() { _api->ble_cmd_sm_delete_bonding(0); }

void BlueGigaModule::set_device_capabilities(bool mitm, std::uint8_t keysize, std::uint8_t io) {
  _api->ble_cmd_sm_set_parameters(mitm ? 1 : 0, keysize, io);
}

void BlueGigaModule::set_out_of_band_data(const std::string& oob_hex) {
  _api->ble_cmd_sm_set_oob_data(unhexlify(oob_hex, "Out-of-band data"));
}

namespace {
class TerminalHandler : public brivane_firmware_api::LogHandler {
 public:
  explicit TerminalHandler(std::string port) : _port(std::move(port)) {}
  void emit(const brivane_firmware_api::LogRecord& record) override {
    // Keeps the first 19 characters of the formatted line, or all of it when it is shorter, and
    // puts the port in front so that output from several dongles can be told apart.
    std::string line = fmt::format("{}: {} - {} - {} - {}\n", _port,
                                   brivane_firmware_api::format_log_line(record).substr(0, 19), record.logger_name,
                                   brivane_firmware_api::level_name(record.level), record.message);
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Shows the line at once even when stdout is a pipe or a file, which would otherwise be
    // buffered.
    std::fflush(stdout);
  }

 private:
  std::string _port;
};
}  // namespace

void BlueGigaModule::pipe_logs_to_terminal(brivane_firmware_api::LogLevel level) {
  bgapi_logger().add_handler(std::make_shared<TerminalHandler>(_api->port()));
  // The level belongs to the one "bgapi" logger, so it changes what is logged for each module in
  // the process, not just this one.
  bgapi_logger().set_level(level);
}

void BlueGigaModule::ble_rsp_system_address_get(const ble_rsp_system_address_get_t& m) {
  BlueGigaCallbacks::ble_rsp_system_address_get(m);
  {
    std::lock_guard lock(_state_mutex);
    _address = m.address;
  }
  procedure_complete(GET_ADDRESS);
}

// Completes no procedure: storing `_module_info` is what ends the polling in `get_module_info`.
void BlueGigaModule::ble_rsp_system_get_info(const ble_rsp_system_get_info_t& m) {
  BlueGigaCallbacks::ble_rsp_system_get_info(m);
  std::lock_guard lock(_state_mutex);
  _module_info = std::map<std::string, std::string>{
      {"FW Version", fmt::format("{}.{}.{}.{}", m.major, m.minor, m.patch, m.build)},
      {"Link Layer Version", std::to_string(m.ll_version)},
      {"Protocol Version", std::to_string(m.protocol_version)},
      {"Hardware Version", std::to_string(m.hw)},
  };
}

void BlueGigaModule::ble_evt_connection_status(const ble_evt_connection_status_t& m) {
  BlueGigaCallbacks::ble_evt_connection_status(m);
  // The flags are tested separately because one event can carry several. The new record is stored
  // first, so the branches below already find it when the same event also reports parameters or
  // encryption.
  if ((m.flags & connection_completed) != 0) {
    auto record = make_connection(m.connection, m.address, m.address_type, m.conn_interval, m.timeout, m.latency, m.bonding);
    {
      std::lock_guard lock(_state_mutex);
      _connections[m.connection] = record;
      _most_recent_connection = record;
    }
    // The hook runs before `CONNECT` completes, so the client's bookkeeping for the reserved
    // handle is done by the time `connect` wakes. It is called without `_state_mutex`, which the
    // client's override takes itself.
    on_connection_completed(record);
    procedure_complete(CONNECT);
  }
  if ((m.flags & connection_parameters_change) != 0) {
    if (auto record = connection(m.connection)) record->on_parameters(m.flags, m.conn_interval, m.timeout, m.latency);
  }
  if ((m.flags & connection_encrypted) != 0) {
    if (auto record = connection(m.connection)) record->on_encrypted(m.flags);
  }
}

void BlueGigaModule::ble_rsp_connection_disconnect(const ble_rsp_connection_disconnect_t& m) {
  BlueGigaCallbacks::ble_rsp_connection_disconnect(m);
  // With no connection there will be no disconnected event, so this response has to end the wait.
  // After an accepted command the event does that.
  if (m.result == RESULT_NOT_CONNECTED) procedure_complete(DISCONNECT, m.result);
}

void BlueGigaModule::ble_evt_connection_disconnected(const ble_evt_connection_disconnected_t& m) {
  BlueGigaCallbacks::ble_evt_connection_disconnected(m);
  // The record is marked closed but not removed from the map; it stays there until a new
  // connection takes the same handle.
  if (auto record = connection(m.connection)) record->on_disconnected(m.reason);
  procedure_complete(DISCONNECT, m.reason);
}

// No answer can come any more, so the waits of the module and of each connection fail now with the
// reason instead of running to their time-outs.
void BlueGigaModule::bgapi_port_failed(const std::string& reason) {
  std::string text = "BGAPI serial port failed: " + reason;
  {
    std::lock_guard lock(_state_mutex);
    _port_failure = text;
  }
  abort_procedure(text);
  for (auto& [handle, record] : connections()) record->abort_procedure(text);
}

// ---- BlueGigaClient -------------------------------------------------------------------------

BlueGigaClient::~BlueGigaClient() { shutdown(); }

// The last argument selects active scanning (1) here and 0 in `disable_scan`. Both only set scan
// parameters; a running discovery is stopped by `end_procedure`.
void BlueGigaClient::active_scan(std::uint16_t scan_interval, std::uint16_t scan_window) {
  api().ble_cmd_gap_set_scan_parameters(scan_interval, scan_window, 1);
}

void BlueGigaClient::disable_scan(std::uint16_t scan_interval, std::uint16_t scan_window) {
  api().ble_cmd_gap_set_scan_parameters(scan_interval, scan_window, 0);
}

std::vector<BLEScanResponse> BlueGigaClient::scan_limited(double timeout) { return _scan(gap_discover_limited, timeout); }
std::vector<BLEScanResponse> BlueGigaClient::scan_general(double timeout) { return _scan(gap_discover_generic, timeout); }
std::vector<BLEScanResponse> BlueGigaClient::scan_all(double timeout) { return _scan(gap_discover_observation, timeout); }

std::vector<BLEScanResponse> BlueGigaClient::scan_responses() const {
  std::lock_guard lock(_state_mutex);
  return _scan_responses;
}

void BlueGigaClient::clear_scan_responses() {
  std::lock_guard lock(_state_mutex);
  _scan_responses.clear();
}

// Blocks for the whole `timeout` while the reader thread collects the responses. The deadline is
// counted from before the command is sent, so the time spent sending is part of it. The earlier
// list is cleared first, so the result holds only responses received since then.
std::vector<BLEScanResponse> BlueGigaClient::_scan(std::uint8_t mode, double timeout) {
  auto start = std::chrono::steady_clock::now();
  clear_scan_responses();
  api().ble_cmd_gap_discover(mode);
  std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds(timeout)));
  end_procedure();
  return scan_responses();
}

// Uses a procedure state of its own, so ending a scan or a connection attempt does not overwrite
// the module's current procedure. A missing response is logged and returned as `timed_out`, not
// thrown.
ProcedureManager::Outcome BlueGigaClient::end_procedure() {
  _end_procedure.start_procedure(END_PROCEDURE);
  api().ble_cmd_gap_end_procedure();
  Outcome outcome = _end_procedure.wait_outcome(timeouts().command_response);
  if (outcome == Outcome::timed_out) bgapi_logger().warning("Did not get response from gap_end_procedure!");
  return outcome;
}

// Waits in two stages: `_connect_cmd` for the dongle's response to the command, then the module's
// own procedure for the connection itself. `timeout` covers only the second stage, so the call can
// last longer, by the response wait before it and the cancelling after it.
std::shared_ptr<BLEConnection> BlueGigaClient::connect(const Bytes& sender, std::uint8_t address_type,
                                                       ConnectParameters parameters) {
  const double timeout = parameters.timeout ? *parameters.timeout : timeouts().connect;
  const std::string target = sender_text(sender);
  {
    // Clears what an earlier attempt left behind, before the command goes out. An old
    // `_kill_handle` would otherwise close the new connection if the dongle gave it the same
    // handle.
    std::lock_guard lock(_state_mutex);
    _reserved_handle.reset();
    _kill_handle.reset();
    _reserved_connected = false;
  }
  // Both procedures start before the send because the response and the connection event may arrive
  // before the first wait begins.
  _connect_cmd.start_procedure(CONNECT_CMD);
  start_procedure(CONNECT);
  api().ble_cmd_gap_connect_direct(sender, address_type, parameters.conn_interval_min, parameters.conn_interval_max,
                                   parameters.connection_timeout, parameters.latency);
  switch (_connect_cmd.wait_outcome(timeouts().command_response)) {
    case Outcome::completed:
      if (auto result = _connect_cmd.completion_result(); result != RESULT_OK) {
        // The dongle refused the command (busy, wrong state): no connection will come.
        throw BlueGigaModuleException(
            fmt::format("Connection attempt unsuccessful! ({}) [{}]", target, result_text(result)));
      }
      break;
    case Outcome::aborted:
      throw BlueGigaModuleException(_connect_cmd.abort_reason());
    case Outcome::timed_out:
      // Not fatal: the connection may still be established, so the second wait goes ahead.
      bgapi_logger().warning("Did not get response from gap_connect_direct!");
      break;
  }
  switch (wait_outcome(timeout)) {
    case Outcome::completed: {
      // Prefers the handle the dongle reserved for this attempt. The most recent connection is
      // used only when no response named a handle or no record exists for it.
      std::optional<std::uint8_t> reserved;
      {
        std::lock_guard lock(_state_mutex);
        reserved = _reserved_handle;
      }
      if (reserved) {
        if (auto record = connection(*reserved)) return record;
      }
      return most_recent_connection();
    }
    case Outcome::aborted:
      throw BlueGigaModuleException(abort_reason());
    case Outcome::timed_out:
      break;
  }
  // Cancel the dongle's pending attempt. The dongle answers in order, so a connection that
  // completed before it took the cancel has been reported by the time its response arrives.
  std::optional<std::uint8_t> late;
  try {
    end_procedure();
    std::lock_guard lock(_state_mutex);
    if (_reserved_handle) {
      // The connection completed after the wait gave up but before the cancel took effect. It is
      // only noted here and closed below, because `disconnect` waits for an event whose handler
      // needs the `_state_mutex` held in this block.
      if (_reserved_connected) {
        late = _reserved_handle;
      } else {
        _kill_handle = _reserved_handle;  // should it still complete, close it at once
      }
    }
  } catch (const brivane_firmware_api::IoError& e) {
    bgapi_logger().warning("Cancelling the connection attempt failed: {}", e.what());
  }
  if (late) disconnect(*late);
  throw BlueGigaModuleException(fmt::format("Connection attempt unsuccessful! ({})", target));
}

// Scans for the full `scan_timeout`, then takes the first response, in order of arrival, whose raw
// data contains `adv_data` anywhere. The same time-out replaces `parameters.timeout` for the
// connection attempt.
std::shared_ptr<BLEConnection> BlueGigaClient::connect_by_adv_data(const Bytes& adv_data, double scan_timeout,
                                                                   ConnectParameters parameters) {
  for (const auto& response : scan_all(scan_timeout)) {
    if (std::search(response.data.begin(), response.data.end(), adv_data.begin(), adv_data.end()) != response.data.end()) {
      parameters.timeout = scan_timeout;
      return connect(response, parameters);
    }
  }
  throw BlueGigaModuleException(fmt::format("{} not found in BLE scan!", printable(adv_data)));
}

// Runs on the reader thread for each new connection. It notes that the reserved handle is
// connected, and closes the connection if `connect` has already given up on it.
void BlueGigaClient::on_connection_completed(const std::shared_ptr<BLEConnection>& record) {
  std::lock_guard lock(_state_mutex);
  if (_reserved_handle == record->handle()) _reserved_connected = true;
  if (_kill_handle == record->handle()) {
    _kill_handle.reset();
    try {
      // Sends the bare command instead of calling `disconnect`, which would block the reader
      // thread waiting for an event that only this thread can deliver.
      api().ble_cmd_connection_disconnect(record->handle());
    } catch (const std::exception& e) {
      bgapi_logger().warning("Closing the late connection {} failed: {}", record->handle(), e.what());
    }
  }
}

// An OK response only means that the operation has started; its completion or value event ends the
// wait. A refused command gets no such event, so the error is passed on here and the caller need
// not wait for the time-out.
void BlueGigaClient::_refused(std::uint8_t connection_handle, std::uint16_t result) {
  if (result == RESULT_OK) return;
  if (auto record = connection(connection_handle)) record->on_procedure_result(result, false);
}

// This response is the only completion a write command gets, so it is passed on for OK as well as
// for errors. `wr_noresp_by_handle` uses the error to decide whether to try again.
void BlueGigaClient::ble_rsp_attclient_write_command(const ble_rsp_attclient_write_command_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_write_command(m);
  procedure_complete(PROCEDURE, m.result);
  if (auto record = connection(m.connection)) record->on_write_command_result(m.result);
}

// Adds one entry per response received, so a device that advertises repeatedly appears several
// times in the list.
void BlueGigaClient::ble_evt_gap_scan_response(const ble_evt_gap_scan_response_t& m) {
  BlueGigaCallbacks::ble_evt_gap_scan_response(m);
  std::lock_guard lock(_state_mutex);
  _scan_responses.emplace_back(m.rssi, m.packet_type, m.sender, m.address_type, m.bond, m.data);
}

void BlueGigaClient::ble_evt_attclient_find_information_found(const ble_evt_attclient_find_information_found_t& m) {
  BlueGigaCallbacks::ble_evt_attclient_find_information_found(m);
  if (auto record = connection(m.connection)) record->update_uuid(m.chrhandle, m.uuid);
}

void BlueGigaClient::ble_evt_attclient_attribute_value(const ble_evt_attclient_attribute_value_t& m) {
  BlueGigaCallbacks::ble_evt_attclient_attribute_value(m);
  if (auto record = connection(m.connection)) record->on_attribute_value(m.atthandle, m.type, m.value);
}

void BlueGigaClient::ble_evt_attclient_group_found(const ble_evt_attclient_group_found_t& m) {
  BlueGigaCallbacks::ble_evt_attclient_group_found(m);
  if (auto record = connection(m.connection)) record->update_service(m.start, m.end, m.uuid);
}

// Completes the procedure on the module as well as on the connection: the two have separate
// states, and the blocking calls of `BLEConnection` wait on the connection's.
void BlueGigaClient::ble_evt_attclient_procedure_completed(const ble_evt_attclient_procedure_completed_t& m) {
  BlueGigaCallbacks::ble_evt_attclient_procedure_completed(m);
  procedure_complete(PROCEDURE, m.result);
  if (auto record = connection(m.connection)) record->on_procedure_result(m.result, true);
}

void BlueGigaClient::ble_rsp_attclient_read_by_group_type(const ble_rsp_attclient_read_by_group_type_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_read_by_group_type(m);
  _refused(m.connection, m.result);
}
void BlueGigaClient::ble_rsp_attclient_read_by_type(const ble_rsp_attclient_read_by_type_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_read_by_type(m);
  _refused(m.connection, m.result);
}
void BlueGigaClient::ble_rsp_attclient_find_information(const ble_rsp_attclient_find_information_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_find_information(m);
  _refused(m.connection, m.result);
}
// A refused read ends here because `on_procedure_result` also names `READ_ATTRIBUTE`, the
// procedure `read_by_handle` waits under.
void BlueGigaClient::ble_rsp_attclient_read_by_handle(const ble_rsp_attclient_read_by_handle_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_read_by_handle(m);
  _refused(m.connection, m.result);
}
void BlueGigaClient::ble_rsp_attclient_attribute_write(const ble_rsp_attclient_attribute_write_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_attribute_write(m);
  _refused(m.connection, m.result);
}
void BlueGigaClient::ble_rsp_attclient_read_long(const ble_rsp_attclient_read_long_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_read_long(m);
  _refused(m.connection, m.result);
}
void BlueGigaClient::ble_rsp_attclient_prepare_write(const ble_rsp_attclient_prepare_write_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_prepare_write(m);
  _refused(m.connection, m.result);
}
void BlueGigaClient::ble_rsp_attclient_execute_write(const ble_rsp_attclient_execute_write_t& m) {
  BlueGigaCallbacks::ble_rsp_attclient_execute_write(m);
  _refused(m.connection, m.result);
}
// Completes `START_ENCRYPTION` directly, since `on_procedure_result` does not name that procedure.
// After an OK the wait goes on until the encrypted flag arrives.
void BlueGigaClient::ble_rsp_sm_encrypt_start(const ble_rsp_sm_encrypt_start_t& m) {
  BlueGigaCallbacks::ble_rsp_sm_encrypt_start(m);
  if (m.result == RESULT_OK) return;
  if (auto record = connection(m.handle)) record->procedure_complete(START_ENCRYPTION, m.result);
}

void BlueGigaClient::ble_rsp_gap_connect_direct(const ble_rsp_gap_connect_direct_t& m) {
  BlueGigaCallbacks::ble_rsp_gap_connect_direct(m);
  {
    std::lock_guard lock(_state_mutex);
    // Stored before `connect` is woken, and before the reader handles a later status event, so
    // `on_connection_completed` can recognise the attempt's handle.
    if (m.result == RESULT_OK) _reserved_handle = m.connection_handle;
  }
  _connect_cmd.procedure_complete(CONNECT_CMD, m.result);
}

void BlueGigaClient::ble_rsp_gap_end_procedure(const ble_rsp_gap_end_procedure_t& m) {
  BlueGigaCallbacks::ble_rsp_gap_end_procedure(m);
  _end_procedure.procedure_complete(END_PROCEDURE, m.result);
}

// The base class aborts the module's and the connections' procedures but does not know these two,
// so a thread waiting for a connect or end-procedure response has to be released here.
void BlueGigaClient::bgapi_port_failed(const std::string& reason) {
  BlueGigaModule::bgapi_port_failed(reason);
  std::string text = "BGAPI serial port failed: " + reason;
  _connect_cmd.abort_procedure(text);
  _end_procedure.abort_procedure(text);
}

}  // namespace bgapi
