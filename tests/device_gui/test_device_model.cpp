#include <gtest/gtest.h>

#include "device_gui/model/device.hpp"
#include "tests/ble/fake_ble.hpp"

using namespace device_gui;
using brivane_firmware_api::AdElement;
using brivane_firmware_api::Advertisement;
using brivane_firmware_api::InvalidValue;
using brivane_firmware_api::parse_advertising_data;
using brivane_test::FakeBleDevice;

namespace {

// A scanned device with what its back end reported of its advertising.
struct ScannedDevice : FakeBleDevice {
  using FakeBleDevice::FakeBleDevice;
  std::optional<Advertisement> adv;
  std::optional<Advertisement> advertisement() const override { return adv; }
};

// The elements of an advertising packet: flags, complete local name, manufacturer data.
std::vector<AdElement> payload(const Bytes& manufacturer, const std::string& name) {
  return {{0x01, {6}}, {0x09, Bytes(name.begin(), name.end())}, {0xFF, manufacturer}};
}

Advertisement advertised(const Bytes& manufacturer, const std::string& name) {
  Bytes packet;
  for (const auto& e : payload(manufacturer, name)) {
    packet.push_back(static_cast<std::uint8_t>(e.data.size() + 1));
    packet.push_back(e.type);
    packet.insert(packet.end(), e.data.begin(), e.data.end());
  }
  return parse_advertising_data(packet);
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
  EXPECT_THROW(TavoAdvertisedData::from_raw_payload({}), InvalidValue);
  // One packet must hold exactly one name and one manufacturer-data element.
  auto twice = payload({0xF6, 0x0B, 0x00, 0x21}, "TAVO AB:CD");
  twice.push_back({0x09, {'x'}});
  try {
    TavoAdvertisedData::from_raw_payload(twice);
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Could not fetch from ad_type");
  }
}

TEST(TavoAdvertisedData, FromAnAdvertisementUsesTheSensorsCompanyAndTheAdvertisedName) {
  Advertisement adv = advertised({0xF6, 0x0B, 0x00, 0x21, 0x03, 0x91}, "TAVO AB:CD");
  auto d = TavoAdvertisedData::from_advertisement(adv, "ignored 99:99");
  EXPECT_EQ(d.short_addr, (Bytes{0xAB, 0xCD}));
  EXPECT_DOUBLE_EQ(*d.core_temp, 37.123);

  // Without an advertised name (the OS adapter may give only the data) the fallback name counts.
  adv.local_name.reset();
  EXPECT_EQ(TavoAdvertisedData::from_advertisement(adv, "TAVO 12:34").short_addr, (Bytes{0x12, 0x34}));

  // Another company's data is not the sensor's.
  Advertisement foreign;
  foreign.manufacturer_data[0x004C] = {0x00, 0x21};
  try {
    TavoAdvertisedData::from_advertisement(foreign, "TAVO 12:34");
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "No Zintora manufacturer data in advertisement.");
  }
}

TEST(TavoDevice, FallsBackToTheNameWheneverAdvertisingCannotBeDecoded) {
  Advertisement response_only;  // a scan response with the byte-stream service and no data
  response_only.service_uuids = {brivane_firmware_api::BYTE_STREAM_SERVICE_UUID};
  struct Case {
    const char* what;
    std::optional<Advertisement> adv;
    const char* name;
    DeviceStatus status;
    bool full_record;
  } cases[] = {
      {"decodes", advertised({0xF6, 0x0B, 0, 0x23, 0, 0}, "tavo 12:34"), "tavo 12:34 [r]", DeviceStatus::DOWNLOAD_READY,
       true},
      {"no advertising data at all (Nordic)", std::nullopt, "TAVO AB:CD [d]", DeviceStatus::DOWNLOAD_READY, false},
      {"no manufacturer data", response_only, "TAVO AB:CD [m]", DeviceStatus::LOGGING, false},
      {"unsupported version", advertised({0xF6, 0x0B, 1, 0x23}, "tavo 12:34"), "tavo 12:34 [s]", DeviceStatus::SHIPPING,
       false},
      {"invalid status", advertised({0xF6, 0x0B, 0, 0x0C}, "tavo 12:34"), "tavo 12:34", DeviceStatus::UNKNOWN, false},
      {"no short address in any name", advertised({0xF6, 0x0B, 0, 0x23}, "tavo"), "tavo [l]", DeviceStatus::DOWNLOADING,
       false},
      {"name letter e", std::nullopt, "tavo [e]", DeviceStatus::UNKNOWN, false},
      {"unknown letter", std::nullopt, "tavo [z]", DeviceStatus::UNKNOWN, false},
  };
  for (const auto& c : cases) {
    auto scanned = std::make_shared<ScannedDevice>("C0:11:22:33:12:34", c.name);
    scanned->adv = c.adv;
    TavoDevice device(scanned);
    EXPECT_EQ(device.adv_data().status, c.status) << c.what;
    EXPECT_EQ(device.adv_data().manufacturer_id.has_value(), c.full_record) << c.what;
  }
}

TEST(TavoDevice, TextFormEqualityAndAntId) {
  auto scanned = std::make_shared<ScannedDevice>("C0:11:22:33:12:34", "tavo 12:34");
  scanned->adv = advertised({0xF6, 0x0B, 0, 0x23, 0, 0}, "tavo 12:34");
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
