// Signal-storage readouts through the whole BLE road: the virtual BLED112 dongle with one
// simulated sensor (7.5 ms connection interval, 4 notifications of 20 bytes per event), the BGAPI
// driver, the BLED112 client, the byte stream, the framing, REST and the bucket-stream router,
// then the splitter, the bucket checks and the time-series parser.
//
// Prints key=value lines, among them
//   stream_goodput_ratio=<payload bytes per second of the streamed readout / modelled capacity>
//   per_bucket_goodput_ratio=<the same for the per-bucket protocol>
//   host_cpu_share=<process CPU seconds per second of the streamed readout>
//   stream_fallbacks=<times the streamed readout gave up streaming for per-bucket reads; 0 on
//                    this clean link>
// Usage: bench_storage_readout [STREAM_KB [PER_BUCKET_KB [WINDOW_BYTES]]]   (defaults 240, 48, 512)
// WINDOW_BYTES is the sensor's framing window (unacknowledged bytes it may have in flight).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "brivane_firmware_api/core/log.hpp"

#include "bench/process_usage.hpp"
#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/storage/storage.hpp"
#include "sim/fleet/fleet.hpp"

using namespace brivane_firmware_api;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t INTERVAL = 6;  // 1.25 ms units: 7.5 ms
constexpr std::size_t BUCKET_SIZE = 1024;

// Storage log lines (a fallback, a skipped bucket) explain a bad figure; they go to stderr.
struct StderrLog : LogHandler {
  void emit(const LogRecord& record) override {
    std::fprintf(stderr, "[%s] %s\n", std::string(level_name(record.level)).c_str(), record.message.c_str());
  }
};

struct Run {
  std::size_t payload_bytes = 0;
  std::size_t buckets = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  bool streamed = false;
  std::size_t stream_fallbacks = 0;
};

// Reads the whole "cbta:d" chain once; 0 buckets means it failed.
Run read_once(sim::SensorFleet& fleet, sim::FleetSensor& sensor, bool streamed) {
  RestClientOptions client_options;
  client_options.request_timeout = 20;
  auto client = ble_with_bled112_device(fleet.port(), sensor.address(), 3, 3, std::nullopt, DEFAULT_CLIENT_KIND,
                                        client_options);
  if (!streamed) client->bucket_stream_router = nullptr;
  Run run;
  RestClient::Scope scope(*client);
  SignalStorage storage(client);
  ReadoutState state = storage.readout_initialize({"cbta:d"});
  // The first requests wait for the peripheral's faster connection parameters.
  storage.get_state();
  auto cpu = brivane_bench::process_usage().cpu_seconds;
  auto start = Clock::now();
  auto readout = storage.readout_stream_buckets(state);
  while (auto element = readout.next()) {
    if (!element->error.is_null()) {
      std::fprintf(stderr, "bucket %llu: %s\n", static_cast<unsigned long long>(element->seq),
                   element->error.dump().c_str());
      return {};
    }
    ++run.buckets;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu_seconds = brivane_bench::process_usage().cpu_seconds - cpu;
  run.streamed = readout.streamed_completely();
  run.stream_fallbacks = readout.stream_fallbacks();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  double stream_kb = argc > 1 ? std::atof(argv[1]) : 240;
  double per_bucket_kb = argc > 2 ? std::atof(argv[2]) : 48;
  int window = argc > 3 ? std::atoi(argv[3]) : 512;
  get_logger("brivane.device.storage").set_level(LogLevel::info);
  get_logger("brivane.device.storage").add_handler(std::make_shared<StderrLog>());

  sim::FleetSensorOptions options;
  options.preferred_interval = INTERVAL;
  options.timing.packets_per_event = 4;
  options.transmission_settings = TransmissionSettings(230, 8, window, 8, 2, /*ack_timeout=*/1.0);
  options.storage.bucket_size = BUCKET_SIZE;
  options.storage.bucket_count = 1024;
  options.storage.first_slot = 1000;
  options.storage.endpoints = {{"cbta:d", 0x0101, 0x0A01, 2, 9, 100000, 2, 1}};  // nine 16-bit columns
  sim::SensorFleet fleet;

  // Payload per bucket: a dense series filling the payload area.
  const std::size_t area = BUCKET_SIZE - BUCKET_OVERHEAD;
  const std::size_t psz = 18 + (area - 18) / 18 * 18;
  double capacity = options.timing.packets_per_event * options.timing.payload / (INTERVAL * 1.25e-3);

  auto& stream_sensor = fleet.add_sensor(options);
  stream_sensor.sensor().storage().record(static_cast<std::size_t>(stream_kb * 1000 / static_cast<double>(psz)) + 1);
  Run stream = read_once(fleet, stream_sensor, true);
  auto& bucket_sensor = fleet.add_sensor(options);
  bucket_sensor.sensor().storage().record(static_cast<std::size_t>(per_bucket_kb * 1000 / static_cast<double>(psz)) + 1);
  Run per_bucket = read_once(fleet, bucket_sensor, false);
  fleet.close();
  if (stream.buckets == 0 || per_bucket.buckets == 0 || !stream.streamed) {
    std::fprintf(stderr, "a readout failed (streamed: %zu buckets, %s, %zu fallbacks; per bucket: %zu buckets)\n",
                 stream.buckets, stream.streamed ? "streamed" : "not streamed", stream.stream_fallbacks,
                 per_bucket.buckets);
    return 1;
  }
  auto goodput = [&](const Run& r) { return static_cast<double>(r.buckets * psz) / r.seconds; };
  std::printf("bucket_size=%zu\n", BUCKET_SIZE);
  std::printf("sensor_window_bytes=%d\n", window);
  std::printf("payload_bytes_per_bucket=%zu\n", psz);
  std::printf("ble_link_capacity_bytes_per_s=%.0f\n", capacity);
  std::printf("stream_payload_bytes=%zu\n", stream.buckets * psz);
  std::printf("stream_seconds=%.2f\n", stream.seconds);
  std::printf("stream_goodput_bytes_per_s=%.0f\n", goodput(stream));
  std::printf("stream_goodput_ratio=%.3f\n", goodput(stream) / capacity);
  std::printf("host_cpu_share=%.3f\n", stream.cpu_seconds / stream.seconds);
  std::printf("stream_fallbacks=%zu\n", stream.stream_fallbacks);
  std::printf("per_bucket_payload_bytes=%zu\n", per_bucket.buckets * psz);
  std::printf("per_bucket_seconds=%.2f\n", per_bucket.seconds);
  std::printf("per_bucket_goodput_ratio=%.3f\n", goodput(per_bucket) / capacity);
  return 0;
}
