#pragma once
// The sensor's byte-stream GATT service: the host writes bytes into one characteristic, the
// sensor notifies bytes back on another. Boundaries of writes and notifications carry no meaning;
// the framing above finds its packets in the stream.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/ble/sensor_profile.hpp"
#include "brivane_firmware_api/core/events.hpp"

namespace brivane_firmware_api {

// The protocol on one connected device: handles, subscription, chunked writes.
class BleByteStreamClient : public ByteStream {
 public:
  BleByteStreamClient(BleDevicePtr device, std::optional<std::string> service_uuid = std::nullopt,
                      std::optional<std::string> char_in_uuid = std::nullopt,
                      std::optional<std::string> char_out_uuid = std::nullopt);

  void start() override;
  void close() override;
  EventSequence event_source() override;
  // Writes the first max(20, mtu - 3) bytes without response; back-end I/O failures become
  // IoError("OSError!?").
  std::size_t write(ByteView buffer) override;

 private:
  BleDevicePtr _device;
  std::string _service_uuid;
  std::string _char_in_uuid;   // sensor to host
  std::string _char_out_uuid;  // host to sensor
  BleHandle _in_handle = -1;
  BleHandle _out_handle = -1;
  std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
};

// The central side: connects to a sensor through any BleClient and carries its byte stream. It
// offers the scan and address calls of a client, but is not a BleClient itself: the stream's
// start and close are the byte stream's.
class BleByteStream : public ByteStream {
 public:
  static constexpr const char* SERVICE_UUID = BYTE_STREAM_SERVICE_UUID;
  static constexpr const char* IN_CHAR_UUID = BYTE_STREAM_SENSOR_TO_HOST_UUID;
  static constexpr const char* OUT_CHAR_UUID = BYTE_STREAM_HOST_TO_SENSOR_UUID;

  using ServiceArg = std::variant<NotSetType, std::optional<std::string>>;

  BleByteStream(std::shared_ptr<BleClient> ble_client, bool manage_client = false,
                std::optional<std::string> device_address = std::nullopt,
                std::optional<BleAddressType> address_type = std::nullopt, double connect_timeout = 3,
                int connect_retries = 3);
  ~BleByteStream() override;

  // Scans with the byte-stream service as filter unless another (or an explicit absent) filter is given.
  static BleScanResult static_scan_devices(BleClient& ble_client, ServiceArg service_uuid = NotSet,
                                           std::optional<std::string> device_address = std::nullopt,
                                           double timeout = 3, bool active = true);
  BleScanResult scan(ServiceArg service_uuid = NotSet, std::optional<std::string> device_address = std::nullopt,
                     std::optional<double> timeout = std::nullopt);
  BleScanResult scan_devices(const BleScanRequest& request);
  BleDevicePtr device_from_address(const std::string& device_address,
                                   std::optional<BleAddressType> address_type = std::nullopt);

  // Connects (with reconnections while the service is not usable) and opens the stream.
  void start() override;
  void close() override;
  EventSequence event_source() override;
  std::size_t write(ByteView buffer) override;

  RawBleDeviceManager& device_manager() { return _manager; }
  BleDevicePtr device() const { return _device; }

 protected:
  // Variants that must bond after connecting return true.
  virtual bool need_bond() const { return false; }

 private:
  RawBleDeviceManager _manager;
  std::mutex _mutex;
  std::shared_ptr<BleByteStreamClient> _client;
  BleDevicePtr _device;
};

// The peripheral side: a program acting as the sensor's end through a BleServer.
class BleByteStreamService : public ByteStream, public BlePeripheral::Service {
 public:
  static constexpr const char* SERVICE_UUID = BYTE_STREAM_SERVICE_UUID;
  static constexpr const char* OUT_CHAR_UUID = BYTE_STREAM_SENSOR_TO_HOST_UUID;
  static constexpr const char* IN_CHAR_UUID = BYTE_STREAM_HOST_TO_SENSOR_UUID;
  static constexpr std::size_t NOTIFICATION_SIZE = 20;

  class OutCharacteristic : public BlePeripheral::Characteristic {
   public:
    explicit OutCharacteristic(BleByteStreamService& service);
    BleByteStreamService& service;
  };
  class InCharacteristic : public BlePeripheral::Characteristic {
   public:
    explicit InCharacteristic(BleByteStreamService& service);
    void on_write(ByteView value) override;
    BleByteStreamService& service;
  };

  BleByteStreamService();

  void start() override;
  void close() override;
  EventSequence event_source() override;
  std::size_t write(ByteView buffer) override;

  // A central wrote to the host-to-sensor characteristic.
  void received(ByteView value);

 private:
  std::atomic<bool> _started{false};
  std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
  std::shared_ptr<OutCharacteristic> _out;
  std::optional<std::chrono::steady_clock::time_point> _last_no_subscriber_log;
};

class BleByteStreamPeripheral : public BlePeripheral {
 public:
  explicit BleByteStreamPeripheral(BleServer& ble_server);
  ~BleByteStreamPeripheral() override;

  std::vector<std::string> ad_services() const override;
  std::vector<std::shared_ptr<Service>> services() const override;

  // Registers with the server and gives the service, the stream the framing is stacked on.
  // Only once per object.
  BleByteStreamService& enter();
  void exit();

 private:
  BleServer& _server;
  std::shared_ptr<BleByteStreamService> _service;
  std::unique_ptr<BlePeripheralRegistration> _registration;
  bool _entered = false;
};

}  // namespace brivane_firmware_api
