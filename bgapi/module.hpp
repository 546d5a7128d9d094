#pragma once
// The BGAPI module: blocking procedures over the one-way commands and asynchronous answers of
// the dongle, with connection records, GATT discovery, reads, writes and subscriptions
// (`BlueGigaModule`, central role `BlueGigaClient`).
//
// Threads: every handler runs on the API's reader thread and only records data and releases
// waiters; procedures run on the caller's thread. One procedure at a time per procedure manager
// (the module's own for connect, disconnect and address; one per connection for GATT work).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bgapi/api.hpp"

namespace bgapi {

class BlueGigaModuleException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Procedure names: a completion only ends a wait for the procedure that it names.
inline constexpr std::string_view GET_ADDRESS = "Read Address in Progress";
inline constexpr std::string_view PROCEDURE = "Procedure in Progress";
inline constexpr std::string_view START_ENCRYPTION = "Start Encryption in Progress";
inline constexpr std::string_view READ_ATTRIBUTE = "Attribute Read in Progress";
inline constexpr std::string_view CONNECT = "Connection Attempt in Progress";
inline constexpr std::string_view DISCONNECT = "Disconnect in Progress";
inline constexpr std::string_view CONN_PARAM_UPDATE = "Connection Parameter Update Expected";
inline constexpr std::string_view CONNECT_CMD = "Connection Command In Progress";
inline constexpr std::string_view END_PROCEDURE = "End Procedure in Progress";

class ProcedureManager {
 public:
  enum class Outcome { completed, timed_out, aborted };

  void start_procedure(std::string_view procedure_type);
  // True when the current procedure completed within `timeout` (or had completed already).
  bool wait_for_procedure(double timeout = 3.0);
  // As `wait_for_procedure`, telling a time-out from an abort.
  Outcome wait_outcome(double timeout);
  // Stores the result (always) and ends the wait when `procedure_type` is the current procedure.
  void procedure_complete(std::string_view procedure_type, std::uint16_t result = 0);
  // As above for whichever of `procedure_types` is current, in one step: a waiter released by
  // the first name must not find the completion applied to the procedure it starts next.
  void procedure_complete(std::initializer_list<std::string_view> procedure_types, std::uint16_t result);
  // Ends the current wait, whatever it waits for, as failed with `reason` (a lost link, a dead port).
  void abort_procedure(const std::string& reason);

  // The last result stored by any completion (also of another procedure).
  std::uint16_t procedure_result() const;
  // The result of the completion that ended the current procedure's wait.
  std::uint16_t completion_result() const;
  std::string abort_reason() const;
  std::optional<std::string> current_procedure() const;

 private:
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::optional<std::string> _current;
  std::uint16_t _result = 0;
  std::uint16_t _completion_result = 0;
  bool _signal = false;
  std::string _abort_reason;
};

// ---- advertising --------------------------------------------------------------------------

struct AdElement {
  std::string type;  // "BLE_GAP_AD_TYPE_FLAGS" ...
  Bytes data;        // the element after its type byte
  bool operator==(const AdElement&) const = default;
};

// The name of an advertising element type; throws LookupError for a type not in the table.
std::string get_ad_type_string(std::uint8_t type_ord);

struct BLEScanResponse {
  BLEScanResponse(std::int8_t rssi, std::uint8_t packet_type, Bytes sender, std::uint8_t address_type,
                  std::uint8_t bond, Bytes data);

  const Bytes& get_sender_address() const { return sender; }
  // Appends the parsed elements to `adv_payload` and the advertised service UUIDs to `services`.
  // Throws LookupError for an element type not in the table and DecodeError for an element of
  // length 0; elements parsed before the error stay.
  void parse_advertisement_data();
  // Parses (appending again) and returns `services`.
  const std::vector<Bytes>& get_services();
  static std::string get_ad_type_string(std::uint8_t type_ord) { return bgapi::get_ad_type_string(type_ord); }

  std::int8_t rssi;
  std::uint8_t packet_type;
  Bytes sender;
  std::uint8_t address_type;
  std::uint8_t bond;
  Bytes data;
  std::vector<Bytes> services;
  std::vector<AdElement> adv_payload;
  double created;  // seconds since the epoch
};

// ---- GATT records -------------------------------------------------------------------------

struct GATTService {
  static inline const Bytes PRIMARY_SERVICE_UUID{0x00, 0x28};
  static inline const Bytes SECONDARY_SERVICE_UUID{0x01, 0x28};
  std::uint16_t start_handle = 0;
  std::uint16_t end_handle = 0;
  Bytes uuid;
};

struct GATTCharacteristicDescriptor {
  std::uint16_t handle = 0;
  Bytes value;
};

struct GATTCharacteristic {
  static inline const Bytes CHARACTERISTIC_UUID{0x03, 0x28};
  static inline const Bytes CLIENT_CHARACTERISTIC_CONFIG{0x02, 0x29};
  static inline const Bytes USER_DESCRIPTION{0x01, 0x29};

  // From the declaration's handle and value (properties, value handle, UUID). Throws DecodeError
  // for a value shorter than 3 bytes.
  GATTCharacteristic(std::uint16_t declaration_handle, ByteView declaration_value);

  void add_descriptor(const Bytes& descriptor_uuid, std::uint16_t descriptor_handle, const Bytes& descriptor_value);
  std::optional<GATTCharacteristicDescriptor> get_descriptor_by_uuid(const Bytes& descriptor_uuid) const;

  bool is_readable() const { return (properties & 0x02) != 0; }
  bool is_write_no_response() const { return (properties & 0x04) != 0; }
  bool is_writable() const { return (properties & 0x08) != 0; }
  bool has_notify() const { return (properties & 0x10) != 0; }
  bool has_indicate() const { return (properties & 0x20) != 0; }
  bool has_reliable_write() const { return (properties & 0x80) != 0; }

  std::uint16_t handle;  // of the declaration
  std::uint8_t properties;
  std::uint16_t value_handle;
  Bytes uuid;
  std::map<Bytes, GATTCharacteristicDescriptor> descriptors;
  std::optional<Bytes> value;
};

class BlueGigaModule;

// Time-outs of the module's waits, in seconds. Tests shorten them.
struct ModuleTimeouts {
  double gatt = 3.0;               // read by group/type, reads, writes
  double find_information = 5.0;
  double encryption = 1.0;
  double subscription = 1.0;       // the client configuration write of `characteristic_subscription`
  double disconnect = 3.0;
  double connect = 5.0;
  double command_response = 3.0;   // the dongle's response to a connect or end-procedure command
  double address = 1.0;
  double module_info = 0.5;
};

// One connection of the dongle and what discovery found on it. Data members are guarded by an
// internal lock; the accessors return copies.
class BLEConnection : public ProcedureManager {
 public:
  using ValueCallback = std::function<void(const Bytes& value)>;

  BLEConnection(BlueGigaModule& module, std::uint8_t handle, Bytes address, std::uint8_t address_type,
                std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency, std::uint8_t bond_handle);
  virtual ~BLEConnection() = default;

  std::uint8_t handle() const { return _handle; }
  const Bytes& get_connected_address() const { return _address; }
  std::uint8_t address_type() const { return _address_type; }
  std::uint16_t interval() const;
  std::uint16_t timeout() const;
  std::uint16_t latency() const;
  std::uint8_t bond_handle() const { return _bond_handle; }
  std::uint8_t flags() const;
  double get_conn_interval_ms() const { return interval() * 1.25; }
  double get_timeout_ms() const { return timeout() * 10.0; }
  // The ATT MTU of the link; the dongle keeps the minimum.
  std::size_t mtu() const { return 23; }
  // False once the dongle reported the connection gone.
  bool is_connected() const;
  // The reason the dongle gave when the connection ended, or 0 while connected.
  std::uint16_t disconnect_reason() const;

  // GATT procedures (each: start, one command, wait; a time-out throws BlueGigaModuleException).
  void read_by_group_type(const Bytes& group_type, std::optional<double> timeout = {});
  void read_by_type(const GATTService& service, const Bytes& type, std::optional<double> timeout = {});
  void find_information(const GATTService& service, std::optional<double> timeout = {});
  // The value the read returned (never one left over from a notification).
  Bytes read_by_handle(std::uint16_t handle, std::optional<double> timeout = {});
  void write_by_handle(std::uint16_t handle, ByteView value, std::optional<double> timeout = {});
  // True when the dongle took the packet; false when it refused every attempt (data not sent).
  bool wr_noresp_by_handle(std::uint16_t handle, ByteView value, int attempts = 1, std::optional<double> timeout = {});
  void read_long_by_handle(std::uint16_t handle, std::optional<double> timeout = {});
  void reliable_write_by_handle(std::uint16_t handle, ByteView value, std::size_t offset = 0,
                                std::optional<double> timeout = {});
  void request_encryption(bool bond = true, std::optional<double> timeout = {});

  void write_by_uuid(const Bytes& uuid, ByteView value, std::optional<double> timeout = {});
  void wr_noresp_by_uuid(const Bytes& uuid, ByteView value, int attempts = 1, std::optional<double> timeout = {});
  void reliable_write_by_uuid(const Bytes& uuid, ByteView value, std::size_t offset = 0, std::optional<double> timeout = {});
  void read_long_by_uuid(const Bytes& uuid, std::optional<double> timeout = {});

  void characteristic_subscription(const GATTCharacteristic& characteristic, bool indicate = true, bool notify = true,
                                   std::optional<double> timeout = {});
  void assign_attrclient_value_callback(std::uint16_t handle, ValueCallback callback);
  void remove_attrclient_value_callback(std::uint16_t handle);

  void update_service(std::uint16_t start_handle, std::uint16_t end_handle, const Bytes& uuid);
  void update_uuid(std::uint16_t handle, const Bytes& uuid);
  void update_handle(std::uint16_t handle, const Bytes& value);

  std::vector<GATTService> get_services() const;
  std::vector<GATTCharacteristic> get_characteristics() const;
  std::optional<std::vector<std::uint16_t>> get_handles_by_uuid(const Bytes& uuid) const;
  std::optional<Bytes> get_uuid_by_handle(std::uint16_t handle) const;

  // Called by the module's handlers on the reader thread.
  void on_parameters(std::uint8_t flags, std::uint16_t interval, std::uint16_t timeout, std::uint16_t latency);
  void on_encrypted(std::uint8_t flags);
  void on_attribute_value(std::uint16_t handle, std::uint8_t type, const Bytes& value);
  void on_procedure_result(std::uint16_t result, bool completed_event);
  void on_write_command_result(std::uint16_t result);
  void on_disconnected(std::uint16_t reason);

 protected:
  BlueGigaModule& _module;

 private:
  // Runs one procedure on this connection: start, send, wait; throws on time-out or abort with
  // `timeout_text`. Returns the procedure result.
  std::uint16_t _run(std::string_view procedure, const std::function<void()>& send, double timeout,
                     const std::string& timeout_text);
  void _check_connected(const char* what) const;
  double _or(std::optional<double> given, double fallback) const { return given ? *given : fallback; }

  const std::uint8_t _handle;
  const Bytes _address;
  const std::uint8_t _address_type;
  const std::uint8_t _bond_handle;

  mutable std::recursive_mutex _data_mutex;
  std::uint16_t _interval, _timeout, _latency;
  std::uint8_t _flags = 0;
  bool _connected = true;
  std::uint16_t _disconnect_reason = 0;
  std::map<std::uint16_t, GATTService> _services;
  std::map<std::uint16_t, GATTCharacteristic> _characteristics;
  std::map<std::uint16_t, Bytes> _handle_uuid;
  std::map<Bytes, std::vector<std::uint16_t>> _uuid_handle;
  std::map<std::uint16_t, ValueCallback> _attrclient_value_cb;
  std::optional<std::uint16_t> _awaited_read;  // the handle a read waits for
  std::optional<Bytes> _read_value;
};

class BlueGigaModule : public BlueGigaCallbacks, public ProcedureManager {
 public:
  struct Options {
    unsigned baud = 115200;
    double timeout = 0.1;  // the reader's read time-out
    ModuleTimeouts timeouts{};
  };

  // Opens the dongle's port (IoError when that fails). The reader is not running yet: the
  // most-derived class (or the owner) calls `start_reader()` once the object is whole, and
  // `shutdown()` in its destructor before its own members go.
  explicit BlueGigaModule(const std::string& port, Options options);
  explicit BlueGigaModule(const std::string& port) : BlueGigaModule(port, Options{}) {}
  ~BlueGigaModule() override;

  void start_reader();
  // Stops the reader thread (joined; the port is closed). Waiting procedures end with an error.
  void shutdown();

  BlueGigaAPI& api() { return *_api; }
  const ModuleTimeouts& timeouts() const { return _timeouts; }

  std::optional<std::map<std::string, std::string>> get_module_info(std::optional<double> timeout = {});
  Bytes get_ble_address(std::optional<double> timeout = {});
  void reset_ble_state();
  void disconnect(std::uint8_t connection);
  void disconnect(const BLEConnection& connection) { disconnect(connection.handle()); }
  void allow_bonding();
  void disallow_bonding();
  void delete_bonding();
  void set_device_capabilities(bool mitm = true, std::uint8_t keysize = 16, std::uint8_t io = sm_io_capability_noinputnooutput);
  void set_out_of_band_data(const std::string& oob_hex);
  // Adds a handler writing "bgapi" lines to standard output, prefixed with the port name.
  void pipe_logs_to_terminal(brivane_firmware_api::LogLevel level = brivane_firmware_api::LogLevel::info);

  std::shared_ptr<BLEConnection> connection(std::uint8_t handle) const;
  std::map<std::uint8_t, std::shared_ptr<BLEConnection>> connections() const;
  std::shared_ptr<BLEConnection> most_recent_connection() const;
  std::optional<Bytes> address() const;

  // Handlers (each runs the default first).
  void ble_rsp_system_address_get(const ble_rsp_system_address_get_t& m) override;
  void ble_rsp_system_get_info(const ble_rsp_system_get_info_t& m) override;
  void ble_evt_connection_status(const ble_evt_connection_status_t& m) override;
  void ble_rsp_connection_disconnect(const ble_rsp_connection_disconnect_t& m) override;
  void ble_evt_connection_disconnected(const ble_evt_connection_disconnected_t& m) override;
  void bgapi_port_failed(const std::string& reason) override;

 protected:
  // The class of the connection records (a subclass substitutes its own).
  virtual std::shared_ptr<BLEConnection> make_connection(std::uint8_t handle, Bytes address, std::uint8_t address_type,
                                                         std::uint16_t interval, std::uint16_t timeout,
                                                         std::uint16_t latency, std::uint8_t bond_handle);
  // A new record is stored; runs on the reader thread before CONNECT completes.
  virtual void on_connection_completed(const std::shared_ptr<BLEConnection>&) {}
  // Ends the dongle's procedure. The client waits for the answer: an answer left in flight would
  // be taken by the next wait for an end-procedure answer as its own.
  virtual void end_dongle_procedure();

  mutable std::mutex _state_mutex;
  std::string _port_failure;  // set when the port failed for good

 private:
  std::unique_ptr<BlueGigaAPI> _api;
  ModuleTimeouts _timeouts;
  std::optional<Bytes> _address;
  std::optional<std::map<std::string, std::string>> _module_info;
  std::map<std::uint8_t, std::shared_ptr<BLEConnection>> _connections;
  std::shared_ptr<BLEConnection> _most_recent_connection;
  bool _shut_down = false;
};

class BlueGigaClient : public BlueGigaModule {
 public:
  using BlueGigaModule::BlueGigaModule;
  ~BlueGigaClient() override;

  void active_scan(std::uint16_t scan_interval = 75, std::uint16_t scan_window = 50);
  // Sends gap_end_procedure and waits (at most the command-response time-out) for the dongle to
  // answer, so that its scan or connection attempt has ended when this returns. Throws IoError
  // when the port is closed or failed.
  Outcome end_procedure();
  void disable_scan(std::uint16_t scan_interval = 75, std::uint16_t scan_window = 50);
  std::vector<BLEScanResponse> scan_limited(double timeout = 20);
  std::vector<BLEScanResponse> scan_general(double timeout = 20);
  std::vector<BLEScanResponse> scan_all(double timeout = 20);
  // The scan responses received so far (a snapshot).
  std::vector<BLEScanResponse> scan_responses() const;
  void clear_scan_responses();

  struct ConnectParameters {
    std::optional<double> timeout{};
    std::uint16_t conn_interval_min = 32;
    std::uint16_t conn_interval_max = 48;
    std::uint16_t connection_timeout = 100;
    std::uint16_t latency = 0;
  };
  // Connects to a device seen in a scan (its sender and address type). On time-out the dongle's
  // pending attempt is cancelled, a connection that completes anyway is disconnected, and
  // BlueGigaModuleException "Connection attempt unsuccessful! (%s)" is thrown.
  std::shared_ptr<BLEConnection> connect(const Bytes& sender, std::uint8_t address_type, ConnectParameters parameters);
  std::shared_ptr<BLEConnection> connect(const BLEScanResponse& target, ConnectParameters parameters) {
    return connect(target.sender, target.address_type, parameters);
  }
  std::shared_ptr<BLEConnection> connect(const BLEScanResponse& target) { return connect(target, ConnectParameters{}); }
  std::shared_ptr<BLEConnection> connect_by_adv_data(const Bytes& adv_data, double scan_timeout,
                                                     ConnectParameters parameters);
  std::shared_ptr<BLEConnection> connect_by_adv_data(const Bytes& adv_data, double scan_timeout = 3) {
    return connect_by_adv_data(adv_data, scan_timeout, ConnectParameters{});
  }

  void ble_rsp_attclient_write_command(const ble_rsp_attclient_write_command_t& m) override;
  void ble_evt_gap_scan_response(const ble_evt_gap_scan_response_t& m) override;
  void ble_evt_attclient_find_information_found(const ble_evt_attclient_find_information_found_t& m) override;
  void ble_evt_attclient_attribute_value(const ble_evt_attclient_attribute_value_t& m) override;
  void ble_evt_attclient_group_found(const ble_evt_attclient_group_found_t& m) override;
  void ble_evt_attclient_procedure_completed(const ble_evt_attclient_procedure_completed_t& m) override;
  // A GATT command the dongle refused ends the connection's procedure at once with its result.
  void ble_rsp_attclient_read_by_group_type(const ble_rsp_attclient_read_by_group_type_t& m) override;
  void ble_rsp_attclient_read_by_type(const ble_rsp_attclient_read_by_type_t& m) override;
  void ble_rsp_attclient_find_information(const ble_rsp_attclient_find_information_t& m) override;
  void ble_rsp_attclient_read_by_handle(const ble_rsp_attclient_read_by_handle_t& m) override;
  void ble_rsp_attclient_attribute_write(const ble_rsp_attclient_attribute_write_t& m) override;
  void ble_rsp_attclient_read_long(const ble_rsp_attclient_read_long_t& m) override;
  void ble_rsp_attclient_prepare_write(const ble_rsp_attclient_prepare_write_t& m) override;
  void ble_rsp_attclient_execute_write(const ble_rsp_attclient_execute_write_t& m) override;
  void ble_rsp_sm_encrypt_start(const ble_rsp_sm_encrypt_start_t& m) override;
  void ble_rsp_gap_connect_direct(const ble_rsp_gap_connect_direct_t& m) override;
  void ble_rsp_gap_end_procedure(const ble_rsp_gap_end_procedure_t& m) override;
  void bgapi_port_failed(const std::string& reason) override;

 protected:
  void on_connection_completed(const std::shared_ptr<BLEConnection>& connection) override;
  void end_dongle_procedure() override { end_procedure(); }

 private:
  std::vector<BLEScanResponse> _scan(std::uint8_t mode, double timeout);
  void _refused(std::uint8_t connection, std::uint16_t result);

  std::vector<BLEScanResponse> _scan_responses;  // guarded by _state_mutex
  ProcedureManager _connect_cmd;                 // the dongle's response to the connect command
  ProcedureManager _end_procedure;               // the dongle's response to gap_end_procedure
  std::optional<std::uint8_t> _reserved_handle;  // from the connect command's response; _state_mutex
  std::optional<std::uint8_t> _kill_handle;      // a late connection on it is closed; _state_mutex
  bool _reserved_connected = false;              // the reserved handle's connection completed; _state_mutex
};

}  // namespace bgapi
