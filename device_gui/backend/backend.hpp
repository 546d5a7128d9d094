#pragma once
// BLE back ends: which kind of adapter the tool uses, which adapters of that kind work, how many
// jobs may run at once, and a `BleClient` for each job. No screen names a concrete client class.
//
//   auto backend = make_backend("auto", std::nullopt);       // or "bled112", "osble", "nordic", "sim"
//   auto labels = backend->adapters();                        // probes; may open hardware
//   {
//     ClientLease lease = backend->acquire();                 // released when it goes
//     auto rest = ble_device(lease.client(), false, address);
//     ...
//     backend->restart(*lease.client());                      // revives the same object
//   }
//
// Back ends are used from several pool threads at once: every operation is thread-safe.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/ble/bled112/ble_bled112.hpp"

namespace device_gui {

using brivane_firmware_api::BleClient;
using BleClientPtr = std::shared_ptr<BleClient>;

// A client acquired for one job; gives it back when it goes (normally or by an error).
class ClientLease {
 public:
  ClientLease(BleClientPtr client, std::function<void()> release)
      : _client(std::move(client)), _release(std::move(release)) {}
  ~ClientLease();
  ClientLease(ClientLease&& other) noexcept : _client(std::move(other._client)), _release(std::move(other._release)) {
    other._release = nullptr;
  }
  ClientLease(const ClientLease&) = delete;
  ClientLease& operator=(const ClientLease&) = delete;
  ClientLease& operator=(ClientLease&&) = delete;

  const BleClientPtr& client() const { return _client; }

 private:
  BleClientPtr _client;
  std::function<void()> _release;
};

class BleBackend {
 public:
  virtual ~BleBackend() = default;

  // Key in BLE_BACKENDS and value of the start-up option.
  virtual std::string name() const = 0;
  // Plural noun for the adapters ("BLE dongles"), for log lines and the adapter count.
  virtual std::string display_name() const { return "BLE adapters"; }

  // Labels of the usable adapters; empty when there are none. May open hardware.
  virtual std::vector<std::string> adapters() = 0;
  // What to tell the user when adapters() came back empty.
  virtual std::string unavailable_message() = 0;
  // How many jobs may run at once with these adapters.
  virtual std::size_t max_concurrency(const std::vector<std::string>& adapters) = 0;
  // A client for one job.
  virtual ClientLease acquire() = 0;
  // Short text naming the adapter behind `client`, for log lines.
  virtual std::string label(const BleClient& client) = 0;
  // Revives `client` in place: the caller keeps its reference and the lease that yielded it still
  // owns it. When reviving fails the error propagates and the client is left closed.
  virtual void restart(BleClient& client) = 0;
};

using BackendFactory = std::function<std::unique_ptr<BleBackend>(std::optional<int> max_concurrent)>;

// ---- BLED112 dongles -------------------------------------------------------------------------------

// The BLED112 client a job holds: one dongle, opened on acquire and closed on release. Unlike the
// driver's client, which ends for good when closed, this one can be re-opened on the same port, so
// that a restart revives the very object the job was handed. Devices scanned before a re-open
// belong to the closed connection: scan again after it.
class Bled112Client : public BleClient {
 public:
  // Opens the dongle on `port` (BleConnectError when it cannot be opened or does not answer).
  explicit Bled112Client(std::string port, bgapi::BlueGigaModule::Options options = {});
  ~Bled112Client() override;

  Bled112Client& start() override;
  // Idempotent; the dongle's port is free again when this returns.
  Bled112Client& close() override;
  brivane_firmware_api::BleScanResult scan_devices(const brivane_firmware_api::BleScanRequest& request) override;
  brivane_firmware_api::BleDevicePtr device_from_address(
      const std::string& device_address,
      std::optional<brivane_firmware_api::BleAddressType> address_type = std::nullopt) override;

  // Closes the dongle, then opens it again on the same port. When opening fails the client stays
  // closed (every operation fails with BleConnectError until a re-open works) and the error
  // propagates.
  void reopen();

  const std::string& port() const { return _port; }
  bool is_open() const;
  // The driver's client while open; nullptr when closed.
  std::shared_ptr<brivane_firmware_api::BleBlueGigaClient> dongle() const;

 private:
  std::shared_ptr<brivane_firmware_api::BleBlueGigaClient> _require() const;

  const std::string _port;
  const bgapi::BlueGigaModule::Options _options;
  mutable std::mutex _mutex;
  std::shared_ptr<brivane_firmware_api::BleBlueGigaClient> _dongle;
};

class Bled112Backend : public BleBackend {
 public:
  // The dongles' ports, in the order the serial-port library lists them.
  using PortLister = std::function<std::vector<std::string>()>;

  explicit Bled112Backend(std::optional<int> max_concurrent = std::nullopt, PortLister ports = nullptr,
                          bgapi::BlueGigaModule::Options dongle_options = {});

  std::string name() const override { return "bled112"; }
  std::string display_name() const override { return "BLE dongles"; }
  std::vector<std::string> adapters() override;
  std::string unavailable_message() override;
  std::size_t max_concurrency(const std::vector<std::string>& adapters) override { return adapters.size(); }
  ClientLease acquire() override;
  std::string label(const BleClient& client) override;
  void restart(BleClient& client) override;

 protected:
  std::vector<std::string> _ports() const;

 private:
  PortLister _lister;
  bgapi::BlueGigaModule::Options _dongle_options;
};

// ---- shared clients (the system's adapter, the nRF52 dongle) ------------------------------------------

using ClientFactory = std::function<BleClientPtr()>;

// One client for all jobs: created and started on first use under a lock, never closed by a job.
class SharedClientBackend : public BleBackend {
 public:
  ClientLease acquire() override;
  void restart(BleClient& client) override;
  // The shared client, created and started when there is none; a failure stores nothing.
  BleClientPtr shared_client();

 protected:
  explicit SharedClientBackend(ClientFactory factory) : _factory(std::move(factory)) {}
  void _remember(std::optional<std::string> message);
  std::optional<std::string> _remembered() const;

 private:
  ClientFactory _factory;
  mutable std::mutex _mutex;
  BleClientPtr _client;
  // The stored client was closed by a restart whose start failed: the next acquire starts it again.
  bool _closed_by_restart = false;
  std::optional<std::string> _unavailable;
};

inline constexpr std::size_t DEFAULT_OSBLE_CONCURRENCY = 3;
inline constexpr const char* OS_ADAPTER_LABEL = "OS Bluetooth adapter";

class OsBleBackend : public SharedClientBackend {
 public:
  // `factory` builds the unstarted client; its start() throws a BleError whose text is for the
  // user, OsBleSupportMissingError when the system's BLE support is missing. Absent: OsBleClient.
  explicit OsBleBackend(std::optional<int> max_concurrent = std::nullopt, ClientFactory factory = nullptr);

  std::string name() const override { return "osble"; }
  std::string display_name() const override { return "BLE adapters"; }
  std::vector<std::string> adapters() override;
  std::string unavailable_message() override;
  std::size_t max_concurrency(const std::vector<std::string>&) override { return _limit; }
  std::string label(const BleClient&) override { return OS_ADAPTER_LABEL; }

 private:
  std::size_t _limit;
};

class NordicBackend : public SharedClientBackend {
 public:
  // The serial port of a client, absent when it has none.
  using PortOf = std::function<std::optional<std::string>(const BleClient&)>;

  explicit NordicBackend(std::optional<int> max_concurrent = std::nullopt, ClientFactory factory = nullptr,
                         PortOf port_of = nullptr);

  std::string name() const override { return "nordic"; }
  std::string display_name() const override { return "nRF52 connectivity dongles"; }
  std::vector<std::string> adapters() override;
  std::string unavailable_message() override;
  std::size_t max_concurrency(const std::vector<std::string>&) override { return 1; }
  std::string label(const BleClient& client) override;

 private:
  PortOf _port_of;
};

// ---- registry --------------------------------------------------------------------------------------

// The back ends by name, in the order "bled112", "osble", "nordic", then "sim" (simulated sensors
// behind virtual dongles; never chosen by "auto").
const std::vector<std::pair<std::string, BackendFactory>>& BLE_BACKENDS();

// The back end registered under `name`; "auto" is "bled112" when a BLED112 dongle is plugged in,
// else "osble". InvalidValue "Unknown BLE backend 'xyz'; expected one of bled112, nordic, osble"
// for any other name.
std::unique_ptr<BleBackend> make_backend(const std::string& name, std::optional<int> max_concurrent = std::nullopt);

// The client of the first dongle that opens, closed when the lease goes.
ClientLease first_available_bled112_client();

// Logs the link parameters in force of every open connection of a BLED112 client; nothing for
// other clients.
void log_link_params(const BleClient& client, const std::string& when);

}  // namespace device_gui
