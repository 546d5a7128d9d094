#include <gtest/gtest.h>

#include "device_gui/model/device.hpp"
#include "tests/ble/fake_ble.hpp"

using namespace device_gui;
using brivane_firmware_api::InvalidValue;
using brivane_test::FakeBleDevice;

namespace {

// A scanned device carrying BLED112-style advertising data.
struct ScannedDevice : FakeBleDevice {
  using FakeBleDevice::FakeBleDevice;
  nlohmann::json ad = nullptr;
  nlohmann::json ad_data() const override { return ad; }
};

nlohmann::json element(const char* type, const Bytes& data) { return {{"Type", type}, {"Data", data}}; }

nlohmann::json payload(const Bytes& manufacturer, const std::string& name) {
  return nlohmann::json::array({element("BLE_GAP_AD_TYPE_FLAGS", {6}),
                                element("BLE_GAP_AD_TYPE_COMPLETE_LOCAL_NAME", Bytes(name.begin(), name.end())),
                                element("BLE_GAP_AD_TYPE_MANUFACTURER_SPECIFIC_DATA", manufacturer)});
}

}  // namespace

TEST(TavoAdvertisedData, ManufacturerDataDecodes) {
  auto d = TavoAdvertisedData::from_raw_payload(payload({0xF6, 0x0B, 0x00, 0x21, 0x03, 0x91}, "TAVO AB:CD"));
  EXPECT_EQ(d.manufacturer_id, 3062);
  EXPECT_EQ(d.status, DeviceStatus::READY);
  EXPECT_EQ(d.bytestream_occupied, true);
  EXPECT_DOUBLE_EQ(*d.core_temp, 37.123);
  EXPECT_EQ(d.quality, 3);
  EXPECT_EQ(d.short_addr, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(d.format_version, 0);

  auto bit4 = TavoAdvertisedData::from_manufacturer_data(3062, Bytes{0x00, 0x10}, "tavo 12:34");
  EXPECT_EQ(bit4.status, DeviceStatus::UNKNOWN);
  EXPECT_EQ(bit4.bytestream_occupied, false);
  EXPECT_EQ(bit4.core_temp, 0.0);
}

TEST(TavoAdvertisedData, BadManufacturerDataIsAnInvalidValue) {
  struct Case {
    int company;
    Bytes data;
    std::string name;
    const char* message;  // nullptr: any message
  } cases[] = {
      {76, {0, 1}, "TAVO AB:CD", "BLE company ID unknown."},
      {3062, {0}, "TAVO AB:CD", nullptr},
      {3062, {1, 1}, "TAVO AB:CD", "BLE manuf. data format version unsupported."},
      {3062, {0, 0x0C}, "TAVO AB:CD", nullptr},
      {3062, {0, 1}, "TAVO", "Could not extract short address from BLE name."},
      {3062, {0, 1}, "TAVO XY:ZW", nullptr},
  };
  for (const auto& c : cases) {
    try {
      TavoAdvertisedData::from_manufacturer_data(c.company, c.data, c.name);
      ADD_FAILURE() << c.name;
    } catch (const InvalidValue& e) {
      if (c.message) {
        EXPECT_STREQ(e.what(), c.message);
      }
    }
  }
  EXPECT_THROW(TavoAdvertisedData::from_raw_payload(nlohmann::json::array()), InvalidValue);
}

TEST(TavoDevice, FallsBackToTheNameWheneverAdvertisingCannotBeDecoded) {
  struct Case {
    const char* what;
    nlohmann::json ad;
    const char* name;
    DeviceStatus status;
    bool full_record;
  } cases[] = {
      {"decodes", {{"rssi", -50}, {"payload", {{"adv_payload", payload({0xF6, 0x0B, 0, 0x23, 0, 0}, "tavo 12:34")}}}},
       "tavo 12:34 [r]", DeviceStatus::DOWNLOAD_READY, true},
      {"no advertising data at all (Nordic)", nullptr, "TAVO AB:CD [d]", DeviceStatus::DOWNLOAD_READY, false},
      {"only a scan response seen", {{"rssi", -50}, {"scan_response", {{"adv_payload", nlohmann::json::array()}}}},
       "TAVO AB:CD [m]", DeviceStatus::LOGGING, false},
      {"unsupported version", {{"payload", {{"adv_payload", payload({0xF6, 0x0B, 1, 0x23}, "tavo 12:34")}}}},
       "tavo 12:34 [s]", DeviceStatus::SHIPPING, false},
      {"invalid status", {{"payload", {{"adv_payload", payload({0xF6, 0x0B, 0, 0x0C}, "tavo 12:34")}}}},
       "tavo 12:34", DeviceStatus::UNKNOWN, false},
      {"name letter e", nullptr, "tavo [e]", DeviceStatus::UNKNOWN, false},
      {"unknown letter", nullptr, "tavo [z]", DeviceStatus::UNKNOWN, false},
  };
  for (const auto& c : cases) {
    auto scanned = std::make_shared<ScannedDevice>("C0:11:22:33:12:34", c.name);
    scanned->ad = c.ad;
    TavoDevice device(scanned);
    EXPECT_EQ(device.adv_data().status, c.status) << c.what;
    EXPECT_EQ(device.adv_data().manufacturer_id.has_value(), c.full_record) << c.what;
  }
}

TEST(TavoDevice, TextFormEqualityAndAntId) {
  auto scanned = std::make_shared<ScannedDevice>("C0:11:22:33:12:34", "tavo 12:34");
  scanned->ad = {{"payload", {{"adv_payload", payload({0xF6, 0x0B, 0, 0x23, 0, 0}, "tavo 12:34")}}}};
  TavoDevice device(scanned);
  EXPECT_EQ(device.str(), "TAVO device (download_ready, occ) [C0:11:22:33:12:34]");
  TavoDevice other(std::make_shared<ScannedDevice>("C0:11:22:33:12:34", "Pulse 1"));
  EXPECT_EQ(other.str(), "unknown device (unknown) [C0:11:22:33:12:34]");
  EXPECT_TRUE(device == other);
  EXPECT_EQ(TavoDevice(std::make_shared<ScannedDevice>("C0:11:22:33:12:35", "PELVO 1")).str(),
            "Pelvo device (unknown) [C0:11:22:33:12:35]");
  EXPECT_EQ(ble_addr_to_ant("C0:11:22:33:AB:CD"), 43981);
  EXPECT_EQ(ble_addr_to_ant("00:11:22:33:00:01P"), 1);
  EXPECT_THROW(ble_addr_to_ant("C0:11:22:33:XY:01"), InvalidValue);
}
