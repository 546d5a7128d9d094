#pragma once
// What the scan list shows and how its filter picks lines, free of widgets so that the window,
// the command line and the tests share it.

#include <cstddef>
#include <string>
#include <string_view>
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

}  // namespace device_gui
