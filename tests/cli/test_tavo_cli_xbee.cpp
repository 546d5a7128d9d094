// tavo-cli over XBee radios as a user runs it: the simulated radios in one process, commands with
// --xbee from others.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/cli_process.hpp"

namespace {

using namespace std::chrono_literals;
using brivane_test::Child;
using brivane_test::Result;

Child spawn_cli(const std::vector<std::string>& args) { return brivane_test::spawn(TAVO_CLI_PATH, args); }
Result run_cli(const std::vector<std::string>& args) { return brivane_test::finish(spawn_cli(args), 60s); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets its own simulator process, started in SetUp() and ended in TearDown(), so
// settings written by one test don't reach the next. The commands under test are further processes
// that meet the simulator at `port`.
class TavoCliXBee : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs before the first SetUp(), so the variable is set before any command of this suite is
    // started.
    static std::string dir =
        (std::filesystem::temp_directory_path() / ("tavo-cli-xbee-test-" + std::to_string(getpid()))).string();
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }

  void SetUp() override {
    // The simulator keeps running during the test, so its output can't be read to the end. Reading
    // stops at the third line end, one for the port and two for the addresses, or after 30 s.
    sim = spawn_cli({"sim", "xbee", "--sensors", "2", "--seconds", "120"});
    // The port, then one remote address a line.
    std::string text = brivane_test::read_until(
        sim.out, [](const std::string& t) { return std::count(t.begin(), t.end(), '\n') >= 3; },
        std::chrono::steady_clock::now() + 30s);
    auto lines = lines_of(text);
    // Guards the indexing below. A fatal failure here makes the test framework skip the test body,
    // but TearDown() still runs.
    ASSERT_EQ(lines.size(), 3u) << text;
    port = lines[0];
    addresses = {lines[1], lines[2]};
  }

  void TearDown() override {
    EXPECT_EQ(brivane_test::terminate(sim), 0);
  }

  Child sim;
  std::string port;
  std::vector<std::string> addresses;
};

TEST_F(TavoCliXBee, RestReachesEachSensorBehindItsRadio) {
  EXPECT_EQ(port.rfind("/dev/", 0), 0u) << port;
  // The order matters too: the loop below expects the address at index i to belong to the sensor
  // whose id ends in i + 1, so index 0 is TAVO-SIM-0001.
  EXPECT_EQ(addresses, (std::vector<std::string>{"0013A20041000001", "0013A20041000002"}));

  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Result version = run_cli({"rest", "--xbee", port, "--xbee-address", addresses[i], "GET", "/version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "{\"version\": \"0.4.2\", \"device_id\": \"TAVO-SIM-000" + std::to_string(i + 1) +
                               "\", \"rx_window\": 2048}\n");
    EXPECT_EQ(version.err, "");
  }

  // Written through the second radio only. Reading it back there and then finding something else
  // behind the first radio shows that the address picks the sensor. Each request is a separate
  // process, so the value must be held by the simulator.
  Result update = run_cli({"rest", "--xbee", port, "--xbee-address", addresses[1], "PUT", "/info/settings", "{\"s\": 3}"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(run_cli({"rest", "--xbee", port, "--xbee-address", addresses[1], "GET", "/info/settings"}).out,
            "{\"s\": 3}\n");
  // The other sensor kept its own status.
  EXPECT_NE(run_cli({"rest", "--xbee", port, "--xbee-address", addresses[0], "GET", "/info/settings"}).out,
            "{\"s\": 3}\n");

  Result storage = run_cli({"storage", "--xbee", port, "--xbee-address", addresses[0], "info"});
  EXPECT_EQ(storage.status, 0) << storage.err;
  EXPECT_NE(storage.out.find("\"endpoints\": [\"cbta:d\", \"cbta:h\"]"), std::string::npos) << storage.out;
}

TEST_F(TavoCliXBee, ARadioNobodyAnswersToFailsAndBadRoadsAreUsageErrors) {
  // The address is well formed but belongs to neither simulated radio, so this is a failure at run
  // time with status 1, not a usage error. The short time-out keeps the wait small.
  Result nobody =
      run_cli({"rest", "--xbee", port, "--xbee-address", "0013A200DEADBEEF", "--timeout", "2", "GET", "/battery"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.out, "");

  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  // In order: the radio address missing, the radio address given with a serial road, two roads at
  // once, and an address that isn't hexadecimal.
  const std::vector<Case> cases = {
      {{"rest", "--xbee", port, "GET", "/battery"}, "--xbee-address is required with --xbee"},
      {{"rest", "--serial", port, "--xbee-address", addresses[0], "GET", "/battery"}, "--xbee"},
      {{"rest", "--xbee", port, "--serial", port, "--xbee-address", addresses[0], "GET", "/battery"}, "--xbee"},
      {{"rest", "--xbee", port, "--xbee-address", "not-hex", "GET", "/battery"}, "Invalid XBee 64-bit address"},
  };
  for (const auto& c : cases) {
    Result r = run_cli(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
  // The sensors still answer afterwards.
  EXPECT_EQ(run_cli({"rest", "--xbee", port, "--xbee-address", addresses[0], "GET", "/battery"}).status, 0);
}

// Sensors reached over XBee report no BLE address of their own, and the radio's address is none:
// the files' ble_address line stays empty, each sensor's device id names its files, and the run
// says why.
TEST_F(TavoCliXBee, ADownloadLeavesTheBleAddressEmptyAndNamesTheFilesByDeviceId) {
  // Both requests must succeed on both sensors before the single download run that covers the two,
  // hence the fatal checks.
  for (const auto& address : addresses) {
    ASSERT_EQ(run_cli({"storage", "--xbee", port, "--xbee-address", address, "stop"}).status, 0);
    ASSERT_EQ(run_cli({"rest", "--xbee", port, "--xbee-address", address, "PUT", "/info/settings", "{\"s\": 3}"}).status, 0);
  }
  auto dir = std::filesystem::temp_directory_path() / ("tavo-cli-xbee-download-" + std::to_string(getpid()));
  // Clears what an earlier process with the same id may have left, so the download starts without
  // old files.
  std::filesystem::remove_all(dir);
  Result run = run_cli({"download", "--xbee", port, "--xbee-address", addresses[0], "--xbee-address", addresses[1], "--out",
                        dir.string(), "--no-upload", "--tz", "UTC"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto saved = lines_of(run.out);
  // Standard output carries one saved path a line: two files for each of the two sensors.
  ASSERT_EQ(saved.size(), 4u) << run.out;
  std::map<std::string, int> per_id;
  for (const auto& path : saved) {
    SCOPED_TRACE(path);
    std::string name = std::filesystem::path(path).filename().string();
    std::ifstream file(path);
    std::vector<std::string> header;
    // The size is tested before reading, so no fourth line is taken. A shorter file ends the loop
    // early and fails the check below.
    for (std::string line; header.size() < 3 && std::getline(file, line);) header.push_back(line);
    ASSERT_EQ(header.size(), 3u);
    EXPECT_EQ(header[1], "ble_address=");
    ASSERT_EQ(header[2].rfind("device_id=TAVO-SIM-000", 0), 0u) << header[2];
    // Cuts the key off, leaving for example TAVO-SIM-0001, which must then appear in the file's
    // name as Z_TAVO-SIM-0001.
    std::string id = header[2].substr(std::string("device_id=").size());
    EXPECT_NE(name.find("Z_" + id), std::string::npos) << "named by " << id;
    ++per_id[id];
  }
  // Comparing the whole map also catches an uneven split, such as three files for one sensor and
  // one for the other, which the total of four would let through.
  EXPECT_EQ(per_id, (std::map<std::string, int>{{"TAVO-SIM-0001", 2}, {"TAVO-SIM-0002", 2}}));
  // The explanation must appear for each radio separately, with its address in square brackets.
  for (const auto& address : addresses) {
    EXPECT_NE(run.err.find("[" + address + "] reached over XBee: the files' ble_address line stays empty"), std::string::npos)
        << run.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / ".tavo-download"));
  std::filesystem::remove_all(dir);
}

}  // namespace
