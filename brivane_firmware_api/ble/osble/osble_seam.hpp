#pragma once
// The few operations of the operating system's Bluetooth stack that the OS-adapter client needs,
// in our own types. The real implementation wraps the Qt Bluetooth classes (osble_qt.hpp); tests
// put a scripted stack behind the same interface, so the client's logic runs without a radio.
//
// Threading: every object of the seam is made, used and destroyed on the client's own thread,
// and every event it reports arrives on that thread, possibly from inside the call that caused it
// (a stack may report a failure before returning).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble/ble.hpp"

namespace brivane_firmware_api::osble {

// A device as the stack knows it.
struct Peer {
  std::string address;              // as the stack writes it
  std::optional<std::string> name;  // absent when unknown
  // What it advertised; absent for a device made from an address alone.
  std::optional<Advertisement> advertisement;
  // The stack's own record of the device (from a scan), which a connection is made for when
  // present; absent: connect by address.
  std::shared_ptr<const void> platform;
};

enum class AdapterStatus {
  usable,
  no_adapter,       // the stack runs but lists no adapter
  powered_off,      // the adapter exists and is switched off
  support_missing,  // the stack itself is not there (no system bus, no Bluetooth service)
};

struct AdapterCheck {
  AdapterStatus status = AdapterStatus::usable;
  std::string detail;  // what was found missing, for support_missing
};

// The stack's discovery failures.
enum class ScanError {
  powered_off,
  invalid_adapter,
  input_output,
  unsupported_platform,
  unsupported_method,
  location_off,
  missing_permissions,
  unknown,
};
std::string_view to_string(ScanError error);

// Low-energy discovery of advertising devices.
class Scanner {
 public:
  struct Events {
    std::function<void(const Peer&)> detected;  // every advertisement seen, repeats included
    std::function<void(ScanError)> failed;      // the scan has stopped
  };
  virtual ~Scanner() = default;
  // `seconds` 0: until stop().
  virtual void start(double seconds) = 0;
  virtual void stop() = 0;
  // Every device seen since start, one entry per address, with its latest advertisement.
  virtual std::vector<Peer> discovered() const = 0;
};

// The stack's connection failures.
enum class LinkError {
  unknown_remote_device,
  network,
  invalid_adapter,
  connection,
  remote_host_closed,
  authorization,
  missing_permissions,
  unknown,
};
std::string_view to_string(LinkError error);

// Failures of an operation on a connected device's GATT database.
enum class GattError {
  operation,  // the operation is not possible now (wrong state, unknown characteristic)
  characteristic_read,
  characteristic_write,
  descriptor_write,
  unknown,
};
std::string_view to_string(GattError error);

// One connection to one device, with its GATT database once discovered.
class Link {
 public:
  struct Characteristic {
    BleHandle handle = 0;      // the stack's handle, unique within the link
    std::string uuid;          // full form, in the stack's case
    std::string service_uuid;  // full form, in the stack's case
    bool notify = false;
    bool indicate = false;
    bool has_cccd = false;  // a client characteristic configuration descriptor was discovered
  };

  struct Events {
    std::function<void()> connected;
    std::function<void()> disconnected;
    std::function<void(LinkError)> failed;
    std::function<void()> services_discovered;
    // A service's characteristics and descriptors are known (`ok`), or their discovery failed.
    std::function<void(const std::string& service_uuid, bool ok)> details_discovered;
    std::function<void(BleHandle, const Bytes&)> notified;
    std::function<void(BleHandle, const Bytes&)> read_done;
    std::function<void(BleHandle)> written;        // a write with response was confirmed
    std::function<void(BleHandle)> cccd_written;   // the configuration descriptor was written
    std::function<void(GattError)> gatt_failed;    // the oldest outstanding GATT operation failed
  };

  virtual ~Link() = default;
  virtual void connect_to_device() = 0;
  virtual void disconnect_from_device() = 0;
  virtual bool is_connected() const = 0;
  virtual void discover_services() = 0;
  virtual std::vector<std::string> services() const = 0;
  virtual void discover_details(const std::string& service_uuid) = 0;
  // Of every service whose details are known.
  virtual std::vector<Characteristic> characteristics() const = 0;
  // The negotiated ATT MTU; -1 when the stack cannot tell.
  virtual int mtu() const = 0;
  virtual void read(BleHandle handle) = 0;
  // Without response the write counts as done once taken; no `written` follows.
  virtual void write(BleHandle handle, const Bytes& value, bool with_response) = 0;
  virtual void write_cccd(BleHandle handle, const Bytes& value) = 0;
};

// The stack as a whole: adapter check, scanners, connections, and the timers of the client's
// thread (the tests run the client on a clock of their own).
class Central {
 public:
  virtual ~Central() = default;
  virtual AdapterCheck check_adapter() = 0;
  virtual std::unique_ptr<Scanner> make_scanner(Scanner::Events events) = 0;
  virtual std::unique_ptr<Link> make_link(const Peer& peer, Link::Events events) = 0;
  // A device known by its address alone (no name, no advertisement, no platform record).
  virtual Peer peer_from_address(const std::string& address) = 0;

  // Seconds on a monotonic clock.
  virtual double now() = 0;
  // Runs `callback` on the client's thread after `seconds`; the returned token cancels it when
  // destroyed.
  virtual std::shared_ptr<void> call_after(double seconds, std::function<void()> callback) = 0;
};

}  // namespace brivane_firmware_api::osble
