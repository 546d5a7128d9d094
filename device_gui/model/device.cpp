/*
 * Turns what a sensor advertises over BLE into status, temperature, quality and short address, and
 * wraps a BLE device together with that data. Manufacturer data, whether from a parsed
 * advertisement or raw elements, ends up in from_manufacturer_data, which throws InvalidValue on
 * anything it cannot decode. TavoDevice catches that and falls back to the status letter in the
 * name. A last helper decides from a status, given or read over REST, whether the device holds
 * logging data.
 */
#include "device_gui/model/device.hpp"

#include <algorithm>
#include <cctype>
#include <ostream>
#include <regex>
#include <stdexcept>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "device_gui/model/resources.hpp"

namespace device_gui {

using brivane_firmware_api::InvalidValue;
using brivane_firmware_api::AdElement;
using brivane_firmware_api::Advertisement;

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative char values, which
// non-ASCII bytes in a name could produce.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// Lookup is case-sensitive: "[m]" in a name means LOGGING, while "[M]" is not found and leaves the
// status UNKNOWN.
const std::map<char, DeviceStatus> STATUS_LETTERS = {
    {'r', DeviceStatus::READY},          {'m', DeviceStatus::LOGGING},   {'d', DeviceStatus::DOWNLOAD_READY},
    {'a', DeviceStatus::MEASURING},      {'s', DeviceStatus::SHIPPING},  {'l', DeviceStatus::DOWNLOADING},
    {'e', DeviceStatus::UNKNOWN},        {'f', DeviceStatus::ERROR},
};

// Expects data without the company ID: byte 0 is the format version, byte 1 the status and
// occupied bits, and optional bytes 2 and 3 a little-endian reading. The name must contain the
// short address, otherwise the whole decode fails.
TavoAdvertisedData TavoAdvertisedData::from_manufacturer_data(int company_id, ByteView data, const std::string& name) {
  if (company_id != ZINTORA_BLE_COMPANY_ID) throw InvalidValue("BLE company ID unknown.");
  if (data.size() < 2) throw InvalidValue("malformed manufacturer data");
  int version = data[0];
  if (std::find(TAVO_MANUF_DATA_SUPPORTED_VERSIONS.begin(), TAVO_MANUF_DATA_SUPPORTED_VERSIONS.end(), version) ==
      TAVO_MANUF_DATA_SUPPORTED_VERSIONS.end()) {
    throw InvalidValue("BLE manuf. data format version unsupported.");
  }
  // The low four bits are the status, and any of the top three bits marks the byte stream as
  // occupied. For example, 0x21 gives status value 1 and occupied; bit 4 is not read.
  DeviceStatus status = device_status_from_int(data[1] & 0x0F);
  bool occupied = (data[1] >> 5) != 0;
  // Shorter data is accepted: without byte 2 the reading stays 0, and without byte 3 only the low
  // byte counts.
  unsigned beacon = 0;
  if (data.size() > 2) beacon = data[2];
  if (data.size() > 3) beacon |= static_cast<unsigned>(data[3]) << 8;

  static const std::regex short_address(R"((\w\w):(\w\w))");
  std::smatch m;
  if (!std::regex_search(name, m, short_address)) throw InvalidValue("Could not extract short address from BLE name.");
  std::string hex = m[1].str() + m[2].str();
  // The pattern's \w also matches non-hex characters. Without this check "zz" would make
  // std::stoul throw something other than InvalidValue, and "1g" would quietly parse as 1.
  if (!std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    throw InvalidValue("invalid short address " + hex);
  }
  Bytes short_addr{static_cast<std::uint8_t>(std::stoul(hex.substr(0, 2), nullptr, 16)),
                   static_cast<std::uint8_t>(std::stoul(hex.substr(2, 2), nullptr, 16))};

  TavoAdvertisedData out;
  out.manufacturer_id = ZINTORA_BLE_COMPANY_ID;
  out.short_addr = short_addr;
  out.format_version = version;
  out.status = status;
  out.bytestream_occupied = occupied;
  // One number carries both values: bytes 0x8B 0x90 make 0x908B = 37003, so core_temp is 37.003
  // and quality is 37003 % 5 = 3.
  out.core_temp = beacon / 1000.0;
  out.quality = static_cast<int>(beacon % 5);
  return out;
}

// Requires exactly one element of the type; a duplicate is rejected just like a missing one,
// rather than picking either.
Bytes extract_ad_element(const std::vector<AdElement>& elements, std::uint8_t ad_type) {
  const AdElement* found = nullptr;
  for (const auto& element : elements) {
    if (element.type != ad_type) continue;
    if (found) throw InvalidValue("Could not fetch from ad_type");
    found = &element;
  }
  if (!found) throw InvalidValue("Could not fetch from ad_type");
  return found->data;
}

TavoAdvertisedData TavoAdvertisedData::from_raw_payload(const std::vector<AdElement>& elements) {
  namespace ad_type = brivane_firmware_api::ad_type;
  Bytes manufacturer = extract_ad_element(elements, ad_type::MANUFACTURER_SPECIFIC_DATA);
  Bytes name_bytes = extract_ad_element(elements, ad_type::COMPLETE_LOCAL_NAME);
  if (!brivane_firmware_api::is_valid_utf8(name_bytes)) throw InvalidValue("advertised name is not valid UTF-8");
  if (manufacturer.size() < 2) throw InvalidValue("malformed manufacturer data");
  // Raw elements still start with the company ID, low byte first: 0x34 0x12 is 0x1234. It is
  // stripped below because from_manufacturer_data expects the bytes after it.
  int company = manufacturer[0] | (manufacturer[1] << 8);
  return from_manufacturer_data(company, ByteView(manufacturer).subspan(2),
                                std::string(name_bytes.begin(), name_bytes.end()));
}

TavoAdvertisedData TavoAdvertisedData::from_advertisement(const Advertisement& advertisement,
                                                          const std::string& fallback_name) {
  auto it = advertisement.manufacturer_data.find(ZINTORA_BLE_COMPANY_ID);
  if (it == advertisement.manufacturer_data.end()) throw InvalidValue("No Zintora manufacturer data in advertisement.");
  // The advertised name wins; the fallback serves only when the advertisement carries none.
  return from_manufacturer_data(ZINTORA_BLE_COMPANY_ID, it->second, advertisement.local_name.value_or(fallback_name));
}

// Sets the status alone and leaves the other fields at their defaults. Only the first single
// non-space character in brackets is looked up; no match or an unlisted letter gives UNKNOWN.
TavoAdvertisedData TavoAdvertisedData::from_name(const std::string& name) {
  TavoAdvertisedData out;
  out.status = DeviceStatus::UNKNOWN;
  static const std::regex letter(R"(\[(\S)\])");
  std::smatch m;
  if (std::regex_search(name, m, letter)) {
    auto it = STATUS_LETTERS.find(m[1].str()[0]);
    if (it != STATUS_LETTERS.end()) out.status = it->second;
  }
  return out;
}

int ble_addr_to_ant(const std::string& ble_address) {
  Bytes octets = brivane_firmware_api::ble_string_to_bytes_address(ble_address);
  // Combines the first two octets, in the order the conversion returns them, low byte first: 0x45
  // and 0x23 give 0x2345 = 9029.
  return (octets[1] << 8) | octets[0];
}

// The device must not be null. The other members read from _device because the parameter has
// already been moved from, so _device has to be declared before them in the class.
TavoDevice::TavoDevice(brivane_firmware_api::BleDevicePtr device)
    : _device(std::move(device)),
      address_(_device->address()),
      name_(_device->name().value_or("")),
      ad_services_(_device->ad_services()) {
  // Stays false both when there is no advertisement and when decoding throws, so the two cases
  // share the name fallback below.
  bool decoded = false;
  try {
    if (auto advertisement = _device->advertisement()) {
      adv_data_ = TavoAdvertisedData::from_advertisement(*advertisement, name_);
      decoded = true;
    }
  } catch (const InvalidValue&) {
    // Advertising that cannot be decoded leaves the name to decide.
  }
  if (!decoded) adv_data_ = TavoAdvertisedData::from_name(name_);
}

std::string TavoDevice::str() const {
  // Lowercasing makes the prefix test ignore case, so "Tavo" and "TAVO" are the same kind.
  std::string n = lower(name_);
  std::string kind = n.starts_with("tavo") ? "TAVO" : n.starts_with("pelvo") ? "Pelvo" : "unknown";
  std::string status = status_lower_name(adv_data_.status.value_or(DeviceStatus::UNKNOWN));
  if (adv_data_.bytestream_occupied.value_or(false)) status += ", occ";
  return kind + " device (" + status + ") [" + address_ + "]";
}

std::ostream& operator<<(std::ostream& out, const TavoDevice& device) { return out << device.str(); }

// A given state is used as it is and the client is not touched, so it may then be null. Without a
// state, the status is read through the client. DOWNLOADING counts as holding data too.
bool contains_logging_data(std::optional<DeviceStatus> device_state, brivane_firmware_api::RestClient* rest_client) {
  if (!device_state) {
    if (rest_client == nullptr) throw std::invalid_argument("contains_logging_data needs a state or a REST client");
    device_state = read_device_status(*rest_client);
  }
  return *device_state == DeviceStatus::LOGGING || *device_state == DeviceStatus::DOWNLOAD_READY ||
         *device_state == DeviceStatus::DOWNLOADING;
}

}  // namespace device_gui
