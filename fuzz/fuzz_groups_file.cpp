// The groups file reader on arbitrary bytes: groups or a GroupsFileError, nothing else. What it
// reads it writes back into a text that reads as the same groups.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device_gui/model/groups.hpp"

using namespace device_gui;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<DeviceGroup> groups;
  try {
    groups = parse_groups(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const GroupsFileError&) {
    return 0;
  }
  // Names that the writer refuses ("]" inside) cannot come back the same way; the rest must.
  for (const auto& g : groups) {
    if (group_name_problem(g.name)) return 0;
  }
  std::vector<DeviceGroup> again;
  try {
    again = parse_groups(format_groups(groups));
  } catch (const GroupsFileError&) {
    std::abort();
  }
  if (again != groups) std::abort();
  return 0;
}
