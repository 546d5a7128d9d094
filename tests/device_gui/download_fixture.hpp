#pragma once
// A simulated sensor (its resources and its signal storage) served over the in-memory link, for
// whole downloads: every connect() is a new connection on a fresh link, and cut() breaks the
// current one from any thread (a request hook of the sensor, a bucket callback of the job).

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "device_gui/download/download_job.hpp"
#include "sim/serial/sensor.hpp"
#include "tests/support/linked_server.hpp"

namespace brivane_test {

using namespace brivane_firmware_api;

struct LinkedSensor {
  explicit LinkedSensor(sim::SensorIdentity identity = {}, sim::SimulatedSensor::Clock clock = nullptr)
      : sensor(std::move(identity), std::move(clock)) {
    sensor.storage().set_link_dropper([this] { cut(); });
  }
  ~LinkedSensor() {
    sensor.set_request_hook(nullptr);
    served.disconnect();
  }

  std::shared_ptr<RestClient> connect() { return served.connect(); }
  // Breaks the current link from any thread (a request hook of the sensor, a bucket callback).
  void cut() { served.cut(); }
  void disconnect() { served.disconnect(); }
  int connections() const { return served.connections(); }

  sim::SimulatedSensor sensor;
  LinkedServer served{{sensor.module(), sensor.storage().module(), sensor.bootloader().module()},
                      {.attach = [this](const auto& t) { sensor.storage().attach(t); },
                       .detach = [this](const auto* t) { sensor.storage().detach(t); }}};
};

// Every note and failure of a download, as text lines.
struct RecordingNotes : device_gui::DownloadNotes {
  void text(const std::string& t) override { add(t); }
  void note(const device_gui::DownloadDevice&, const std::string& t) override { add(t); }
  void failure(const device_gui::DownloadDevice&, const std::string& t, const std::exception& e) override {
    add(t + " " + e.what());
  }
  void add(const std::string& t) {
    std::lock_guard lock(mutex);
    lines.push_back(t);
  }
  bool has(const std::string& t) const {
    std::lock_guard lock(mutex);
    for (const auto& l : lines) {
      if (l == t) return true;
    }
    return false;
  }
  bool has_prefix(const std::string& t) const {
    std::lock_guard lock(mutex);
    for (const auto& l : lines) {
      if (l.rfind(t, 0) == 0) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The files directly in a folder: name -> content.
inline std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = read_file(entry.path());
  }
  return out;
}

// A fresh empty folder under the test's temporary folder.
inline std::filesystem::path fresh_folder(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() / ("tavo-download-test-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// Options of a download into `folder` whose retries and polls wait no time, times in `zone`.
inline device_gui::DownloadOptions waitless_options(const std::filesystem::path& folder, const char* zone = "UTC") {
  device_gui::DownloadOptions o;
  o.save_folder = folder;
  o.zone = date::locate_zone(zone);
  o.sleep = [](std::chrono::duration<double>) {};
  o.storage.sleep = [](std::chrono::duration<double>) {};
  return o;
}

}  // namespace brivane_test
