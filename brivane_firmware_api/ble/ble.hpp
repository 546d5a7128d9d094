#pragma once
// The BLE vocabulary shared by every back end: errors, address and UUID text forms, the abstract
// central (`BleClient`) and connected peripheral (`BleDevice`), the one-device connection manager
// (`RawBleDeviceManager`), and the peripheral-role interfaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "brivane_firmware_api/ble/advertisement.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/events.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

// ---- errors ----------------------------------------------------------------------------------

class BleError : public virtual std::exception {
 public:
  explicit BleError(const std::string& message) : _message(std::make_shared<const std::string>(message)) {}
  const char* what() const noexcept override { return _message->c_str(); }

 private:
  std::shared_ptr<const std::string> _message;
};

// A BLE procedure (scan, discovery, connection) that did not complete in time. Also an
// invalid-value error, so handlers of either family catch it.
class BleTimeoutError : public InvalidValue, public BleError {
 public:
  explicit BleTimeoutError(const std::string& message) : InvalidValue(message), BleError(message) {}
  const char* what() const noexcept override { return BleError::what(); }
};

// A connection that cannot be made, or an operation that needs one that is not there.
class BleConnectError : public InvalidValue, public BleError {
 public:
  explicit BleConnectError(const std::string& message) : InvalidValue(message), BleError(message) {}
  const char* what() const noexcept override { return BleError::what(); }
};

class NotPermittedError : public BleError {
 public:
  using BleError::BleError;
};
class NotAuthorizedError : public BleError {
 public:
  using BleError::BleError;
};
class NotSupportedError : public BleError {
 public:
  using BleError::BleError;
};

// ---- addresses and UUIDs -----------------------------------------------------------------------

enum class BleAddressType : int {
  PUBLIC = 0,
  RANDOM_STATIC = 1,
  RANDOM_PRIVATE_RESOLVABLE = 2,
  RANDOM_PRIVATE_NON_RESOLVABLE = 3,
};

// Octets least significant first (the wire order) -> "00:1A:7D:DA:71:13", with "P" for public.
std::string ble_bytes_address_to_string(ByteView addr, std::optional<int> address_type = std::nullopt);
// The inverse: six octets least significant first. Throws InvalidValue on malformed text.
Bytes ble_string_to_bytes_address(const std::string& addr);
std::optional<BleAddressType> ble_string_detect_address_type(const std::string& addr);

std::string ble_uuid_shorten(const std::string& uuid);
std::string ble_uuid_canonical(const std::string& uuid);
// A UUID given as bytes least significant first, in shortened form.
std::string ble_bytes_uuid_to_string(ByteView uuid_b);

// ---- central ---------------------------------------------------------------------------------

// Back-end defined reference to a characteristic value (an attribute handle, or an index into
// the back end's own table); only handed back to the device that gave it.
using BleHandle = std::int64_t;

// Receives each value of a subscribed characteristic; std::nullopt once the connection is gone.
using BleValueHandler = std::function<void(const std::optional<Bytes>& value)>;

class BleClient;

class BleDevice {
 public:
  virtual ~BleDevice() = default;

  virtual BleDevice& connect(double timeout = 5, int retry_count = 2,
                             std::function<void(BleDevice&)> init_fn = nullptr) = 0;
  virtual BleDevice& disconnect() = 0;
  virtual void discover_all(double timeout = 10) = 0;
  // Throws LookupError when the discovered database has no such characteristic.
  virtual BleHandle lookup_char_value_handle(const std::string& uuid_value,
                                             const std::optional<std::string>& service_uuid = std::nullopt) = 0;
  virtual bool is_connected() = 0;
  // Registers `handler` (or unregisters when it is empty) and switches notifications and
  // indications as asked.
  virtual void subscribe(BleHandle value_handle, BleValueHandler handler = nullptr, bool notifications = false,
                         bool indications = false) = 0;
  virtual void create_bond(double timeout = 2) = 0;
  virtual Bytes read(BleHandle handle) = 0;
  virtual void write(BleHandle handle, ByteView value) = 0;
  virtual void write_no_response(BleHandle handle, ByteView value) = 0;
  virtual std::string address() const = 0;
  virtual std::optional<std::string> name() const = 0;
  virtual std::set<std::string> ad_services() const = 0;
  // The negotiated ATT MTU; 23, the minimum, when the back end cannot tell.
  virtual int mtu() const { return 23; }
  // What the device advertised when it was scanned; absent when the back end does not report
  // advertising or the device was made from an address alone.
  virtual std::optional<Advertisement> advertisement() const { return std::nullopt; }

  // "BLE device \"name\" [address]", or "BLE device [address]" without a name.
  std::string str() const;
};

using BleDevicePtr = std::shared_ptr<BleDevice>;

// Devices are ordered, equal and merged by their address text.
struct BleDeviceAddressLess {
  bool operator()(const BleDevicePtr& a, const BleDevicePtr& b) const { return a->address() < b->address(); }
};
using BleDeviceSet = std::set<BleDevicePtr, BleDeviceAddressLess>;

struct BleScanRequest {
  std::optional<std::string> service_uuid;    // absent: no service filter
  std::optional<std::string> device_address;  // absent: no address filter
  double timeout = 3;
  bool active = true;  // active scanning (scan requests) where the back end supports the choice
};

struct BleScanResult {
  BleDeviceSet devices;       // filtered by service and address
  BleDeviceSet service_only;  // filtered by service only
};

class BleClient {
 public:
  virtual ~BleClient() = default;
  virtual BleClient& start() = 0;
  // Safe to call several times and from several threads.
  virtual BleClient& close() = 0;
  virtual BleScanResult scan_devices(const BleScanRequest& request) = 0;
  virtual BleDevicePtr device_from_address(const std::string& device_address,
                                           std::optional<BleAddressType> address_type = std::nullopt) = 0;
};

// A client that stands for exactly one connected device.
class RawBleDeviceManager : public BleClient {
 public:
  using AddressArg = std::variant<NotSetType, std::optional<std::string>>;

  RawBleDeviceManager(std::shared_ptr<BleClient> ble_client, bool manage_client = false,
                      std::optional<std::string> device_address = std::nullopt,
                      std::optional<BleAddressType> address_type = std::nullopt, double connect_timeout = 3,
                      int connect_retries = 3);
  ~RawBleDeviceManager() override;

  RawBleDeviceManager& start() override;
  RawBleDeviceManager& close() override;
  BleScanResult scan_devices(const BleScanRequest& request) override;
  // The manager's own scan: an address left at NotSet becomes the wanted address, an absent
  // timeout becomes `connect_timeout`.
  BleScanResult scan(std::optional<std::string> service_uuid, AddressArg device_address = NotSet,
                     std::optional<double> timeout = std::nullopt);
  BleDevicePtr device_from_address(const std::string& device_address,
                                   std::optional<BleAddressType> address_type = std::nullopt) override;

  // Disconnects the device (errors logged, not raised) and forgets it, but keeps a managed client
  // open, so that a new connection can be made through it.
  void disconnect_device();

  // The connected device; BleError "device not connected!" when there is none.
  BleDevicePtr device() const;

  BleClient& ble_client() const { return *_ble_client; }
  const std::optional<std::string>& device_address() const { return _device_address; }
  int connect_retries() const { return _connect_retries; }

  double connect_timeout;

 private:
  void _connect_one(const BleDevicePtr& device);

  std::shared_ptr<BleClient> _ble_client;
  bool _manage_client;
  std::optional<std::string> _device_address;
  std::optional<BleAddressType> _address_type;
  int _connect_retries;
  BleDevicePtr _device;
};

// ---- peripheral role ---------------------------------------------------------------------------

class BlePeripheral {
 public:
  enum class CharProp { READ, WRITE_WITHOUT_RESPONSE, WRITE, NOTIFY, INDICATE };
  enum class NotifyResult { OK, NO_BUFFER, NOT_SUBSCRIBED };

  using NotifyCallback = std::function<NotifyResult(ByteView value)>;

  class Characteristic {
   public:
    using OnWrite = std::function<void(ByteView value)>;
    using OnRead = std::function<Bytes()>;
    using OnNotify = std::function<void(bool start, NotifyCallback notify_callback)>;

    struct Options {
      std::optional<std::string> user_description;
      std::set<CharProp> properties;
      OnWrite on_write;
      OnRead on_read;
      OnNotify on_notify;
    };

    Characteristic(std::string uuid, Options options);
    virtual ~Characteristic() = default;

    const std::string& uuid() const { return _uuid; }
    const std::optional<std::string>& user_description() const { return _user_description; }
    const std::set<CharProp>& properties() const { return _properties; }

    // Called by the server when a central writes, reads, subscribes or unsubscribes. The
    // defaults fail with NotSupportedError ("write not implemented", "read not implemented") and
    // keep or forget the notify callback.
    virtual void on_write(ByteView value);
    virtual Bytes on_read();
    virtual void on_notify(bool start, NotifyCallback notify_callback);
    // NOT_SUBSCRIBED when no central listens.
    NotifyResult send_notification(ByteView value);

   private:
    std::string _uuid;
    std::optional<std::string> _user_description;
    std::set<CharProp> _properties;
    OnWrite _on_write;
    OnRead _on_read;
    OnNotify _on_notify;
    std::mutex _notify_mutex;
    NotifyCallback _notify_callback;
  };

  class Service {
   public:
    Service(std::string uuid, bool primary = true, std::vector<std::shared_ptr<Characteristic>> characteristics = {})
        : _uuid(std::move(uuid)), _primary(primary), _characteristics(std::move(characteristics)) {}
    virtual ~Service() = default;
    const std::string& uuid() const { return _uuid; }
    bool primary() const { return _primary; }
    const std::vector<std::shared_ptr<Characteristic>>& characteristics() const { return _characteristics; }

   protected:
    std::string _uuid;
    bool _primary;
    std::vector<std::shared_ptr<Characteristic>> _characteristics;
  };

  virtual ~BlePeripheral() = default;
  virtual std::vector<std::string> ad_services() const = 0;
  virtual std::vector<std::shared_ptr<Service>> services() const = 0;
};

std::string_view to_string(BlePeripheral::CharProp prop);        // "read", "write-without-response", ...
std::string_view to_string(BlePeripheral::NotifyResult result);  // "ok", "no-buffer", "not-subscribed"

class BlePeripheralRegistration {
 public:
  virtual ~BlePeripheralRegistration() = default;
  virtual std::string peripheral_class_path_and_name() const = 0;
  virtual BlePeripheral& peripheral() const = 0;
  virtual void destroy() = 0;
};

class BleServer {
 public:
  virtual ~BleServer() = default;
  virtual BleServer& start() = 0;
  virtual BleServer& close() = 0;
  virtual std::unique_ptr<BlePeripheralRegistration> register_peripheral(BlePeripheral& peripheral) = 0;
};

}  // namespace brivane_firmware_api
