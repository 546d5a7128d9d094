// The catalogue of the sensor's resources against the simulated sensor, and the reads that fall
// back to an older resource when the firmware lacks the newer one.

#include <gtest/gtest.h>

#include "device_gui/model/device.hpp"
#include "device_gui/model/resources.hpp"
#include "tests/device_gui/download_fixture.hpp"

using namespace device_gui;
using brivane_firmware_api::Json;
using brivane_firmware_api::NotFoundError;
using brivane_test::LinkedSensor;

namespace {

bool has_type(const Json& value, KeyType type) {
  // There is no default branch, so a compiler that warns about switches can name a KeyType added
  // later. A real also accepts a whole number such as 70, while an integer does not accept 37.0.
  switch (type) {
    case KeyType::integer: return value.is_number_integer();
    case KeyType::real: return value.is_number();
    case KeyType::text: return value.is_string();
    case KeyType::flag: return value.is_boolean();
  }
  return false;
}

}  // namespace

TEST(ResourceCatalogue, EveryResourceTheSensorServesAnswersWithTheCataloguesKeysAndTypes) {
  LinkedSensor linked;
  auto client = linked.connect();
  // The loop passes over resources the sensor does not have, and this count makes up for it: the
  // comparison at the end fails if even one was passed over.
  std::size_t served = 0;
  for (const auto& resource : READ_RESOURCES()) {
    Json answer;
    try {
      answer = client->read(resource.path)->response();
    } catch (const NotFoundError&) {
      continue;  // not simulated
    }
    ++served;
    ASSERT_TRUE(answer.is_object()) << resource.path;
    for (const auto& spec : resource.keys) {
      auto it = answer.find(spec.key);
      if (it == answer.end()) {
        // A missing key is fine when the catalogue marks it as optional. A key that is present
        // must have the right type in either case.
        EXPECT_FALSE(spec.required) << resource.path << " lacks " << spec.key;
        continue;
      }
      EXPECT_TRUE(has_type(*it, spec.type)) << resource.path << " " << spec.key << " = " << it->dump();
    }
  }
  // Everything but nothing: the sensor serves the catalogue's resources, not a few of them.
  EXPECT_EQ(served, READ_RESOURCES().size());
}

TEST(ResourceCatalogue, OlderFirmwareFallsBackToTheOlderResources) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Json>> resources;  // replaced in the sensor (null: 404)
    // The newer resource says true and the fallback false, so the expected value also shows which
    // of the two was read. The heart-rate counts work the same way: 2 and 1 from the newer pair, 1
    // and no BLE count from the older.
    bool standby;
    int format;
    HrPairCounts hr;
  } cases[] = {
      {"newer firmware", {}, true, 0, {true, 2, 1}},
      {"newer firmware, format 2", {{"/cbta/data", Json{{"format", 2}}}}, true, 2, {true, 2, 1}},
      {"no /device/settings", {{"/device/settings", nullptr}}, false, 0, {true, 2, 1}},
      {"/device/settings without standby", {{"/device/settings", Json{{"hrmode", 1}}}}, false, 0, {true, 2, 1}},
      {"no /cbta/data", {{"/cbta/data", nullptr}}, true, 0, {true, 2, 1}},
      {"/cbta/data without format", {{"/cbta/data", Json::object()}}, true, 0, {true, 2, 1}},
      {"older heart-rate generation",
       {{"/hr/ant/pair", nullptr}, {"/hr/ble/pair", nullptr}},
       true,
       0,
       {false, 1, std::nullopt}},
  };
  for (const auto& c : cases) {
    // Starts from the default identity for each row, so a resource replaced in one row is back in
    // the next.
    sim::SensorIdentity identity;
    // A null value makes the sensor answer 404, while an object replaces the whole answer,
    // including keys the row does not mention.
    for (const auto& [path, value] : c.resources) identity.resources[path] = value;
    LinkedSensor linked(identity);
    auto client = linked.connect();
    EXPECT_EQ(read_standby_allowed(*client), c.standby) << c.what;
    EXPECT_EQ(read_storage_format(*client), c.format) << c.what;
    auto hr = read_hr_pair_counts(*client);
    EXPECT_EQ(hr.newer, c.hr.newer) << c.what;
    EXPECT_EQ(hr.ant, c.hr.ant) << c.what;
    EXPECT_EQ(hr.ble, c.hr.ble) << c.what;
  }
}

TEST(ResourceCatalogue, ErrorsOtherThanAMissingResourceAreNotTakenForOlderFirmware) {
  sim::SensorIdentity identity;
  identity.resources["/device/settings"] = nullptr;
  identity.resources["/standby/settings"] = nullptr;
  // The resource exists but its format is a text. Had it been missing, the result would be 0, so a
  // wrong type must not be taken for that case.
  identity.resources["/cbta/data"] = Json{{"format", "two"}};
  LinkedSensor linked(identity);
  auto client = linked.connect();
  // Neither generation's resource: the operation fails instead of inventing a flag.
  EXPECT_THROW(read_standby_allowed(*client), NotFoundError);
  EXPECT_THROW(read_storage_format(*client), brivane_firmware_api::InvalidValue);
}

TEST(ContainsLoggingData, TrueOnlyForTheStatesThatHoldARecording) {
  using S = DeviceStatus;
  for (S s : {S::LOGGING, S::DOWNLOAD_READY, S::DOWNLOADING}) EXPECT_TRUE(contains_logging_data(s)) << status_name(s);
  // These are the remaining states, listed one by one. A new DeviceStatus has to be added by hand
  // to one of the two loops.
  for (S s : {S::READY, S::MEASURING, S::SHIPPING, S::STANDBY, S::FACTORY_RESET, S::ERROR, S::INITIALIZATION,
              S::UNKNOWN}) {
    EXPECT_FALSE(contains_logging_data(s)) << status_name(s);
  }
  // With neither a state nor a client there is nothing to decide from, which is an error and not a
  // "no".
  EXPECT_THROW(contains_logging_data(std::nullopt), std::invalid_argument);

  // Without a state the sensor is asked.
  LinkedSensor linked;
  auto client = linked.connect();
  linked.sensor.set_status(S::DOWNLOAD_READY);
  // The status changes between the two calls on the same client and the answer follows it, so the
  // sensor is read each time and no earlier answer is kept.
  EXPECT_TRUE(contains_logging_data(std::nullopt, client.get()));
  linked.sensor.set_status(S::SHIPPING);
  EXPECT_FALSE(contains_logging_data(std::nullopt, client.get()));
  // A failed read is the caller's to see.
  linked.cut();
  // Returning false here would tell the caller that there is no recording, when in fact nobody
  // knows.
  EXPECT_THROW(contains_logging_data(std::nullopt, client.get()), brivane_firmware_api::RequestError);
}
