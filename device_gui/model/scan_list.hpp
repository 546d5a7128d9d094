#pragma once
// What the scan list shows and how its filter picks lines, free of widgets so that the window,
// the command line and the tests share it.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "device_gui/model/device.hpp"

namespace device_gui {

inline constexpr const char* INFO_TEXT =
    "Enter fractional device IDs to filter, separated with a comma. Colon ':' can be omitted! Example: AB:76, DE, bd12";

// A sensor advertises the byte-stream service or the sensor service; anything else nearby is not
// listed.
bool advertises_sensor_service(const TavoDevice& device);

// "TAVO  C0:11:22:33:AB:CD (ANT 43981)    download_ready*": the name's first word padded to five
// characters, the address, the ANT identifier in five, the status, and "*" while the sensor's byte
// stream is occupied. Characters that would break the line (controls) show as '?'.
std::string scan_list_line(const TavoDevice& device);

// The lines a filter text selects: the text is split at commas, each piece trimmed and upper-cased
// (empty pieces dropped); a line matches a piece when the piece without colons occurs in its
// address without colons. Indexes in the order of their first match, each once.
std::vector<std::size_t> filter_selection(std::string_view text, const std::vector<std::string>& addresses);

// The sensors among the devices of one scan pass, each once: a sensor's several records (an
// advertisement and a scan response, two dongles) are one device, and the first record is kept.
std::vector<TavoDevice> sensors_of_pass(const brivane_firmware_api::BleDeviceSet& found);

// The sensors listed since the scan started. A sensor keeps the line it got when first seen (its
// status then): a list whose lines changed under the user's cursor would move their selection.
class ScanListing {
 public:
  // The sensors of a pass that are new to the list, in the pass's order.
  std::vector<TavoDevice> add(const std::vector<TavoDevice>& pass);
  void clear() { _listed.clear(); }
  std::size_t size() const { return _listed.size(); }

 private:
  std::unordered_set<std::string> _listed;  // addresses
};

}  // namespace device_gui
