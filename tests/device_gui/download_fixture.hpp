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

#include "brivane_firmware_api/core/event_loop.hpp"
#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/rest_server.hpp"
#include "device_gui/download/download_job.hpp"
#include "sim/serial/sensor.hpp"
#include "tests/support/memory_stream.hpp"

namespace brivane_test {

using namespace brivane_firmware_api;

struct LinkedSensor {
  explicit LinkedSensor(sim::SensorIdentity identity = {}, sim::SimulatedSensor::Clock clock = nullptr)
      : sensor(std::move(identity), std::move(clock)) {
    sensor.storage().set_link_dropper([this] { cut(); });
  }
  ~LinkedSensor() {
    sensor.set_request_hook(nullptr);
    disconnect();
  }

  std::shared_ptr<RestClient> connect() {
    disconnect();
    {
      std::lock_guard lock(link_mutex);
      link = std::make_unique<MemoryLink>();
    }
    TransmissionSettings settings(230, 8, 512, 8, 2, /*ack_timeout=*/0.3);
    device = std::make_shared<TransmissionSerial>(link->b(), settings);
    server = std::make_unique<JsonRestServer>(device, nullptr, &device_loop.loop());
    server->register_module(sensor.module());
    server->register_module(sensor.storage().module());
    server->register_module(sensor.bootloader().module());
    sensor.storage().attach(device);
    server->start();
    RestClientOptions options;
    options.request_timeout = 5;
    client = stack_rest_client(std::make_shared<TransmissionSerial>(link->a(), settings), "rest:pjt", options);
    client->start();
    ++connections;
    return client;
  }

  void cut() {
    std::lock_guard lock(link_mutex);
    if (link) link->cut();
  }

  void disconnect() {
    if (client) client->stop();
    client.reset();
    if (device) sensor.storage().detach(device.get());
    if (server && (server->running() || server->accepting())) server->stop();
    server.reset();
    if (device) device->close();
    device.reset();
    std::lock_guard lock(link_mutex);
    link.reset();
  }

  sim::SimulatedSensor sensor;
  std::mutex link_mutex;
  EventLoopThread device_loop{"device"};
  std::unique_ptr<MemoryLink> link;
  std::shared_ptr<TransmissionSerial> device;
  std::unique_ptr<JsonRestServer> server;
  std::shared_ptr<RestClient> client;
  int connections = 0;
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

}  // namespace brivane_test
