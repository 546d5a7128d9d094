/*
 * Stands in for the BLE client and device with objects that answer at once on the calling thread.
 * A test sets counters and hooks beforehand, runs the layer under test, then reads the recorded
 * calls. Values reach that layer through the handler stored by subscribe(), which deliver() calls;
 * an empty optional marks the end of the connection.
 */
#pragma once
// A scripted BLE central and peripheral for tests of the layers above the back ends.

#include <atomic>
#include <map>
#include <mutex>

#include "brivane_firmware_api/ble/ble.hpp"

namespace brivane_test {

using namespace brivane_firmware_api;

struct FakeBleDevice : BleDevice {
  explicit FakeBleDevice(std::string addr, std::optional<std::string> device_name = std::nullopt)
      : _address(std::move(addr)), _name(std::move(device_name)) {}

  // Script
  int connect_failures = 0;          // the first N connects fail with BleConnectError
  // This is used up before discoveries_missing_out. With both at 1, the first call throws, the
  // second succeeds without the characteristic, and the third finds it.
  int discover_failures = 0;         // the first N discoveries fail with BleTimeoutError
  int discoveries_missing_out = 0;   // the first N discoveries lack the host-to-sensor characteristic
  int mtu_value = 23;
  std::function<void(ByteView)> on_write_no_response;  // may throw to simulate back-end failures
  bool fail_unsubscribe = false;
  std::set<std::string> advertised = {"00004200-F366-40B2-AC37-70CCE0AA83B1"};

  // Record
  std::atomic<int> connects{0}, disconnects{0}, discovers{0};
  std::vector<double> connect_timeouts;
  std::vector<Bytes> writes;
  std::vector<std::string> subscribe_log;  // "on:<handle>" / "off:<handle>"

  BleDevice& connect(double timeout, int, std::function<void(BleDevice&)>) override {
    ++connects;
    // Failed attempts are recorded as well: with connect_failures at 2, the third call connects
    // and three timeouts are listed.
    connect_timeouts.push_back(timeout);
    if (connect_failures > 0) {
      --connect_failures;
      throw BleConnectError("connection refused");
    }
    _connected = true;
    return *this;
  }
  BleDevice& disconnect() override {
    ++disconnects;
    // The exchange lets just one call see the change from connected to disconnected, so a repeated
    // disconnect is counted but does not deliver a second end marker.
    bool was = _connected.exchange(false);
    if (was) deliver(std::nullopt);
    return *this;
  }
  void discover_all(double) override {
    ++discovers;
    _has_out = true;
    if (discover_failures > 0) {
      --discover_failures;
      throw BleTimeoutError("discovery timed out");
    }
    if (discoveries_missing_out > 0) {
      --discoveries_missing_out;
      _has_out = false;
    }
  }
  BleHandle lookup_char_value_handle(const std::string& uuid, const std::optional<std::string>&) override {
    if (uuid == "00004201-F366-40B2-AC37-70CCE0AA83B1") return 0x11;
    // After a discovery that lacked this characteristic the look-up throws, until another
    // discover_all() sets _has_out again.
    if (uuid == "00004202-F366-40B2-AC37-70CCE0AA83B1" && _has_out) return 0x14;
    throw LookupError(uuid);
  }
  bool is_connected() override { return _connected; }
  void subscribe(BleHandle h, BleValueHandler handler, bool notifications, bool) override {
    std::lock_guard lock(_mutex);
    subscribe_log.push_back((notifications ? "on:" : "off:") + std::to_string(h));
    // The attempt is already logged at this point, and the old handler stays in place, so
    // deliver() still reaches it.
    if (!notifications && fail_unsubscribe) throw BleError("unsubscribe failed");
    _handler = std::move(handler);
  }
  void create_bond(double) override {}
  Bytes read(BleHandle) override { return {}; }
  void write(BleHandle, ByteView) override {}
  void write_no_response(BleHandle, ByteView value) override {
    // The hook runs before the lock is taken, so it may call deliver() to answer the write without
    // a deadlock. If it throws, the value is not added to writes.
    if (on_write_no_response) on_write_no_response(value);
    std::lock_guard lock(_mutex);
    writes.emplace_back(value.begin(), value.end());
  }
  std::string address() const override { return _address; }
  std::optional<std::string> name() const override { return _name; }
  std::set<std::string> ad_services() const override { return advertised; }
  int mtu() const override { return mtu_value; }

  // The peripheral notifies a value (std::nullopt: the connection is gone).
  void deliver(const std::optional<Bytes>& value) {
    BleValueHandler h;
    {
      // The handler is copied under the lock and called after its release, because it may itself
      // call subscribe() or write, which take the same mutex.
      std::lock_guard lock(_mutex);
      h = _handler;
    }
    if (h) h(value);
  }

 private:
  std::string _address;
  std::optional<std::string> _name;
  std::atomic<bool> _connected{false};
  bool _has_out = true;
  std::mutex _mutex;
  BleValueHandler _handler;
};

struct FakeBleClient : BleClient {
  std::vector<std::shared_ptr<FakeBleDevice>> in_range;
  std::vector<BleScanRequest> scans;
  std::vector<std::string> from_address_calls;
  std::atomic<int> starts{0}, closes{0};

  BleClient& start() override {
    ++starts;
    return *this;
  }
  BleClient& close() override {
    ++closes;
    return *this;
  }
  BleScanResult scan_devices(const BleScanRequest& request) override;
  BleDevicePtr device_from_address(const std::string& address, std::optional<BleAddressType>) override;
};

}  // namespace brivane_test
