/*
 * Turns the text of a groups file into groups and back, matches a group against a scan list, and
 * keeps the groups of one file in memory. The constructor loads the file through parse_groups, or
 * moves it aside when that fails, so a later save cannot replace text that was never understood.
 * save_group and delete_group change the list in memory first and then rewrite the whole file from
 * it through format_groups. The parser refuses repeated groups and addresses, so the saving side
 * has to keep both unique.
 */
#include "device_gui/model/groups.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "brivane_firmware_api/core/bytes.hpp"
#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/core/log.hpp"

namespace device_gui {

using namespace brivane_firmware_api;
namespace fs = std::filesystem;

namespace {

Logger& groups_log() { return get_logger("brivane.research_tool.device_groups"); }

// The carriage return is removed at the end only: parse_groups splits at "\n", so a file with CRLF
// line ends leaves one there.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// std::toupper is undefined for negative values, hence the cast to unsigned char first.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// UTC, without colons or spaces, so it can go into a file name. The 16 characters and the
// terminator fit the buffer.
std::string stamp_now() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// For the debug log only: group A with x and y reads {'A': ['x', 'y']}. Nothing is escaped and
// nothing parses it back.
std::string groups_text(const std::vector<DeviceGroup>& groups) {
  std::string out = "{";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ", ";
    out += "'" + groups[i].name + "': [";
    for (std::size_t j = 0; j < groups[i].addresses.size(); ++j) {
      if (j > 0) out += ", ";
      out += "'" + groups[i].addresses[j] + "'";
    }
    out += "]";
  }
  return out + "}";
}

}  // namespace

std::vector<DeviceGroup> parse_groups(std::string_view text) {
  if (!is_utf8(text)) throw GroupsFileError("the file is not UTF-8 text");
  // A UTF-8 byte order mark would hide the "[" of the first header, and that line would then be
  // refused as standing outside any group.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<DeviceGroup> groups;
  std::set<std::string> names;
  std::set<std::string> keys;  // of the current group
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim(text.substr(start, end - start));
    // Without a final line break this becomes text.size() + 1, which ends the loop after the last
    // line.
    start = end + 1;
    // Counted before blank lines and comments are skipped, so the number in an error is the one an
    // editor shows.
    ++number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // A line that opens with "[" and closes a bracket later is a group's header; what follows
    // its last "]" is ignored (so "[a] = 1" is the group "a", never an address "[a]").
    const std::size_t close = line.front() == '[' ? line.rfind(']') : std::string_view::npos;
    // For "[a] = 1" the last bracket is at 2, so the name is the 1 character from position 1: "a".
    // Spaces inside the brackets stay part of the name.
    if (close != std::string_view::npos && close >= 2) {
      std::string name(line.substr(1, close - 1));
      if (!names.insert(name).second) {
        throw GroupsFileError(fmt::format("line {}: the group \"{}\" is there twice", number, name));
      }
      groups.push_back({name, {}});
      // Addresses must be unique within a group only; the same sensor may stand in several groups.
      keys.clear();
      continue;
    }
    if (groups.empty()) throw GroupsFileError(fmt::format("line {}: a line outside any group", number));
    // Without "=" find gives npos and substr takes the whole line; "AB:CD = x" gives "AB:CD". The
    // case is kept, so two spellings of one address count as two here.
    std::string key(trim(line.substr(0, line.find('='))));
    if (key.empty()) throw GroupsFileError(fmt::format("line {}: a line without an address", number));
    if (!keys.insert(key).second) {
      throw GroupsFileError(
          fmt::format("line {}: the address {} is in the group \"{}\" twice", number, key, groups.back().name));
    }
    groups.back().addresses.push_back(std::move(key));
  }
  return groups;
}

// Writes names and addresses as they are, without checks; save_group has to refuse names that do
// not fit a header line before they get here.
std::string format_groups(const std::vector<DeviceGroup>& groups) {
  std::string out;
  for (const auto& group : groups) {
    out += "[" + group.name + "]\n";
    for (const auto& address : group.addresses) out += address + "\n";
    out += "\n";
  }
  return out;
}

// An empty name passes this check; save_group refuses it separately with its own message.
std::optional<std::string> group_name_problem(std::string_view name) {
  if (name.find(']') != std::string_view::npos || name.find('\n') != std::string_view::npos ||
      name.find('\r') != std::string_view::npos) {
    return "A group name cannot hold \"]\" or a line break.";
  }
  return std::nullopt;
}

// Size 8 with 2 missing gives "6 of 8 found". Missing is drawn from the same addresses that size
// counts, so the subtraction cannot go below zero.
std::string GroupMatch::summary() const { return fmt::format("{} of {} found", size - missing.size(), size); }

// Both sides are compared in upper case, but missing returns the group's own spelling. An address
// that the scan list holds twice adds two indexes yet counts as one sensor found, so the summary
// relies on missing and not on the number of indexes.
GroupMatch match_group(const DeviceGroup& group, const std::vector<std::string>& scanned_addresses) {
  GroupMatch match;
  match.size = group.addresses.size();
  std::set<std::string> wanted;
  for (const auto& a : group.addresses) wanted.insert(upper(a));
  std::set<std::string> seen;
  for (std::size_t i = 0; i < scanned_addresses.size(); ++i) {
    std::string address = upper(scanned_addresses[i]);
    if (wanted.count(address) > 0) {
      match.indexes.push_back(i);
      seen.insert(address);
    }
  }
  for (const auto& a : group.addresses) {
    if (seen.count(upper(a)) == 0) match.missing.push_back(a);
  }
  return match;
}

fs::path default_groups_path() { return join_to_log_dir(GROUPS_CONFIG_FILE); }

DeviceGroups::DeviceGroups(fs::path file) : _path(std::move(file)) {
  std::error_code ec;
  if (!fs::exists(_path, ec)) {
    groups_log().info("device_groups_module: loaded 0 groups from file {}", _path.string());
    return;
  }
  // Failing to open, to read or to parse all end up here as text, so the three share the path that
  // sets the file aside.
  std::string problem;
  try {
    std::ifstream in(_path, std::ios::binary);
    if (!in) throw GroupsFileError("it cannot be opened");
    std::ostringstream text;
    // An empty file sets the fail bit of `text`, not of `in`; the string is then empty and parses
    // as no groups.
    text << in.rdbuf();
    if (in.bad()) throw GroupsFileError("it cannot be read");
    // Assigned only once the whole text has parsed; an error in the last line leaves no groups
    // loaded, not the ones before it.
    _groups = parse_groups(text.str());
  } catch (const GroupsFileError& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    // The groups of this run alone must never replace the user's file: it goes aside whole.
    fs::path aside = _path;
    aside += ".set-aside-" + stamp_now();
    // A rename can replace an existing file, so a free name is looked for first: the plain stamp,
    // then the stamp with -2, -3 and so on.
    for (int n = 2; fs::exists(aside, ec); ++n) {
      aside = _path;
      aside += fmt::format(".set-aside-{}-{}", stamp_now(), n);
    }
    fs::rename(_path, aside, ec);
    // Throwing here means no object exists whose save could overwrite the unreadable file still in
    // place.
    if (ec) {
      throw FileWriteError(_path, ec.value(),
                           fmt::format("the groups file cannot be read ({}) nor set aside: {}", problem, ec.message()));
    }
    _warning = fmt::format("The groups file {} could not be read ({}); it was set aside as {} and no groups are loaded.",
                           _path.string(), problem, aside.filename().string());
    groups_log().warning("device_groups_module: {}", *_warning);
    return;
  }
  groups_log().info("device_groups_module: loaded {} groups from file {}", _groups.size(), _path.string());
  groups_log().debug("device_groups_module: groups {}", groups_text(_groups));
}

std::vector<std::string> DeviceGroups::names() const {
  std::vector<std::string> out;
  for (const auto& g : _groups) out.push_back(g.name);
  return out;
}

// The pointer leads into the list itself, so it must not be used after a later save_group or
// delete_group. Names compare exactly, including case.
const DeviceGroup* DeviceGroups::find(std::string_view name) const {
  auto it = std::find_if(_groups.begin(), _groups.end(), [&](const DeviceGroup& g) { return g.name == name; });
  return it == _groups.end() ? nullptr : &*it;
}

void DeviceGroups::save_group(const std::string& name, std::vector<std::string> addresses) {
  if (name.empty()) throw GroupNameError("A group needs a name.");
  // Both name checks come before any change, so a refused name leaves memory and file as they
  // were.
  if (auto problem = group_name_problem(name)) throw GroupNameError(*problem);
  // One line per sensor: a sensor named twice would make the file unreadable.
  std::vector<std::string> unique;
  std::set<std::string> seen;
  for (auto& a : addresses) {
    // The set takes a copy, so moving the address afterwards is fine. The first of equal spellings
    // wins and the order is kept; x, y, x becomes x, y.
    if (seen.insert(a).second) unique.push_back(std::move(a));
  }
  auto it = std::find_if(_groups.begin(), _groups.end(), [&](const DeviceGroup& g) { return g.name == name; });
  if (it != _groups.end()) {
    // A replaced group keeps its place in the list and so in the file.
    it->addresses = std::move(unique);
  } else {
    _groups.push_back({name, std::move(unique)});
  }
  save();
}

bool DeviceGroups::delete_group(std::string_view name) {
  auto it = std::find_if(_groups.begin(), _groups.end(), [&](const DeviceGroup& g) { return g.name == name; });
  // An unknown name returns before save, so the file is not touched.
  if (it == _groups.end()) return false;
  _groups.erase(it);
  save();
  return true;
}

void DeviceGroups::save() const {
  // A bare file name has an empty parent path, and there is no folder to create for it.
  if (!_path.parent_path().empty()) create_folder(_path.parent_path());
  write_file_durably(_path, format_groups(_groups));
  groups_log().debug("device_groups_module: saved groups {} to file {}", groups_text(_groups), _path.string());
}

}  // namespace device_gui
