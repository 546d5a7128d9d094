// The whole BLE road under load: the virtual BLED112 dongle with one simulated sensor, the BGAPI
// driver, the BLED112 client, the byte stream, the serial framing and REST on both ends. The
// connection runs at 7.5 ms with 4 notifications per event; the host keeps 8 reads of different
// resources of about 200 bytes each in flight, round after round.
//
// Prints key=value lines, among them
//   ble_rest_goodput_ratio=<answer body bytes per second / modelled link capacity toward the host>
//   ble_link_use_ratio=<bytes that crossed the link toward the host per second / that capacity>
// The link's bytes are counted where the simulated sensor hands its notifications to the dongle;
// an answer's body counts with the size of the wire text its resource answers (measured once,
// before the timed part).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <atomic>
#include <string>
#include <vector>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "sim/fleet/fleet.hpp"

using namespace brivane_firmware_api;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  constexpr int URIS = 8;
  constexpr std::uint16_t INTERVAL = 6;  // 1.25 ms units: 7.5 ms

  // Eight resources, each answering a JSON map of about 200 bytes.
  auto module = std::make_shared<RestModule>("bench", "Records");
  std::vector<std::size_t> body_bytes(URIS);
  for (int i = 0; i < URIS; ++i) {
    Json value = {{"index", i}, {"text", std::string(170, static_cast<char>('a' + i))}};
    body_bytes[i] = dump_wire_json(value).size();
    module->route("get_record_" + std::to_string(i), "/bench/record" + std::to_string(i), "R",
                  [value](const HandlerArgs&) { return value; });
  }

  sim::SensorFleet fleet;
  sim::FleetSensorOptions options;
  options.preferred_interval = INTERVAL;
  options.timing.packets_per_event = 4;
  options.modules = {module};
  auto& sensor = fleet.add_sensor(options);

  RestClientOptions client_options;
  client_options.request_timeout = 20;
  auto client = ble_with_bled112_device(fleet.port(), sensor.address(), 3, 3, std::nullopt, DEFAULT_CLIENT_KIND,
                                        client_options);
  std::size_t payload_bytes = 0;
  std::size_t answers = 0;
  std::size_t link_bytes = 0;
  double elapsed = 0;
  {
    RestClient::Scope scope(*client);
    // The first reads wait for the peripheral's faster connection parameters.
    for (int i = 0; i < URIS; ++i) client->read("/bench/record" + std::to_string(i))->wait(false);
    // One reader per resource, each issuing its next read as soon as its answer is in, so that
    // eight requests stay in flight.
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::size_t link_bytes_before = sensor.bytes_to_host();
    auto start = Clock::now();
    std::vector<std::thread> readers;
    for (int i = 0; i < URIS; ++i) {
      readers.emplace_back([&, i] {
        std::string uri = "/bench/record" + std::to_string(i);
        while (!failed && std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
          auto request = client->read(uri);
          request->wait(false);
          if (request->status_code() != STATUS_CODE_OK) {
            std::fprintf(stderr, "GET %s failed: %s\n", uri.c_str(), request->status_message().c_str());
            failed = true;
            return;
          }
          std::lock_guard lock(mutex);
          payload_bytes += body_bytes[i];
          ++answers;
        }
      });
    }
    for (auto& reader : readers) reader.join();
    if (failed) return 1;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    link_bytes = sensor.bytes_to_host() - link_bytes_before;
  }
  double capacity = options.timing.packets_per_event * options.timing.payload / (INTERVAL * 1.25e-3);
  double goodput = static_cast<double>(payload_bytes) / elapsed;
  std::printf("ble_rest_answers=%zu\n", answers);
  std::printf("ble_rest_answer_bytes_mean=%.1f\n", answers ? static_cast<double>(payload_bytes) / answers : 0.0);
  std::printf("ble_rest_goodput_bytes_per_s=%.0f\n", goodput);
  std::printf("ble_link_capacity_bytes_per_s=%.0f\n", capacity);
  std::printf("ble_rest_goodput_ratio=%.3f\n", goodput / capacity);
  std::printf("ble_link_bytes_to_host=%zu\n", link_bytes);
  std::printf("ble_link_use_ratio=%.3f\n", static_cast<double>(link_bytes) / elapsed / capacity);
  fleet.close();
  return 0;
}
