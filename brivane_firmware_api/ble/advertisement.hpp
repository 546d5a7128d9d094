#pragma once
// A scanned device's advertising in one typed form for every back end: what the device model and
// the command-line program read, whichever central found the device.
//
//   Advertisement adv = parse_advertising_data(packet);    // throws InvalidValue on bad lengths
//   if (auto it = adv.manufacturer_data.find(ZINTORA_BLE_COMPANY_ID); it != adv.manufacturer_data.end()) ...

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brivane_firmware_api/core/bytes.hpp"

namespace brivane_firmware_api {

// AD types (the type byte of an advertising element) that the typed fields are read from.
namespace ad_type {
inline constexpr std::uint8_t FLAGS = 0x01;
inline constexpr std::uint8_t SERVICES_16BIT_MORE = 0x02;
inline constexpr std::uint8_t SERVICES_16BIT_COMPLETE = 0x03;
inline constexpr std::uint8_t SERVICES_32BIT_MORE = 0x04;
inline constexpr std::uint8_t SERVICES_32BIT_COMPLETE = 0x05;
inline constexpr std::uint8_t SERVICES_128BIT_MORE = 0x06;
inline constexpr std::uint8_t SERVICES_128BIT_COMPLETE = 0x07;
inline constexpr std::uint8_t SHORT_LOCAL_NAME = 0x08;
inline constexpr std::uint8_t COMPLETE_LOCAL_NAME = 0x09;
inline constexpr std::uint8_t TX_POWER_LEVEL = 0x0A;
inline constexpr std::uint8_t APPEARANCE = 0x19;
inline constexpr std::uint8_t MANUFACTURER_SPECIFIC_DATA = 0xFF;
}  // namespace ad_type

struct AdElement {
  std::uint8_t type = 0;
  Bytes data;  // the element's bytes after its type byte
  bool operator==(const AdElement&) const = default;
};

struct Advertisement {
  // Signal strength of the last packet received, dBm; set by the back end, never by the parser.
  std::optional<int> rssi;
  // The complete local name; absent when none was sent or its bytes are no UTF-8.
  std::optional<std::string> local_name;
  // 16-, 32- and 128-bit UUIDs of the complete and incomplete service lists, in the shortened text
  // form of the BLE model ("180D", "00004200-F366-40B2-AC37-70CCE0AA83B1").
  std::set<std::string> service_uuids;
  // By company identifier: the element's data after the two identifier bytes.
  std::map<std::uint16_t, Bytes> manufacturer_data;
  // dBm, when a one-byte tx power level element was sent.
  std::optional<int> tx_power;
  // Every element as received, in order (after a merge: the advertising packet's, then the scan
  // response's).
  std::vector<AdElement> elements;

  bool operator==(const Advertisement&) const = default;
};

// Advertising data or a scan response: elements of a length byte (counting the type byte), a
// type byte and the data. An element of length 0 ends the data, as the padding of a short packet
// does; the elements before it stand. An element that runs past the end fails with InvalidValue
// "Advertising element at offset N needs L bytes, M left". Fields that a known element type
// carries in a wrong size are left out of the typed fields (the element itself is kept); a later
// element of a field replaces an earlier one.
Advertisement parse_advertising_data(ByteView data);

// The service UUIDs of a service-list element (types 0x02 to 0x07), an incomplete trailing group
// dropped; empty for any other type.
std::vector<std::string> ad_element_service_uuids(const AdElement& element);

// One device's advertising from its last advertising packet and the last scan response that
// answered it: the elements of both in that order; the scan response (sent after the packet it
// answers) decides a field both carry; the service lists are united.
Advertisement merge_advertisements(const Advertisement& advertising, const Advertisement& scan_response);

}  // namespace brivane_firmware_api
