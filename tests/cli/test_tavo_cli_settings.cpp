// `tavo-cli device ROAD subject | settings | hrm` from outside: the values checked before any sensor
// is touched, and the writes, scans and pairings on the simulated back end's sensors.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/cli_process.hpp"

namespace {

using brivane_test::Result;

// Gives each test a private folder as the home and configuration root of the commands it starts.
// Tests go through run(), which puts the addresses of both simulated sensors in front of their
// arguments and hands the whole command to spawn().
class TavoCliSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Tests within one
    // process reuse the name, which works because TearDown() removes the folder each time.
    dir = std::filesystem::temp_directory_path() / ("tavo-cli-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  Result spawn(const std::vector<std::string>& args) {
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.string(), "HOME=" + dir.string()};
    return brivane_test::finish(brivane_test::spawn(TAVO_CLI_PATH, args, {.env = env, .stdin_text = std::string()}));
  }
  // On the simulated back end's two sensors, the same on every run: one scan finds them for all.
  Result run(const std::vector<std::string>& args) {
    // Filled once per process, by whichever test calls run() first; later fixtures reuse the list,
    // so the captured `this` is used only while that first fixture is alive. The lambda returns a
    // value, which rules out ASSERT_EQ here, as that needs a void function.
    static const std::vector<std::string> addresses = [this] {
      std::vector<std::string> found;
      Result scan = spawn({"scan", "--backend", "sim", "--sensors", "2", "--timeout", "1", "--json"});
      EXPECT_EQ(scan.status, 0) << scan.err;
      for (const auto& line : lines_of(scan.out)) found.push_back(nlohmann::json::parse(line).at("address"));
      return found;
    }();
    // The sensor count has to match the scan's, since the addresses came from there. The result
    // reads `device --backend sim --sensors 2 --address A --address B` and then the caller's
    // arguments.
    std::vector<std::string> all = {"device", "--backend", "sim", "--sensors", "2"};
    for (const auto& a : addresses) {
      all.push_back("--address");
      all.push_back(a);
    }
    all.insert(all.end(), args.begin(), args.end());
    return spawn(all);
  }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::filesystem::path dir;
};

TEST_F(TavoCliSettings, BadValuesAreUsageErrorsNamingTheField) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // Ends in "--age" without a value, so that with_age can append one to a copy.
  const std::vector<std::string> subject = {"subject", "--id",  "S1",   "--weight", "70",    "--height",
                                            "180",     "--sex", "male", "--pos",    "chest", "--age"};
  auto with_age = [&](const char* age) {
    auto a = subject;
    a.push_back(age);
    return a;
  };
  // 40000 is a whole number but above 32767, so it gets the range message where "abc" gets the
  // parse message. "12:34:56:78:AB" has five pairs, one fewer than the address the pairing test
  // below uses.
  const std::vector<Case> cases = {
      {with_age("abc"), "Age: not a whole number: abc"},
      {with_age("40000"), "Age: out of range -32768 to 32767: 40000"},
      {{"subject", "--id", "S\t1", "--age", "1", "--weight", "70", "--height", "180", "--sex", "male", "--pos", "arm"},
       "Id: only letters"},
      {{"settings"}, "Nothing to write"},
      {{"hrm", "pair", "0"}, "Some IDs are invalid."},
      {{"hrm", "pair", "1048576"}, "1048576"},
      {{"hrm", "pair", "12:34:56:78:AB"}, "12:34:56:78:AB"},
      {{"hrm", "pair"}, "--clear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

// Runs `args` and checks that every sensor's block ends with `last_lines`.
void expect_blocks(const Result& r, const char* result, const std::vector<std::string>& last_lines) {
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.err.find(result), std::string::npos) << r.err;
  std::vector<std::vector<std::string>> blocks;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    // A line without the two-space indent opens a new block, and indented lines join the latest
    // one with the indent cut off: "A", "  x", "  y" gives one block holding x and y.
    if (l.rfind("  ", 0) != 0) {
      blocks.emplace_back();
    } else if (!blocks.empty()) {
      blocks.back().push_back(l.substr(2));
    }
  }
  ASSERT_EQ(blocks.size(), 2u) << r.out;
  for (const auto& b : blocks) {
    // Without this check, a block shorter than `last_lines` would put the start iterator below
    // before the block's beginning. A failure leaves only this helper, not the calling test.
    ASSERT_GE(b.size(), last_lines.size()) << r.out;
    EXPECT_EQ(std::vector<std::string>(b.end() - static_cast<long>(last_lines.size()), b.end()), last_lines) << r.out;
  }
}

TEST_F(TavoCliSettings, WritesEverySensorAndReadsBack) {
  // The names given on the command line must come back as the numbers written: FixedHigh as
  // hrmode=3 and SkinTemp as antmox=2.
  expect_blocks(run({"settings", "--algorithm-mode", "FixedHigh", "--ant-moxy", "SkinTemp"}),
                "Device settings finished",
                {"Transferring settings hrmode=3, antmox=2", "Settings successfully updated."});
  // One call mixes both kinds of monitor id, a plain number and an address with a name in
  // brackets.
  expect_blocks(run({"hrm", "pair", "70000", "12:34:56:78:ab:cd(Strap)"}), "HR pairing finished",
                {"HRMs successfully paired."});
}

TEST_F(TavoCliSettings, ScansForMonitorsAroundEverySensor) {
  expect_blocks(
      run({"hrm", "scan"}), "HR scanning finished",
      {"ANT devices: 12345, 70000", "BLE devices: 12:34:56:78:9A:BC(Polar HRM)", "Discovered HRMs: 2 ANT, 1 BLE"});
}

}  // namespace
