// The BLE back ends at scale, on the simulated back end (virtual BLED112 dongles in this process).
//
// 1. A scan through the simulated back end with 500 sensors near one dongle: the time until the
//    client has heard every one of them, and how many it lists after decoding.
// 2. Three REST readers at once, each a job of the work executor on a dongle of its own with a
//    sensor of its own, against one reader alone: parallel dongles should add up.
//
// Prints key=value lines, among them
//   scan_devices_per_s=<sensors heard per second until all were heard>
//   scan_all_heard_s=<seconds from the scan's start until the dongle had heard every sensor>
//   scan_all_listed_s=<seconds from the scan's start until a scan result listed every sensor: a
//                      pass runs its full scan time and decodes at its end, and a pass that lists
//                      fewer than every sensor is followed by one twice as long (scan_passes=);
//                      -1 when none did>
//   multi_dongle_efficiency=<goodput of three readers / (3 * goodput of one reader alone)>
//
// Usage: bench_backends [SENSORS [SECONDS]]  (defaults 500 and 5)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/ble_service/byte_stream.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "device_gui/backend/executor.hpp"
#include "device_gui/backend/sim_backend.hpp"
#include "sim/fleet/fleet.hpp"

using namespace brivane_firmware_api;
using namespace device_gui;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void scan_benchmark(std::size_t sensors) {
  auto made = Clock::now();
  BleWorkExecutor executor(std::make_unique<SimBackend>(
      std::nullopt, SimFleetOptions{.sensors = sensors, .dongles = 1, .download_ready_every = 3, .recorded_buckets = 0, .seed = 1}));
  std::printf("scan_fleet_setup_s=%.3f\n", seconds_since(made));

  struct Outcome {
    double all_heard_s = -1;
    double pass_s = 0;
    int passes = 0;
    std::size_t heard = 0;
    std::size_t listed = 0;
  };
  auto outcome = executor
                     .submit("scan_pass",
                             [sensors](const BleClientPtr& client) {
                               auto dongle = dynamic_cast<Bled112Client&>(*client).dongle();
                               Outcome out;
                               std::atomic<bool> done{false};
                               auto start = Clock::now();
                               // Watches the dongle's reports while the scan runs.
                               std::thread watcher([&] {
                                 while (!done.load()) {
                                   std::set<Bytes> senders;
                                   for (const auto& r : dongle->scan_responses()) senders.insert(r.sender);
                                   out.heard = senders.size();
                                   if (out.all_heard_s < 0 && senders.size() >= sensors) out.all_heard_s = seconds_since(start);
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 }
                               });
                               double timeout = 3;
                               BleScanResult result;
                               while (true) {
                                 result = BleByteStream::static_scan_devices(*client, NotSet, std::nullopt, timeout);
                                 ++out.passes;
                                 if (result.devices.size() >= sensors || timeout >= 24) break;
                                 timeout *= 2;
                               }
                               out.pass_s = seconds_since(start);
                               done = true;
                               watcher.join();
                               out.listed = result.devices.size();
                               return out;
                             })
                     .result();
  std::printf("scan_sensors=%zu\n", sensors);
  std::printf("scan_heard=%zu\n", outcome.heard);
  std::printf("scan_listed=%zu\n", outcome.listed);
  std::printf("scan_all_heard_s=%.3f\n", outcome.all_heard_s);
  std::printf("scan_all_listed_s=%.3f\n", outcome.listed >= sensors ? outcome.pass_s : -1.0);
  std::printf("scan_passes=%d\n", outcome.passes);
  std::printf("scan_devices_per_s=%.1f\n", outcome.all_heard_s > 0 ? sensors / outcome.all_heard_s : 0.0);
}

// Body bytes read per second by `readers` jobs at once, each on its own dongle and sensor.
double read_goodput(BleWorkExecutor& executor, const std::vector<std::string>& addresses, double seconds) {
  const std::vector<std::string> paths = {"/cbta/settings", "/user/settings", "/version", "/fw"};
  auto job = [&](const BleClientPtr& client, const std::string& address) {
    auto rest = ble_device(client, false, address);
    RestClient::Scope scope(*rest);
    std::size_t bytes = 0;
    auto start = Clock::now();
    while (seconds_since(start) < seconds) {
      // Four requests in flight, so that the link, not the round trip, sets the pace.
      std::vector<std::shared_ptr<Request>> requests;
      for (const auto& path : paths) requests.push_back(rest->read(path));
      for (auto& r : requests) bytes += r->response().dump().size();
    }
    return bytes / seconds_since(start);
  };
  double total = 0;
  for (double rate : executor.map("read_resources", job, addresses)) total += rate;
  return total;
}

void multi_dongle_benchmark(double seconds) {
  BleWorkExecutor executor(std::make_unique<SimBackend>(
      std::nullopt, SimFleetOptions{.sensors = 3, .dongles = 3, .download_ready_every = 0, .recorded_buckets = 0, .seed = 2}));
  auto& fleet = dynamic_cast<SimBackend&>(executor.backend()).fleet();
  std::vector<std::string> addresses;
  for (auto* sensor : fleet.sensors()) addresses.push_back(sensor->address());

  double one = read_goodput(executor, {addresses[0]}, seconds);
  double three = read_goodput(executor, addresses, seconds);
  std::printf("one_dongle_goodput_bytes_per_s=%.0f\n", one);
  std::printf("three_dongles_goodput_bytes_per_s=%.0f\n", three);
  std::printf("multi_dongle_efficiency=%.3f\n", one > 0 ? three / (3 * one) : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t sensors = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 500;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  try {
    scan_benchmark(sensors);
    multi_dongle_benchmark(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backends failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
