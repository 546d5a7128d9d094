/*
 * Implements BLE back ends, registers them by name and hands their clients to jobs as leases. Two
 * ownership schemes are at work: with bled112 each lease opens a dongle of its own and closes it
 * on release, while the OS and Nordic back ends start one client on first use and share it among
 * their leases. For the shared kind adapters() also remembers why the hardware failed, and
 * unavailable_message() returns that text later. Mutexes guard the dongle pointer, the shared
 * client and the remembered text, so that several threads can call in.
 */
#include "device_gui/backend/backend.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/ble/nordic/ble_nordic.hpp"
#include "brivane_firmware_api/ble/osble/osble_client.hpp"
#include "device_gui/backend/sim_backend.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& backend_log() { return get_logger("brivane.ble"); }

}  // namespace

ClientLease::~ClientLease() {
  if (!_release) return;
  try {
    _release();
  } catch (...) {
    // An exception leaving a destructor would end the program, so it is logged and dropped.
    log_exception(backend_log(), LogLevel::warning, "Releasing a BLE client failed");
  }
}

// ---- Bled112Client ---------------------------------------------------------------------------------

Bled112Client::Bled112Client(std::string port, bgapi::BlueGigaModule::Options options)
    : _port(std::move(port)), _options(options), _dongle(BleBlueGigaClient::open(_port, _options)) {}

Bled112Client::~Bled112Client() {
  try {
    close();
  } catch (...) {
    log_exception(backend_log(), LogLevel::warning, "Closing the BLE dongle failed");
  }
}

std::shared_ptr<BleBlueGigaClient> Bled112Client::dongle() const {
  // The caller gets its own copy of the pointer, so the dongle object stays alive even if another
  // thread closes this client meanwhile. The lock covers the pointer only, not the work done with
  // it.
  std::lock_guard lock(_mutex);
  return _dongle;
}

bool Bled112Client::is_open() const { return dongle() != nullptr; }

std::shared_ptr<BleBlueGigaClient> Bled112Client::_require() const {
  // A null pointer is the closed state: after close(), and after a reopen() whose open failed.
  auto dongle = this->dongle();
  if (!dongle) throw BleConnectError(fmt::format("The BLE dongle on {} is closed", _port));
  return dongle;
}

Bled112Client& Bled112Client::start() {
  _require()->start();
  return *this;
}

Bled112Client& Bled112Client::close() {
  std::shared_ptr<BleBlueGigaClient> dongle;
  {
    // The pointer is taken out under the lock and the dongle closed after it. Other threads see
    // the client as closed at once without waiting for the hardware, and a second close() finds
    // null and does nothing.
    std::lock_guard lock(_mutex);
    dongle = std::move(_dongle);
    _dongle.reset();
  }
  if (dongle) dongle->close();
  return *this;
}

BleScanResult Bled112Client::scan_devices(const BleScanRequest& request) { return _require()->scan_devices(request); }

BleDevicePtr Bled112Client::device_from_address(const std::string& device_address,
                                                std::optional<BleAddressType> address_type) {
  return _require()->device_from_address(device_address, address_type);
}

void Bled112Client::reopen() {
  // The port has to be released before it can be opened again. If open() throws, the client stays
  // closed and a later reopen() can try once more.
  close();
  auto dongle = BleBlueGigaClient::open(_port, _options);
  std::lock_guard lock(_mutex);
  _dongle = std::move(dongle);
}

// ---- Bled112Backend --------------------------------------------------------------------------------

Bled112Backend::Bled112Backend(std::optional<int> max_concurrent, PortLister ports,
                               bgapi::BlueGigaModule::Options dongle_options)
    : _lister(std::move(ports)), _dongle_options(dongle_options) {
  if (max_concurrent) {
    backend_log().info(
        "ignoring max concurrency {}: each operation takes a whole dongle, so the dongle count is the limit",
        *max_concurrent);
  }
}

std::vector<std::string> Bled112Backend::_ports() const {
  // Listed afresh on each call, so that the answer follows dongles being plugged in or pulled out.
  if (_lister) return _lister();
  return enumerate_bled112_adapters();
}

std::vector<std::string> Bled112Backend::adapters() {
  std::vector<std::string> labels;
  for (const auto& port : _ports()) {
    // A dongle that cannot be probed, for whatever reason, must not hide the others.
    try {
      // The constructor opens the dongle, and that is the test: one that cannot be opened throws
      // and is left out of the list. If label() throws, the destructor still closes the client.
      Bled112Client client(port, _dongle_options);
      labels.push_back(label(client));
      client.close();
    } catch (const std::exception& e) {
      backend_log().info("Skipping the BLE dongle on {}: {}", port, e.what());
    } catch (...) {
      backend_log().info("Skipping the BLE dongle on {}: unknown error", port);
    }
  }
  return labels;
}

std::string Bled112Backend::unavailable_message() {
  std::vector<std::string> ports;
  try {
    ports = _ports();
  } catch (const std::exception& e) {
    backend_log().warning("Listing the BLE dongles failed: {}", e.what());
  }
  return ports.empty() ? "No BLE dongle found. Plug in a BLE dongle."
                       : "BLE dongle(s) plugged in, but not working. Already used?";
}

ClientLease Bled112Backend::acquire() {
  // Opening a dongle is also what reserves it: a port that is in use fails to open and the loop
  // tries the next, so no list of busy ports is kept.
  for (const auto& port : _ports()) {
    std::shared_ptr<Bled112Client> client;
    try {
      client = std::make_shared<Bled112Client>(port, _dongle_options);
    } catch (const std::exception& e) {
      // Held by another job or program, or pulled out: the next dongle may do.
      backend_log().debug("BLE dongle on {} not available: {}", port, e.what());
      continue;
    }
    // The lambda's copy of the pointer keeps the client alive until the lease ends, and closing it
    // then frees the dongle for the next acquire().
    return ClientLease(client, [client] { client->close(); });
  }
  throw InvalidValue("Cannot connect to previously available dongle.");
}

std::string Bled112Backend::label(const BleClient& client) {
  if (const auto* c = dynamic_cast<const Bled112Client*>(&client)) return c->port();
  if (const auto* c = dynamic_cast<const BleBlueGigaClient*>(&client)) return c->port();
  throw InvalidValue("not a BLED112 client");
}

void Bled112Backend::restart(BleClient& client) {
  auto* c = dynamic_cast<Bled112Client*>(&client);
  // label() also takes a bare BleBlueGigaClient, but the reopen() used here belongs to
  // Bled112Client.
  if (!c) throw InvalidValue("not a BLED112 client of this back end");
  c->reopen();
}

// ---- shared clients --------------------------------------------------------------------------------

BleClientPtr SharedClientBackend::shared_client() {
  // Held across creation and start, so two jobs arriving together cannot create two clients.
  std::lock_guard lock(_mutex);
  if (!_client) {
    auto client = _factory();
    client->start();
    // Stored only after start() succeeded; if that throws, _client stays empty and the next call
    // builds a new one.
    _client = std::move(client);
  } else if (_closed_by_restart) {
    // Without this every later job would be handed a closed client until the program ends.
    _client->start();
    _closed_by_restart = false;
  }
  return _client;
}

// With no release function the end of a lease leaves the client running for the other jobs.
ClientLease SharedClientBackend::acquire() { return ClientLease(shared_client(), nullptr); }

void SharedClientBackend::restart(BleClient& client) {
  client.close();
  try {
    client.start();
  } catch (...) {
    std::lock_guard lock(_mutex);
    // Marks the shared client so that shared_client() starts it again before handing it out; a
    // different client passed in leaves the flag alone.
    if (&client == _client.get()) _closed_by_restart = true;
    throw;
  }
  std::lock_guard lock(_mutex);
  if (&client == _client.get()) _closed_by_restart = false;
}

void SharedClientBackend::_remember(std::optional<std::string> message) {
  std::lock_guard lock(_mutex);
  _unavailable = std::move(message);
}

std::optional<std::string> SharedClientBackend::_remembered() const {
  std::lock_guard lock(_mutex);
  return _unavailable;
}

// A positive limit is taken as it is; an absent, zero or negative one selects the default. The
// sign test comes before the cast, which would turn -1 into a huge size.
OsBleBackend::OsBleBackend(std::optional<int> max_concurrent, ClientFactory factory)
    : SharedClientBackend(factory ? std::move(factory) : [] { return BleClientPtr(std::make_shared<OsBleClient>()); }),
      _limit(max_concurrent && *max_concurrent > 0 ? static_cast<std::size_t>(*max_concurrent)
                                                   : DEFAULT_OSBLE_CONCURRENCY) {}

std::vector<std::string> OsBleBackend::adapters() {
  try {
    // Starting the shared client is the test; on success it keeps running for later leases.
    shared_client();
  } catch (const OsBleSupportMissingError& e) {
    // The client's text names what is missing, how to get it, and the dongle instead.
    backend_log().warning("Operating-system BLE support is missing: {}", e.what());
    _remember(std::string(e.what()));
    return {};
  } catch (const std::exception& e) {
    backend_log().warning("No usable OS Bluetooth adapter: {}", e.what());
    _remember("No usable Bluetooth adapter found. Is Bluetooth switched on?");
    return {};
  }
  // Clears an earlier failure so that its text does not outlast the cause.
  _remember(std::nullopt);
  return {OS_ADAPTER_LABEL};
}

std::string OsBleBackend::unavailable_message() {
  return _remembered().value_or("No usable Bluetooth adapter found. Is Bluetooth switched on?");
}

NordicBackend::NordicBackend(std::optional<int>, ClientFactory factory, PortOf port_of)
    : SharedClientBackend(factory ? std::move(factory) : [] { return BleClientPtr(std::make_shared<NordicBleClient>()); }),
      _port_of(port_of ? std::move(port_of) : [](const BleClient& client) -> std::optional<std::string> {
        // A client from a caller's own factory may be of another class; the cast then gives null
        // and the label goes without a port.
        if (const auto* nordic = dynamic_cast<const NordicBleClient*>(&client)) return nordic->serial_port();
        return std::nullopt;
      }) {}

std::vector<std::string> NordicBackend::adapters() {
  std::string label_text;
  try {
    label_text = label(*shared_client());
  } catch (const std::exception& e) {
    backend_log().warning("No usable nRF52 connectivity dongle: {}", e.what());
    _remember(std::string(e.what()));
    return {};
  }
  _remember(std::nullopt);
  return {label_text};
}

std::string NordicBackend::unavailable_message() {
  return _remembered().value_or(
      "No nRF52 connectivity dongle found. A factory dongle in DFU bootloader mode does not count -- it needs the "
      "connectivity firmware flashed first.");
}

std::string NordicBackend::label(const BleClient& client) {
  std::optional<std::string> port = _port_of ? _port_of(client) : std::nullopt;
  return port ? "nRF52 dongle on " + *port : "nRF52 dongle";
}

// ---- registry --------------------------------------------------------------------------------------

const std::vector<std::pair<std::string, BackendFactory>>& BLE_BACKENDS() {
  // Built on the first call and kept until the program ends, so references to it stay valid. The
  // command line takes its choices from here, so a new entry is accepted by --ble-backend too.
  static const std::vector<std::pair<std::string, BackendFactory>> backends = {
      {"bled112", [](std::optional<int> m) -> std::unique_ptr<BleBackend> { return std::make_unique<Bled112Backend>(m); }},
      {"osble", [](std::optional<int> m) -> std::unique_ptr<BleBackend> { return std::make_unique<OsBleBackend>(m); }},
      {"nordic", [](std::optional<int> m) -> std::unique_ptr<BleBackend> { return std::make_unique<NordicBackend>(m); }},
      {"sim", [](std::optional<int> m) -> std::unique_ptr<BleBackend> { return std::make_unique<SimBackend>(m); }},
  };
  return backends;
}

std::unique_ptr<BleBackend> make_backend(const std::string& name, std::optional<int> max_concurrent) {
  std::string wanted = name;
  // Makes the same choice as resolve_ble_backend; a name already resolved there passes straight
  // through.
  if (wanted == "auto") {
    std::vector<std::string> dongles;
    try {
      dongles = enumerate_bled112_adapters();
    } catch (const std::exception& e) {
      backend_log().warning("Listing the BLE dongles failed: {}", e.what());
    }
    wanted = dongles.empty() ? "osble" : "bled112";
  }
  for (const auto& [registered, factory] : BLE_BACKENDS()) {
    if (registered == wanted) return factory(max_concurrent);
  }
  // The simulated back end is ours, not a kind of adapter: the message names the real ones.
  std::vector<std::string> names;
  for (const auto& [registered, factory] : BLE_BACKENDS()) {
    if (registered != "sim") names.push_back(registered);
  }
  std::sort(names.begin(), names.end());
  throw InvalidValue(fmt::format("Unknown BLE backend '{}'; expected one of {}", name, fmt::join(names, ", ")));
}

// The temporary back end is gone when this returns; the lease holds the client itself and does not
// refer back to it.
ClientLease first_available_bled112_client() { return Bled112Backend().acquire(); }

void log_link_params(const BleClient& client, const std::string& when) {
  std::shared_ptr<BleBlueGigaClient> dongle;
  if (const auto* c = dynamic_cast<const Bled112Client*>(&client)) {
    dongle = c->dongle();
  } else if (const auto* g = dynamic_cast<const BleBlueGigaClient*>(&client)) {
    // shared_from_this needs a client already owned by a shared_ptr. On a const object it gives a
    // pointer to const, and the cast brings it to the type of `dongle`.
    dongle = std::const_pointer_cast<BleBlueGigaClient>(g->shared_from_this());
  }
  if (!dongle) return;
  for (const auto& [handle, device] : dongle->connected_devices()) {
    auto record = device->connection();
    if (!record) continue;
    // The interval is counted in steps of 1.25 ms and the supervision time-out in steps of 10 ms:
    // 24 is logged as 30.00ms and 400 as 4000ms.
    backend_log().info("BLE link ({}) [{}]: interval={:.2f}ms latency={} supervision={}ms", when, device->address(),
                       record->interval() * 1.25, static_cast<int>(record->latency()),
                       static_cast<int>(record->timeout()) * 10);
  }
}

}  // namespace device_gui
