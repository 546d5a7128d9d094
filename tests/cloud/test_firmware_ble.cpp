// Firmware uploads through the whole BLE road (virtual BLED112, driver, byte stream, framing,
// REST) against the simulated bootloader: each schedule ends with exactly the image flashed, or a
// clear error with the old version still running, and an upload broken by a lost link resumes on
// a new connection without a second erase.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "brivane_firmware_api/cloud/firmware_update.hpp"
#include "sim/fleet/fleet.hpp"

using namespace brivane_firmware_api;

namespace {

struct Schedule {
  const char* name;
  sim::BootloaderFaults faults;
  std::string error;  // "" = success on the first connection
  bool resumes;       // after the failure, run() again on a new connection succeeds
};

TEST(FirmwareOverBle, SchedulesEndWithTheImageOrAClearErrorAndTheOldVersion) {
  Bytes image = sim::make_firmware_image("TAVO-SIM-0001", "0.5.0", 5000);
  std::vector<Schedule> schedules = {
      {"clean", {}, "", false},
      {"link lost mid-upload", {.drop_link_after_bytes = 2500}, "502", true},
      {"chunk refused", {.refuse_chunk_at = 1280}, "503", true},
      {"max_chunk_size 0", {.reported_max_chunk_size = 0}, "\"max_chunk_size\" of 0", false},
  };
  for (const auto& s : schedules) {
    SCOPED_TRACE(s.name);
    sim::SensorFleet fleet(sim::SensorFleet::Options{.seed = 5});
    sim::FleetSensorOptions options;
    options.bootloader.erase_time = std::chrono::milliseconds(30);
    options.bootloader.faults = s.faults;
    auto& sensor = fleet.add_sensor(options);
    auto& bootloader = sensor.sensor().bootloader();
    std::string old_version = bootloader.version();

    auto connect = [&] {
      RestClientOptions client_options;
      // Far above what any answer takes, so only the schedule's fault can end a request; a short
      // one let a loaded machine's slow answer end as a time-out instead.
      client_options.request_timeout = 30;
      return ble_with_bled112_device(fleet.port(), sensor.address(), 1.0, 3, TransmissionSettings(230, 8, 512, 8, 2, 1.0),
                                     DEFAULT_CLIENT_KIND, client_options);
    };
    FirmwareUploadOptions upload_options;
    upload_options.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    FirmwareUpload upload(std::make_shared<std::istringstream>(std::string(image.begin(), image.end())),
                          static_cast<std::int64_t>(image.size()), {}, "/fw", upload_options);
    std::string error;
    {
      auto client = connect();
      RestClient::Scope scope(*client);
      try {
        upload.run(*client);
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (client->settings() != nullptr) {
        EXPECT_EQ(client->settings()->max_pending_bytes.load(), 512);
      }
    }
    if (s.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(bootloader.flashed_image(), image);
      EXPECT_EQ(bootloader.version(), "0.5.0");
      continue;
    }
    EXPECT_NE(error.find(s.error), std::string::npos) << error;
    EXPECT_EQ(bootloader.version(), old_version);
    EXPECT_EQ(bootloader.flash_count(), 0);
    if (s.resumes) {
      auto client = connect();
      RestClient::Scope scope(*client);
      upload.run(*client);
      EXPECT_EQ(bootloader.erase_count(), 1);
      EXPECT_EQ(bootloader.flashed_image(), image);
      EXPECT_EQ(client->read("/version")->response()["version"], "0.5.0");
    }
  }
}

}  // namespace
