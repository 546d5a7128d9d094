#include "cli/settings_command.hpp"

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace tavo_cli {

using namespace device_gui;

namespace {

const std::vector<std::pair<std::string, AlgoMode>>& algo_names() {
  static const std::vector<std::pair<std::string, AlgoMode>> names = {{"HRavail", AlgoMode::HRavail},
                                                                      {"HRthres", AlgoMode::HRthres},
                                                                      {"FixedLow", AlgoMode::FixedLow},
                                                                      {"FixedHigh", AlgoMode::FixedHigh}};
  return names;
}
const std::vector<std::pair<std::string, MoxyMode>>& moxy_names() {
  static const std::vector<std::pair<std::string, MoxyMode>> names = {
      {"CoreTemp", MoxyMode::CoreTemp}, {"SkinTemp", MoxyMode::SkinTemp}, {"Disabled", MoxyMode::Disabled}};
  return names;
}

template <typename E>
std::vector<std::string> keys(const std::vector<std::pair<std::string, E>>& names) {
  std::vector<std::string> out;
  for (const auto& [k, v] : names) out.push_back(k);
  return out;
}

template <typename E>
std::string described(const std::vector<std::pair<std::string, E>>& names) {
  std::vector<std::string> out;
  for (const auto& [k, v] : names) out.push_back(fmt::format("{} ({})", k, desc(v)));
  return fmt::format("{}", fmt::join(out, ", "));
}

template <typename E, std::size_t N>
int index_of(const std::array<E, N>& members, const std::string& text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (text == name(members[i])) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

void add_settings_subcommands(CLI::App& device, SettingsArgs& a) {
  a.subject = device.add_subcommand("subject", "Write the subject information into each sensor");
  a.subject->add_option("--id", a.id, "Subject or measurement identifier (printable ASCII, at most 32)")->required();
  a.subject->add_option("--age", a.age, "Age in years")->required();
  a.subject->add_option("--weight", a.weight, "Weight in kg")->required();
  a.subject->add_option("--height", a.height, "Height in cm")->required();
  a.subject->add_option("--sex", a.sex, "male or female")->required()->check(CLI::IsMember({"male", "female"}));
  a.subject->add_option("--pos", a.pos, "Where the sensor is worn: wrist, arm or chest")
      ->required()
      ->check(CLI::IsMember({"wrist", "arm", "chest"}));

  a.settings = device.add_subcommand("settings", "Write the standby permission, algorithm mode and Moxy profile");
  a.settings->add_option("--standby", a.standby, "allowed or disabled")->check(CLI::IsMember({"allowed", "disabled"}));
  a.settings->add_option("--algorithm-mode", a.algorithm_mode, described(algo_names()))
      ->check(CLI::IsMember(keys(algo_names())));
  a.settings->add_option("--ant-moxy", a.ant_moxy, described(moxy_names()))->check(CLI::IsMember(keys(moxy_names())));

  a.hrm = device.add_subcommand("hrm", "Heart-rate monitors around and paired to each sensor");
  a.hrm->require_subcommand(1);
  a.hrm_scan = a.hrm->add_subcommand("scan", "Let each sensor scan for monitors (ANT, then BLE)");
  a.hrm_list = a.hrm->add_subcommand("list", "The monitors paired to each sensor");
  a.hrm_pair = a.hrm->add_subcommand("pair", "Replace each sensor's pairing list");
  a.hrm_pair->add_option("ID", a.ids, "ANT numbers (1 to 1048575) and BLE addresses (12:34:56:78:AB:CD(name))");
  a.hrm_pair->add_flag("--clear", a.clear, "Clear the lists without pairing anything");
}

std::optional<SettingsWork> settings_work(const SettingsArgs& a) {
  SettingsWork work;
  if (a.subject && a.subject->parsed()) {
    UserSettingsRead read =
        read_user_settings({a.id, a.age, a.weight, a.height, index_of(SEXES, a.sex), index_of(POSITIONS, a.pos)});
    if (!read.settings) {
      work.problem = describe(read.errors);
      return work;
    }
    work.run = [settings = *read.settings](const auto& devices, auto& notes, auto& runner) {
      return run_user_settings(settings, devices, notes, runner);
    };
    return work;
  }
  if (a.settings && a.settings->parsed()) {
    DeviceSettingsMap map;
    if (!a.standby.empty()) map.standby = a.standby == "allowed";
    for (const auto& [k, v] : algo_names()) {
      if (k == a.algorithm_mode) map.hrmode = v;
    }
    for (const auto& [k, v] : moxy_names()) {
      if (k == a.ant_moxy) map.antmox = v;
    }
    if (map.empty()) {
      work.problem = "Nothing to write: give --standby, --algorithm-mode or --ant-moxy";
      return work;
    }
    work.run = [map](const auto& devices, auto& notes, auto& runner) {
      return run_device_settings(map, devices, notes, runner);
    };
    return work;
  }
  if (a.hrm && a.hrm->parsed()) {
    if (a.hrm_scan->parsed()) {
      work.run = [](const auto& devices, auto& notes, auto& runner) {
        return run_hr_scanning(devices, HrOptions{}, notes, runner);
      };
    } else if (a.hrm_list->parsed()) {
      work.run = [](const auto& devices, auto& notes, auto& runner) { return run_hr_list(devices, notes, runner); };
    } else {
      if (a.ids.empty() == a.clear) {
        std::string joined = fmt::format("{}", fmt::join(a.ids, ","));
        PairingRead read = read_pairing_request(joined);
        if (!read.request) {
          work.problem =
              fmt::format("{} Neither an ANT number from 1 to {} nor a BLE address of six hexadecimal pairs: {}",
                          IDS_INVALID, ANT_ID_MAX, fmt::join(read.invalid, ", "));
          return work;
        }
        work.run = [request = *read.request](const auto& devices, auto& notes, auto& runner) {
          return run_hr_pairing(request, devices, HrOptions{}, notes, runner);
        };
      } else {
        work.problem = a.clear ? "--clear takes no IDs" : "Give the monitors' IDs, or --clear to clear the lists";
      }
    }
    return work;
  }
  return std::nullopt;
}

}  // namespace tavo_cli
