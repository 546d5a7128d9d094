#pragma once
// The BLE central on the adapter that the operating system manages.
//
//   auto client = std::make_shared<OsBleClient>();   // Qt Bluetooth on the client's own thread
//   client->start();                                  // throws when there is no usable adapter
//   auto found = client->scan_devices({.service_uuid = "00004200-F366-40B2-AC37-70CCE0AA83B1"});
//
// Every object of the Bluetooth stack lives on one thread owned by the client (started by the
// constructor, ended by the destructor); the blocking operations of the BLE model are handed to
// that thread and waited for, each with a bound, so a stack that stops answering fails the call
// instead of hanging the caller. One client serves several jobs at once.
//
// The thread needs a Qt application object. A program that has one (the window's QApplication)
// keeps it; in a program without one (tavo-cli) the first client starts a process-wide thread that
// holds a QCoreApplication until the program ends.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/ble/osble/osble_seam.hpp"

namespace brivane_firmware_api {

// The operating system's Bluetooth support itself is missing (no system bus, no Bluetooth
// service), as opposed to an adapter that is absent or switched off.
class OsBleSupportMissingError : public BleError {
 public:
  using BleError::BleError;
};

inline constexpr const char* OSBLE_NO_USABLE_ADAPTER = "No usable Bluetooth adapter found. Is Bluetooth switched on?";
inline constexpr const char* OSBLE_COULD_NOT_START = "Could not start BLE device";

// The text of OsBleSupportMissingError for what was found missing.
std::string osble_support_missing_message(const std::string& detail);

class OsBleClient : public BleClient {
 public:
  // Makes the stack; called on the client's thread, where every object of the stack must live.
  using CentralFactory = std::function<std::unique_ptr<osble::Central>()>;

  struct Options {
    // Report the devices' real addresses on macOS instead of per-host identifiers; absent: the
    // platform's default (true on macOS only).
    std::optional<bool> use_bdaddr;
    // How much longer than its own time-out a blocking call waits for the client's thread before
    // it gives up on a stack that does not answer. Calls without a time-out of their own (read,
    // write, subscribe, disconnect) wait this long.
    double call_margin = 10;
  };

  // The operating system's stack through Qt Bluetooth.
  OsBleClient();
  // Another stack (tests) or other options; a null factory means Qt Bluetooth.
  explicit OsBleClient(Options options, CentralFactory factory = nullptr);
  ~OsBleClient() override;
  OsBleClient(const OsBleClient&) = delete;
  OsBleClient& operator=(const OsBleClient&) = delete;

  // Proves the adapter usable: the stack must be there (else OsBleSupportMissingError), an adapter
  // must be present and switched on (else BleError OSBLE_NO_USABLE_ADAPTER), and a 0.1 s discovery
  // must run (else BleError OSBLE_COULD_NOT_START).
  OsBleClient& start() override;
  // Clears the running flag; the thread goes on and connections are not touched, so the client
  // can be started again.
  OsBleClient& close() override;
  // Scans for `timeout` seconds, checking every 0.1 s whether the wanted address was seen (which
  // ends the scan). The address must match exactly, case included.
  BleScanResult scan_devices(const BleScanRequest& request) override;
  // A device seen by a scan of this client keeps what it advertised; any other address gives a
  // device with no name and no advertised services, connected by address.
  BleDevicePtr device_from_address(const std::string& device_address,
                                   std::optional<BleAddressType> address_type = std::nullopt) override;

  bool running() const;
  bool use_bdaddr() const;

  // Runs `fn` on the client's thread and waits for it (up to the call margin). Throws what `fn`
  // throws.
  void run_on_thread(std::function<void()> fn);

  struct Core;

 private:
  std::shared_ptr<Core> _core;
};

class OsBleDevice : public BleDevice {
 public:
  static constexpr double DEFAULT_CONNECT_TIMEOUT = 5;

  struct State;
  OsBleDevice(std::shared_ptr<OsBleClient::Core> core, osble::Peer peer);
  ~OsBleDevice() override;

  // Connects and discovers every service with its characteristics within `timeout`. The client
  // does not retry: `retry_count` must be 0 and `init_fn` absent (NotSupportedError).
  OsBleDevice& connect(double timeout = DEFAULT_CONNECT_TIMEOUT, int retry_count = 0,
                       std::function<void(BleDevice&)> init_fn = nullptr) override;
  OsBleDevice& disconnect() override;
  // Checks that the database found while connecting holds a service.
  void discover_all(double timeout = 10) override;
  BleHandle lookup_char_value_handle(const std::string& uuid_value,
                                     const std::optional<std::string>& service_uuid = std::nullopt) override;
  bool is_connected() override;
  // Notifications only (indications: NotSupportedError). Handlers run on the client's thread and
  // must not block; each is called once with an absent value when the connection is lost.
  void subscribe(BleHandle value_handle, BleValueHandler handler = nullptr, bool notifications = false,
                 bool indications = false) override;
  // Bonding is left to the operating system: always NotSupportedError.
  void create_bond(double timeout = 2) override;
  Bytes read(BleHandle handle) override;
  void write(BleHandle handle, ByteView value) override;
  void write_no_response(BleHandle handle, ByteView value) override;
  std::string address() const override { return _peer.address; }
  std::optional<std::string> name() const override { return _peer.name; }
  std::set<std::string> ad_services() const override;
  // The stack's negotiated MTU, never below 23; 23 while not connected.
  int mtu() const override;
  std::optional<Advertisement> advertisement() const override { return _peer.advertisement; }

 private:
  std::shared_ptr<OsBleClient::Core> _core;
  osble::Peer _peer;
  std::shared_ptr<State> _state;
};

}  // namespace brivane_firmware_api
