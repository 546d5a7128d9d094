#include "device_gui/model/device.hpp"

#include <algorithm>
#include <cctype>
#include <regex>


#include "brivane_firmware_api/core/errors.hpp"

namespace device_gui {

using brivane_firmware_api::InvalidValue;
using brivane_firmware_api::LookupError;

namespace {

constexpr std::string_view STATUS_NAMES[] = {"UNKNOWN",  "READY",     "LOGGING",     "DOWNLOAD_READY",
                                             "MEASURING", "SHIPPING", "DOWNLOADING", "STANDBY",
                                             "FACTORY_RESET", "ERROR", "INITIALIZATION"};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

Bytes json_bytes(const nlohmann::json& data) {
  if (!data.is_array()) throw InvalidValue("AD element data is not a byte list");
  Bytes out;
  for (const auto& b : data) {
    if (!b.is_number_unsigned() || b.get<unsigned>() > 255) throw InvalidValue("AD element data is not a byte list");
    out.push_back(static_cast<std::uint8_t>(b.get<unsigned>()));
  }
  return out;
}

}  // namespace

const std::map<char, DeviceStatus> STATUS_LETTERS = {
    {'r', DeviceStatus::READY},          {'m', DeviceStatus::LOGGING},   {'d', DeviceStatus::DOWNLOAD_READY},
    {'a', DeviceStatus::MEASURING},      {'s', DeviceStatus::SHIPPING},  {'l', DeviceStatus::DOWNLOADING},
    {'e', DeviceStatus::UNKNOWN},        {'f', DeviceStatus::ERROR},
};

std::string_view status_name(DeviceStatus status) { return STATUS_NAMES[static_cast<int>(status)]; }

std::string status_lower_name(DeviceStatus status) { return lower(std::string(status_name(status))); }

DeviceStatus device_status_from_int(int value) {
  if (value < 0 || value > static_cast<int>(DeviceStatus::INITIALIZATION)) {
    throw InvalidValue(std::to_string(value) + " is not a valid DeviceStatus");
  }
  return static_cast<DeviceStatus>(value);
}

TavoAdvertisedData TavoAdvertisedData::from_manufacturer_data(int company_id, ByteView data, const std::string& name) {
  if (company_id != ZINTORA_BLE_COMPANY_ID) throw InvalidValue("BLE company ID unknown.");
  if (data.size() < 2) throw InvalidValue("malformed manufacturer data");
  int version = data[0];
  if (std::find(TAVO_MANUF_DATA_SUPPORTED_VERSIONS.begin(), TAVO_MANUF_DATA_SUPPORTED_VERSIONS.end(), version) ==
      TAVO_MANUF_DATA_SUPPORTED_VERSIONS.end()) {
    throw InvalidValue("BLE manuf. data format version unsupported.");
  }
  DeviceStatus status = device_status_from_int(data[1] & 0x0F);
  bool occupied = (data[1] >> 5) != 0;
  unsigned beacon = 0;
  if (data.size() > 2) beacon = data[2];
  if (data.size() > 3) beacon |= static_cast<unsigned>(data[3]) << 8;

  static const std::regex short_address(R"((\w\w):(\w\w))");
  std::smatch m;
  if (!std::regex_search(name, m, short_address)) throw InvalidValue("Could not extract short address from BLE name.");
  std::string hex = m[1].str() + m[2].str();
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
  out.core_temp = beacon / 1000.0;
  out.quality = static_cast<int>(beacon % 5);
  return out;
}

Bytes extract_ad_element(const nlohmann::json& adv_payload, const std::string& ad_type) {
  if (!adv_payload.is_array()) throw InvalidValue("Could not fetch from ad_type");
  std::optional<Bytes> found;
  int count = 0;
  for (const auto& element : adv_payload) {
    if (!element.is_object() || !element.contains("Type") || element["Type"] != ad_type) continue;
    ++count;
    found = json_bytes(element.value("Data", nlohmann::json::array()));
  }
  if (count != 1) throw InvalidValue("Could not fetch from ad_type");
  return *found;
}

TavoAdvertisedData TavoAdvertisedData::from_raw_payload(const nlohmann::json& adv_payload) {
  Bytes manufacturer = extract_ad_element(adv_payload, "BLE_GAP_AD_TYPE_MANUFACTURER_SPECIFIC_DATA");
  Bytes name_bytes = extract_ad_element(adv_payload, "BLE_GAP_AD_TYPE_COMPLETE_LOCAL_NAME");
  if (!brivane_firmware_api::is_valid_utf8(name_bytes)) throw InvalidValue("advertised name is not valid UTF-8");
  if (manufacturer.size() < 2) throw InvalidValue("malformed manufacturer data");
  int company = manufacturer[0] | (manufacturer[1] << 8);
  return from_manufacturer_data(company, ByteView(manufacturer).subspan(2),
                                std::string(name_bytes.begin(), name_bytes.end()));
}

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
  // The "P" of a public address is notation, not part of the address.
  std::string address = ble_address;
  if (!address.empty() && address.back() == 'P') address.pop_back();
  std::string tail = address.size() >= 5 ? address.substr(address.size() - 5) : address;
  tail.erase(std::remove(tail.begin(), tail.end(), ':'), tail.end());
  if (tail.empty() || !std::all_of(tail.begin(), tail.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
    throw InvalidValue("not a BLE address: " + ble_address);
  }
  return static_cast<int>(std::stoul(tail, nullptr, 16));
}

TavoDevice::TavoDevice(brivane_firmware_api::BleDevicePtr device)
    : _device(std::move(device)),
      address_(_device->address()),
      name_(_device->name().value_or("")),
      ad_services_(_device->ad_services()) {
  bool decoded = false;
  try {
    nlohmann::json ad = _device->ad_data();
    if (ad.is_object()) {
      // A device of which only a scan response was seen has no "payload": the name decides.
      adv_data_ = TavoAdvertisedData::from_raw_payload(ad.at("payload").at("adv_payload"));
      decoded = true;
    }
  } catch (const InvalidValue&) {
  } catch (const LookupError&) {
  } catch (const nlohmann::json::exception&) {
  }
  if (!decoded) adv_data_ = TavoAdvertisedData::from_name(name_);
}

std::string TavoDevice::str() const {
  std::string n = lower(name_);
  std::string kind = n.starts_with("tavo") ? "TAVO" : n.starts_with("pelvo") ? "Pelvo" : "unknown";
  std::string status = status_lower_name(adv_data_.status.value_or(DeviceStatus::UNKNOWN));
  if (adv_data_.bytestream_occupied.value_or(false)) status += ", occ";
  return kind + " device (" + status + ") [" + address_ + "]";
}

}  // namespace device_gui
