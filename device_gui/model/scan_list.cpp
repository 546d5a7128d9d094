/*
 * Turns the results of a Bluetooth scan into the list a user sees and picks from. sensors_of_pass
 * reduces one pass to the devices that advertise a known sensor service, ScanListing::add keeps
 * those not listed in earlier passes, and scan_list_line formats one as a single line of text.
 * filter_selection works apart from these on plain address strings and returns positions in the
 * list it was given. Uniqueness rests on the address text throughout, not on name or status.
 */
#include "device_gui/model/scan_list.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "brivane_firmware_api/ble/sensor_profile.hpp"
#include "brivane_firmware_api/rest/device_status.hpp"
#include "brivane_firmware_api/core/text.hpp"

namespace device_gui {

using brivane_firmware_api::to_upper;

namespace {

std::string without_colons(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ':') out.push_back(c);
  }
  return out;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A name from the air may carry line breaks or other control characters; in a one-line list
// they would tear the line apart.
std::string printable(std::string text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up stay, so UTF-8 names survive; the unsigned cast keeps them from comparing
    // as negative. "A" and "B" with a line break between them become "A?B".
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

// One of the two services is enough.
bool advertises_sensor_service(const TavoDevice& device) {
  // Back ends differ in the case of the UUID text they report.
  for (const auto& service : device.ad_services()) {
    const std::string uuid = to_upper(service);
    if (uuid == brivane_firmware_api::BYTE_STREAM_SERVICE_UUID || uuid == TAVO_SERVICE_UUID) return true;
  }
  return false;
}

std::string scan_list_line(const TavoDevice& device) {
  const std::string& name = device.name();
  // A name without a space is taken whole, since substr then gets npos as its length.
  const std::string first_word = printable(name.substr(0, name.find(' ')));
  std::string ant;
  try {
    // An address ending in AB:CD gives 43981. Two octets reach 65535 at most, so the column of
    // five always fits.
    ant = std::to_string(ble_addr_to_ant(device.address()));
  } catch (const std::exception&) {
    // An address without the usual octets (a platform that hides it): no ANT identifier.
  }
  const auto& adv = device.adv_data();
  // Without an advertised status the line shows the name of UNKNOWN, and without an occupied flag
  // it has no star.
  const std::string status = status_lower_name(adv.status.value_or(DeviceStatus::UNKNOWN));
  return fmt::format("{:<5} {} (ANT {:>5})    {}{}", first_word, printable(device.address()), ant, status,
                     adv.bytestream_occupied.value_or(false) ? "*" : "");
}

// Each piece between commas selects the addresses that contain it, ignoring case and colons. The
// result follows the order of the pieces, then that of the list: with addresses ending in AB:CD
// and 12:34, both starting with C0, "1234, c0" gives 1, 0.
std::vector<std::size_t> filter_selection(std::string_view text, const std::vector<std::string>& addresses) {
  std::vector<std::string> bare;
  bare.reserve(addresses.size());
  for (const auto& address : addresses) bare.push_back(to_upper(without_colons(address)));
  std::vector<std::size_t> selected;
  std::vector<bool> taken(addresses.size(), false);
  std::size_t start = 0;
  // With "<=" an empty text or a trailing comma yields one more empty piece, which is skipped
  // below.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string piece = without_colons(to_upper(std::string(trim(text.substr(start, comma - start)))));
    start = comma + 1;
    // A piece of only colons would match everything once they are removed; it names no address.
    if (piece.empty()) continue;
    for (std::size_t i = 0; i < bare.size(); ++i) {
      // An address matched by several pieces is selected once, at the place of the first.
      if (!taken[i] && bare[i].find(piece) != std::string::npos) {
        taken[i] = true;
        selected.push_back(i);
      }
    }
  }
  return selected;
}

std::vector<TavoDevice> sensors_of_pass(const brivane_firmware_api::BleDeviceSet& found) {
  std::vector<TavoDevice> sensors;
  std::unordered_set<std::string> seen;
  for (const auto& device : found) {
    TavoDevice sensor(device);
    // The service test runs first, so only sensors enter the set. It copies the address before the
    // sensor is moved.
    if (advertises_sensor_service(sensor) && seen.insert(sensor.address()).second) sensors.push_back(std::move(sensor));
  }
  return sensors;
}

// The set lives on between calls: passes A, B and then B, C return A, B and then C. A listed
// sensor whose status changes is not returned again.
std::vector<TavoDevice> ScanListing::add(const std::vector<TavoDevice>& pass) {
  std::vector<TavoDevice> added;
  for (const auto& device : pass) {
    if (_listed.insert(device.address()).second) added.push_back(device);
  }
  return added;
}

}  // namespace device_gui
