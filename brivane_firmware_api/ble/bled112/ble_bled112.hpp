#pragma once
// The BLE central on one BLED112 dongle, driven through the BGAPI module over the dongle's serial
// port: scanning with parsed advertising data, connecting, GATT discovery, reads, writes and
// subscriptions, mapped onto the common BLE model.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "bgapi/module.hpp"
#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/link/serial.hpp"

namespace brivane_firmware_api {

class BleBlueGigaDevice;

// A connection record that knows the device that made it and the last value of every handle.
class BleBlueGigaConnection : public bgapi::BLEConnection {
 public:
  using bgapi::BLEConnection::BLEConnection;

  std::weak_ptr<BleBlueGigaDevice> owner;
  std::mutex values_mutex;
  std::map<std::uint16_t, Bytes> handle_last_read_value;
};

class BleBlueGigaClient : public bgapi::BlueGigaClient, public BleClient, public std::enable_shared_from_this<BleBlueGigaClient> {
 public:
  struct ConnectOptions {
    double timeout = 5;
    std::uint16_t conn_interval_min = 32;
    std::uint16_t conn_interval_max = 48;
    std::uint16_t connection_timeout = 100;
    std::uint16_t latency = 0;
  };

  // Opens the dongle (reader started) and checks that it answers as a BLED112 (its address, within
  // the address time-out); the dongle's state is not touched. Throws BleConnectError "Opening serial
  // port '<port>' failed (<error>)" when the port cannot be opened (also when another program has
  // it), and BleConnectError DONGLE_NOT_WORKING when it does not answer: a port that stays silent,
  // answers garbage or belongs to another device must not pass for a dongle with nothing near it.
  static std::shared_ptr<BleBlueGigaClient> open(const std::string& port, bgapi::BlueGigaModule::Options options = {});
  static constexpr const char* DONGLE_NOT_WORKING = "BLE dongle(s) plugged in, but not working. Already used?";
  ~BleBlueGigaClient() override;

  // Resets the dongle: advertising off, connections 0 to 7 disconnected, procedures ended.
  BleBlueGigaClient& start() override;
  // Only the first call acts: disconnects every device and stops the reader.
  BleBlueGigaClient& close() override;
  BleScanResult scan_devices(const BleScanRequest& request) override;
  BleDevicePtr device_from_address(const std::string& device_address,
                                   std::optional<BleAddressType> address_type = std::nullopt) override;

  std::shared_ptr<BleBlueGigaConnection> connect_device(const bgapi::BLEScanResponse& target, ConnectOptions options);

  const std::string& port() const { return _port; }
  // Devices with an open connection, by connection handle.
  std::map<std::uint8_t, std::shared_ptr<BleBlueGigaDevice>> connected_devices() const;
  void add_connected_device(const std::shared_ptr<BleBlueGigaDevice>& device, std::uint8_t connection);
  void remove_connected_device(const std::shared_ptr<BleBlueGigaDevice>& device, std::uint8_t connection);

  void ble_rsp_connection_disconnect(const bgapi::ble_rsp_connection_disconnect_t& m) override;
  void ble_evt_connection_disconnected(const bgapi::ble_evt_connection_disconnected_t& m) override;
  void ble_evt_attclient_attribute_value(const bgapi::ble_evt_attclient_attribute_value_t& m) override;
  void bgapi_port_failed(const std::string& reason) override;

  // What a scan learnt of one address.
  struct DeviceRecord {
    std::optional<std::string> name;
    std::set<std::string> services;
    std::optional<int> flags;
    std::optional<int> appearance;
    std::optional<int> rssi;                     // of the last response
    std::optional<Advertisement> advertising;    // the last advertising packet
    std::optional<Advertisement> scan_response;  // the last scan response
    std::optional<bgapi::BLEScanResponse> last_response;

    // Both packets merged; absent before any response was seen.
    std::optional<Advertisement> advertisement() const;
  };

  // A scan response as the client keeps it within one scan: parsed once.
  struct ParsedResponse {
    bgapi::BLEScanResponse response;
    std::optional<Advertisement> advertisement;  // absent: the data could not be parsed
  };

 protected:
  std::shared_ptr<bgapi::BLEConnection> make_connection(std::uint8_t handle, Bytes address, std::uint8_t address_type,
                                                        std::uint16_t interval, std::uint16_t timeout,
                                                        std::uint16_t latency, std::uint8_t bond_handle) override;

 private:
  BleBlueGigaClient(const std::string& port, bgapi::BlueGigaModule::Options options);
  // Parses the responses not parsed yet and builds this pass's records.
  std::map<std::string, DeviceRecord> _build_records(std::vector<ParsedResponse>& parsed);
  BleDeviceSet _filter(const std::map<std::string, DeviceRecord>& records, const BleScanRequest& request,
                       bool with_address);
  void _connection_lost(std::uint8_t connection, const std::string& reason);

  std::string _port;
  OneShotSemaphore _close_once;
  mutable std::mutex _devices_mutex;
  std::map<std::uint8_t, std::shared_ptr<BleBlueGigaDevice>> _connected_devices;
  std::map<std::string, DeviceRecord> _cache;
};

class BleBlueGigaDevice : public BleDevice, public std::enable_shared_from_this<BleBlueGigaDevice> {
 public:
  BleBlueGigaDevice(std::shared_ptr<BleBlueGigaClient> client, std::string address,
                    const BleBlueGigaClient::DeviceRecord& record, bgapi::BLEScanResponse last_response);

  BleDevice& connect(double timeout = 5, int retry_count = 2, std::function<void(BleDevice&)> init_fn = nullptr) override;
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
  std::string address() const override { return _address; }
  std::optional<std::string> name() const override { return _name; }
  std::set<std::string> ad_services() const override { return _ad_services; }
  std::optional<Advertisement> advertisement() const override { return _advertisement; }

  // The connection is gone: forget it and send the end signal to every subscription handler.
  std::shared_ptr<BleBlueGigaConnection> on_disconnect_internal(const std::string& reason);
  std::shared_ptr<BleBlueGigaConnection> connection() const;

 private:
  std::shared_ptr<BleBlueGigaConnection> _require(const std::function<std::exception_ptr()>& error) const;

  std::shared_ptr<BleBlueGigaClient> _client;
  std::string _address;
  std::optional<std::string> _name;
  std::set<std::string> _ad_services;
  std::optional<Advertisement> _advertisement;
  bgapi::BLEScanResponse _last_response;
  mutable std::recursive_mutex _lock;
  std::shared_ptr<BleBlueGigaConnection> _connection;
  std::map<std::uint16_t, BleValueHandler> _handlers;
  std::map<std::uint16_t, std::uint16_t> _value_to_declaration;
};

// The USB identity of a BLED112 dongle.
inline constexpr int BLED112_USB_VID = 0x2458;
inline constexpr int BLED112_USB_PID = 0x0001;

// Port names of every serial port that identifies as a BLED112 dongle; opens nothing.
std::vector<std::string> enumerate_bled112_adapters(const SerialPortLister& lister = list_serial_ports);

}  // namespace brivane_firmware_api
