// The firmware update and the settings sync with the fake server over https, on a simulated
// sensor over the in-memory link.

#include <gtest/gtest.h>

#include <thread>

#include "brivane_firmware_api/cloud/firmware_update.hpp"
#include "sim/http/certificate.hpp"
#include "sim/http/fake_dms.hpp"
#include "tests/cloud/sensor_fixture.hpp"

using namespace brivane_firmware_api;
using brivane_test::LinkedSensor;

namespace {

// Sleeps a real 5 ms whatever wait the upload asks for, so long waits cost little while the
// simulated 30 ms erase still gets time to pass.
FirmwareUploadOptions quick() {
  FirmwareUploadOptions o;
  o.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  return o;
}

sim::SensorIdentity identity_with() {
  sim::SensorIdentity id;
  id.bootloader.erase_time = std::chrono::milliseconds(30);
  return id;
}

TEST(FirmwareUpdate, DescribesTheSensorAndUpdatesFromTheServer) {
  sim::TestCertificate cert;
  sim::FakeDms server(&cert, "tok");
  server.add_firmware({"fw-9", "stable", "0.10.0"});
  server.start();
  DmsOptions dms_options;
  dms_options.http.ca_bundle = cert.ca_file().string();
  dms_options.sleep = [](std::chrono::milliseconds) {};
  DeviceManagementServerApi dms("tok", server.base_url(), dms_options);

  LinkedSensor linked(identity_with());
  auto client = linked.connect();
  FirmwareUpdate update(*client, &dms, "/fw", quick());
  Json info = update.query_device_info();
  EXPECT_EQ(info.dump(), Json({{"model", "TAVO-2"},
                               {"delivery_method", "ble-dfu"},
                               {"device_id", "TAVO-SIM-0001"},
                               {"current_channel", 1},
                               {"current_firmware_hash", linked.sensor.bootloader().hash()},
                               {"current_firmware_version", "0.4.2"},
                               {"procedure_parameters", {{"key_id", "k-TAVO-SIM-0001"}, {"device_id", "TAVO-SIM-0001"}}}})
                             .dump());

  std::vector<double> progress;
  EXPECT_TRUE(update.check_update_firmware("stable", std::nullopt, {}, [&](double p) { progress.push_back(p); }));
  EXPECT_EQ(linked.sensor.bootloader().flashed_image(), sim::FakeDms::image_for("TAVO-SIM-0001", "0.10.0"));
  EXPECT_EQ(update.query_device_info()["current_firmware_version"], "0.10.0");
  EXPECT_EQ(progress.front(), -1);
  EXPECT_FALSE(update.check_update_firmware("stable"));  // now up to date
  EXPECT_EQ(linked.sensor.bootloader().flash_count(), 1);
}

// A server image that cannot fit the sensor is refused while it downloads, before the erase.
TEST(FirmwareUpdate, AServerImageLargerThanTheSensorHoldsIsRefusedBeforeTheErase) {
  struct Case {
    const char* name;
    std::size_t body_bytes;
  } cases[] = {{"just over", 262144}, {"1 MiB", 1u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TestCertificate cert;
    sim::FakeDms server(&cert, "tok");
    server.add_firmware({"fw-9", "stable", "0.10.0"});
    sim::FakeDmsFaults faults;
    faults.image_body_bytes = c.body_bytes;
    server.set_faults(faults);
    server.start();
    DmsOptions dms_options;
    dms_options.http.ca_bundle = cert.ca_file().string();
    dms_options.sleep = [](std::chrono::milliseconds) {};
    DeviceManagementServerApi dms("tok", server.base_url(), dms_options);
    LinkedSensor linked(identity_with());
    auto client = linked.connect();
    FirmwareUpdate update(*client, &dms, "/fw", quick());
    try {
      update.check_update_firmware("stable");
      FAIL() << "no error";
    } catch (const ApiResponseError& e) {
      EXPECT_NE(std::string(e.what()).find("larger than the 262144 bytes the sensor holds"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(linked.sensor.bootloader().erase_count(), 0);
    EXPECT_EQ(linked.sensor.bootloader().version(), "0.4.2");
    EXPECT_EQ(server.file_requests().size(), 1u);
  }
}

TEST(DmsSettingsSync, WritesTheSettingsIntoTheSensor) {
  sim::TestCertificate cert;
  sim::FakeDms server(&cert, "tok");
  Json algorithm = {{"S0", 1.5}, {"S1", 2.5}, {"T0offset", 0.1}, {"T1offset", 0.2}};
  server.add_device({"dev-1", "TAVO-SIM-0001", "TAVO-2", {{"rkey", "r-1"}, {"algorithm", algorithm}}});
  server.start();
  DmsOptions dms_options;
  dms_options.http.ca_bundle = cert.ca_file().string();
  DeviceManagementServerApi dms("tok", server.base_url(), dms_options);

  for (bool nist : {false, true}) {
    SCOPED_TRACE(nist);
    if (nist) {
      algorithm["T_NIST_offset"] = 0.3;
      server.add_device({"dev-2", "TAVO-SIM-0002", "TAVO-2", {{"rkey", "r-2"}, {"algorithm", algorithm}}});
    }
    sim::SensorIdentity id = identity_with();
    id.device_id = nist ? "TAVO-SIM-0002" : "TAVO-SIM-0001";
    LinkedSensor linked(id);
    // The sensor's own settings resources take the writes; the hook sees each in order.
    std::mutex mutex;
    std::vector<std::string> writes;
    linked.sensor.set_request_hook([&](const std::string& request) {
      std::lock_guard lock(mutex);
      if (request.rfind("U ", 0) == 0) writes.push_back(request);
    });
    auto client = linked.connect();
    sync_dms_settings(*client, dms);
    std::vector<std::string> expected = {
        std::string("U /perm/settings {\"rkey\":\"") + (nist ? "r-2" : "r-1") + "\"}",
        "U /cbta/settings {\"S0\":1.5,\"S1\":2.5,\"T0off\":0.1,\"T1off\":0.2}"};
    if (nist) expected.emplace_back("U /cbtap1/settings {\"Tni_off\":0.3}");
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(writes, expected);
    }
    EXPECT_EQ(linked.sensor.permission_key(), nist ? "r-2" : "r-1");
    EXPECT_EQ(linked.sensor.resource("/cbta/settings")["T1off"], 0.2);
    EXPECT_EQ(linked.sensor.resource("/cbtap1/settings")["Tni_off"], nist ? 0.3 : 0.0);
    client->stop();
    linked.sensor.set_request_hook(nullptr);
  }
}

}  // namespace
