/*
 * Registers the group subcommands with the parser and carries out the parsed one on the stored
 * device groups. Parsing fills _name and _addresses, which run then reads, so run belongs after
 * the parse. Each action opens the groups afresh through open_groups, and an exception on the way
 * becomes its message and status 1. group_addresses turns the name of a --group option into
 * addresses by the same lookup, but hands its reason back as text instead of printing it.
 */
#include "cli/group_command.hpp"

#include <CLI/CLI.hpp>

#include <cctype>
#include <iostream>

#include <fmt/format.h>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "device_gui/model/groups.hpp"

namespace tavo_cli {

using device_gui::DeviceGroups;

namespace {

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF, which a plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

DeviceGroups open_groups(std::ostream& warn) {
  DeviceGroups groups(device_gui::default_groups_path());
  if (groups.warning()) warn << "warning: " << *groups.warning() << std::endl;
  return groups;
}

}  // namespace

bool is_ble_address(const std::string& address) {
  if (address.size() != 17) return false;
  for (std::size_t i = 0; i < address.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(address[i]);
    // Every third position (2, 5, 8, 11, 14) must hold a colon and the other twelve a hexadecimal
    // digit of either case, so C0:11:22:33:AB:CD passes and C0-11-22-33-AB-CD fails at index 2.
    if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
  }
  return true;
}

GroupCli::GroupCli(CLI::App& app) {
  _group = app.add_subcommand("group", "Named groups of sensors, shared with the research tool's Device groups tab");
  _group->require_subcommand(1);
  _list = _group->add_subcommand("list", "The groups' names, one a line, with their number of sensors");
  _show = _group->add_subcommand("show", "The addresses of a group, one a line");
  _show->add_option("NAME", _name, "The group's name")->required();
  _save = _group->add_subcommand("save", "Save these sensors as a group (replacing one of that name)");
  _save->add_option("NAME", _name, "The group's name")->required();
  _save->add_option("ADDR", _addresses, "BLE addresses of the sensors")->required();
  _delete = _group->add_subcommand("delete", "Delete a group");
  _delete->add_option("NAME", _name, "The group's name")->required();
}

std::optional<int> GroupCli::run(std::ostream& out, std::ostream& err) const {
  if (!_group->parsed()) return std::nullopt;
  try {
    if (_list->parsed()) {
      DeviceGroups groups = open_groups(err);
      for (const auto& g : groups.groups()) out << g.name << " (" << g.addresses.size() << " sensors)\n";
      return 0;
    }
    if (_show->parsed()) {
      DeviceGroups groups = open_groups(err);
      const auto* group = groups.find(_name);
      if (group == nullptr) {
        err << "No group named \"" << _name << "\"\n";
        return 1;
      }
      for (const auto& a : group->addresses) out << a << "\n";
      return 0;
    }
    if (_save->parsed()) {
      if (auto problem = device_gui::group_name_problem(_name); problem || _name.empty()) {
        err << (problem ? *problem : std::string("A group needs a name.")) << "\nRun 'tavo-cli group save --help' for the usage.\n";
        return 2;
      }
      std::vector<std::string> addresses;
      // All addresses are checked before the groups are opened, so one bad address leaves the
      // stored group as it was.
      for (const auto& a : _addresses) {
        if (!is_ble_address(a)) {
          err << "ADDR: " << a << " is no BLE address (six hexadecimal pairs such as C0:11:22:33:AB:CD)\n"
              << "Run 'tavo-cli group save --help' for the usage.\n";
          return 2;
        }
        addresses.push_back(upper(a));
      }
      DeviceGroups groups = open_groups(err);
      groups.save_group(_name, addresses);
      err << fmt::format("Saved {} sensors as \"{}\" in {}\n", groups.find(_name)->addresses.size(), _name,
                         groups.path().string());
      return 0;
    }
    // Only delete is left here, since the parser demands exactly one of the four subcommands.
    DeviceGroups groups = open_groups(err);
    if (!groups.delete_group(_name)) {
      err << "No group named \"" << _name << "\"\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
}

// Failure shows as an empty result with problem set; on success problem is left untouched, so it
// should be empty on entry. A group without addresses counts as a failure too.
std::vector<std::string> group_addresses(const std::string& name, std::ostream& warn, std::string& problem) {
  try {
    DeviceGroups groups = open_groups(warn);
    const auto* group = groups.find(name);
    if (group == nullptr) {
      problem = "--group: no group named \"" + name + "\"";
      return {};
    }
    std::vector<std::string> out;
    for (const auto& a : group->addresses) out.push_back(upper(a));
    if (out.empty()) problem = "--group: the group \"" + name + "\" holds no sensors";
    return out;
  } catch (const std::exception& e) {
    problem = std::string("--group: ") + e.what();
    return {};
  }
}

}  // namespace tavo_cli
