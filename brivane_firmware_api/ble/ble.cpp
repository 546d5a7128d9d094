/*
 * Converts BLE addresses and UUIDs between wire bytes and text, manages a connection to one
 * device, and supplies the default behaviour of peripheral characteristics. The manager's start()
 * opens the client if it manages it, settles on a single candidate, and connects and discovers
 * with retries; only then does device() return something. close() undoes this in reverse, device
 * first and client second. Characteristics pass requests to the handlers given at construction,
 * and otherwise refuse reads and writes but remember the notify callback for send_notification().
 */
#include "brivane_firmware_api/ble/ble.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "brivane_firmware_api/core/ble_address.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/text.hpp"

namespace brivane_firmware_api {

namespace {

Logger& ble_log() { return get_logger("brivane.ble"); }

// Upper case, because ble_uuid_shorten compares it with upper-cased text.
constexpr std::string_view BASE_UUID_SUFFIX = "-0000-1000-8000-00805F9B34FB";

bool all_hex(std::string_view s) {
  // The unsigned char parameter matters: isxdigit is undefined for negative values, which a plain
  // char may hold. Empty text passes.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ble_bytes_address_to_string(ByteView addr, std::optional<int> address_type) {
  std::string out = format_ble_address(addr);
  // Only a public address is marked; an absent type and the random types give the same plain text.
  if (address_type && *address_type == static_cast<int>(BleAddressType::PUBLIC)) out.push_back('P');
  return out;
}

Bytes ble_string_to_bytes_address(const std::string& addr) {
  std::string_view text = addr;
  if (text.ends_with('P')) text.remove_suffix(1);
  return parse_ble_address(text);
}

// A trailing 'P' decides at once. Otherwise the type comes from the top two bits of the address,
// which lie in its first digit: 'C' (1100) gives 3, random static; '5' (0101) gives 1, resolvable;
// '9' (1001) gives 2, which has no type here. The rest of the text is not checked.
std::optional<BleAddressType> ble_string_detect_address_type(const std::string& addr) {
  if (!addr.empty() && addr.back() == 'P') return BleAddressType::PUBLIC;
  int digit = addr.empty() ? -1 : hex_value(addr.front());
  if (digit < 0) return std::nullopt;
  switch ((digit & 12) >> 2) {
    case 0: return BleAddressType::RANDOM_PRIVATE_NON_RESOLVABLE;
    case 1: return BleAddressType::RANDOM_PRIVATE_RESOLVABLE;
    case 3: return BleAddressType::RANDOM_STATIC;
    default: return std::nullopt;
  }
}

std::string ble_uuid_shorten(const std::string& uuid) {
  std::string u = to_upper(uuid);
  auto on_base_after = [&](std::size_t digits) {
    return u.size() >= digits + BASE_UUID_SUFFIX.size() && all_hex(std::string_view(u).substr(0, digits)) &&
           std::string_view(u).substr(digits, BASE_UUID_SUFFIX.size()) == BASE_UUID_SUFFIX;
  };
  // The 16-bit form must be tried first, as such a UUID also fits the 32-bit test.
  // "0000180d-0000-1000-8000-00805f9b34fb" gives "180D", while "12345678" before the same suffix
  // keeps its eight digits. Other UUIDs come back whole, in upper case.
  if (u.starts_with("0000") && on_base_after(8) && all_hex(std::string_view(u).substr(4, 4))) return u.substr(4, 4);
  if (on_base_after(8)) return u.substr(0, 8);
  return u;
}

// Goes by length alone and keeps the case of the given digits, so compare results without regard
// to case.
std::string ble_uuid_canonical(const std::string& uuid) {
  switch (uuid.size()) {
    case 4: return "0000" + uuid + "-0000-1000-8000-00805f9b34fb";
    case 8: return uuid + "-0000-1000-8000-00805f9b34fb";
    case 36: return uuid;
    default: throw InvalidValue("Invalid UUID string '" + uuid + "'");
  }
}

std::string ble_bytes_uuid_to_string(ByteView uuid_b) {
  std::string hex;
  // Wire order is least significant byte first, so the bytes are read backwards: 0D 18 gives
  // "180D".
  for (auto it = uuid_b.rbegin(); it != uuid_b.rend(); ++it) hex += fmt::format("{:02X}", *it);
  switch (uuid_b.size()) {
    case 2: return hex;
    case 4: return ble_uuid_shorten(hex);
    case 16:
      return ble_uuid_shorten(hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                              hex.substr(16, 4) + "-" + hex.substr(20, 12));
    default: throw InvalidValue("Invalid BLE UUID");
  }
}

std::string BleDevice::str() const {
  auto n = name();
  if (n) return fmt::format("BLE device \"{}\" [{}]", *n, address());
  return fmt::format("BLE device [{}]", address());
}

// ---- RawBleDeviceManager -----------------------------------------------------------------------

RawBleDeviceManager::RawBleDeviceManager(std::shared_ptr<BleClient> ble_client, bool manage_client,
                                         std::optional<std::string> device_address,
                                         std::optional<BleAddressType> address_type, double connect_timeout_s,
                                         int connect_retries)
    : connect_timeout(connect_timeout_s),
      _ble_client(std::move(ble_client)),
      _manage_client(manage_client),
      _device_address(std::move(device_address)),
      _address_type(address_type),
      _connect_retries(connect_retries) {}

RawBleDeviceManager::~RawBleDeviceManager() {
  try {
    // close() passes on a failed disconnect, and an exception leaving a destructor would end the
    // program.
    close();
  } catch (...) {
    log_exception(ble_log(), LogLevel::warning, "Error while closing the BLE device manager");
  }
}

BlePeripheral::NotifyResult BlePeripheral::Characteristic::send_notification(ByteView value) {
  NotifyCallback callback;
  {
    std::lock_guard lock(_notify_mutex);
    // Copies the callback under the lock and calls it outside, so a callback that calls
    // on_notify() does not deadlock. A notification already past this point may therefore still go
    // out after an unsubscribe.
    callback = _notify_callback;
  }
  if (!callback) return NotifyResult::NOT_SUBSCRIBED;
  return callback(value);
}

BleDevicePtr RawBleDeviceManager::device() const {
  if (!_device) throw BleError("device not connected!");
  return _device;
}

BleScanResult RawBleDeviceManager::scan_devices(const BleScanRequest& request) {
  return _ble_client->scan_devices(request);
}

BleScanResult RawBleDeviceManager::scan(std::optional<std::string> service_uuid, AddressArg device_address,
                                        std::optional<double> timeout) {
  BleScanRequest request;
  request.service_uuid = std::move(service_uuid);
  // Three cases: NotSet takes the manager's own address, an empty optional means no address
  // filter, and a text is used as given.
  request.device_address = std::holds_alternative<NotSetType>(device_address)
                               ? _device_address
                               : std::get<std::optional<std::string>>(device_address);
  request.timeout = timeout.value_or(connect_timeout);
  return _ble_client->scan_devices(request);
}

BleDevicePtr RawBleDeviceManager::device_from_address(const std::string& device_address,
                                                      std::optional<BleAddressType> address_type) {
  return _ble_client->device_from_address(device_address, address_type);
}

void RawBleDeviceManager::_connect_one(const BleDevicePtr& device) {
  // No retries at this level, since start() repeats the whole attempt; passing a count here would
  // multiply the two.
  device->connect(connect_timeout, 0);
  try {
    device->discover_all(10);
  } catch (...) {
    try {
      // A device whose discovery failed is disconnected so that the next attempt starts from an
      // unconnected state. An error in doing so is only logged, and the discovery error is the one
      // rethrown.
      device->disconnect();
    } catch (...) {
      log_exception(ble_log(), LogLevel::warning, "Disconnecting after a failed discovery failed");
    }
    throw;
  }
}

// Connects to the wanted address without scanning, or scans and insists on exactly one device, as
// choosing among several would be arbitrary. On failure a managed client is closed again and the
// error passed on, so the caller has nothing to undo.
RawBleDeviceManager& RawBleDeviceManager::start() {
  if (_manage_client) _ble_client->start();
  try {
    BleDeviceSet candidates;
    if (_device_address) {
      candidates.insert(_ble_client->device_from_address(*_device_address, _address_type));
    } else {
      candidates = scan(std::nullopt, std::optional<std::string>{}, std::nullopt).service_only;
    }
    if (candidates.empty()) throw BleConnectError("no suitable devices found!");
    if (candidates.size() > 1) {
      ble_log().info("found multiple devices: ({} total)", candidates.size());
      for (const auto& d : candidates) ble_log().info("device {} [{}]", d->name().value_or("<unknown>"), d->address());
      throw BleConnectError(
          "multiple suitable devices found! please restrict the selection by specifying an address.");
    }
    BleDevicePtr device = *candidates.begin();
    ble_log().info("connecting to device \"{}\" [{}]", device->name().value_or("<unknown>"), device->address());
    retry_helper retry(_connect_retries);
    while (retry) {
      // Connection and discovery form one attempt, so a failed discovery also leads to a fresh
      // connection.
      retry.attempt<BleConnectError, BleTimeoutError, IoError, LookupError>([&] { _connect_one(device); },
                                                                            {.logger = &ble_log(),
                                                                             .message = "Connection failed"});
    }
    // Set only after success, so device() keeps throwing while attempts run.
    _device = device;
  } catch (...) {
    if (_manage_client) {
      try {
        // Has its own handler so that a failing close cannot replace the error that made the start
        // fail.
        _ble_client->close();
      } catch (...) {
        log_exception(ble_log(), LogLevel::warning, "Closing the BLE client after a failed start failed");
      }
    }
    throw;
  }
  return *this;
}

void RawBleDeviceManager::disconnect_device() {
  // Forgets the device before disconnecting, so even a failed disconnect leaves none behind and a
  // second call returns early.
  BleDevicePtr device = std::move(_device);
  _device.reset();
  if (!device) return;
  try {
    device->disconnect();
  } catch (...) {
    log_exception(ble_log(), LogLevel::warning, "Disconnecting the device failed");
  }
}

RawBleDeviceManager& RawBleDeviceManager::close() {
  BleDevicePtr device = std::move(_device);
  _device.reset();
  // Closes the client on leaving close(), also when disconnect() throws; that error still reaches
  // the caller. Its own errors must be caught, because throwing while another exception unwinds
  // would end the program.
  struct CloseClient {
    RawBleDeviceManager& self;
    ~CloseClient() {
      if (!self._manage_client) return;
      try {
        self._ble_client->close();
      } catch (...) {
        log_exception(ble_log(), LogLevel::warning, "Closing the BLE client failed");
      }
    }
  } close_client{*this};
  if (device) device->disconnect();
  return *this;
}

// ---- peripheral role ---------------------------------------------------------------------------

std::string_view to_string(BlePeripheral::CharProp prop) {
  switch (prop) {
    case BlePeripheral::CharProp::READ: return "read";
    case BlePeripheral::CharProp::WRITE_WITHOUT_RESPONSE: return "write-without-response";
    case BlePeripheral::CharProp::WRITE: return "write";
    case BlePeripheral::CharProp::NOTIFY: return "notify";
    case BlePeripheral::CharProp::INDICATE: return "indicate";
  }
  // Reached only by a value outside the enumeration. Without a default case, compilers can warn
  // when a new enumerator is not handled.
  return "?";
}

std::string_view to_string(BlePeripheral::NotifyResult result) {
  switch (result) {
    case BlePeripheral::NotifyResult::OK: return "ok";
    case BlePeripheral::NotifyResult::NO_BUFFER: return "no-buffer";
    case BlePeripheral::NotifyResult::NOT_SUBSCRIBED: return "not-subscribed";
  }
  return "?";
}

BlePeripheral::Characteristic::Characteristic(std::string uuid, Options options)
    : _uuid(std::move(uuid)),
      _user_description(std::move(options.user_description)),
      _properties(std::move(options.properties)),
      _on_write(std::move(options.on_write)),
      _on_read(std::move(options.on_read)),
      _on_notify(std::move(options.on_notify)) {}

void BlePeripheral::Characteristic::on_write(ByteView value) {
  // A given handler replaces the refusal entirely, and whatever it throws goes to the caller.
  if (_on_write) return _on_write(value);
  throw NotSupportedError("write not implemented");
}

Bytes BlePeripheral::Characteristic::on_read() {
  if (_on_read) return _on_read();
  throw NotSupportedError("read not implemented");
}

void BlePeripheral::Characteristic::on_notify(bool start, NotifyCallback notify_callback) {
  // A custom handler takes over the callback and nothing is stored here, so send_notification()
  // then answers NOT_SUBSCRIBED and the handler's owner must send through the callback itself.
  if (_on_notify) return _on_notify(start, std::move(notify_callback));
  // The same mutex as in send_notification(), which may be copying the callback on another thread.
  std::lock_guard lock(_notify_mutex);
  if (start) {
    _notify_callback = std::move(notify_callback);
  } else {
    _notify_callback = nullptr;
  }
}

}  // namespace brivane_firmware_api
