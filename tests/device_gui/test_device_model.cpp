#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <unordered_set>

#include "device_gui/model/device.hpp"
#include "device_gui/model/scan_list.hpp"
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
  // Empty until a test sets it, which stands for a back end that reported no advertising data and
  // leaves the device just its name to go by.
  std::optional<Advertisement> adv;
  std::optional<Advertisement> advertisement() const override { return adv; }
};

// The elements of an advertising packet: flags, complete local name, manufacturer data.
std::vector<AdElement> payload(const Bytes& manufacturer, const std::string& name) {
  // The manufacturer bytes go in whole, with the two-byte company identifier in front, as the raw
  // element carries them.
  return {{0x01, {6}}, {0x09, Bytes(name.begin(), name.end())}, {0xFF, manufacturer}};
}

// Writes the elements out as packet bytes and parses them back, so that the tests get their input
// through the real parser and not from a hand-filled record.
Advertisement advertised(const Bytes& manufacturer, const std::string& name) {
  Bytes packet;
  for (const auto& e : payload(manufacturer, name)) {
    // The length counts the type byte as well as the data: the ten characters of "TAVO AB:CD" give
    // 11. It must fit one byte, so an element can carry at most 254 bytes of data.
    packet.push_back(static_cast<std::uint8_t>(e.data.size() + 1));
    packet.push_back(e.type);
    packet.insert(packet.end(), e.data.begin(), e.data.end());
  }
  return parse_advertising_data(packet);
}

}  // namespace

TEST(TavoAdvertisedData, ManufacturerDataDecodes) {
  // The company identifier is little-endian: F6 0B reads as 0x0BF6, which is 3062. Then come the
  // version byte 0 and the status byte 0x21, where 0x20 marks the byte stream as occupied and the
  // remaining 1 is READY. The last two bytes are little-endian as well: 0x9103 is 37123
  // thousandths, so 37.123.
  auto d = TavoAdvertisedData::from_raw_payload(payload({0xF6, 0x0B, 0x00, 0x21, 0x03, 0x91}, "TAVO AB:CD"));
  EXPECT_EQ(d.manufacturer_id, 3062);
  EXPECT_EQ(d.status, DeviceStatus::READY);
  EXPECT_EQ(d.bytestream_occupied, true);
  EXPECT_DOUBLE_EQ(*d.core_temp, 37.123);
  EXPECT_EQ(d.quality, 3);
  EXPECT_EQ(d.short_addr, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(d.format_version, 0);

  // Here the company is passed as a number, so the data starts at the version byte. With no
  // temperature bytes after the status the temperature is 0.0 and not an empty value, and 0x10
  // leaves the occupied mark clear.
  auto bit4 = TavoAdvertisedData::from_manufacturer_data(3062, Bytes{0x00, 0x10}, "tavo 12:34");
  EXPECT_EQ(bit4.status, DeviceStatus::UNKNOWN);
  EXPECT_EQ(bit4.bytestream_occupied, false);
  EXPECT_EQ(bit4.core_temp, 0.0);
}

TEST(TavoAdvertisedData, BadManufacturerDataIsAnInvalidValue) {
  // Each case breaks one thing: the company, the length, the version, the status value 0x0C, a
  // name without an address, and an address that is not hexadecimal.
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
      // Reached when nothing was thrown. An exception of another type is not caught below and
      // fails the test by itself.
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
  // A second name element makes the name ambiguous, and that is refused with the same message as a
  // packet that has no name.
  twice.push_back({0x09, {'x'}});
  try {
    TavoAdvertisedData::from_raw_payload(twice);
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Could not fetch from ad_type");
  }
}

TEST(TavoAdvertisedData, FromAnAdvertisementUsesTheSensorsCompanyAndTheAdvertisedName) {
  // The advertised name wins over the one passed in: taking "ignored 99:99" would give the address
  // bytes 99 99 instead of AB CD.
  Advertisement adv = advertised({0xF6, 0x0B, 0x00, 0x21, 0x03, 0x91}, "TAVO AB:CD");
  auto d = TavoAdvertisedData::from_advertisement(adv, "ignored 99:99");
  EXPECT_EQ(d.short_addr, (Bytes{0xAB, 0xCD}));
  EXPECT_DOUBLE_EQ(*d.core_temp, 37.123);

  // Without an advertised name (the OS adapter may give only the data) the fallback name counts.
  adv.local_name.reset();
  EXPECT_EQ(TavoAdvertisedData::from_advertisement(adv, "TAVO 12:34").short_addr, (Bytes{0x12, 0x34}));

  // Another company's data is not the sensor's.
  Advertisement foreign;
  // The bytes hold the same version and status as a good record and the fallback name has a usable
  // address, so the absent company entry alone causes the refusal.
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
  // When decoding fails, the bracket letter gives the status: d is DOWNLOAD_READY, m LOGGING, s
  // SHIPPING and l DOWNLOADING, while e, z or no bracket gives UNKNOWN. In the first case the data
  // decodes: 0x23 is the occupied mark plus 3, DOWNLOAD_READY. The refusals must not leave the
  // device as exceptions.
  struct Case {
    const char* what;
    std::optional<Advertisement> adv;
    const char* name;
    DeviceStatus status;
    // True when the advertising itself decoded, seen by manufacturer_id being set; a record made
    // from the name leaves that field empty.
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
    // Set before the device is built, so the data is in place whenever the device reads it.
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
  // Same address as above, but another name and no advertising. The name decides the product shown
  // in the text, while equality looks past both differences.
  TavoDevice other(std::make_shared<ScannedDevice>("C0:11:22:33:12:34", "Pulse 1"));
  EXPECT_EQ(other.str(), "unknown device (unknown) [C0:11:22:33:12:34]");
  EXPECT_TRUE(device == other);
  EXPECT_EQ(TavoDevice(std::make_shared<ScannedDevice>("C0:11:22:33:12:35", "PELVO 1")).str(),
            "Pelvo device (unknown) [C0:11:22:33:12:35]");
  // The last two address bytes form the number, high byte first: AB:CD is 0xABCD, which is 43981.
  EXPECT_EQ(ble_addr_to_ant("C0:11:22:33:AB:CD"), 43981);
  // A trailing letter after the last byte is tolerated and does not change the number.
  EXPECT_EQ(ble_addr_to_ant("00:11:22:33:00:01P"), 1);
  EXPECT_THROW(ble_addr_to_ant("C0:11:22:33:XY:01"), InvalidValue);
}

// The advertising examples, in the form each back end reports them: the BLED112 client's parsed
// raw packet, the system adapter's record (manufacturer data by company, no raw elements), and a
// Nordic result that carries the name only.
TEST(TavoDevice, AdvertisingExamplesDecodeAlikeFromEveryBackEnd) {
  enum class Form { bled112_raw, os_record, name_only };
  // Unlike advertised() above, an empty name leaves the name element out altogether instead of
  // writing one without data, which is what the cases with a nameless packet need.
  auto raw_packet = [](const Bytes& manufacturer, const std::string& name) {
    Bytes packet{0x02, 0x01, 0x06};
    if (!name.empty()) {
      packet.push_back(static_cast<std::uint8_t>(name.size() + 1));
      packet.push_back(0x09);
      packet.insert(packet.end(), name.begin(), name.end());
    }
    packet.push_back(static_cast<std::uint8_t>(manufacturer.size() + 1));
    packet.push_back(0xFF);
    packet.insert(packet.end(), manufacturer.begin(), manufacturer.end());
    return packet;
  };
  // An empty optional is an expectation too: the field must be unset, as in a record that came
  // from the name's letter.
  struct Expected {
    DeviceStatus status;
    std::optional<bool> occupied;
    std::optional<double> core_temp;
    std::optional<int> quality;
    std::optional<Bytes> short_addr;
  };
  struct Case {
    const char* what;
    Form form;
    Bytes manufacturer;         // with the company identifier
    std::string packet_name;    // the name inside the advertising packet or record ("" none)
    std::string device_name;    // the name the back end reports for the device
    Expected expected;
  };
  const Bytes example{0xF6, 0x0B, 0x00, 0x21, 0x03, 0x91};
  const Expected decoded{DeviceStatus::READY, true, 37.123, 3, Bytes{0xAB, 0xCD}};
  const Case cases[] = {
      {"example, BLED112", Form::bled112_raw, example, "TAVO AB:CD", "TAVO AB:CD", decoded},
      {"example, OS adapter", Form::os_record, example, "TAVO AB:CD", "TAVO AB:CD", decoded},
      {"example, OS adapter without a local name", Form::os_record, example, "", "TAVO AB:CD", decoded},
      {"status byte 0x10, BLED112", Form::bled112_raw, {0xF6, 0x0B, 0x00, 0x10, 0, 0}, "TAVO AB:CD", "TAVO AB:CD",
       {DeviceStatus::UNKNOWN, false, 0.0, 0, Bytes{0xAB, 0xCD}}},
      {"status byte 0x10, OS adapter", Form::os_record, {0xF6, 0x0B, 0x00, 0x10, 0, 0}, "TAVO AB:CD", "TAVO AB:CD",
       {DeviceStatus::UNKNOWN, false, 0.0, 0, Bytes{0xAB, 0xCD}}},
      {"invalid status 0x0C: the name decides", Form::bled112_raw, {0xF6, 0x0B, 0x00, 0x0C}, "TAVO AB:CD [m]",
       "TAVO AB:CD [m]", {DeviceStatus::LOGGING, {}, {}, {}, {}}},
      {"format version 1: the name decides", Form::os_record, {0xF6, 0x0B, 0x01, 0x21}, "TAVO AB:CD [s]",
       "TAVO AB:CD [s]", {DeviceStatus::SHIPPING, {}, {}, {}, {}}},
      // The BLED112 client merges the packet with its scan response, so the data still decodes with
      // the device's name instead of falling back to the name's letter.
      {"packet without the name (only the scan response had it)", Form::bled112_raw, example, "", "TAVO AB:CD [d]",
       decoded},
      {"Nordic result", Form::name_only, {}, "", "TAVO AB:CD [d]", {DeviceStatus::DOWNLOAD_READY, {}, {}, {}, {}}},
      {"Nordic result, letter e", Form::name_only, {}, "", "TAVO AB:CD [e]", {DeviceStatus::UNKNOWN, {}, {}, {}, {}}},
      {"Nordic result without brackets", Form::name_only, {}, "", "TAVO AB:CD", {DeviceStatus::UNKNOWN, {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto scanned = std::make_shared<ScannedDevice>("C0:11:22:33:AB:CD", c.device_name);
    switch (c.form) {
      case Form::bled112_raw:
        // The elements of the one advertising packet, as the dongle's scan response carried them.
        scanned->adv = parse_advertising_data(raw_packet(c.manufacturer, c.packet_name));
        break;
      case Form::os_record: {
        Advertisement record;
        // The system form has no company prefix in the data, so the first two bytes become the
        // key, low byte first (0xF6 | 0x0B << 8 = 3062), and the rest becomes the value. A case of
        // this form therefore needs at least two manufacturer bytes.
        record.manufacturer_data[static_cast<std::uint16_t>(c.manufacturer[0] | (c.manufacturer[1] << 8))] =
            Bytes(c.manufacturer.begin() + 2, c.manufacturer.end());
        if (!c.packet_name.empty()) record.local_name = c.packet_name;
        scanned->adv = record;
        break;
      }
      // The advertisement stays empty, so the record can come from the name alone.
      case Form::name_only: break;
    }
    TavoDevice device(scanned);
    const auto& d = device.adv_data();
    EXPECT_EQ(d.status, c.expected.status) << c.what;
    EXPECT_EQ(d.bytestream_occupied, c.expected.occupied) << c.what;
    EXPECT_EQ(d.quality, c.expected.quality) << c.what;
    EXPECT_EQ(d.short_addr, c.expected.short_addr) << c.what;
    // Presence is compared first, so that a value on one side only is reported here and the
    // comparison below never reads an empty optional.
    EXPECT_EQ(d.core_temp.has_value(), c.expected.core_temp.has_value()) << c.what;
    if (d.core_temp && c.expected.core_temp) {
      EXPECT_DOUBLE_EQ(*d.core_temp, *c.expected.core_temp) << c.what;
    }
    // An expected occupied mark doubles as the sign of a full decode, which must also bring the
    // company and the version. A record taken from the name has neither.
    bool full = c.expected.occupied.has_value();
    EXPECT_EQ(d.manufacturer_id, full ? std::optional<int>(3062) : std::nullopt) << c.what;
    EXPECT_EQ(d.format_version, full ? std::optional<int>(0) : std::nullopt) << c.what;
  }
  // The raw packet's own decoder refuses a packet without the name.
  try {
    TavoAdvertisedData::from_raw_payload(parse_advertising_data(raw_packet(example, "")).elements);
    ADD_FAILURE();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "Could not fetch from ad_type");
  }
}

TEST(TavoDevice, TwoScanResultsOfOneSensorAreOneElementOfASet) {
  // The two results differ in name letter and in advertising data but share the address, which is
  // what identity rests on.
  auto first = std::make_shared<ScannedDevice>("C0:11:22:33:12:34", "TAVO 12:34 [r]");
  auto again = std::make_shared<ScannedDevice>("C0:11:22:33:12:34", "TAVO 12:34 [d]");
  again->adv = advertised({0xF6, 0x0B, 0, 0x23, 0, 0}, "TAVO 12:34");
  auto other = std::make_shared<ScannedDevice>("C0:11:22:33:12:35", "TAVO 12:34 [d]");
  TavoDevice a(first), b(again), c(other);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_TRUE(a != c);
  // Equal devices must hash alike, or an unordered set could keep both of them.
  EXPECT_EQ(std::hash<TavoDevice>{}(a), std::hash<TavoDevice>{}(b));
  std::unordered_set<TavoDevice> unordered{a, b, c};
  // The ordered set relies on the less-than comparison instead, which has to agree with equality
  // for the two results to collapse into one element here as well.
  std::set<TavoDevice> ordered{a, b, c};
  EXPECT_EQ(unordered.size(), 2u);
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered.begin()->address(), "C0:11:22:33:12:34");
  std::ostringstream debug;
  debug << b;
  EXPECT_EQ(debug.str(), b.str());
}

// ---- the scan list's lines, its filter and which devices it lists ------------------------------

TEST(ScanList, LinesShowNameAddressAntStatusAndOccupation) {
  struct Case {
    const char* what;
    const char* address;
    const char* name;
    Bytes manufacturer;  // empty: no manufacturer data
    const char* line;
  };
  // The first word of the name is padded to five characters and followed by a space, so a nameless
  // device starts with six spaces. The ANT number is right-aligned in five places: 12:34 is
  // 0x1234, shown as " 4660". A star after the status marks an occupied byte stream, and a line
  // break in the name turns into a question mark.
  const Case cases[] = {
      {"download-ready and occupied", "C0:11:22:33:AB:CD", "TAVO AB:CD", {0xF6, 0x0B, 0, 0x23, 0, 0},
       "TAVO  C0:11:22:33:AB:CD (ANT 43981)    download_ready*"},
      {"ready, not occupied", "C0:11:22:33:00:01", "TAVO 00:01", {0xF6, 0x0B, 0, 0x01, 0, 0},
       "TAVO  C0:11:22:33:00:01 (ANT     1)    ready"},
      {"a long first word is not cut", "C0:11:22:33:FF:FF", "TAVOPRO 1", {},
       "TAVOPRO C0:11:22:33:FF:FF (ANT 65535)    unknown"},
      {"no name", "C0:11:22:33:12:34", "", {}, "      C0:11:22:33:12:34 (ANT  4660)    unknown"},
      {"markup and a line break stay text on one line", "C0:11:22:33:12:34", "<b>x</b>\nTAVO", {},
       "<b>x</b>?TAVO C0:11:22:33:12:34 (ANT  4660)    unknown"},
  };
  for (const auto& c : cases) {
    auto scanned = std::make_shared<ScannedDevice>(c.address, std::string(c.name));
    if (!c.manufacturer.empty()) scanned->adv = advertised(c.manufacturer, c.name);
    EXPECT_EQ(scan_list_line(TavoDevice(scanned)), c.line) << c.what;
  }
}

TEST(ScanList, FilterSelectsByAddressFragments) {
  const std::vector<std::string> addresses = {"C0:11:22:33:AB:76", "C0:11:AB:70:00:01", "C0:11:22:33:DE:01",
                                              "C0:11:22:33:BD:12", "C0:11:22:33:44:55"};
  struct Case {
    const char* text;
    std::vector<std::size_t> selected;
  };
  // The text is split at commas, and a piece matches in either letter case, with or without
  // colons: bd12 finds BD:12. Pieces that are blank or just a colon select nothing; taken as empty
  // fragments they would match every address. The result lists indexes piece by piece, so "de,
  // ab:76" gives 2 before 0.
  const Case cases[] = {
      {"AB:76, DE, bd12", {0, 2, 3}},
      {"ab:7", {0, 1}},            // AB:7 in one, AB7 (colons removed) in the other
      {"AB, 76", {0, 1}},          // a line matching two pieces counts once, at its first match
      {"de, ab:76", {2, 0}},       // order of first match
      {" , ,", {}},
      {"", {}},
      {":", {}},
      {"99:99", {}},
      {"c011", {0, 1, 2, 3, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_selection(c.text, addresses), c.selected) << "'" << c.text << "'";
}

TEST(ScanList, OnlyDevicesAdvertisingASensorServiceAreListed) {
  auto with = [](std::set<std::string> services) {
    auto scanned = std::make_shared<ScannedDevice>("C0:11:22:33:12:34", std::string("x"));
    // This is the fake device's own set of service identifiers, not the helper function of the
    // same name, which builds manufacturer data.
    scanned->advertised = std::move(services);
    return TavoDevice(scanned);
  };
  // One sensor service is enough, whatever else is advertised beside it, and the identifiers are
  // accepted in upper or lower case.
  EXPECT_TRUE(advertises_sensor_service(with({"00004200-F366-40B2-AC37-70CCE0AA83B1"})));
  EXPECT_TRUE(advertises_sensor_service(with({"180D", "00002100-5b1e-4347-b07c-97b514dae121"})));
  EXPECT_FALSE(advertises_sensor_service(with({"180D"})));
  EXPECT_FALSE(advertises_sensor_service(with({})));
}

TEST(ScanList, APassListsEachSensorOnceAndTheListKeepsEachSensorsFirstLine) {
  ScanListing listing;
  auto sensor = [](const std::string& address, const std::string& name) {
    auto scanned = std::make_shared<ScannedDevice>(address, name);
    return TavoDevice(scanned);
  };
  std::vector<TavoDevice> first{sensor("C0:11:22:33:00:01", "TAVO [R]"), sensor("C0:11:22:33:00:02", "TAVO [L]")};
  auto added = listing.add(first);
  ASSERT_EQ(added.size(), 2u);
  // The same sensors with another status, and one new: only the new one is added, so the listed
  // lines keep the status they were first seen with.
  std::vector<TavoDevice> second{sensor("C0:11:22:33:00:02", "TAVO [D]"), sensor("C0:11:22:33:00:03", "TAVO [R]"),
                                 sensor("C0:11:22:33:00:01", "TAVO [D]")};
  added = listing.add(second);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].address(), "C0:11:22:33:00:03");
  EXPECT_EQ(listing.size(), 3u);
  listing.clear();
  EXPECT_EQ(listing.add(second).size(), 3u);
}
