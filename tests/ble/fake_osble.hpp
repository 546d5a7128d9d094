#pragma once
// A scripted operating-system Bluetooth stack behind the OS-adapter client's seam, with a clock of
// its own. Every event of the stack is a timer of that clock; a clock thread fires the timers in
// time order, each only once the client's thread has finished what it was doing, so the fake time
// at which things happen is the same on every run whatever the machine's speed.
//
//   FakeOsStack stack;
//   stack.add_peripheral(byte_stream_peripheral("C4:11:22:33:12:34"));
//   auto client = stack.make_client();           // attached, clock running
//   client->scan_devices({...});                 // returns at fake time 3.0 (stack.now())

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brivane_firmware_api/ble/osble/osble_client.hpp"

namespace brivane_test {

using namespace brivane_firmware_api;

struct FakeCharacteristic {
  std::string uuid;  // full form, lower case as the stack reports it
  std::string service_uuid;
  bool notify = false;
  bool has_cccd = false;
  Bytes value;  // what a read returns
};

struct FakePeripheral {
  enum class Connect { succeed, never, fail };

  std::string address;
  std::optional<std::string> name;
  std::set<std::string> advertised_services;  // shortened forms
  std::map<std::uint16_t, Bytes> manufacturer_data;
  double seen_after = 0.05;  // seconds into a scan when its advertisement arrives
  bool in_range = true;

  Connect connect = Connect::succeed;
  osble::LinkError connect_error = osble::LinkError::connection;
  int mtu = 23;  // -1: the stack cannot tell
  std::vector<std::string> services;  // full form, lower case
  std::vector<FakeCharacteristic> characteristics;
  std::set<std::string> failing_details;  // services whose detail discovery fails
  bool fail_reads = false;
  bool hang_reads = false;  // a read is never answered
  // Runs on the client's thread for every write, with or without response.
  std::function<void(const std::string& char_uuid, const Bytes& value)> on_write;
};

// The byte-stream service of a sensor: …4201 notifies, …4202 takes writes.
FakePeripheral byte_stream_peripheral(const std::string& address, std::optional<std::string> name = "TAVO 12:34");

class FakeOsStack : public std::enable_shared_from_this<FakeOsStack> {
 public:
  FakeOsStack();
  ~FakeOsStack();

  // Script (before the client is made, or between calls).
  osble::AdapterCheck adapter;
  std::optional<osble::ScanError> scan_start_error;
  void add_peripheral(FakePeripheral peripheral);
  FakePeripheral& peripheral(const std::string& address);
  FakePeripheral peripheral_copy(const std::string& address);
  std::vector<FakePeripheral> peripherals_in_range();
  osble::AdapterCheck adapter_script();
  std::optional<osble::ScanError> scan_error_script();

  // A client on this stack, with its clock running; `call_margin` bounds its waits.
  std::shared_ptr<OsBleClient> make_client(OsBleClient::Options options = {});
  // Stops the clock; the test fixture calls it before the client goes.
  void stop_clock();

  double now();
  // Everything the stack was asked to do, as "<time> <what>" lines ("0.10 scan stop").
  std::vector<std::string> log();
  std::vector<std::string> log_matching(const std::string& prefix_of_what);
  std::size_t links_made();

  // The peripheral notifies a value of one of its characteristics (delivered when subscribed).
  void notify(const std::string& address, const std::string& char_uuid, const Bytes& value);
  // The peripheral drops the connection.
  void drop(const std::string& address);

  // Used by the fake's objects on the client's thread.
  struct Timer;
  std::shared_ptr<void> call_after(double seconds, std::function<void()> callback);
  void record(const std::string& what);

  struct LinkRecord;
  std::shared_ptr<LinkRecord> current_link(const std::string& address);
  void register_link(const std::string& address, const std::shared_ptr<LinkRecord>& link);

 private:
  void _clock_run(std::stop_token stop);

  std::mutex _mutex;
  std::condition_variable_any _changed;
  double _now = 0;
  std::uint64_t _sequence = 0;
  std::multimap<std::pair<double, std::uint64_t>, std::weak_ptr<Timer>> _timers;
  std::vector<std::string> _log;
  std::map<std::string, FakePeripheral> _peripherals;
  std::map<std::string, std::weak_ptr<LinkRecord>> _links;
  std::size_t _links_made = 0;
  std::weak_ptr<OsBleClient> _client;
  std::jthread _clock;
};

}  // namespace brivane_test
