#pragma once
// tavo-cli group: the research tool's device groups (groups.cfg in the per-user folder) on the
// command line, and the addresses a --group option stands for.

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tavo_cli {

class GroupCli {
 public:
  // Adds "group" with list, show NAME, save NAME ADDR..., delete NAME.
  explicit GroupCli(CLI::App& app);
  const CLI::App* command() const { return _group; }
  // The exit status when "group" was given, else nothing.
  std::optional<int> run(std::ostream& out, std::ostream& err) const;

 private:
  CLI::App* _group;
  CLI::App* _list;
  CLI::App* _show;
  CLI::App* _save;
  CLI::App* _delete;
  std::string _name;
  std::vector<std::string> _addresses;
};

// The addresses of the group of that name, upper case; a one-line reason when there is no such
// group. A groups file that cannot be read is set aside (its warning goes to `warn`).
std::vector<std::string> group_addresses(const std::string& name, std::ostream& warn, std::string& problem);

// Whether `address` is a BLE address of six hexadecimal pairs separated by colons.
bool is_ble_address(const std::string& address);

}  // namespace tavo_cli
