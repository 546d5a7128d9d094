/*
 * Feeds hand-built advertising payloads to parse_advertising_data and compares the typed fields
 * and the raw elements it returns. The helpers below assemble each payload from length, type and
 * data, so that most cases need not count bytes; the malformed ones are written out byte by byte
 * because their lengths must be wrong. Parsing and merging keep no state between calls, and the
 * tests can run in any order. The last test joins two parsed results, a packet and its scan
 * response, in which the second argument is the newer.
 */
#include <gtest/gtest.h>

#include "brivane_firmware_api/ble/advertisement.hpp"
#include "brivane_firmware_api/ble/sensor_profile.hpp"
#include "brivane_firmware_api/core/errors.hpp"

using namespace brivane_firmware_api;

namespace {

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The length byte counts the type as well as the data, hence size() + 1: element(0x0A, {0xF4})
// gives 02 0A F4. It is a single byte, so data may be at most 254 bytes long.
Bytes element(std::uint8_t type, const Bytes& data) {
  Bytes out{static_cast<std::uint8_t>(data.size() + 1), type};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Takes the characters only, without a terminating zero, as a name is carried in an element.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The sensor's advertising packet: flags, complete local name, manufacturer data (company F6 0B,
// version 0, status byte 0x21, beacon 0x9103).
const Bytes kSensorPacket = concat({{0x02, 0x01, 0x06}, element(0x09, text("TAVO AB:CD")),
                                    {0x07, 0xFF, 0xF6, 0x0B, 0x00, 0x21, 0x03, 0x91}});
// The byte-stream service, least significant octet first.
const Bytes kByteStreamService{0xB1, 0x83, 0xAA, 0xE0, 0xCC, 0x70, 0x37, 0xAC,
                               0xB2, 0x40, 0x66, 0xF3, 0x00, 0x42, 0x00, 0x00};

}  // namespace

TEST(AdvertisingData, TheSensorsPacketDecodesIntoTypedFields) {
  Advertisement adv = parse_advertising_data(kSensorPacket);
  EXPECT_EQ(adv.local_name, std::optional<std::string>("TAVO AB:CD"));
  ASSERT_EQ(adv.manufacturer_data.count(ZINTORA_BLE_COMPANY_ID), 1u);
  // The company id comes first, low byte first: F6 0B is 0x0BF6, which is 3062. It becomes the
  // key, and only the bytes after it are the value.
  EXPECT_EQ(adv.manufacturer_data.at(3062), (Bytes{0x00, 0x21, 0x03, 0x91}));
  EXPECT_TRUE(adv.service_uuids.empty());
  EXPECT_FALSE(adv.tx_power.has_value());
  // Signal strength is not part of the payload; whoever received the packet fills it in, as the
  // merge test does.
  EXPECT_FALSE(adv.rssi.has_value());
  EXPECT_EQ(adv.elements, (std::vector<AdElement>{{0x01, {0x06}},
                                                  {0x09, text("TAVO AB:CD")},
                                                  {0xFF, {0xF6, 0x0B, 0x00, 0x21, 0x03, 0x91}}}));
}

TEST(AdvertisingData, FieldsOfEveryKnownElement) {
  // UUIDs arrive low byte first, so 0D 18 reads as 180D. The width of a list shows in the text:
  // the 32-bit entry stays 0000180D, while a 128-bit UUID built on the Bluetooth Base UUID is
  // shortened to 2A37.
  struct Case {
    const char* what;
    Bytes data;
    std::set<std::string> services;
    // A signed byte: 0xF4 is 244, and 244 - 256 = -12.
    std::optional<int> tx_power;
    // The bytes C3 28 are not valid UTF-8, as C3 needs a continuation byte after it; the whole
    // name is then dropped, not just the bad part.
    std::optional<std::string> name;
    // A company id with nothing after it still makes an entry, with an empty value. A single byte
    // is no id and makes none.
    std::map<std::uint16_t, Bytes> manufacturer;
    std::size_t elements = 1;
  } cases[] = {
      {"16-bit lists, complete and incomplete", concat({element(0x03, {0x0D, 0x18, 0x0F, 0x18}), element(0x02, {0x09, 0x18})}),
       {"180D", "180F", "1809"}, {}, {}, {}, 2},
      {"32-bit list", element(0x05, {0x0D, 0x18, 0x00, 0x00}), {"0000180D"}, {}, {}, {}},
      {"128-bit list: the byte-stream service", element(0x07, kByteStreamService), {BYTE_STREAM_SERVICE_UUID}, {}, {}, {}},
      {"128-bit Base UUID in short form",
       element(0x06, {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00, 0x37, 0x2A, 0x00, 0x00}),
       {"2A37"}, {}, {}, {}},
      {"an incomplete trailing UUID is dropped", element(0x03, {0x0D, 0x18, 0x0F}), {"180D"}, {}, {}, {}},
      {"tx power is signed", element(0x0A, {0xF4}), {}, -12, {}, {}},
      {"tx power of two bytes is no tx power", element(0x0A, {0x01, 0x02}), {}, {}, {}, {}},
      {"a name that is no UTF-8 is no name", element(0x09, {'T', 0xC3, 0x28}), {}, {}, {}, {}},
      {"a short name is not the complete name", element(0x08, text("TAV")), {}, {}, {}, {}},
      {"the later name wins", concat({element(0x09, text("one")), element(0x09, text("two"))}), {}, {}, "two", {}, 2},
      {"manufacturer data by company", concat({element(0xFF, {0x4C, 0x00, 0x02}), element(0xFF, {0xF6, 0x0B})}), {}, {}, {},
       {{0x004C, {0x02}}, {0x0BF6, {}}}, 2},
      {"manufacturer data without a whole company id", element(0xFF, {0xF6}), {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    Advertisement adv = parse_advertising_data(c.data);
    EXPECT_EQ(adv.service_uuids, c.services) << c.what;
    EXPECT_EQ(adv.tx_power, c.tx_power) << c.what;
    EXPECT_EQ(adv.local_name, c.name) << c.what;
    EXPECT_EQ(adv.manufacturer_data, c.manufacturer) << c.what;
    // Every element is kept raw, whatever its typed fields made of it.
    EXPECT_EQ(adv.elements.size(), c.elements) << c.what;
  }
}

TEST(AdvertisingData, LengthsThatDoNotFit) {
  // A length of 0 ends the data: what came before stands, the padding after it is not read.
  Advertisement padded = parse_advertising_data(concat({element(0x09, text("early end")), {0x00, 0x09, 0xFF, 0xFF}}));
  EXPECT_EQ(padded.local_name, std::optional<std::string>("early end"));
  EXPECT_EQ(padded.elements.size(), 1u);
  EXPECT_TRUE(parse_advertising_data(Bytes{}).elements.empty());
  EXPECT_TRUE(parse_advertising_data(Bytes{0x00}).elements.empty());

  // The bytes left are counted after the length byte and include the type. In the first row the
  // length 0x0F at offset 3 asks for 15, and FF F6 0B 00 are the 4 left. The exception discards
  // the whole payload, including the good flags element before it.
  struct Case {
    Bytes data;
    const char* message;
  } cases[] = {
      // Manufacturer data that claims 15 bytes and carries 3.
      {{0x02, 0x01, 0x06, 0x0F, 0xFF, 0xF6, 0x0B, 0x00}, "Advertising element at offset 3 needs 15 bytes, 4 left"},
      {{0x02, 0x01, 0x06, 0x05}, "Advertising element at offset 3 needs 5 bytes, 0 left"},
      {{0xFF}, "Advertising element at offset 0 needs 255 bytes, 0 left"},
  };
  for (const auto& c : cases) {
    try {
      parse_advertising_data(c.data);
      ADD_FAILURE() << c.message;
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(AdvertisingData, PacketAndScanResponseMerge) {
  Advertisement packet = parse_advertising_data(concat({{0x02, 0x01, 0x06}, element(0xFF, {0xF6, 0x0B, 0x00, 0x01}),
                                                        element(0x0A, {0x04})}));
  packet.rssi = -70;
  Advertisement response = parse_advertising_data(concat({element(0x09, text("TAVO 12:34")), element(0x07, kByteStreamService),
                                                          element(0xFF, {0xF6, 0x0B, 0x00, 0x03})}));
  response.rssi = -65;

  // The response wins where both sides have a value, as with rssi, and the packet's value stays
  // where the response has none, as with the tx power of 4.
  Advertisement merged = merge_advertisements(packet, response);
  EXPECT_EQ(merged.rssi, -65);
  EXPECT_EQ(merged.local_name, std::optional<std::string>("TAVO 12:34"));
  EXPECT_EQ(merged.tx_power, 4);
  EXPECT_EQ(merged.service_uuids, std::set<std::string>{BYTE_STREAM_SERVICE_UUID});
  // The scan response answers the packet, so its data is the newer.
  EXPECT_EQ(merged.manufacturer_data.at(ZINTORA_BLE_COMPANY_ID), (Bytes{0x00, 0x03}));
  // The raw elements are appended, not merged: the packet's three, then the response's three. Both
  // manufacturer elements therefore remain, although the typed field holds only the newer.
  ASSERT_EQ(merged.elements.size(), 6u);
  EXPECT_EQ(merged.elements[0].type, 0x01);
  EXPECT_EQ(merged.elements[3].type, 0x09);
  EXPECT_EQ(merged.elements[5], (AdElement{0xFF, {0xF6, 0x0B, 0x00, 0x03}}));

  // Alone, either side is what it is.
  EXPECT_EQ(merge_advertisements(packet, {}), packet);
  EXPECT_EQ(merge_advertisements({}, response), response);
}
