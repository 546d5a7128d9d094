// One-way bulk transfer through two framing ends over the in-memory link with the BLE timing model
// (20-byte chunks, 4 chunks per 7.5 ms connection event), default settings.
//
//   bench_transmission [--bytes N]     (default 1 MiB of payload)
//
// Prints key=value lines, among them
//   goodput_ratio=<payload bytes per second / raw capacity of the model in that direction>
//   cpu_s_per_mb=<process CPU seconds per MiB of payload>
//   wakeups_per_mb=<times a thread of the process went to sleep, per MiB of payload>
// "MB" is a MiB (2^20 bytes) throughout. The CPU time is the whole process's (every thread: both
// framing ends, the link model, the consumers) from the first push until the last byte arrived.
// Nearly all of it is spent putting threads to sleep and waking them (the link is slow, the work
// per packet small), so cpu_s_per_mb is about wakeups_per_mb times what one sleep and wake-up costs
// on the machine; bench_wakeup measures that cost.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "bench/process_usage.hpp"
#include "brivane_firmware_api/link/transmission.hpp"
#include "sim/link/memory_stream.hpp"

namespace {

using namespace brivane_firmware_api;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  std::size_t total = 1 << 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) {
      total = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: %s [--bytes N]\n", argv[0]);
      return 2;
    }
  }

  sim::MemoryLinkOptions options;
  options.ble = sim::BleTiming{};  // 20-byte chunks, 4 per 7.5 ms event
  sim::MemoryLink link(options);
  TransmissionSerial host(link.a());
  TransmissionSerial device(link.b());
  const std::size_t packet_size = static_cast<std::size_t>(host.settings()->max_payload);

  std::mutex mutex;
  std::condition_variable cv;
  std::size_t received = 0;
  std::size_t errors = 0;
  Clock::time_point finished;
  std::thread consumer([&] {
    auto events = device.event_source();
    while (auto event = events.next()) {
      std::lock_guard lock(mutex);
      if (event->meta == Transmission::META_INCOMING) received += event->data.size();
      if (received >= total && finished == Clock::time_point{}) {
        finished = Clock::now();
        cv.notify_all();
      }
    }
    std::lock_guard lock(mutex);
    cv.notify_all();
  });
  std::thread error_watch([&] {
    auto events = host.event_source();
    while (auto event = events.next()) {
      std::lock_guard lock(mutex);
      if (finished == Clock::time_point{}) ++errors;
    }
  });

  host.start();
  device.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // priming settles

  brivane_bench::ProcessUsage usage_start = brivane_bench::process_usage();
  auto start = Clock::now();
  Bytes packet(packet_size);
  for (std::size_t sent = 0, n = 0; sent < total; sent += packet_size, ++n) {
    for (std::size_t k = 0; k < packet.size(); ++k) packet[k] = static_cast<std::uint8_t>(n + k);
    host.push(ByteView(packet).first(std::min(packet_size, total - sent)));
  }
  bool complete;
  {
    std::unique_lock lock(mutex);
    complete = cv.wait_for(lock, std::chrono::seconds(600), [&] { return finished != Clock::time_point{}; });
  }
  brivane_bench::ProcessUsage usage_end = brivane_bench::process_usage();
  double cpu = usage_end.cpu_seconds - usage_start.cpu_seconds;
  long sleeps = usage_end.sleeps - usage_start.sleeps;
  double seconds = std::chrono::duration<double>((complete ? finished : Clock::now()) - start).count();

  host.close();
  device.close();
  consumer.join();
  error_watch.join();

  double capacity = options.ble->bytes_per_second();
  double goodput = static_cast<double>(received) / seconds;
  double mib = static_cast<double>(received) / (1 << 20);
  std::printf("payload_bytes=%zu\n", received);
  std::printf("seconds=%.3f\n", seconds);
  std::printf("capacity_bytes_per_s=%.1f\n", capacity);
  std::printf("goodput_bytes_per_s=%.1f\n", goodput);
  std::printf("error_events=%zu\n", errors);
  std::printf("goodput_ratio=%.4f\n", goodput / capacity);
  std::printf("cpu_s_per_mb=%.4f\n", mib > 0 ? cpu / mib : 0.0);
  std::printf("wakeups_per_mb=%.0f\n", mib > 0 ? static_cast<double>(sleeps) / mib : 0.0);
  return complete ? 0 : 1;
}
