// Whole downloads of many sensors through the one download path, on the simulated back end:
// virtual BLED112 dongles at the 7.5 ms timing model (4 notifications of 20 bytes per connection
// event toward the host), each sensor's preview and logging data read, converted and saved.
//
//   bench_download [SENSORS_PER_DONGLE] [BUCKETS]
//
// Prints the payload bytes per second of one dongle alone and of three dongles together, their
// ratio over three (download_parallel_efficiency, ideally 1: the dongles share nothing but the
// host), and the process's CPU seconds per second of the three-dongle run (the simulated dongles
// and sensors run in the same process, so this is an upper bound for the host's share).

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "device_gui/backend/executor.hpp"
#include "device_gui/backend/sim_backend.hpp"
#include "device_gui/download/download_job.hpp"
#include "device_gui/download/executor_runner.hpp"
#include "sim/fleet/fleet.hpp"

using namespace device_gui;
namespace fs = std::filesystem;

namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct QuietNotes : DownloadNotes {
  void note(const DownloadDevice&, const std::string&) override {}
  void failure(const DownloadDevice& device, const std::string& text, const std::exception& e) override {
    std::fprintf(stderr, "[%s] %s %s\n", device.name.c_str(), text.c_str(), e.what());
  }
};

struct Figures {
  double bytes_per_s = 0;
  double cpu_share = 0;
  std::size_t files = 0;
  std::size_t stream_fallbacks = 0;
};

Figures run(std::size_t dongles, std::size_t per_dongle, std::size_t buckets) {
  BleWorkExecutor executor(std::make_unique<SimBackend>(
      std::nullopt, SimFleetOptions{.sensors = dongles * per_dongle, .dongles = dongles, .download_ready_every = 1,
                                    .recorded_buckets = buckets, .seed = 7,
                                    .varied_fill = false}));
  auto& fleet = dynamic_cast<SimBackend&>(executor.backend()).fleet();
  std::vector<DownloadDevice> devices;
  for (auto* sensor : fleet.sensors()) devices.push_back({sensor->name(), sensor->address(), nullptr, nullptr});
  const std::size_t bucket_size = sim::StorageSimOptions{}.bucket_size;

  fs::path folder = fs::temp_directory_path() / ("bench-download-" + std::to_string(dongles));
  fs::remove_all(folder);
  std::atomic<std::size_t> delivered{0};
  DownloadOptions options;
  options.save_folder = folder;
  options.zone = date::locate_zone("UTC");
  options.on_bucket = [&](std::string_view, std::uint64_t) { ++delivered; };
  ExecutorRunner runner(executor, {});
  QuietNotes notes;

  double cpu_before = cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  DownloadRun result = run_download(devices, false, options, notes, runner);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_before;

  Figures f;
  for (const auto* results : {&result.preview, &result.logging}) {
    for (const auto& r : *results) {
      if (r.file) ++f.files;
      f.stream_fallbacks += r.stream_fallbacks;
      if (r.outcome != DeviceOutcome::saved) std::fprintf(stderr, "%s %s: %s\n", r.device.c_str(), r.endpoint.c_str(), r.why.c_str());
    }
  }
  f.bytes_per_s = static_cast<double>(delivered.load() * (bucket_size - 34)) / seconds;
  f.cpu_share = cpu / seconds;
  std::printf("dongles=%zu sensors=%zu buckets_delivered=%zu files=%zu seconds=%.2f\n", dongles, devices.size(),
              delivered.load(), f.files, seconds);
  fs::remove_all(folder);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t per_dongle = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 4;
  std::size_t buckets = argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 96;
  try {
    Figures one = run(1, per_dongle, buckets);
    Figures three = run(3, per_dongle, buckets);
    std::printf("one_dongle_payload_bytes_per_s=%.0f\n", one.bytes_per_s);
    std::printf("three_dongles_payload_bytes_per_s=%.0f\n", three.bytes_per_s);
    std::printf("download_parallel_efficiency=%.3f\n", one.bytes_per_s > 0 ? three.bytes_per_s / (3 * one.bytes_per_s) : 0.0);
    std::printf("download_host_cpu_share=%.3f\n", three.cpu_share);
    std::printf("stream_fallbacks=%zu\n", one.stream_fallbacks + three.stream_fallbacks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_download failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
