// `tavo-cli device` from outside: the device information, state and server settings of simulated
// sensors through the simulated back end (several at once) and over a serial port, with the fake
// device management server named by the environment.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/http/fake_dms.hpp"
#include "tests/support/cli_process.hpp"

namespace {

using brivane_test::Child;
using brivane_test::Result;

// The same token goes to the fake server's constructor and, as TAVO_DMS_TOKEN, to the tool that
// run() starts, so one constant keeps both sides in agreement.
const std::string TOKEN = "t0k3n-for-the-device-test";

// std::getline drops the newline and yields no extra entry for a final one: "a\nb\n" gives two
// lines. Blank lines in between are kept, and empty text gives an empty vector, on which back()
// must not be called.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Every test gets a fresh directory and a fresh server, while the scan result is kept for the
// whole process. Tests add a subcommand to device() and hand the result to run().
class TavoCliDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    // Tests within one process reuse the path, since TearDown removes it after each.
    dir = std::filesystem::temp_directory_path() / ("tavo-cli-device-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    dms.add_channel("1", "Stable");
    dms.start();
    // The simulated back end's sensors, at the same addresses on every run: one scan serves
    // every test.
    static const std::map<std::string, std::string> scanned = [this] {
      // This runs once per process, in the SetUp of the first test, and calls run(), which reads
      // dir and the server's base URL. Both therefore have to be set up before this point.
      std::map<std::string, std::string> found;
      Result scan = run({"scan", "--backend", "sim", "--sensors", "3", "--timeout", "1", "--json"});
      // The lambda returns a map, so a fatal ASSERT, which returns nothing, would not compile
      // here. A failed scan is recorded, and the size check at the end of SetUp stops the test.
      EXPECT_EQ(scan.status, 0) << scan.err;
      for (const auto& line : lines_of(scan.out)) {
        auto sensor = nlohmann::json::parse(line);
        // Keyed by status, so two sensors with the same status would collapse into one entry, and
        // the later one would win.
        found[sensor.at("status")] = sensor.at("address");
      }
      return found;
    }();
    by_status = scanned;
    for (const auto& [status, address] : by_status) {
      // Takes the last two bytes of a colon-separated address and skips the colon at index 14:
      // "AA:BB:CC:DD:EE:FF" gives "TAVO-SIM-EEFF".
      std::string device_id = "TAVO-SIM-" + address.substr(12, 2) + address.substr(15, 2);
      // The server belongs to the fixture object and starts out new for each test, so the devices
      // are registered again even when the scan is reused.
      dms.add_device({"dms-" + device_id, device_id, "TAVO-2",
                      {{"rkey", "rk"}, {"algorithm", {{"S0", 1.5}, {"S1", 0.5}, {"T0offset", 0}, {"T1offset", 0}}}}});
    }
    // A fatal failure in SetUp skips the test body, so the tests can rely on three distinct
    // statuses being present.
    ASSERT_EQ(by_status.size(), 3u);
  }
  void TearDown() override {
    dms.stop();
    std::filesystem::remove_all(dir);
  }

  Result run(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::string()) {
    // Both variables point into dir, so whatever the tool looks up through them lies in the
    // directory that TearDown deletes.
    std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir.string(), "HOME=" + dir.string(),
                                    "TAVO_DMS_URL=" + dms.base_url(), "TAVO_DMS_TOKEN=" + TOKEN};
    return brivane_test::finish(brivane_test::spawn(TAVO_CLI_PATH, args, {.env = env, .stdin_text = stdin_text}));
  }
  // The sensor count matches the scan's, so the scanned address exists again in the new process.
  // at() throws on an unknown status instead of inserting an empty address. Callers append the
  // subcommand.
  std::vector<std::string> device(const std::string& status) {
    return {"device", "--backend", "sim", "--sensors", "3", "--address", by_status.at(status)};
  }

  std::filesystem::path dir;
  sim::FakeDms dms{nullptr, TOKEN};
  std::map<std::string, std::string> by_status;  // "ready", "logging", "download_ready" -> address
};

TEST_F(TavoCliDevice, InfoOfSeveralSensorsOneBlockEach) {
  std::vector<std::string> args = {"device", "--backend", "sim", "--sensors", "3", "--address", by_status["ready"],
                                   "--address", by_status["download_ready"], "info"};
  Result info = run(args);
  ASSERT_EQ(info.status, 0) << info.err;
  auto lines = lines_of(info.out);
  // Each block is the address followed by 15 indented lines, so the second block covers indices 16
  // to 31.
  ASSERT_EQ(lines.size(), 2u * 16u) << info.out;
  EXPECT_EQ(lines[0], by_status["ready"]);
  EXPECT_EQ(lines[4], "  Firmware channel: Stable (id: 1)");
  // rfind with position 0 matches only at the start of the line, which makes it a prefix test that
  // leaves the readings themselves open.
  EXPECT_EQ(lines[15].rfind("  Sensor data: Tskin=", 0), 0u) << lines[15];
  EXPECT_EQ(lines[16], by_status["download_ready"]);
  EXPECT_EQ(lines[31], "  Sensor data: no read-out in current device state");
  EXPECT_NE(info.err.find("Device info fetched"), std::string::npos) << info.err;

  args.push_back("--json");
  Result json = run(args);
  ASSERT_EQ(json.status, 0) << json.err;
  auto rows = lines_of(json.out);
  ASSERT_EQ(rows.size(), 2u);
  auto first = nlohmann::json::parse(rows[0]);
  EXPECT_EQ(first.at("address"), by_status["ready"]);
  // JSON carries the address in its own field, so the 16 text lines become 15 here.
  EXPECT_EQ(first.at("lines").size(), 15u);
  EXPECT_EQ(first.at("ok"), true);
}

TEST_F(TavoCliDevice, StateQuestionsAreRefusedWithoutATerminalUnlessYes) {
  struct Case {
    std::vector<std::string> extra;
    int status;
    std::string last_line;
  };
  const std::vector<Case> cases = {
      {{"state", "ready"}, 1, "  Manually skipped."},
      {{"state", "ready", "--yes"}, 0, "  Device successfully set to 'READY'"},
      {{"state", "shipping"}, 0, "  Device successfully set to 'SHIPPING'"},
  };
  for (const auto& c : cases) {
    auto args = device("download_ready");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The last argument is different in each case ("ready", "--yes", "shipping"), so it identifies
    // the failing one.
    SCOPED_TRACE(args.back());
    Result r = run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.err;
    EXPECT_EQ(lines.back(), c.last_line);
  }
  // A factory reset is asked about before any sensor is touched.
  auto args = device("ready");
  args.insert(args.end(), {"state", "factory-reset"});
  Result reset = run(args);
  EXPECT_EQ(reset.status, 1);
  // Empty standard output shows that no sensor's block was begun, whereas the skipped "ready" case
  // above reports its refusal inside the block.
  EXPECT_EQ(reset.out, "");
  EXPECT_NE(reset.err.find("refused: no terminal to ask on (--yes answers yes)"), std::string::npos) << reset.err;
  EXPECT_NE(reset.err.find("User aborted change of device state."), std::string::npos) << reset.err;
}

TEST_F(TavoCliDevice, LoggingSetsTheClockAndCopiesTheServersSettings) {
  auto args = device("ready");
  args.insert(args.end(), {"state", "logging"});
  Result r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // The whole output is compared, which also fixes the order: clock and server settings come
  // before the change to logging.
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{by_status["ready"], "  Connecting to device '" + by_status["ready"] + "'",
                                                      "  Synced device time.", "  Synced DMS settings.",
                                                      "  Device successfully set to 'LOGGING'"}));
}

TEST_F(TavoCliDevice, SyncIntoSensorsWithoutRecordedData) {
  Result ok = run([&] {
    auto a = device("ready");
    a.push_back("sync");
    return a;
  }());
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(lines_of(ok.out).back(), "  Device settings updated. Permission: A");
  // The refusal is expected as the last line of the sensor's block on standard output, together
  // with exit status 1.
  Result refused = run([&] {
    auto a = device("logging");
    a.push_back("sync");
    return a;
  }());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(lines_of(refused.out).back(), "  Error: Cannot sync while device contains logging data.");
}

TEST_F(TavoCliDevice, OverASerialPort) {
  Child sim = brivane_test::spawn(TAVO_CLI_PATH, {"sim", "serial", "--seconds", "60"},
                                  {.env = std::vector<std::string>{"XDG_CONFIG_HOME=" + dir.string(), "HOME=" + dir.string()}});
  // The port's name is known only once the simulator prints it, so it has to be read before the
  // tool can be started on it.
  std::string port = brivane_test::first_line(sim);
  ASSERT_FALSE(port.empty());
  Result info = run({"device", "--serial", port, "info"});
  // Stopped before the assertions, because a failing ASSERT leaves the test at once and would skip
  // this call.
  brivane_test::terminate(sim);
  ASSERT_EQ(info.status, 0) << info.err;
  auto lines = lines_of(info.out);
  ASSERT_EQ(lines.size(), 15u) << info.out;
  EXPECT_EQ(lines[0], port);
  // No BLE address on a serial road: no ANT ID line.
  EXPECT_EQ(lines[2], "  Firmware version: 0.4.2");
}

// The demo's sensors differ as a batch does, so their lines differ too.
TEST_F(TavoCliDevice, TheSimulatedSensorsDiffer) {
  // Four: the fourth runs the older firmware.
  Result info = run({"device", "--backend", "sim", "--sensors", "4", "--all", "info", "--json"});
  ASSERT_EQ(info.status, 0) << info.err;
  std::set<std::string> versions, batteries, storage;
  int older = 0;
  for (const auto& row : lines_of(info.out)) {
    auto sensor = nlohmann::json::parse(row);
    // These lines lack the address heading and the two-space indent of the text output, so every
    // index is one lower than there.
    std::vector<std::string> lines = sensor.at("lines");
    ASSERT_GT(lines.size(), 7u) << row;
    versions.insert(lines[2]);
    batteries.insert(lines[4]);
    storage.insert(lines[6]);
    if (lines[2] == "Firmware version: 0.3.9") {
      ++older;
      // The older firmware: ANT monitors only, the standby flag of its own resource, no modes.
      EXPECT_EQ(lines[7], "Paired ANT HRMs: [12345]");
      EXPECT_EQ(lines[8], "Standby mode: disabled");
      EXPECT_EQ(lines[9].rfind("User settings: ", 0), 0u) << lines[9];
    }
  }
  EXPECT_EQ(older, 1);
  // Three sensors share one version and the fourth has the older one, while battery and storage
  // lines must differ across all four.
  EXPECT_EQ(versions.size(), 2u);
  EXPECT_EQ(batteries.size(), 4u);
  EXPECT_EQ(storage.size(), 4u);
}

TEST_F(TavoCliDevice, UsageErrors) {
  // The element type is spelled out because nested bare braces would give the loop nothing to
  // deduce. The cases are a missing sensor choice, an unknown state, and --all combined with a
  // serial port; status 2 sets them apart from refused operations, which end with 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"device", "--backend", "sim", "info"},
        std::vector<std::string>{"device", "--backend", "sim", "--all", "state", "sleeping"},
        std::vector<std::string>{"device", "--serial", "/dev/null", "--all", "info"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("Run 'tavo-cli device --help' for the usage."), std::string::npos) << r.err;
  }
}

}  // namespace
