// A firmware upload through the whole BLE road: the virtual BLED112 dongle with one simulated
// sensor, the BGAPI driver, the BLED112 client, the byte stream, the serial framing and REST on
// both ends, at 7.5 ms with 4 write commands of 20 bytes per event toward the sensor. The sensor
// says it takes chunks of any size, so the chunks are as large as one frame allows.
//
// Prints key=value lines, among them
//   fw_upload_goodput_ratio=<image bytes per second / modelled link capacity toward the sensor>
//   fw_upload_bound_ratio=<chunk bytes / bytes of its frame on the link: what the format allows>
// The time runs from the first chunk write to the answer of the last (the erase and the flash
// command are left out).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/cloud/firmware_update.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "sim/fleet/fleet.hpp"

using namespace brivane_firmware_api;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::size_t bytes = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 96 * 1024;
  constexpr std::uint16_t INTERVAL = 6;  // 1.25 ms units: 7.5 ms

  sim::SensorFleet fleet;
  sim::FleetSensorOptions options;
  options.preferred_interval = INTERVAL;
  options.timing.packets_per_event = 4;
  options.bootloader.max_chunk_size = 4096;
  options.bootloader.flash_size = static_cast<std::int64_t>(bytes) + 4096;
  options.bootloader.erase_time = std::chrono::milliseconds(10);
  auto& sensor = fleet.add_sensor(options);
  Bytes image = sim::make_firmware_image("TAVO-SIM-0001", "0.5.0",
                                         bytes - sim::FIRMWARE_HEADER_BYTES - sim::FIRMWARE_HASH_BYTES);

  RestClientOptions client_options;
  client_options.request_timeout = 20;
  auto client = ble_with_bled112_device(fleet.port(), sensor.address(), 3, 3, std::nullopt, DEFAULT_CLIENT_KIND,
                                        client_options);
  double elapsed = 0;
  std::size_t link_bytes = 0;
  int chunk = 0;
  try {
    RestClient::Scope scope(*client);
    // The first requests wait for the peripheral's faster connection parameters.
    for (int i = 0; i < 4; ++i) client->read("/version")->wait(false);
    chunk = FirmwareUpload::frame_chunk_limit("/fw", static_cast<std::int64_t>(bytes), client->settings()->max_payload);
    // The clock starts when the erase has ended (its −1 and 0 reports come before any chunk).
    Clock::time_point start{};
    FirmwareUploadOptions upload_options;
    std::size_t link_before = 0;
    FirmwareUpload upload(std::make_shared<std::istringstream>(std::string(image.begin(), image.end())),
                          static_cast<std::int64_t>(image.size()),
                          [&](double p) {
                            if (p < 0) return;
                            if (start == Clock::time_point{}) {
                              start = Clock::now();
                              link_before = sensor.bytes_from_host();
                            }
                            if (p >= 1.0) {
                              elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                              link_bytes = sensor.bytes_from_host() - link_before;
                            }
                          },
                          "/fw", upload_options);
    // A first report at 0 marks the start: the upload reports only every 2 s on its own.
    upload.run(*client);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "upload failed: %s\n", e.what());
    return 1;
  }
  if (sensor.sensor().bootloader().flashed_image() != image) {
    std::fprintf(stderr, "the sensor did not end with the image\n");
    return 1;
  }
  double capacity = options.timing.packets_per_event * options.timing.payload / (INTERVAL * 1.25e-3);
  double goodput = static_cast<double>(bytes) / elapsed;
  std::string uri = "/fw/" + std::to_string(bytes) + "/" + std::to_string(chunk);
  double frame = static_cast<double>(
      PacketJsonTransfer::put(uri, Json{{"d", std::string((chunk + 2) / 3 * 4, 'A')}}).buffer.size() + 6);
  std::printf("fw_upload_image_bytes=%zu\n", bytes);
  std::printf("fw_upload_chunk_bytes=%d\n", chunk);
  std::printf("fw_upload_seconds=%.2f\n", elapsed);
  std::printf("fw_upload_goodput_bytes_per_s=%.0f\n", goodput);
  std::printf("fw_link_capacity_bytes_per_s=%.0f\n", capacity);
  std::printf("fw_upload_goodput_ratio=%.3f\n", goodput / capacity);
  std::printf("fw_upload_bound_ratio=%.3f\n", chunk / frame);
  std::printf("fw_link_use_ratio=%.3f\n", static_cast<double>(link_bytes) / elapsed / capacity);
  fleet.close();
  return 0;
}
