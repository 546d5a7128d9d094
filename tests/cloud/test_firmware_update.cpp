// The firmware update over the in-memory link against the simulated bootloader: the window
// sizing, the chunking example, a table of fault schedules (every run ends with exactly the
// image flashed, or a clear error with the old version still running, and the window restored),
// the refusals before the erase, and a whole update from the fake server.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>
#include <sstream>

#include "brivane_firmware_api/cloud/firmware_update.hpp"
#include "sim/firmware/image.hpp"
#include "tests/cloud/sensor_fixture.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::LinkedSensor;
using brivane_test::MemoryLinkOptions;

namespace {

std::shared_ptr<std::istream> stream_of(const Bytes& bytes) {
  return std::make_shared<std::istringstream>(std::string(bytes.begin(), bytes.end()));
}

FirmwareUploadOptions quick() {
  FirmwareUploadOptions o;
  o.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  return o;
}

sim::SensorIdentity identity_with(int rx_window = 2048, sim::BootloaderOptions bootloader = {}) {
  sim::SensorIdentity id;
  id.rx_window = rx_window;
  id.bootloader = bootloader;
  id.bootloader.erase_time = std::chrono::milliseconds(30);
  return id;
}

// A valid image of exactly `size` bytes.
Bytes image_of(std::size_t size, const std::string& version = "0.5.0") {
  return sim::make_firmware_image("TAVO-SIM-0001", version, size - sim::FIRMWARE_HEADER_BYTES - sim::FIRMWARE_HASH_BYTES);
}

TEST(FirmwareWindow, SizedToTheSensorsReceiveWindowAndRestored) {
  struct Case {
    int rx_window;
    int widened;  // 512: unchanged
  } cases[] = {{2000, 1889}, {400, 237}, {200, 512}, {0, 512}, {-5, 512}, {100000, 1889}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rx_window);
    LinkedSensor linked(identity_with(c.rx_window));
    auto client = linked.connect();
    TransmissionSettings* settings = client->settings();
    ASSERT_NE(settings, nullptr);
    auto restore = FirmwareUpload::_widen_transport_window(*client);
    EXPECT_EQ(settings->max_pending_bytes.load(), c.widened);
    EXPECT_EQ(static_cast<bool>(restore), c.widened != 512);
    if (restore) restore();
    EXPECT_EQ(settings->max_pending_bytes.load(), 512);
  }
}

TEST(FirmwareUpload, ThousandBytesInChunksOf128) {
  LinkedSensor linked(identity_with());
  auto client = linked.connect();
  Bytes image = image_of(1000);
  std::vector<double> progress;
  FirmwareUpload upload(stream_of(image), 1000, [&](double p) { progress.push_back(p); }, "/fw", quick());
  upload.run(*client);

  auto writes = linked.sensor.bootloader().chunk_writes();
  std::vector<std::pair<std::int64_t, std::int64_t>> expected;
  for (int i = 0; i < 7; ++i) expected.emplace_back(i * 128, 128);
  expected.emplace_back(896, 104);
  std::sort(writes.begin(), writes.end());
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(linked.sensor.bootloader().flashed_image(), image);
  EXPECT_EQ(linked.sensor.bootloader().version(), "0.5.0");
  EXPECT_EQ(client->read("/version")->response()["version"], "0.5.0");  // the new version runs
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front(), -1);
  EXPECT_EQ(progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(client->settings()->max_pending_bytes.load(), 512);

  // Without a size there is no progress at all.
  progress.clear();
  FirmwareUpload unsized(stream_of(image), -1, [&](double p) { progress.push_back(p); }, "/fw", quick());
  unsized.run(*client);
  EXPECT_TRUE(progress.empty());
}

TEST(FirmwareUpload, ChunksFitOneFrame) {
  // 236 bytes of frame hold at most 150 image bytes in a chunk write near offset 1000.
  EXPECT_EQ(FirmwareUpload::frame_chunk_limit("/fw", 1000, 230), 150);
  EXPECT_LT(FirmwareUpload::frame_chunk_limit("/fw", 10'000'000, 230), 150);
  EXPECT_EQ(FirmwareUpload::frame_chunk_limit("/fw", 1000, 20), 0);
}

struct Schedule {
  const char* name;
  MemoryLinkOptions link;
  sim::BootloaderFaults faults;
  Bytes image;
  std::int64_t announced;  // the size handed to the upload
  std::string error;       // "" = the update succeeds; "*" = it may fail and resume; else a part of the error text
  bool erased;             // whether the sensor was erased before the failure
  bool resumes = false;    // after the failure, run() again on a new connection succeeds
  std::int64_t max_chunk = 128;  // what the sensor takes
};

TEST(FirmwareUpload, FaultSchedules) {
  Bytes good = image_of(6000);
  Bytes bad_hash = good;
  bad_hash[3000] ^= 0x5A;
  MemoryLinkOptions lossy;
  lossy.a_to_b = {.seed = 3, .drop = 0.0005, .corrupt = 0.0005};
  lossy.b_to_a = {.seed = 4, .drop = 0.0005, .corrupt = 0.0005};
  auto with = [](auto change) {
    sim::BootloaderFaults f;
    change(f);
    return f;
  };
  std::vector<Schedule> schedules = {
      {"clean", {}, {}, good, 6000, "", true},
      // A frame lost twice ends its request with a negative acknowledge; the upload then goes on
      // from its committed position on the next connection.
      {"lossy link", lossy, {}, good, 6000, "*", true, true},
      {"big max_chunk_size is clamped to the frame", {}, {}, good, 6000, "", true, false, 4096},
      {"max_chunk_size larger than the sensor takes", {}, with([](auto& f) { f.reported_max_chunk_size = 4096; }), good,
       6000, "PUT /fw/0/150 -> 400", true},
      {"chunk refused", {}, with([](auto& f) { f.refuse_chunk_at = 2560; }), good, 6000, "503", true, true},
      {"link dropped mid-upload", {}, with([](auto& f) { f.drop_link_after_bytes = 3000; }), good, 6000, "502", true, true},
      {"flash refused", {}, with([](auto& f) { f.refuse_flash = true; }), good, 6000, "500", true},
      {"image that does not verify", {}, {}, bad_hash, 6000, "PUT /fw/control -> 400", true},
      {"max_chunk_size 0", {}, with([](auto& f) { f.reported_max_chunk_size = 0; }), good, 6000,
       "\"max_chunk_size\" of 0", false},
      {"max_chunk_size 8", {}, with([](auto& f) { f.reported_max_chunk_size = 8; }), good, 6000,
       "\"max_chunk_size\" of 8", false},
      {"empty image", {}, {}, Bytes{}, 0, "The firmware image is empty", false},
      {"size does not match", {}, {}, good, 6001, "has 6000 bytes, not the 6001 bytes announced", false},
      // The sensor would refuse the first chunk past its staging flash, after the erase.
      {"image larger than the sensor holds", {}, {}, image_of(300 * 1024), 300 * 1024,
       "has 307200 bytes; the sensor holds at most 262144 bytes", false},
  };
  for (const auto& s : schedules) {
    SCOPED_TRACE(s.name);
    sim::BootloaderOptions options;
    options.faults = s.faults;
    options.max_chunk_size = s.max_chunk;
    LinkedSensor linked(identity_with(2048, options));
    auto client = linked.connect(s.link);
    FirmwareUpload upload(stream_of(s.image), s.announced, {}, "/fw", quick());
    std::string error;
    try {
      upload.run(*client);
    } catch (const std::exception& e) {
      error = e.what();
    }
    auto& bl = linked.sensor.bootloader();
    if (client->settings() != nullptr) {
      EXPECT_EQ(client->settings()->max_pending_bytes.load(), 512);
    }
    if (s.error.empty() || (s.error == "*" && error.empty())) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(bl.flashed_image(), s.image);
      EXPECT_EQ(bl.version(), "0.5.0");
      continue;
    }
    if (s.error == "*") {
      // Where the loss struck decides what is left to do; a clean connection finishes it.
      auto again = linked.connect();
      upload.run(*again);
      EXPECT_EQ(bl.flashed_image(), s.image);
      EXPECT_EQ(bl.version(), "0.5.0");
      continue;
    }
    EXPECT_NE(error.find(s.error), std::string::npos) << error;
    EXPECT_EQ(bl.version(), "0.4.2");  // the old firmware still runs
    EXPECT_EQ(bl.flash_count(), 0);
    EXPECT_EQ(bl.erase_count(), s.erased ? 1 : 0);
    if (s.resumes) {
      auto again = linked.connect();
      upload.run(*again);  // resumes from the committed position, without erasing
      EXPECT_EQ(bl.erase_count(), 1);
      EXPECT_EQ(bl.flashed_image(), s.image);
      EXPECT_EQ(bl.version(), "0.5.0");
      EXPECT_EQ(again->settings()->max_pending_bytes.load(), 512);
    }
  }
}

TEST(FirmwareUpdate, RefusesSensorsWithoutBootloaderOrWithFactoryFirmwareBeforeAskingTheServer) {
  struct Case {
    sim::BootloaderFaults faults;
    std::string text;
    std::string log;
  } cases[] = {
      {{.no_bootloader = true}, "The device firmware needs to be updated manually.", "Bootloader not installed on device!"},
      {{.factory = true}, "This function cannot upgrade factory programmed firmware.", "Cannot upgrade factory programmed firmware!"},
  };
  for (const auto& c : cases) {
    brivane_test::LogCapture logs;
    sim::BootloaderOptions options;
    options.faults = c.faults;
    LinkedSensor linked(identity_with(2048, options));
    auto client = linked.connect();
    int requests = 0;
    DmsOptions dms_options;
    dms_options.perform = [&](const http::Request&, const http::Options&) -> http::Response {
      ++requests;
      throw http::HttpError("no server here", "");
    };
    DeviceManagementServerApi dms("", "https://dms.example.test/api/v1/", dms_options);
    FirmwareUpdate update(*client, &dms, "/fw", quick());
    try {
      update.check_update_firmware("stable");
      FAIL() << c.text;
    } catch (const FirmwareUpdateError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    EXPECT_EQ(requests, 0);
    EXPECT_TRUE(logs.contains(c.log));
  }
}

}  // namespace
