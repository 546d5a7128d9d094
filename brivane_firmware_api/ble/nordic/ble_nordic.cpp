#include "brivane_firmware_api/ble/nordic/ble_nordic.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/core/text.hpp"

namespace brivane_firmware_api {

namespace {

namespace nd = nordic_driver;

Logger& nordic_log() { return get_logger("brivane.device.ble.nordic"); }

// Passed as the waiting time, in seconds, to the library calls whose caller gives no time-out:
// disconnect, subscribe, unsubscribe, read and write.
constexpr double WAIT_S = 5;
constexpr int SCAN_INTERVAL_MS = 200;
// Listening for 150 ms of every 200 ms interval keeps the receiver on for three quarters of the
// scan.
constexpr int SCAN_WINDOW_MS = 150;

// Drops white space everywhere in the text, not just at its ends, so "18 0F" becomes "180F".
std::string trim(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// The quoted form of a text in messages.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The shortened upper-case form other back ends keep, so that callers filter every back end's
// devices alike; a text the model cannot read stays as the library gave it.
std::string service_text(const std::string& library_text) {
  // A "0x" prefix is cut before shortening, so "0x180F" is handed on as "180F"; a bare "0x" is too
  // short for the cut and stays whole.
  std::string text = trim(library_text);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text = text.substr(2);
  try {
    return ble_uuid_shorten(text);
  } catch (const std::exception&) {
    return library_text;
  }
}

// The plain comparison comes first so that texts the model cannot read still match themselves in
// either case; the second one lets different spellings of one UUID meet in their shortened form.
bool same_service(const std::string& a, const std::string& b) {
  return to_upper(a) == to_upper(b) || to_upper(service_text(a)) == to_upper(service_text(b));
}

// Writes the octets first to last with two upper-case digits each, so 0x0A gives "0A".
// scan_devices compares addresses as text and depends on this form.
std::string address_text(const nd::PeerAddress& peer) {
  std::string out;
  for (std::size_t i = 0; i < peer.octets.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", peer.octets[i]);
  }
  return out;
}

// Up to six characters are read as a 16-bit UUID, which leaves room for "0x180F"; anything longer
// goes to the library in lower case as a 128-bit one, with no check of its form here.
nd::Uuid library_uuid(const std::string& uuid_value) {
  std::string text = trim(uuid_value);
  if (text.size() <= 6) {
    unsigned value = 0;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // The whole text must be hexadecimal digits: an empty text, trailing characters and values
    // above 0xFFFF are refused. "12345" parses in full but is 0x12345, so it is refused as well.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > 0xFFFF) {
      throw InvalidValue(fmt::format("Invalid UUID string '{}'", uuid_value));
    }
    return nd::Uuid::bits16(static_cast<std::uint16_t>(value));
  }
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return nd::Uuid::bits128(lower);
}

// ---- loading the adapter ---------------------------------------------------------------------

std::string driver_file(const std::optional<std::string>& file) {
  // The caller's file wins over the environment variable, and the variable over the default; a
  // variable set to an empty text counts as not set.
  if (file) return *file;
  const char* setting = std::getenv(NORDIC_DRIVER_SETTING);
  if (setting && *setting) return setting;
  return NORDIC_DRIVER_DEFAULT_FILE;
}

// Does not return, so the loader's failure branches can call it and go on with code that needs a
// valid handle and entry.
[[noreturn]] void library_missing(const std::string& file, const std::string& cause) {
  throw BleError(fmt::format(
      "the Nordic back end needs the Nordic dongle BLE library and its driver: {} could not be used ({}). "
      "Install the dongle library with its driver and the adapter over it, and name the adapter's file in "
      "the environment variable {} (default: {}, found through the library search path)",
      quoted(file), cause, NORDIC_DRIVER_SETTING, NORDIC_DRIVER_DEFAULT_FILE));
}

std::mutex& loaded_mutex() {
  static std::mutex m;
  return m;
}
// Adapters are never unloaded: their objects and threads may outlive any one client.
std::map<std::string, nd::Library*>& loaded_libraries() {
  // The map is allocated once and not deleted, so no destructor at process exit takes it from a
  // thread that still runs.
  static auto* libraries = new std::map<std::string, nd::Library*>();
  return *libraries;
}

}  // namespace

// A variable that is set but blank is an error, not a request for the default of 6. No range is
// checked: every integer that fits an int is returned.
int nordic_event_length() {
  const char* setting = std::getenv(NORDIC_EVENT_LENGTH_SETTING);
  if (!setting) return 6;
  std::string text = trim(setting);
  int value = 0;
  const char* begin = text.data();
  // std::from_chars does not accept a leading plus sign, so it is stepped over: "+8" gives 8.
  if (!text.empty() && text[0] == '+') ++begin;
  auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw InvalidValue(fmt::format("{} must be an integer, not {}", NORDIC_EVENT_LENGTH_SETTING, quoted(setting)));
  }
  return value;
}

// Two passes over the ports, so that a usable dongle is chosen even when one in bootloader mode is
// listed before it. The error for a bootloader is raised only after the first pass has found
// nothing.
std::optional<std::string> find_connectivity_port(const SerialPortLister& lister) {
  std::vector<SerialPortInfo> ports;
  try {
    ports = lister();
  } catch (const std::exception&) {
    log_exception(nordic_log(), LogLevel::debug, "listing the serial ports failed");
    return std::nullopt;
  }
  for (const auto& port : ports) {
    if (port.usb_vid == NORDIC_USB_VID && port.usb_pid != NORDIC_DFU_BOOTLOADER_PID) return port.name;
  }
  for (const auto& port : ports) {
    if (port.usb_vid == NORDIC_USB_VID) {
      throw BleError(fmt::format(
          "the dongle on {} is still in DFU bootloader mode and has no connectivity firmware; flash it first", port.name));
    }
  }
  return std::nullopt;
}

nd::Library& load_nordic_driver(const std::optional<std::string>& file_arg) {
  const std::string file = driver_file(file_arg);
  // Held through the whole load, so two threads asking for the same file cannot both load it. The
  // map is keyed by the file text as given, and failures are not recorded, so a later call tries
  // again.
  std::lock_guard lock(loaded_mutex());
  auto& loaded = loaded_libraries();
  if (auto it = loaded.find(file); it != loaded.end()) return *it->second;

  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    library_missing(file, error ? error : "it could not be loaded");
  }
  // Clears any older error, so that what dlerror reports after dlsym belongs to this lookup.
  dlerror();
  void* symbol = dlsym(handle, nd::ENTRY_POINT);
  if (const char* error = dlerror(); error || !symbol) {
    std::string cause = fmt::format("it has no entry point {}: {}", nd::ENTRY_POINT, error ? error : "null");
    dlclose(handle);
    library_missing(file, cause);
  }
  const nd::Entry* entry = nullptr;
  try {
    entry = reinterpret_cast<nd::EntryFunction>(symbol)();
  } catch (const std::exception& e) {
    dlclose(handle);
    library_missing(file, fmt::format("its entry point failed: {}", e.what()));
  }
  // The version is compared before the library object is handed out, since its interface can be
  // relied on only when both sides were built to the same version. The message is composed before
  // dlclose, because the entry lives in the loaded file.
  if (!entry || entry->interface_version != nd::INTERFACE_VERSION || !entry->library) {
    std::string cause = !entry ? "its entry point answered nothing"
                               : fmt::format("it implements interface version {}, this program needs {}",
                                             entry->interface_version, nd::INTERFACE_VERSION);
    dlclose(handle);
    library_missing(file, cause);
  }
  nordic_log().info("loaded the Nordic dongle driver {}", file);
  loaded.emplace(file, entry->library);
  return *entry->library;
}

// ---- client ----------------------------------------------------------------------------------

NordicBleClient::NordicBleClient(std::optional<std::string> serial_port, std::optional<int>, Options options)
    : _serial_port(std::move(serial_port)), _options(std::move(options)) {}

// Each device holds a shared pointer to its client, so this runs only after the last of them is
// gone.
NordicBleClient::~NordicBleClient() {
  try {
    close();
  } catch (...) {
    // close() logs its own failures.
  }
}

// scan_devices and device_from_address call shared_from_this, which needs a client owned by a
// shared pointer; a client on the stack would make them throw std::bad_weak_ptr.
std::shared_ptr<NordicBleClient> make_nordic_client(std::optional<std::string> serial_port,
                                                    NordicClientOptions options) {
  return std::make_shared<NordicBleClient>(std::move(serial_port), std::nullopt, std::move(options));
}

// start() calls this while it already holds the lock, which works because the mutex is recursive.
nd::Library& NordicBleClient::library() {
  std::lock_guard lock(_lock);
  if (!_library) _library = &load_nordic_driver(_options.driver_file);
  return *_library;
}

NordicBleClient& NordicBleClient::start() {
  std::lock_guard lock(_lock);
  if (_started) return *this;
  auto& lib = library();
  std::optional<std::string> port = _serial_port;
  if (!port) port = find_connectivity_port(_options.port_lister);
  if (!port) {
    throw BleError(
        "no nRF52 connectivity dongle found; flash one with Nordic's connectivity firmware or give its serial "
        "port explicitly");
  }
  const int event_length = nordic_event_length();
  std::shared_ptr<nd::Dongle> dongle;
  try {
    dongle = lib.create_dongle(*port);
    dongle->configure({.vendor_uuid_count = VENDOR_UUID_COUNT, .max_att_mtu = PREFERRED_MTU, .event_length = event_length});
    dongle->set_default_connection_params({.min_interval_ms = CONN_INTERVAL_MS,
                                           .max_interval_ms = CONN_INTERVAL_MS,
                                           .supervision_timeout_ms = CONN_TIMEOUT_MS,
                                           .slave_latency = 0});
    dongle->open();
  } catch (...) {
    // Whatever failed, the port is given back: a dongle left open could not be opened again.
    if (dongle) {
      try {
        dongle->close();
      } catch (...) {
        log_exception(nordic_log(), LogLevel::debug, "closing the dongle failed");
      }
    }
    const std::string cause = exception_to_oneliner(std::current_exception());
    try {
      throw;
    } catch (const BleError&) {
      throw;
    } catch (const std::exception& e) {
      throw BleError(fmt::format("opening the nordic dongle on {} failed: {}", *port, e.what()));
    } catch (...) {
      throw BleError(fmt::format("opening the nordic dongle on {} failed: {}", *port, cause));
    }
  }
  _dongle = std::move(dongle);
  _serial_port = port;
  _started = true;
  nordic_log().info("nordic dongle open on {}, asking for {:.1f} ms interval and {} event length", *port,
                    CONN_INTERVAL_MS, event_length);
  return *this;
}

// Calling it again is harmless, as the dongle pointer is then empty. A failure of the library is
// logged and the client still counts as closed. Subscribers get no end signal from here; that is
// sent by NordicDevice::disconnect.
NordicBleClient& NordicBleClient::close() {
  std::shared_ptr<nd::Dongle> dongle;
  {
    std::lock_guard lock(_lock);
    dongle = std::move(_dongle);
    _dongle.reset();
    _started = false;
    if (dongle) {
      try {
        dongle->close();
      } catch (...) {
        log_exception(nordic_log(), LogLevel::debug, "closing the dongle failed");
      }
    }
  }
  return *this;
}

std::optional<std::string> NordicBleClient::serial_port() const {
  std::lock_guard lock(_lock);
  return _serial_port;
}

bool NordicBleClient::started() const {
  std::lock_guard lock(_lock);
  return _started;
}

// Returns shared ownership, so a caller's dongle object stays alive when another thread closes the
// client meanwhile.
std::shared_ptr<nd::Dongle> NordicBleClient::dongle() const {
  std::lock_guard lock(_lock);
  if (!_dongle) throw BleError("the nordic client has not been started");
  return _dongle;
}

// Starts the client when needed. The service filter applies to both result sets, the address
// filter only to `devices`; `service_only` therefore also holds peers that offer the service under
// another address.
BleScanResult NordicBleClient::scan_devices(const BleScanRequest& request) {
  start();
  // The duration is in whole seconds, cut down and at least 1, while the call itself gets two
  // seconds more than requested: a time-out of 2.9 scans for 2 s with a limit of 4.9 s, and 0.4
  // scans for 1 s.
  const int duration = std::max(1, static_cast<int>(request.timeout));
  std::vector<nd::AdvertisingPeer> peers;
  try {
    peers = dongle()->scan({.interval_ms = SCAN_INTERVAL_MS, .window_ms = SCAN_WINDOW_MS, .duration_s = duration},
                           request.timeout + 2);
  } catch (const BleError&) {
    throw;
  } catch (const std::exception& e) {
    throw BleError(fmt::format("scanning failed: {}", e.what()));
  }
  // Raised to upper case because address() is in upper case. The match is on text, so each octet
  // needs both digits: "4:..." does not match "04:...".
  const std::optional<std::string> wanted =
      request.device_address ? std::optional<std::string>(to_upper(*request.device_address)) : std::nullopt;
  BleScanResult result;
  auto self = shared_from_this();
  for (const auto& peer : peers) {
    std::set<std::string> services;
    for (const auto& uuid : peer.uuids128) services.insert(service_text(uuid));
    for (const auto& uuid : peer.uuids16) services.insert(service_text(uuid));
    if (request.service_uuid) {
      bool offered = std::any_of(services.begin(), services.end(),
                                 [&](const std::string& s) { return same_service(s, *request.service_uuid); });
      if (!offered) continue;
    }
    auto device = std::make_shared<NordicDevice>(self, peer.address, peer.local_name, std::move(services));
    // This insertion must come before the next one, which moves the pointer away.
    if (!wanted || device->address() == *wanted) result.devices.insert(device);
    result.service_only.insert(std::move(device));
  }
  return result;
}

// Splits the text at colons and takes one or two hexadecimal digits per octet, so "4" is read as
// 0x04. A leading, trailing or doubled colon gives an empty part and is refused.
BleDevicePtr NordicBleClient::device_from_address(const std::string& device_address,
                                                  std::optional<BleAddressType> address_type) {
  start();
  library();
  const std::string not_address = fmt::format("not a Bluetooth address: {}", quoted(device_address));
  std::vector<std::uint8_t> octets;
  std::size_t begin = 0;
  while (true) {
    std::size_t end = device_address.find(':', begin);
    std::string_view part = std::string_view(device_address).substr(begin, end == std::string::npos ? end : end - begin);
    unsigned value = 0;
    auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), value, 16);
    if (part.empty() || part.size() > 2 || ec != std::errc() || stop != part.data() + part.size()) {
      throw InvalidValue(not_address);
    }
    octets.push_back(static_cast<std::uint8_t>(value));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  // The number of octets has to be settled before the copy below, which checks no bounds.
  if (octets.size() != 6) throw InvalidValue(not_address);

  nd::PeerAddress peer;
  std::copy(octets.begin(), octets.end(), peer.octets.begin());
  if (address_type) {
    // The cast goes by number, so both enumerations must number the address types alike.
    peer.type = static_cast<nd::AddressType>(static_cast<int>(*address_type));
  } else {
    // Without a given type, the top two bits of the first octet decide, as they mark the kinds of
    // random address: 0xC4 gives 0b11, random static; 0x7A gives 0b01, resolvable; 0x3F gives
    // 0b00, non-resolvable; 0x80 gives 0b10 and is taken as public. The bits cannot tell a public
    // address that happens to start the same way, so pass the type when it is known.
    switch (octets[0] >> 6) {
      case 0b11: peer.type = nd::AddressType::RANDOM_STATIC; break;
      case 0b01: peer.type = nd::AddressType::RANDOM_PRIVATE_RESOLVABLE; break;
      case 0b00: peer.type = nd::AddressType::RANDOM_PRIVATE_NON_RESOLVABLE; break;
      default: peer.type = nd::AddressType::PUBLIC; break;
    }
  }
  return std::make_shared<NordicDevice>(shared_from_this(), peer);
}

// ---- device ----------------------------------------------------------------------------------

NordicDevice::NordicDevice(std::shared_ptr<NordicBleClient> client, nd::PeerAddress peer,
                           std::optional<std::string> name, std::set<std::string> ad_services)
    : _client(std::move(client)), _peer(peer), _name(std::move(name)), _ad_services(std::move(ad_services)) {}

// Destroying a device only releases its reference to the connection; it does not call
// disconnect(), so subscribers get no end signal.
NordicDevice::~NordicDevice() = default;

std::string NordicDevice::address() const { return address_text(_peer); }

BleDevice& NordicDevice::connect(double timeout, int retry_count, std::function<void(BleDevice&)> init_fn) {
  if (init_fn) throw NotSupportedError("init_fn is not supported");
  const int attempts = std::max(1, retry_count + 1);
  std::string last_error = "connection timed out";
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      auto connection = _client->dongle()->connect(_peer, NordicBleClient::PREFERRED_MTU, timeout);
      if (!connection) {
        last_error = "connection timed out";
        nordic_log().debug("connect attempt {} to {} timed out", attempt + 1, address());
        continue;
      }
      {
        std::lock_guard lock(_lock);
        _connection = connection;
        _characteristics.clear();
      }
      std::weak_ptr<NordicDevice> weak = weak_from_this();
      connection->on_link_lost([weak, lost = connection.get()] {
        try {
          if (auto self = weak.lock()) self->_on_link_lost(lost);
        } catch (...) {
          log_exception(nordic_log(), LogLevel::error, "handling the lost link failed");
        }
      });
      try {
        if (!connection->exchange_mtu(NordicBleClient::PREFERRED_MTU, timeout)) {
          nordic_log().debug("MTU exchange did not complete");
        }
      } catch (const std::exception&) {
        log_exception(nordic_log(), LogLevel::debug, "MTU exchange did not complete");
      }
      return *this;
    } catch (const std::exception& e) {
      last_error = e.what();
      log_exception(nordic_log(), LogLevel::debug, "connect attempt failed");
    }
  }
  throw BleConnectError(fmt::format("could not connect to {}: {}", address(), last_error));
}

BleDevice& NordicDevice::disconnect() {
  std::shared_ptr<nd::Connection> connection;
  {
    std::lock_guard lock(_lock);
    connection = std::move(_connection);
    _connection.reset();
  }
  // No lock is held while the library disconnects: its thread may be delivering a notification,
  // which needs the handlers' lock, and the library may wait for that delivery to end.
  if (connection) {
    try {
      if (connection->connected()) connection->disconnect(WAIT_S);
    } catch (...) {
      log_exception(nordic_log(), LogLevel::debug, "disconnect failed");
    }
  }
  _signal_end("subscriber raised on disconnect");
  return *this;
}

void NordicDevice::_signal_end(const char* failure_text) {
  std::map<const nd::Characteristic*, BleValueHandler> handlers;
  {
    std::lock_guard lock(_handlers_mutex);
    handlers.swap(_handlers);
  }
  // Outside the lock: a handler may call back into the device.
  for (auto& [key, handler] : handlers) {
    try {
      if (handler) handler(std::nullopt);
    } catch (...) {
      log_exception(nordic_log(), LogLevel::debug, failure_text);
    }
  }
}

void NordicDevice::_on_link_lost(const nd::Connection* lost) {
  std::shared_ptr<nd::Connection> connection;
  {
    std::lock_guard lock(_lock);
    // A link that was disconnected or replaced meanwhile has told its subscribers already.
    if (_connection.get() != lost) return;
    connection = std::move(_connection);
    _connection.reset();
  }
  nordic_log().info("the link to {} was lost", address());
  _signal_end("subscriber raised on link loss");
}

bool NordicDevice::is_connected() {
  std::shared_ptr<nd::Connection> connection;
  {
    std::lock_guard lock(_lock);
    connection = _connection;
  }
  if (!connection) return false;
  try {
    return connection->connected();
  } catch (...) {
    // Not knowing is no link to work on; the reason stays in the log.
    log_exception(nordic_log(), LogLevel::warning, fmt::format("asking whether {} is connected failed", address()));
    return false;
  }
}

// Checks only that a connection object is stored, not that the link is still up; a dropped link
// shows in the library call that follows.
std::shared_ptr<nd::Connection> NordicDevice::_require_connection() const {
  std::lock_guard lock(_lock);
  if (!_connection) throw BleConnectError(fmt::format("not connected to {}", address()));
  return _connection;
}

std::shared_ptr<nd::Characteristic> NordicDevice::_characteristic(BleHandle handle) const {
  std::lock_guard lock(_lock);
  // The negative check must precede the cast, which would turn -1 into a huge index.
  if (handle < 0 || static_cast<std::size_t>(handle) >= _characteristics.size()) {
    throw BleError(fmt::format("unknown characteristic handle {} of {}", handle, address()));
  }
  return _characteristics[static_cast<std::size_t>(handle)];
}

void NordicDevice::discover_all(double timeout) {
  auto connection = _require_connection();
  try {
    if (!connection->discover(timeout)) {
      throw BleTimeoutError(fmt::format("the discovery of the services of {} did not finish within {:g} s", address(),
                                        timeout));
    }
  } catch (const BleError&) {
    throw;
  } catch (const std::exception& e) {
    throw BleConnectError(fmt::format("discovering {} failed: {}", address(), e.what()));
  }
}

// Returns an index into the device's own table, not the attribute handle on the peer. Looking up
// the same characteristic again gives the same number: A, B, A yields 0, 1, 0. This compares
// object pointers, so it relies on the library returning the same object each time.
BleHandle NordicDevice::lookup_char_value_handle(const std::string& uuid_value,
                                                 const std::optional<std::string>& service_uuid) {
  _client->library();
  auto connection = _require_connection();
  const nd::Uuid uuid = library_uuid(uuid_value);
  std::shared_ptr<nd::Characteristic> found;
  try {
    if (service_uuid) {
      if (auto service = connection->find_service(library_uuid(*service_uuid))) {
        found = connection->find_characteristic(uuid, service.get());
      }
    }
    // The service is a preference, not a condition: when it is missing or lacks the
    // characteristic, the search goes on over the whole connection and may find the UUID in
    // another service.
    if (!found) found = connection->find_characteristic(uuid, nullptr);
  } catch (const BleError&) {
    throw;
  } catch (const InvalidValue&) {
    throw;
  } catch (const std::exception& e) {
    throw BleError(fmt::format("looking up characteristic {} failed: {}", uuid_value, e.what()));
  }
  if (!found) throw BleError(fmt::format("characteristic {} not found (was discover_all() called?)", uuid_value));
  std::lock_guard lock(_lock);
  for (std::size_t i = 0; i < _characteristics.size(); ++i) {
    if (_characteristics[i] == found) return static_cast<BleHandle>(i);
  }
  _characteristics.push_back(found);
  return static_cast<BleHandle>(_characteristics.size() - 1);
}

// Runs on the library's thread. The handler is copied under the lock and called outside it, since
// a handler may subscribe or unsubscribe and this mutex is not recursive. The key is only
// compared, not dereferenced, and exceptions stop here instead of reaching the library.
void NordicDevice::_deliver(const nd::Characteristic* key, const nd::Value& value) {
  BleValueHandler handler;
  {
    std::lock_guard lock(_handlers_mutex);
    auto it = _handlers.find(key);
    if (it == _handlers.end()) return;
    handler = it->second;
  }
  try {
    handler(Bytes(value.begin(), value.end()));
  } catch (...) {
    log_exception(nordic_log(), LogLevel::error, "notification handler raised");
  }
}

void NordicDevice::subscribe(BleHandle value_handle, BleValueHandler handler, bool notifications, bool indications) {
  auto characteristic = _characteristic(value_handle);
  const nd::Characteristic* key = characteristic.get();
  if (!handler || (!notifications && !indications)) {
    {
      std::lock_guard lock(_handlers_mutex);
      _handlers.erase(key);
    }
    std::shared_ptr<nd::Connection> connection;
    {
      std::lock_guard lock(_lock);
      connection = _connection;
    }
    try {
      if (!connection) throw BleConnectError(fmt::format("not connected to {}", address()));
      if (!connection->unsubscribe(*characteristic, WAIT_S)) nordic_log().debug("unsubscribe did not complete in time");
    } catch (...) {
      log_exception(nordic_log(), LogLevel::debug, "unsubscribe failed");
    }
    return;
  }
  auto connection = _require_connection();
  {
    std::lock_guard lock(_handlers_mutex);
    _handlers[key] = std::move(handler);
  }
  std::weak_ptr<NordicDevice> weak = weak_from_this();
  // Each value looks its handler up anew, so a handler that was removed is never called again.
  auto callback = [weak, key](const nd::Value& value) {
    try {
      if (auto self = weak.lock()) self->_deliver(key, value);
    } catch (...) {
      log_exception(nordic_log(), LogLevel::error, "notification handler raised");
    }
  };
  // A subscription that did not come about has no handler to call, not even at the link's end.
  auto forget = [&] {
    std::lock_guard lock(_handlers_mutex);
    _handlers.erase(key);
  };
  bool subscribed = false;
  try {
    subscribed = connection->subscribe(*characteristic, std::move(callback), WAIT_S);
  } catch (const BleError&) {
    forget();
    throw;
  } catch (const std::exception& e) {
    forget();
    throw BleConnectError(fmt::format("subscribing on {} failed: {}", address(), e.what()));
  }
  if (!subscribed) {
    forget();
    throw BleTimeoutError(fmt::format("the subscription to handle {} of {} did not finish within {:g} s", value_handle,
                                      address(), WAIT_S));
  }
}

void NordicDevice::create_bond(double) { throw NotSupportedError("bonding is not supported by this backend"); }

Bytes NordicDevice::read(BleHandle handle) {
  auto connection = _require_connection();
  auto characteristic = _characteristic(handle);
  std::optional<nd::Value> value;
  try {
    value = connection->read(*characteristic, WAIT_S);
  } catch (const std::exception& e) {
    throw BleError(fmt::format("reading from {} failed: {}", address(), e.what()));
  }
  if (!value) {
    throw BleTimeoutError(
        fmt::format("the read of handle {} of {} did not answer within {:g} s", handle, address(), WAIT_S));
  }
  return Bytes(value->begin(), value->end());
}

void NordicDevice::write(BleHandle handle, ByteView value) {
  auto connection = _require_connection();
  auto characteristic = _characteristic(handle);
  try {
    if (!connection->write(*characteristic, nd::Value(value.begin(), value.end()), WAIT_S)) {
      throw BleTimeoutError(fmt::format("the write with response to handle {} of {} was not confirmed within {:g} s",
                                        handle, address(), WAIT_S));
    }
  } catch (const BleError&) {
    throw;
  } catch (const std::exception& e) {
    throw BleError(fmt::format("writing to {} failed: {}", address(), e.what()));
  }
}

// Hands the value over without a waiting time or a result to check; only an exception from the
// library reports a failure.
void NordicDevice::write_no_response(BleHandle handle, ByteView value) {
  auto connection = _require_connection();
  auto characteristic = _characteristic(handle);
  try {
    connection->write_without_response(*characteristic, nd::Value(value.begin(), value.end()));
  } catch (const std::exception& e) {
    throw BleError(fmt::format("writing to {} failed: {}", address(), e.what()));
  }
}

int NordicDevice::mtu() const {
  std::shared_ptr<nd::Connection> connection;
  {
    std::lock_guard lock(_lock);
    connection = _connection;
  }
  if (!connection) return 23;
  try {
    return std::max(23, connection->mtu().value_or(23));
  } catch (...) {
    // The least every link carries; the reason stays in the log.
    log_exception(nordic_log(), LogLevel::warning, fmt::format("asking for the MTU of {} failed", address()));
    return 23;
  }
}

}  // namespace brivane_firmware_api
