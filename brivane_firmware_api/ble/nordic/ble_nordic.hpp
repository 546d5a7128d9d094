#pragma once
// The BLE central on an nRF52 USB dongle running Nordic's connectivity firmware. The dongle
// carries its own BLE stack, so the connection parameters asked for here (a 7.5 ms interval, an
// MTU of 247, a longer connection event) reach the radio link unchanged.
//
// The dongle is driven through an adapter over the vendor's dongle library (nordic_driver.hpp),
// a shared object loaded the first time a client needs it; which file is loaded comes from the
// environment variable TAVO_NORDIC_DRIVER (default NORDIC_DRIVER_DEFAULT_FILE, searched as the
// dynamic loader searches).
//
//   auto client = make_nordic_client();           // detects the dongle at start
//   auto rest = ble_device(client, false, "C4:7A:11:22:12:34");

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/ble/nordic/nordic_driver.hpp"
#include "brivane_firmware_api/link/serial.hpp"

namespace brivane_firmware_api {

inline constexpr const char* NORDIC_DRIVER_SETTING = "TAVO_NORDIC_DRIVER";
inline constexpr const char* NORDIC_DRIVER_DEFAULT_FILE = "libtavo_nordic_driver.so";
inline constexpr const char* NORDIC_EVENT_LENGTH_SETTING = "NORDIC_EVENT_LENGTH";

// USB identities: Nordic Semiconductor's vendor id; the product id of the DFU bootloader, which
// has no connectivity firmware.
inline constexpr int NORDIC_USB_VID = 0x1915;
inline constexpr int NORDIC_DFU_BOOTLOADER_PID = 0x521F;

// The event length from NORDIC_EVENT_LENGTH, 6 when it is not set; InvalidValue when it is not an
// integer.
int nordic_event_length();

// The first port of a Nordic dongle that is no DFU bootloader; absent when there is none or the
// ports cannot be listed. BleError when only bootloaders are plugged in.
std::optional<std::string> find_connectivity_port(const SerialPortLister& lister = list_serial_ports);

// The loaded adapter library for `file` (absent: the setting, else the default file). Loaded
// once per file and kept for the life of the process. BleError when it cannot be loaded.
nordic_driver::Library& load_nordic_driver(const std::optional<std::string>& file = std::nullopt);

class NordicDevice;

struct NordicClientOptions {
  SerialPortLister port_lister = list_serial_ports;
  std::optional<std::string> driver_file;  // absent: TAVO_NORDIC_DRIVER, else the default file
};

class NordicBleClient : public BleClient, public std::enable_shared_from_this<NordicBleClient> {
 public:
  static constexpr double CONN_INTERVAL_MS = 7.5;
  static constexpr int CONN_TIMEOUT_MS = 5000;
  static constexpr int PREFERRED_MTU = 247;
  static constexpr int VENDOR_UUID_COUNT = 10;

  using Options = NordicClientOptions;

  // Stores only. `max_concurrent` is accepted and ignored: the dongle serves one link at a time.
  explicit NordicBleClient(std::optional<std::string> serial_port = std::nullopt,
                           std::optional<int> max_concurrent = std::nullopt, Options options = {});
  ~NordicBleClient() override;
  NordicBleClient(const NordicBleClient&) = delete;
  NordicBleClient& operator=(const NordicBleClient&) = delete;

  // Loads the library, finds the dongle, configures and opens it. Does nothing when started.
  NordicBleClient& start() override;
  // Closes the dongle; the client can be started again.
  NordicBleClient& close() override;
  BleScanResult scan_devices(const BleScanRequest& request) override;
  // Needs no earlier scan. InvalidValue "not a Bluetooth address: '...'" for anything but six
  // hexadecimal octets.
  BleDevicePtr device_from_address(const std::string& device_address,
                                   std::optional<BleAddressType> address_type = std::nullopt) override;

  // The given port, or the one detected at start.
  std::optional<std::string> serial_port() const;
  bool started() const;
  // BleError "the nordic client has not been started" before start.
  std::shared_ptr<nordic_driver::Dongle> dongle() const;
  nordic_driver::Library& library();

 private:
  mutable std::recursive_mutex _lock;
  std::optional<std::string> _serial_port;
  Options _options;
  nordic_driver::Library* _library = nullptr;
  std::shared_ptr<nordic_driver::Dongle> _dongle;
  bool _started = false;
};

// The factory the application's back ends use.
std::shared_ptr<NordicBleClient> make_nordic_client(std::optional<std::string> serial_port = std::nullopt,
                                                    NordicClientOptions options = {});

class NordicDevice : public BleDevice, public std::enable_shared_from_this<NordicDevice> {
 public:
  NordicDevice(std::shared_ptr<NordicBleClient> client, nordic_driver::PeerAddress peer,
               std::optional<std::string> name = std::nullopt, std::set<std::string> ad_services = {});
  ~NordicDevice() override;

  // Up to max(1, retry_count + 1) attempts; BleConnectError "could not connect to A: last error".
  BleDevice& connect(double timeout = 5, int retry_count = 2, std::function<void(BleDevice&)> init_fn = nullptr) override;
  // Signals every registered handler once with an absent value.
  BleDevice& disconnect() override;
  void discover_all(double timeout = 10) override;
  BleHandle lookup_char_value_handle(const std::string& uuid_value,
                                     const std::optional<std::string>& service_uuid = std::nullopt) override;
  bool is_connected() override;
  void subscribe(BleHandle value_handle, BleValueHandler handler = nullptr, bool notifications = false,
                 bool indications = false) override;
  void create_bond(double timeout = 2) override;
  Bytes read(BleHandle handle) override;
  void write(BleHandle handle, ByteView value) override;
  void write_no_response(BleHandle handle, ByteView value) override;
  std::string address() const override;
  std::optional<std::string> name() const override { return _name; }
  std::set<std::string> ad_services() const override { return _ad_services; }
  int mtu() const override;

  const nordic_driver::PeerAddress& peer() const { return _peer; }

 private:
  std::shared_ptr<nordic_driver::Connection> _require_connection() const;
  std::shared_ptr<nordic_driver::Characteristic> _characteristic(BleHandle handle) const;
  void _deliver(const nordic_driver::Characteristic* key, const nordic_driver::Value& value);
  // The link of `lost` ended on its own: forget it and tell every subscriber once.
  void _on_link_lost(const nordic_driver::Connection* lost);
  // Every registered handler once with an absent value; the handlers are forgotten.
  void _signal_end(const char* failure_text);

  std::shared_ptr<NordicBleClient> _client;
  const nordic_driver::PeerAddress _peer;
  const std::optional<std::string> _name;
  const std::set<std::string> _ad_services;
  // Guards the connection and the characteristic table; never held while the library works.
  mutable std::recursive_mutex _lock;
  std::shared_ptr<nordic_driver::Connection> _connection;
  // Handles are indexes into this table of the connection's characteristic objects.
  std::vector<std::shared_ptr<nordic_driver::Characteristic>> _characteristics;
  // Looked up by the library's thread for every notification.
  std::mutex _handlers_mutex;
  std::map<const nordic_driver::Characteristic*, BleValueHandler> _handlers;
};

}  // namespace brivane_firmware_api
