#pragma once
// Named groups of sensors, kept in "groups.cfg" in the per-user folder so that "the eight sensors
// of subject group B" are one click (or one --group) away every morning. No widgets: the Device
// groups tab and `tavo-cli group` share it.
//
//   DeviceGroups groups(default_groups_path());
//   if (groups.warning()) show(*groups.warning());       // an unreadable file was set aside
//   groups.save_group("Study A", {"C0:11:22:33:AB:CD"});  // written at once, atomically
//
// The file (INI style, UTF-8): a line "[name]" per group, one line per sensor holding its address
// alone, a blank line after each group. Reading: only "=" separates a key from a value (addresses
// hold colons), values are ignored, keys keep their case, lines starting with "#" or ";" are
// comments, a missing file means no groups.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace device_gui {

inline constexpr const char* GROUPS_CONFIG_FILE = "groups.cfg";

struct DeviceGroup {
  std::string name;
  std::vector<std::string> addresses;
  bool operator==(const DeviceGroup&) const = default;
};

// A groups file that cannot be read as groups; the text names the line and why.
class GroupsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A group name that cannot be written as a section header.
class GroupNameError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The groups of a file's text, in file order; GroupsFileError for what cannot be read (not
// UTF-8, a line outside any group, a group or an address twice, an empty key or name).
std::vector<DeviceGroup> parse_groups(std::string_view text);
// The file's text for these groups.
std::string format_groups(const std::vector<DeviceGroup>& groups);
// Why `name` cannot be a group's name ("]" or a line break would break the file), or nothing.
std::optional<std::string> group_name_problem(std::string_view name);

// Which of a group's sensors a scan list holds.
struct GroupMatch {
  std::vector<std::size_t> indexes;   // lines of the scan list, in list order
  std::vector<std::string> missing;   // the group's addresses not in the list, in group order
  std::size_t size = 0;               // the group's number of sensors
  // "6 of 8 found"
  std::string summary() const;
};
// Addresses compare without regard to letter case (a hand-edited file may write them in lower case).
GroupMatch match_group(const DeviceGroup& group, const std::vector<std::string>& scanned_addresses);

// "groups.cfg" in the per-user folder.
std::filesystem::path default_groups_path();

class DeviceGroups {
 public:
  // Reads `file` (none there: no groups). A file that cannot be read is renamed beside itself
  // (".set-aside-TIME"), never overwritten, and warning() says so; the groups then start empty.
  explicit DeviceGroups(std::filesystem::path file);

  const std::filesystem::path& path() const { return _path; }
  const std::vector<DeviceGroup>& groups() const { return _groups; }
  std::vector<std::string> names() const;
  const DeviceGroup* find(std::string_view name) const;
  // What the user should know about the file as it was found, or nothing.
  const std::optional<std::string>& warning() const { return _warning; }

  // Sets the group (replacing one of that name, else adding it last) and writes the file.
  // GroupNameError for an empty name or one group_name_problem refuses; FileWriteError when the
  // file cannot be written (the change is kept in memory).
  void save_group(const std::string& name, std::vector<std::string> addresses);
  // Removes the group and writes the file; false when there is no such group.
  bool delete_group(std::string_view name);
  // Writes every group: a temporary file renamed over the old one, so a crash never leaves half.
  void save() const;

 private:
  std::filesystem::path _path;
  std::vector<DeviceGroup> _groups;
  std::optional<std::string> _warning;
};

}  // namespace device_gui
