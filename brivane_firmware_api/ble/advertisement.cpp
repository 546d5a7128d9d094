/*
 * Turns raw advertising bytes into an Advertisement and joins an advertising packet with its scan
 * response. The parser walks the length-prefixed elements, lets each one update the typed fields,
 * then keeps the element itself, so unknown or malformed fields remain available in raw form.
 * Nothing is shared between calls.
 */
#include "brivane_firmware_api/ble/advertisement.hpp"

#include <fmt/format.h>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

namespace {

// Bytes per UUID in a service list; 0 means the type is not a service list, which callers must
// test before stepping by it.
std::size_t service_uuid_size(std::uint8_t type) {
  switch (type) {
    case ad_type::SERVICES_16BIT_MORE:
    case ad_type::SERVICES_16BIT_COMPLETE: return 2;
    case ad_type::SERVICES_32BIT_MORE:
    case ad_type::SERVICES_32BIT_COMPLETE: return 4;
    case ad_type::SERVICES_128BIT_MORE:
    case ad_type::SERVICES_128BIT_COMPLETE: return 16;
    default: return 0;
  }
}

void read_typed_field(Advertisement& adv, const AdElement& e) {
  switch (e.type) {
    case ad_type::COMPLETE_LOCAL_NAME:
      // A name that is not UTF-8 leaves one from an earlier element in place.
      if (is_valid_utf8(e.data)) adv.local_name = std::string(e.data.begin(), e.data.end());
      break;
    case ad_type::TX_POWER_LEVEL:
      // The byte is signed: 0xF4 is read as -12.
      if (e.data.size() == 1) adv.tx_power = static_cast<std::int8_t>(e.data[0]);
      break;
    case ad_type::MANUFACTURER_SPECIFIC_DATA:
      if (e.data.size() >= 2) {
        // Low byte first: 4C 00 gives the key 0x004C. Exactly two bytes store an empty value.
        auto company = static_cast<std::uint16_t>(e.data[0] | (e.data[1] << 8));
        adv.manufacturer_data[company] = Bytes(e.data.begin() + 2, e.data.end());
      }
      break;
    default:
      for (auto& uuid : ad_element_service_uuids(e)) adv.service_uuids.insert(std::move(uuid));
  }
}

}  // namespace

std::vector<std::string> ad_element_service_uuids(const AdElement& element) {
  std::vector<std::string> out;
  std::size_t size = service_uuid_size(element.type);
  if (size == 0) return out;
  ByteView data(element.data);
  // Testing the end of the group drops a partial one: five bytes of 16-bit UUIDs give two entries.
  for (std::size_t at = 0; at + size <= data.size(); at += size) out.push_back(ble_bytes_uuid_to_string(data.subspan(at, size)));
  return out;
}

Advertisement parse_advertising_data(ByteView data) {
  Advertisement adv;
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t length = data[at];
    if (length == 0) break;
    // Cannot wrap, since the loop guarantees at least the length byte. In 02 01 06 03 03 0D 18 the
    // second element starts at 3, needs 3 bytes and has 7 - 3 - 1 = 3 left.
    std::size_t left = data.size() - at - 1;
    if (length > left) {
      throw InvalidValue(fmt::format("Advertising element at offset {} needs {} bytes, {} left", at, length, left));
    }
    AdElement element{data[at + 1], Bytes(data.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                          data.begin() + static_cast<std::ptrdiff_t>(at + 1 + length))};
    // Must come before the move below, which empties the element's data.
    read_typed_field(adv, element);
    adv.elements.push_back(std::move(element));
    at += 1 + length;
  }
  return adv;
}

Advertisement merge_advertisements(const Advertisement& advertising, const Advertisement& scan_response) {
  Advertisement out = advertising;
  // An absent field in the scan response must not erase the one from the advertising packet, hence
  // the tests here and below.
  if (scan_response.rssi) out.rssi = scan_response.rssi;
  if (scan_response.local_name) out.local_name = scan_response.local_name;
  out.service_uuids.insert(scan_response.service_uuids.begin(), scan_response.service_uuids.end());
  for (const auto& [company, data] : scan_response.manufacturer_data) out.manufacturer_data[company] = data;
  if (scan_response.tx_power) out.tx_power = scan_response.tx_power;
  out.elements.insert(out.elements.end(), scan_response.elements.begin(), scan_response.elements.end());
  return out;
}

}  // namespace brivane_firmware_api
