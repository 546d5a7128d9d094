// tavo-cli as a user runs it: the simulator in one process, requests from others.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/http/upload_endpoint.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/cli_process.hpp"
#include "tests/support/pty_pair.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;

using brivane_test::Child;
using brivane_test::read_until;
using brivane_test::Result;

// Starts tavo-cli with `args`, stdout and stderr on pipes.
Child spawn_cli(const std::vector<std::string>& args) { return brivane_test::spawn(TAVO_CLI_PATH, args); }

// Runs tavo-cli to its end (killing it after a generous deadline).
Result run_cli(const std::vector<std::string>& args) { return brivane_test::finish(spawn_cli(args), 60s); }

class TavoCliTest : public testing::Test {
 protected:
  // Runs once before the first test of the suite. The variable is set in this process and
  // inherited by the children, so a test that changes it has to put it back. The process id in the
  // folder name keeps parallel runs apart.
  static void SetUpTestSuite() {
    // The application log of the children goes to a folder of the test's own.
    static std::string dir = (std::filesystem::temp_directory_path() / ("tavo-cli-test-" + std::to_string(getpid()))).string();
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  }
};

}  // namespace

TEST_F(TavoCliTest, RestAgainstTheSerialSimulator) {
  Child sim = spawn_cli({"sim", "serial", "--seconds", "120", "--device-id", "TAVO-SIM-0001"});
  std::string first = read_until(
      sim.out, [](const std::string& t) { return t.find('\n') != std::string::npos; },
      std::chrono::steady_clock::now() + 30s);
  ASSERT_NE(first.find('\n'), std::string::npos) << "no path line";
  std::string path = first.substr(0, first.find('\n'));
  EXPECT_EQ(path.rfind("/dev/", 0), 0u) << path;

  Result battery = run_cli({"rest", "--serial", path, "GET", "/battery"});
  EXPECT_EQ(battery.status, 0) << battery.err;
  EXPECT_EQ(battery.out, "{\"v\": 3950, \"p\": 87}\n");
  EXPECT_EQ(battery.err, "");

  Result version = run_cli({"rest", "--serial", path, "--timeout", "5", "GET", "/version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "{\"version\": \"0.4.2\", \"device_id\": \"TAVO-SIM-0001\", \"rx_window\": 2048}\n");

  Result update = run_cli({"rest", "--serial", path, "PUT", "/info/settings", "{\"s\": 3}"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "{}\n");
  Result status = run_cli({"rest", "--serial", path, "GET", "/info/settings"});
  EXPECT_EQ(status.out, "{\"s\": 3}\n");

  Result bad_status = run_cli({"rest", "--serial", path, "PUT", "/info/settings", "{\"s\": 99}"});
  EXPECT_EQ(bad_status.status, 1);
  EXPECT_EQ(bad_status.out, "");
  EXPECT_EQ(bad_status.err, "400 Bad Request\n");

  Result missing = run_cli({"rest", "--serial", path, "GET", "/nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "404 Not Found\n");

  EXPECT_EQ(brivane_test::terminate(sim), 0);
}

// Starts a simulator and returns its first line, the port.
std::string start_sim(Child& sim) {
  std::string first = read_until(
      sim.out, [](const std::string& t) { return t.find('\n') != std::string::npos; },
      std::chrono::steady_clock::now() + 30s);
  // An empty string means that no full line came in time. Callers need no separate check, because
  // their test for the "/dev/" prefix fails on it.
  return first.find('\n') == std::string::npos ? std::string() : first.substr(0, first.find('\n'));
}

// A simulator that crashed or ended with an error during the test shows up here, because the exit
// status after the stop must be 0.
void stop_sim(Child& sim) {
  EXPECT_EQ(brivane_test::terminate(sim), 0);
}

// getline drops the newline and makes no extra entry for a final one: "a\nb\n" gives 2 lines and
// an empty text gives 0. The size is therefore the number of lines printed.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

namespace {

// Binary mode keeps the bytes as they are, so two files can be compared exactly. A file that
// cannot be opened gives an empty string and no error, which is why the callers also check the
// exit status or the number of lines.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A new folder of a unique name, made with mkdtemp.
std::filesystem::path fresh_dir(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("tavo-cli-" + name + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// Emptied before use, so files left by an earlier run with the same process id cannot satisfy or
// upset a check. Each test passes a name of its own, because the process id is the same for all of
// them.
std::filesystem::path scratch_dir(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / (std::string("tavo-cli-") + name + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

// One simulated dongle serves three sensors. The addresses found by the scan process are used by
// later processes, which works because the same simulator keeps running behind the port.
TEST_F(TavoCliTest, ScanAndRestThroughTheVirtualBled112) {
  Child sim = spawn_cli({"sim", "bled112", "--sensors", "3", "--seconds", "120"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << "no path line: " << port;

  Result json = run_cli({"scan", "--bled112", port, "--timeout", "1", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto lines = lines_of(json.out);
  ASSERT_EQ(lines.size(), 3u) << json.out;
  std::vector<std::string> addresses;
  for (const auto& line : lines) {
    auto sensor = nlohmann::json::parse(line);
    std::string address = sensor.at("address");
    addresses.push_back(address);
    EXPECT_EQ(sensor.at("name"), "TAVO " + address.substr(12)) << line;
    // The name and the ANT id both derive from the last two bytes of the address. For
    // C4:00:00:00:12:34, substr(12) is "12:34", and the digits at 12 and 15 join to "1234", which
    // is 4660 when read as hexadecimal.
    EXPECT_EQ(sensor.at("ant_id"), std::stoi(address.substr(12, 2) + address.substr(15, 2), nullptr, 16)) << line;
    EXPECT_TRUE(sensor.at("status").is_string()) << line;
    EXPECT_TRUE(sensor.at("rssi").is_number_integer()) << line;
    // The exact field count makes an added or dropped field fail here, since scripts may depend on
    // this output.
    EXPECT_EQ(sensor.size(), 7u) << line;
  }
  std::set<std::string> statuses;
  for (const auto& line : lines) statuses.insert(nlohmann::json::parse(line).at("status").get<std::string>());
  // Three sensors and three different values: each sensor must show a state of its own, or the set
  // would be smaller.
  EXPECT_EQ(statuses, (std::set<std::string>{"ready", "logging", "download_ready"}));

  Result text = run_cli({"scan", "--bled112", port, "--timeout", "1"});
  EXPECT_EQ(text.status, 0) << text.err;
  for (const auto& line : lines_of(text.out)) {
    EXPECT_EQ(line.rfind("TAVO device (", 0), 0u) << line;
    EXPECT_NE(line.find(" ANT "), std::string::npos) << line;
    EXPECT_NE(line.find(" rssi "), std::string::npos) << line;
  }
  EXPECT_EQ(lines_of(text.out).size(), 3u) << text.out;

  Result battery = run_cli({"rest", "--bled112", port, "--address", addresses[1], "GET", "/battery"});
  EXPECT_EQ(battery.status, 0) << battery.err;
  EXPECT_EQ(battery.out, "{\"v\": 3950, \"p\": 87}\n");
  // The address takes one value: the body after the URI stays the body.
  Result update = run_cli({"rest", "--bled112", port, "--address", addresses[1], "PUT", "/info/settings", "{\"s\": 7}"});
  EXPECT_EQ(update.status, 0) << update.err;

  // Without an address the choice is ambiguous among three.
  Result ambiguous = run_cli({"rest", "--bled112", port, "GET", "/battery"});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(ambiguous.out, "");
  EXPECT_NE(ambiguous.err.find("multiple suitable devices found"), std::string::npos) << ambiguous.err;

  stop_sim(sim);
}

// With a single sensor in range no address is needed. The second command has to pick the same
// sensor again, or it would not read back the value just written.
TEST_F(TavoCliTest, RestThroughTheVirtualBled112FindsTheOnlySensorByItself) {
  Child sim = spawn_cli({"sim", "bled112", "--sensors", "1", "--seconds", "120"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << "no path line: " << port;
  Result status = run_cli({"rest", "--bled112", port, "--timeout", "5", "PUT", "/info/settings", "{\"s\": 7}"});
  EXPECT_EQ(status.status, 0) << status.err;
  Result read = run_cli({"rest", "--bled112", port, "GET", "/info/settings"});
  EXPECT_EQ(read.out, "{\"s\": 7}\n") << read.err;
  stop_sim(sim);
}

// The command looks for a real dongle when no port is given, so this test expects a machine
// without one. In the rest case GET must not be taken for the port: that would be a usage error
// with status 2, not the status 1 expected here.
TEST_F(TavoCliTest, Bled112WithoutAPortNeedsAPluggedInDongle) {
  // A pseudo-terminal is no USB dongle, so none is found here.
  for (const auto& args : std::vector<std::vector<std::string>>{{"scan", "--bled112"}, {"rest", "--bled112", "GET", "/battery"}}) {
    Result r = run_cli(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No BLE dongle found. Plug in a BLE dongle.\n");
  }
}

// The simulated back end needs nothing plugged in: its own virtual dongles and sensors, at the
// same addresses on every run, so one command's scan serves the next command.
TEST_F(TavoCliTest, ScanRestAndDownloadThroughTheSimulatedBackEnd) {
  Result json = run_cli({"scan", "--backend", "sim", "--sensors", "4", "--timeout", "1", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  auto lines = lines_of(json.out);
  ASSERT_EQ(lines.size(), 4u) << json.out;
  // Expected number and upper-case name for each status text. Four sensors share these states with
  // one occurring twice, so each line is looked up here instead of comparing sets.
  const std::map<std::string, std::pair<int, std::string>> statuses = {
      {"ready", {1, "READY"}}, {"logging", {2, "LOGGING"}}, {"download_ready", {3, "DOWNLOAD_READY"}},
      {"standby", {7, "STANDBY"}}};
  std::vector<std::string> download_ready;
  for (const auto& line : lines) {
    auto sensor = nlohmann::json::parse(line);
    std::string status = sensor.at("status");
    // Stops the test on an unknown status, because the at() calls below would throw on it.
    ASSERT_EQ(statuses.count(status), 1u) << line;
    EXPECT_EQ(sensor.at("status_number"), statuses.at(status).first) << line;
    EXPECT_EQ(sensor.at("status_name"), statuses.at(status).second) << line;
    EXPECT_EQ(sensor.size(), 7u) << line;
    if (status == "download_ready") download_ready.push_back(sensor.at("address"));
  }
  // The commands below index entries 0 and 1, so exactly two sensors must be ready for download.
  ASSERT_EQ(download_ready.size(), 2u) << json.out;

  Result version = run_cli({"rest", "--backend", "sim", "--sensors", "4", "--address", download_ready[1], "GET", "/version"});
  EXPECT_EQ(version.status, 0) << version.err;
  // The device id ends in the last two address bytes, so an address ending in 12:34 must answer
  // with TAVO-SIM-1234. This proves that the request reached the chosen sensor and not another
  // one.
  EXPECT_NE(version.out.find("TAVO-SIM-" + download_ready[1].substr(12, 2) + download_ready[1].substr(15, 2)),
            std::string::npos)
      << version.out;

  // Both download-ready sensors, each on a job of its own: a preview and a logging file apiece.
  auto dir = std::filesystem::temp_directory_path() / ("tavo-cli-sim-download-" + std::to_string(::getpid()));
  // The folder is removed and not created again, so the download has to create its output folder
  // itself.
  std::filesystem::remove_all(dir);
  Result download = run_cli({"download", "--backend", "sim", "--sensors", "4", "--address", download_ready[0],
                             "--address", download_ready[1], "--out", dir.string(), "--no-upload"});
  EXPECT_EQ(download.status, 0) << download.err;
  // Two sensors with two files each make 4 lines, and stdout carries nothing but these paths.
  EXPECT_EQ(lines_of(download.out).size(), 4u) << download.out;
  for (const auto& path : lines_of(download.out)) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  std::filesystem::remove_all(dir);
}

// The addresses of the simulated back end's download-ready sensors, from a scan.
std::vector<std::string> download_ready_addresses(int sensors) {
  Result json = run_cli({"scan", "--backend", "sim", "--sensors", std::to_string(sensors), "--timeout", "1", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  std::vector<std::string> addresses;
  for (const auto& line : lines_of(json.out)) {
    auto sensor = nlohmann::json::parse(line);
    if (sensor.at("status") == "download_ready") addresses.push_back(sensor.at("address"));
  }
  return addresses;
}

// Two programs downloading into one folder. While the first holds its sensor (stopped here right
// after its first saved file), a second program on the same sensor is refused at once, without
// connecting; a program on another sensor is not held up; and the first ends as if alone.
TEST_F(TavoCliTest, ASecondDownloadOfTheSameSensorIntoTheSameFolderIsRefusedAtOnce) {
  auto ready = download_ready_addresses(4);
  ASSERT_EQ(ready.size(), 2u);
  auto dir = scratch_dir("two-programs");
  auto args = [&](const std::string& address) {
    return std::vector<std::string>{"download", "--backend", "sim",        "--sensors",   "4",    "--address", address,
                                    "--out",    dir.string(), "--no-upload", "--tz", "UTC"};
  };
  Child first = spawn_cli(args(ready[0]));
  std::string saved = read_until(first.out, [](const std::string& text) { return text.find('\n') != std::string::npos; },
                                 std::chrono::steady_clock::now() + std::chrono::minutes(2));
  ASSERT_NE(saved.find(".csv\n"), std::string::npos) << saved;
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);
  Result same = run_cli(args(ready[0]));
  ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
  EXPECT_EQ(same.status, 1) << same.err;
  EXPECT_EQ(same.out, "");
  EXPECT_NE(same.err.find("Download refused: another download of this sensor into this folder is running"),
            std::string::npos)
      << same.err;
  EXPECT_EQ(same.err.find("Connecting to device"), std::string::npos) << same.err;

  Result other = run_cli(args(ready[1]));
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(lines_of(other.out).size(), 2u) << other.out;
  Result first_done = finish(first);
  EXPECT_EQ(first_done.status, 0) << first_done.err;
  EXPECT_EQ(lines_of(saved + first_done.out).size(), 2u) << saved << first_done.out;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 4u);
  EXPECT_FALSE(std::filesystem::exists(dir / ".tavo-download"));
  std::filesystem::remove_all(dir);
}

// Twelve sensors behind three simulated dongles: --all takes the four that hold recordings (the
// others are named and left out), every sensor's jobs run on the back end's executor, and the run
// ends with one summary line per sensor and endpoint.
TEST_F(TavoCliTest, DownloadOfAllSensorsOfTheSimulatedFleet) {
  auto dir = std::filesystem::temp_directory_path() / ("tavo-cli-sim-all-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Result download = run_cli({"download", "--backend", "sim", "--sensors", "12", "--all", "--out", dir.string(),
                             "--no-upload", "--tz", "UTC"});
  ASSERT_EQ(download.status, 0) << download.err;
  auto saved = lines_of(download.out);
  EXPECT_EQ(saved.size(), 8u) << download.out;
  for (const auto& path : saved) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  std::size_t summaries = 0, nothing = 0;
  for (const auto& line : lines_of(download.err)) {
    if (line.find(" preview: saved (") != std::string::npos || line.find(" logging data: saved (") != std::string::npos) {
      ++summaries;
    }
    if (line.find("nothing to download") != std::string::npos) ++nothing;
  }
  EXPECT_EQ(summaries, 8u) << download.err;
  EXPECT_EQ(nothing, 8u) << download.err;
  EXPECT_FALSE(std::filesystem::exists(dir / ".tavo-download"));
  std::filesystem::remove_all(dir);
}

// Interrupted after its first saved file, by SIGINT or SIGTERM: the saved files stay, one line says
// what is kept and how to go on, and the exit status is the signal's; the same command then
// finishes the work.
TEST_F(TavoCliTest, AnInterruptedDownloadKeepsWhatItSavedAndResumes) {
  struct Case {
    int signal;
    const char* name;
    int status;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT", 130}, Case{SIGTERM, "SIGTERM", 143}}) {
    SCOPED_TRACE(c.name);
    auto dir = scratch_dir("sim-interrupt");
    const std::vector<std::string> args{"download", "--backend", "sim", "--sensors", "12", "--all",
                                        "--out",    dir.string(), "--no-upload", "--tz", "UTC"};
    Child download = spawn_cli(args);
    std::string first = read_until(download.out, [](const std::string& text) { return text.find('\n') != std::string::npos; },
                                   std::chrono::steady_clock::now() + std::chrono::minutes(2));
    ASSERT_NE(first.find(".csv\n"), std::string::npos) << first;
    ::kill(download.pid, c.signal);
    Result interrupted = finish(download);
    EXPECT_EQ(interrupted.status, c.status) << interrupted.err;
    EXPECT_NE(interrupted.err.find(std::string("download interrupted by ") + c.name + ": the files listed above are saved"),
              std::string::npos)
        << interrupted.err;
    for (const auto& path : lines_of(first + interrupted.out)) EXPECT_TRUE(std::filesystem::exists(path)) << path;

    Result again = run_cli(args);
    EXPECT_EQ(again.status, 0) << again.err;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 8u);
    std::filesystem::remove_all(dir);
  }
}

// An upload that was asked for and did not happen is no success: exit 1 and one line naming the
// files that are saved but not uploaded. The URL's credentials and query are never shown.
TEST_F(TavoCliTest, ADownloadWhoseUploadIsRefusedFailsAndNamesTheFilesNotUploaded) {
  Child sim = spawn_cli({"sim", "serial", "--seconds", "300", "--download-ready"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  sim::UploadEndpoint endpoint;  // plain http on 127.0.0.1
  std::string url = endpoint.url();
  ASSERT_EQ(url.rfind("http://", 0), 0u) << url;
  url.insert(std::string("http://").size(), "researcher:s3cret@");
  url += "?token=t0k3n";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"answering 403", [&] { endpoint.answer_status(403); }},
      {"refusing connections", [&] { endpoint.refuse(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto dir = scratch_dir("upload-refused");
    // The preview leaves the sensor as it is, so every case finds it download-ready.
    Result r = run_cli({"download", "--serial", port, "--out", dir.string(), "--preview", "--upload", url,
                        "--upload-timeout", "10", "--tz", "UTC"});
    EXPECT_EQ(r.status, 1) << r.err;
    auto saved = lines_of(r.out);
    ASSERT_EQ(saved.size(), 1u) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::exists(saved[0]));
    std::vector<std::string> told;
    for (const auto& line : lines_of(r.err)) {
      if (line.rfind("Not uploaded", 0) == 0) told.push_back(line);
    }
    EXPECT_EQ(told, std::vector<std::string>{"Not uploaded (the files are saved): " + saved[0]}) << r.err;
    for (const char* secret : {"s3cret", "researcher", "t0k3n"}) {
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " shown in:\n" << r.err;
    }
    std::filesystem::remove_all(dir);
  }
  stop_sim(sim);
}

// A downloaded file drawn into a picture without a display; a file that is not a recording is
// one line on stderr and exit 1, with no picture.
TEST_F(TavoCliTest, PlotDrawsADownloadedRecordingIntoAPicture) {
  auto dir = std::filesystem::temp_directory_path() / ("tavo-cli-plot-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Result download = run_cli({"download", "--backend", "sim", "--sensors", "1", "--all", "--preview", "--out",
                             dir.string(), "--no-upload", "--tz", "UTC"});
  ASSERT_EQ(download.status, 0) << download.err;
  auto saved = lines_of(download.out);
  ASSERT_FALSE(saved.empty());
  const auto png = dir / "plot.png";
  Result plot = run_cli({"plot", saved.back(), "--out", png.string(), "--width", "800", "--height", "500"});
  EXPECT_EQ(plot.status, 0) << plot.err;
  std::ifstream in(png, std::ios::binary);
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  EXPECT_EQ(magic, std::string("\x89PNG\r\n\x1a\n", 8));

  const auto other = dir / "other.csv";
  std::ofstream(other) << "a,b\n1,2\n";
  Result bad = run_cli({"plot", other.string(), "--out", (dir / "other.png").string()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("other.csv: This is no recording of this program"), std::string::npos) << bad.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "other.png"));
  std::filesystem::remove_all(dir);
}

// The reason on one line and where the usage is; the whole usage would bury the reason.
TEST_F(TavoCliTest, BadArgumentsGiveUsageAndStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"rest", "GET", "/battery"},                                     // no --serial
      {"rest", "--serial", "/dev/null", "FETCH", "/battery"},          // no such method
      {"rest", "--serial", "/dev/null", "PUT", "/time", "{not json"},  // BODY is no JSON text
      {"rest", "--serial", "/dev/null", "--baud", "fast", "GET", "/x"},
      {"sim"},
      {"sim", "serial", "--seconds", "-1"},
      {"rest", "--serial", "/dev/null", "--bled112", "/dev/null", "GET", "/x"},  // two transports
      {"rest", "--serial", "/dev/null", "--address", "C4:00:00:00:12:34", "GET", "/x"},
      {"scan"},                                                          // no --bled112
      {"scan", "--sensors", "3"},                                        // --sensors without --backend
      {"scan", "--backend", "xyz"},
      {"scan", "--backend", "sim", "--bled112", "/dev/null"},
      {"rest", "--backend", "sim", "--serial", "/dev/null", "GET", "/x"},
      {"scan", "--bled112", "/dev/null", "--timeout", "0"},
      {"sim", "bled112", "--sensors", "-1"},
      {"nonsense"},
  };
  for (const auto& args : cases) {
    Result r = run_cli(args);
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u) << shown << r.err;
    EXPECT_FALSE(lines[0].empty()) << shown;
    EXPECT_NE(lines[1].find(" --help' for the usage."), std::string::npos) << shown << r.err;
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << shown;
  }
}

// The arguments are well formed, so this is status 1 and not 2, and the message has to name the
// port that could not be opened.
TEST_F(TavoCliTest, UnreachablePortIsAFailureNotAUsageError) {
  Result r = run_cli({"rest", "--serial", "/dev/no-such-port", "GET", "/battery"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("/dev/no-such-port"), std::string::npos) << r.err;
}

// A request that cannot fit in one packet is refused as what it is, with its sizes, before any
// port is opened (the port here does not even exist).
TEST_F(TavoCliTest, ARequestTooLargeForOnePacketSaysSoWithItsSizes) {
  // The first body is 7 + 300 + 2 = 309 bytes of JSON, and the whole packet of 320 exceeds the
  // limit of 230. In the second case the URI alone is over its own limit of 254, so it gets a
  // different message.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"rest", "--serial", "/dev/no-such-port", "PUT", "/x", "{\"d\": \"" + std::string(300, 'a') + "\"}"},
       "The request does not fit in one packet: with its URI and body (309 bytes of JSON) it takes 320 bytes, at most "
       "230 fit\n"},
      {{"rest", "--serial", "/dev/no-such-port", "GET", "/" + std::string(300, 'u')},
       "The request does not fit in one packet: uri is too long! (302 > 254bytes)\n"},
  };
  for (const auto& c : cases) {
    Result r = run_cli(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.message);
  }
  // One that fits goes on to the port, which fails as itself.
  Result fits = run_cli({"rest", "--serial", "/dev/no-such-port", "PUT", "/x", "{\"d\": \"" + std::string(200, 'a') + "\"}"});
  // The body is 209 bytes here, 100 fewer than in the refused case, which brings the packet under
  // 230. The error must now be about the port, which shows that the size check let the request
  // through.
  EXPECT_EQ(fits.status, 1);
  EXPECT_NE(fits.err.find("/dev/no-such-port"), std::string::npos) << fits.err;
}

TEST_F(TavoCliTest, SimulatorEndsAfterItsSeconds) {
  Child sim = spawn_cli({"sim", "serial", "--seconds", "0.5"});
  // The condition is never met, so reading goes on until the simulator closes its stdout by
  // ending, or until the deadline. That collects everything it printed, not just the first line.
  std::string out = read_until(sim.out, [](const std::string&) { return false; }, std::chrono::steady_clock::now() + 30s);
  int status = 0;
  ::waitpid(sim.pid, &status, 0);
  ::close(sim.out);
  ::close(sim.err);
  // WEXITSTATUS has a meaning only after a normal exit, so this is checked first.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "only the path line: " << out;
}

TEST_F(TavoCliTest, StorageInfoControlAndBothReadoutsOverSerial) {
  Child sim = spawn_cli({"sim", "serial", "--seconds", "300"});
  std::string path = start_sim(sim);
  ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
  auto dir = scratch_dir("storage-serial");

  Result info = run_cli({"storage", "--serial", path, "info"});
  ASSERT_EQ(info.status, 0) << info.err;
  auto json = nlohmann::json::parse(info.out);
  EXPECT_EQ(json["version"], "1.1.2");
  EXPECT_EQ(json["endpoints"], nlohmann::json::array({"cbta:d", "cbta:h"}));
  EXPECT_EQ(json["state"], "recording");
  EXPECT_GT(json["usage"]["percent"].get<double>(), 0.7);
  EXPECT_EQ(json["usage"]["bytes"].get<long>() % 256, 0);
  EXPECT_EQ(lines_of(info.out).size(), 1u);

  // Stopped, the storage holds still, so the two protocols must give the same file.
  EXPECT_EQ(run_cli({"storage", "--serial", path, "stop"}).status, 0);
  EXPECT_EQ(nlohmann::json::parse(run_cli({"storage", "--serial", path, "info"}).out)["state"], "ready");
  Result streamed = run_cli({"storage", "--serial", path, "read", "cbta:d", "--out", (dir / "s.csv").string()});
  ASSERT_EQ(streamed.status, 0) << streamed.err;
  Result per_bucket = run_cli(
      {"storage", "--serial", path, "read", "cbta:d", "--out", (dir / "p.csv").string(), "--per-bucket"});
  ASSERT_EQ(per_bucket.status, 0) << per_bucket.err;
  std::string csv = file_text(dir / "s.csv");
  EXPECT_EQ(csv, file_text(dir / "p.csv"));
  auto rows = lines_of(csv);
  ASSERT_GT(rows.size(), 100u);
  // The older storage layout of the demonstration sensor: nine columns of logging data.
  EXPECT_EQ(rows[0], "time_us,0,1,2,3,4,5,6,7,8");
  // Time order, whole numbers, nine values per row.
  long previous = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    std::istringstream row(rows[i]);
    std::string cell;
    std::vector<long> cells;
    while (std::getline(row, cell, ',')) cells.push_back(std::stol(cell));
    ASSERT_EQ(cells.size(), 10u) << rows[i];
    EXPECT_GT(cells[0], previous) << rows[i];
    previous = cells[0];
  }

  // Bookmarks that are not JSON, not a bookmark, or of another program are set aside with a
  // reason (never deleted, never a crash), and the read starts from the beginning.
  struct Bad {
    const char* content;
    const char* says;
  };
  const Bad bad[] = {{"{not json", "not readable JSON"},
                     {R"({"version": 1, "states": [{"sensor_id": "cbta:d", "top": -1}]})", "older program version"},
                     {R"({"format": 2, "identity": {"device": 1}, "bookmark": {}})", "identity is damaged"}};
  for (const auto& b : bad) {
    std::filesystem::remove(dir / "x.csv");
    std::ofstream(dir / "bad.json") << b.content;
    Result r = run_cli({"storage", "--serial", path, "read", "cbta:d", "--out", (dir / "x.csv").string(), "--resume",
                        (dir / "bad.json").string()});
    EXPECT_EQ(r.status, 0) << b.content << r.err;
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("were set aside as " + (dir / "bad.json.set-aside-").string()), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::exists(dir / "x.csv"));
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.json"));  // a finished read leaves no bookmark
  }
  // --out naming a folder is a clear error and leaves nothing behind.
  Result folder = run_cli({"storage", "--serial", path, "read", "cbta:d", "--out", dir.string()});
  EXPECT_EQ(folder.status, 1);
  EXPECT_NE(folder.err.find("is a folder"), std::string::npos) << folder.err;
  Result unknown = run_cli({"storage", "--serial", path, "read", "nothing", "--out", (dir / "x.csv").string()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("no storage endpoint \"nothing\""), std::string::npos) << unknown.err;
  EXPECT_EQ(run_cli({"storage", "--serial", path, "read", "cbta:d"}).status, 2);  // --out missing
  EXPECT_EQ(run_cli({"storage", "read", "cbta:d", "--out", "x"}).status, 2);      // no road

  EXPECT_EQ(run_cli({"storage", "--serial", path, "erase"}).status, 0);
  auto erased = nlohmann::json::parse(run_cli({"storage", "--serial", path, "info"}).out);
  EXPECT_EQ(erased["state"], "ready");
  EXPECT_EQ(erased["usage"]["bytes"], 0);
  stop_sim(sim);
  std::filesystem::remove_all(dir);
}

TEST_F(TavoCliTest, StorageReadResumesAfterABrokenBleLinkIntoTheSameFile) {
  Child sim = spawn_cli({"sim", "bled112", "--sensors", "1", "--seconds", "300", "--drop-link-after-buckets", "20"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  auto dir = scratch_dir("storage-ble");
  ASSERT_EQ(run_cli({"storage", "--bled112", port, "stop"}).status, 0);

  const std::vector<std::string> read{"storage", "--bled112", port, "read",     "cbta:d",
                                      "--out",   (dir / "r.csv").string(), "--resume", (dir / "bookmark.json").string()};
  Result broken = run_cli(read);
  EXPECT_EQ(broken.status, 1) << broken.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "r.csv"));
  auto bookmark = nlohmann::json::parse(file_text(dir / "bookmark.json"))["bookmark"];
  EXPECT_LT(bookmark["states"][0]["current"], bookmark["states"][0]["top"]);  // some progress kept

  Result resumed = run_cli(read);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  Result whole = run_cli({"storage", "--bled112", port, "read", "cbta:d", "--out", (dir / "w.csv").string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(file_text(dir / "r.csv"), file_text(dir / "w.csv"));
  EXPECT_GT(lines_of(file_text(dir / "w.csv")).size(), 100u);
  stop_sim(sim);
  std::filesystem::remove_all(dir);
}

// --out that is no plain file: a device node, a FIFO, a symbolic link to either or to a file. The
// node or link stays what it was (written through, or refused with the reason), the file a link
// leads to gets the CSV, and with --resume the buckets read so far never go beside a node: a read
// that cannot write its file keeps them beside the bookmark. Every node and link is made here.
TEST_F(TavoCliTest, StorageReadOntoANodeOrALinkKeepsItAndPutsThePartFileBesideTheBookmark) {
  auto dir = scratch_dir("storage-nodes");
  const auto null_node = dir / "null";
  const auto full_node = dir / "full";
  if (::mknod(null_node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0 ||
      ::mknod(full_node.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "no right to make device nodes here";
  }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::ofstream(dir / "target.csv") << "old\n";
  std::filesystem::create_symlink(null_node, dir / "stdout-like");
  std::filesystem::create_symlink(dir / "target.csv", dir / "link.csv");
  std::filesystem::create_symlink(full_node, dir / "full-link");
  std::filesystem::create_symlink(dir / "fifo", dir / "fifo-link");
  const auto marks = dir / "marks";
  std::filesystem::create_directories(marks);

  Child sim = spawn_cli({"sim", "serial", "--seconds", "300"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  ASSERT_EQ(run_cli({"storage", "--serial", port, "stop"}).status, 0);  // holds still: every read is the same
  Result whole = run_cli({"storage", "--serial", port, "read", "cbta:d", "--out", (dir / "whole.csv").string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const std::string csv = file_text(dir / "whole.csv");
  ASSERT_GT(lines_of(csv).size(), 100u);

  auto with_suffix = [](std::filesystem::path p, const char* suffix) { return p += suffix; };
  struct Case {
    const char* name;
    std::filesystem::path out;
    int status;
    const char* says;  // a part of stderr (null: nothing checked)
    std::function<bool()> kept;
  };
  const Case cases[] = {
      {"a device node", null_node, 0, nullptr, [&] { return std::filesystem::is_character_file(null_node); }},
      {"a symbolic link to a device node", dir / "stdout-like", 0, nullptr,
       [&] { return std::filesystem::is_symlink(dir / "stdout-like") && std::filesystem::is_character_file(null_node); }},
      {"a symbolic link to a file", dir / "link.csv", 0, nullptr,
       [&] { return std::filesystem::is_symlink(dir / "link.csv") && file_text(dir / "target.csv") == csv; }},
      {"a full device", full_node, 1, "No space left on device",
       [&] { return std::filesystem::is_character_file(full_node); }},
      {"a symbolic link to a full device", dir / "full-link", 1, "No space left on device",
       [&] { return std::filesystem::is_symlink(dir / "full-link") && std::filesystem::is_character_file(full_node); }},
      {"a FIFO nobody reads", dir / "fifo", 1, "no program is reading from it",
       [&] { return std::filesystem::is_fifo(dir / "fifo"); }},
      {"a symbolic link to a FIFO nobody reads", dir / "fifo-link", 1, "no program is reading from it",
       [&] { return std::filesystem::is_symlink(dir / "fifo-link") && std::filesystem::is_fifo(dir / "fifo"); }},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bookmark = marks / ("case-" + std::to_string(index++) + ".json");
    Result r = run_cli({"storage", "--serial", port, "read", "cbta:d", "--out", c.out.string(), "--resume", bookmark.string()});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.says != nullptr) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_TRUE(c.kept()) << "replaced";
    // A read that wrote its file leaves nothing behind; one that could not keeps what it read,
    // beside the bookmark, for the next run.
    EXPECT_EQ(std::filesystem::exists(with_suffix(bookmark, ".part")), c.status != 0);
    EXPECT_EQ(std::filesystem::exists(bookmark), c.status != 0);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.find(".part") == std::string::npos && name.find(".tmp") == std::string::npos) << name;
  }
  stop_sim(sim);
  std::filesystem::remove_all(dir);
}

// Interrupted while it reads: one line says what is kept and how to go on, the status is the
// signal's, and the same command then finishes the file as an unbroken read would have.
TEST_F(TavoCliTest, AnInterruptedStorageReadKeepsWhatItReadAndResumes) {
  Child sim = spawn_cli({"sim", "bled112", "--sensors", "1", "--seconds", "300", "--drop-link-after-buckets", "10"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  auto dir = scratch_dir("storage-interrupt");
  ASSERT_EQ(run_cli({"storage", "--bled112", port, "stop"}).status, 0);
  const auto bookmark = dir / "bookmark.json";
  const std::vector<std::string> read{"storage", "--bled112", port, "read",     "cbta:d",
                                      "--out",   (dir / "r.csv").string(), "--resume", bookmark.string()};
  // The dropped link leaves a bookmark, so each read below says when it has taken it up and goes
  // on with the eighty-odd buckets left; the signal ends it after the one it is reading.
  ASSERT_EQ(run_cli(read).status, 1);
  ASSERT_TRUE(std::filesystem::exists(bookmark));

  struct Case {
    int signal;
    const char* name;
    int status;
  };
  for (const Case& c : {Case{SIGINT, "SIGINT", 130}, Case{SIGTERM, "SIGTERM", 143}}) {
    SCOPED_TRACE(c.name);
    Child reader = spawn_cli(read);
    std::string said = read_until(
        reader.err, [](const std::string& text) { return text.find("Resuming an earlier download") != std::string::npos; },
        std::chrono::steady_clock::now() + 60s);
    ASSERT_NE(said.find("Resuming an earlier download"), std::string::npos) << said;
    ::kill(reader.pid, c.signal);
    Result r = finish(reader);
    EXPECT_EQ(r.status, c.status) << said << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> told;
    for (const auto& line : lines_of(said + r.err)) {
      if (line.find("interrupted") != std::string::npos) told.push_back(line);
    }
    EXPECT_EQ(told, std::vector<std::string>{std::string("read interrupted by ") + c.name + ": what was read is kept with " +
                                             bookmark.string() + "; the same command resumes it"})
        << said << r.err;
    EXPECT_TRUE(std::filesystem::exists(bookmark));
    EXPECT_FALSE(std::filesystem::exists(dir / "r.csv"));
  }

  Result resumed = run_cli(read);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err.rfind("Resuming an earlier download", 0), 0u) << resumed.err;
  Result whole = run_cli({"storage", "--bled112", port, "read", "cbta:d", "--out", (dir / "w.csv").string()});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(file_text(dir / "r.csv"), file_text(dir / "w.csv"));
  stop_sim(sim);
  std::filesystem::remove_all(dir);
}

// Holds a port the way another program would: open, with the advisory lock taken.
struct HeldPort {
  // O_CLOEXEC keeps the descriptor out of the spawned command, and O_NOCTTY keeps the terminal
  // from becoming this process's controlling one. LOCK_NB makes flock fail at once instead of
  // waiting if the port is already locked.
  explicit HeldPort(const std::string& path) : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << path;
  }
  // The lock belongs to the open file, so closing its descriptor also releases the lock.
  ~HeldPort() { ::close(fd); }
  int fd;
};

TEST_F(TavoCliTest, APortInUseIsRefusedAtOnceAndFreeAgainAfterwards) {
  Child serial_sim = spawn_cli({"sim", "serial", "--seconds", "120"});
  std::string serial_port = start_sim(serial_sim);
  ASSERT_EQ(serial_port.rfind("/dev/", 0), 0u) << serial_port;
  Child dongle_sim = spawn_cli({"sim", "bled112", "--sensors", "1", "--seconds", "120"});
  std::string dongle_port = start_sim(dongle_sim);
  ASSERT_EQ(dongle_port.rfind("/dev/", 0), 0u) << dongle_port;
  struct Case {
    std::vector<std::string> args;
    std::string port;
    std::string refusal;
  } cases[] = {
      {{"rest", "--serial", serial_port, "GET", "/battery"}, serial_port,
       "Port " + serial_port + " is in use by another program\n"},
      {{"rest", "--bled112", dongle_port, "GET", "/battery"}, dongle_port,
       "Opening serial port '" + dongle_port + "' failed (Port " + dongle_port + " is in use by another program)\n"},
      {{"scan", "--bled112", dongle_port, "--timeout", "1"}, dongle_port,
       "Opening serial port '" + dongle_port + "' failed (Port " + dongle_port + " is in use by another program)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    {
      // The lock lasts until the end of this block, so the same command run again below finds the
      // port free and has to succeed.
      HeldPort other_program(c.port);
      Result refused = run_cli(c.args);
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, c.refusal);
    }
    Result served = run_cli(c.args);
    EXPECT_EQ(served.status, 0) << served.err;
  }
  stop_sim(dongle_sim);
  stop_sim(serial_sim);
}

// The README's example as an ordinary user: one simulator, then two requests one after the
// other. Each program must leave the port as it found it.
TEST_F(TavoCliTest, RequestsOneAfterTheOtherWorkForEveryUser) {
  Child sim = spawn_cli({"sim", "serial", "--seconds", "120"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  // The pseudo-terminal belongs to the user running the test, so other users need read and write
  // permission before they can open it.
  ASSERT_EQ(::chmod(port.c_str(), 0666), 0);
  // An entry without a uid means running as the current user.
  for (auto uid : brivane_test::test_users()) {
    SCOPED_TRACE(uid ? "as uid " + std::to_string(*uid) : std::string("as this user"));
    // The work is done in a child under the given user, so the outcome comes back as text and is
    // compared here in the parent. A failed setup also shows in that text, as "no folder".
    std::string report = brivane_test::in_child(uid, [&] {
      // mkdtemp writes the final name over the X characters, so this has to be a writable array.
      // Each user gets a log folder of its own, as the suite's folder may not be writable for it.
      char home[] = "/tmp/tavo-cli-user-XXXXXX";
      if (::mkdtemp(home) == nullptr) return std::string("no folder");
      ::setenv("XDG_CONFIG_HOME", home, 1);
      std::string out;
      // The second request is the real check: it works only if the first one left the port usable.
      for (int i = 0; i < 2; ++i) {
        Result r = run_cli({"rest", "--serial", port, "GET", "/battery"});
        out += std::to_string(r.status) + " " + r.out + r.err;
      }
      std::filesystem::remove_all(home);
      return out;
    });
    const std::string once = "0 {\"v\": 3950, \"p\": 87}\n";
    // Stderr is part of the report, so even a warning beside a correct answer makes this differ.
    EXPECT_EQ(report, once + once);
  }
  stop_sim(sim);
}

// Whatever answers on a port given as a dongle, unless it answers as one, the user hears so and
// the command fails: a dead dongle never looks like an empty room.
TEST_F(TavoCliTest, APortThatIsNoWorkingDongleFailsTheCommand) {
  // Nothing is written to the master end of this pair, so the port opens but stays silent. The
  // sensor simulator below is the other case: a port with a device behind it that is not a dongle.
  brivane_test::PtyPair silent;
  Child serial_sim = spawn_cli({"sim", "serial", "--seconds", "120"});
  std::string sensor_port = start_sim(serial_sim);
  ASSERT_EQ(sensor_port.rfind("/dev/", 0), 0u) << sensor_port;
  for (const auto& port : {silent.slave_path(), sensor_port}) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"scan", "--bled112", port, "--timeout", "1"},
                                                                  {"rest", "--bled112", port, "GET", "/battery"}}) {
      SCOPED_TRACE(args[0] + " " + port);
      Result r = run_cli(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      // Silence and a wrong kind of answer must lead to the same message, for scan and rest alike.
      EXPECT_EQ(r.err, "BLE dongle(s) plugged in, but not working. Already used?\n");
    }
  }
  stop_sim(serial_sim);
}

// Every time a command takes is a finite number of seconds above 0 (a simulator's run may be 0)
// and at most a day; anything else is a usage error that names the range in words. A longer time
// is refused, not cut to a day behind the user's back.
TEST_F(TavoCliTest, TimesMustBeFiniteAboveZeroAndAtMostADay) {
  auto dir = fresh_dir("times");
  ASSERT_FALSE(dir.empty());
  const std::string out = (dir / "out").string();
  struct Option {
    std::vector<std::string> before, after;  // the command's words around the time
    bool zero_allowed;
  };
  const Option options[] = {
      {{"rest", "--serial", "/dev/null", "--timeout"}, {"GET", "/x"}, false},
      {{"scan", "--bled112", "/dev/null", "--timeout"}, {}, false},
      {{"storage", "--serial", "/dev/null", "--timeout"}, {"info"}, false},
      {{"download", "--serial", "/dev/null", "--out", out, "--timeout"}, {}, false},
      {{"download", "--serial", "/dev/null", "--out", out, "--upload-timeout"}, {}, false},
      {{"fw", "--serial", "/dev/null", "--timeout"}, {"info"}, false},
      {{"update", "--serial", "/dev/null", "--timeout"}, {}, false},
      {{"sim", "serial", "--seconds"}, {}, true},
      {{"sim", "bled112", "--seconds"}, {}, true},
      {{"sim", "xbee", "--seconds"}, {}, true},
      {{"sim", "dms", "--seconds"}, {}, true},
  };
  for (const auto& option : options) {
    std::vector<std::string> values{"nan", "inf", "-1", "1s", "86400.5", "1e12", "1e300"};
    if (!option.zero_allowed) values.push_back("0");
    for (const auto& value : values) {
      std::vector<std::string> args = option.before;
      args.push_back(value);
      args.insert(args.end(), option.after.begin(), option.after.end());
      std::string shown;
      for (const auto& a : args) shown += a + " ";
      SCOPED_TRACE(shown);
      Result r = brivane_test::finish(brivane_test::spawn(TAVO_CLI_PATH, args, {.cwd = dir.string()}), 20s);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_EQ(r.out, "");
      std::string first_line = r.err.substr(0, r.err.find('\n'));
      const std::string range = option.zero_allowed
                                    ? "must be a finite number of seconds, 0 or more and at most 86400 (one day)"
                                    : "must be a finite number of seconds above 0 and at most 86400 (one day)";
      EXPECT_NE(first_line.find(range), std::string::npos) << r.err;
      EXPECT_LT(first_line.size(), 130u) << first_line;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);

  // The longest time allowed is a wait like any other, not an instant time-out.
  Child sim = spawn_cli({"sim", "serial", "--seconds", "120"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  Result longest = run_cli({"rest", "--serial", port, "--timeout", "86400", "GET", "/battery"});
  EXPECT_EQ(longest.status, 0) << longest.err;
  EXPECT_EQ(longest.out, "{\"v\": 3950, \"p\": 87}\n");
  stop_sim(sim);
}

// --timeout bounds the whole command, whatever part of it waits: a sensor that never answers
// ends the command with the deadline's own message.
TEST_F(TavoCliTest, TheTimeOutIsTheWholeCommandsDeadline) {
  // The pair stays open for the whole test and nobody answers on it, so opening the port succeeds
  // and the wait for the answer is what runs into the deadline.
  brivane_test::PtyPair silent;
  Result r = run_cli({"rest", "--serial", silent.slave_path(), "--timeout", "1", "GET", "/battery"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Timed out: no answer within 1 s\n");
}

// A simulator asked to run for the longest time runs until it is told to stop, and stops on the
// signal (it used to spin without ever taking it).
TEST_F(TavoCliTest, ASimulatorWithAHugeTimeStillStopsOnASignal) {
  for (const char* seconds : {"86400"}) {
    for (int signal_number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(seconds) + " signal " + std::to_string(signal_number));
      Child sim = spawn_cli({"sim", "serial", "--seconds", seconds});
      std::string port = start_sim(sim);
      ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
      ::kill(sim.pid, signal_number);
      int status = 0;
      ::waitpid(sim.pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      ::close(sim.out);
      ::close(sim.err);
    }
  }
}

using brivane_test::Setup;

// Like run_cli, but the setup changes the child's surroundings: its stdin or stdout, its
// environment variables or its working folder. This process stays as it is.
Result run_cli_with(const std::vector<std::string>& args, const Setup& setup) {
  return brivane_test::finish(brivane_test::spawn(TAVO_CLI_PATH, args, setup), 60s);
}

TEST_F(TavoCliTest, VersionIsPrinted) {
  Result r = run_cli({"--version"});
  EXPECT_EQ(r.status, 0);
  // The exact text is pinned, so it has to change together with the program's version, here and in
  // the test of the unwritable log folder below.
  EXPECT_EQ(r.out, "tavo-cli 0.3.8\n");
}

// Output nobody receives is a failure, not a success.
TEST_F(TavoCliTest, OutputThatCannotBeWrittenFailsTheCommand) {
  // On Linux, a write to /dev/full fails with "No space left on device". Buffered output may meet
  // that error only when it is flushed, so the command has to check for it before it reports
  // success.
  Result full = run_cli_with({"--version"}, {.stdout_path = "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "cannot write the output: No space left on device\n");
  // With stdout closed from the start the write fails for another reason, and the message must
  // name that one.
  Result closed = run_cli_with({"--version"}, {.close_stdout = true});
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(closed.err, "cannot write the output: Bad file descriptor\n");
}

TEST_F(TavoCliTest, TheBodyComesFromAFileOrFromStandardInput) {
  Child sim = spawn_cli({"sim", "serial", "--seconds", "120"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  auto file = std::filesystem::temp_directory_path() / ("tavo-cli-body-" + std::to_string(getpid()) + ".json");
  {
    // The file ends in a newline, as an editor would leave it, and must still be accepted as a
    // JSON body.
    std::ofstream(file) << "{\"s\": 4}\n";
  }
  Result from_file = run_cli({"rest", "--serial", port, "PUT", "/info/settings", "--body-file", file.string()});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(run_cli({"rest", "--serial", port, "GET", "/info/settings"}).out, "{\"s\": 4}\n");
  // A "-" as the file name stands for standard input.
  Result from_stdin =
      run_cli_with({"rest", "--serial", port, "PUT", "/info/settings", "--body-file", "-"}, {.stdin_text = "{\"s\": 2}"});
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(run_cli({"rest", "--serial", port, "GET", "/info/settings"}).out, "{\"s\": 2}\n");
  std::filesystem::remove(file);

  // The file was removed just above, so its path now serves as the missing one. This counts as a
  // usage error with status 2, and the usage text after the first line is left out of the
  // comparison.
  Result missing = run_cli({"rest", "--serial", port, "PUT", "/info/settings", "--body-file", file.string()});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err.substr(0, missing.err.find('\n')),
            "cannot read the body file " + file.string() + ": No such file or directory");
  // A body on the command line and a body file exclude each other, so neither can silently win.
  Result both = run_cli({"rest", "--serial", port, "PUT", "/info/settings", "{}", "--body-file", "-"});
  EXPECT_EQ(both.status, 2);
  stop_sim(sim);
}

// The application log is a help: without a place for it, a command still runs, with a warning,
// and nothing is written into the folder it was started from.
TEST_F(TavoCliTest, NoPlaceForTheLogCostsAWarningNotTheCommand) {
  // A new working folder of its own makes the check for stray files simple: it has to be empty
  // afterwards.
  auto cwd = std::filesystem::temp_directory_path() / ("tavo-cli-cwd-" + std::to_string(getpid()));
  std::filesystem::create_directories(cwd);
  Result no_home = run_cli_with({"--help"}, {.unset = {"HOME", "XDG_CONFIG_HOME"}, .cwd = cwd.string()});
  EXPECT_EQ(no_home.status, 0);
  EXPECT_NE(no_home.out.find("Usage:"), std::string::npos);
  EXPECT_EQ(no_home.err, "warning: no application log: HOME is not set to a folder\n");
  EXPECT_TRUE(std::filesystem::is_empty(cwd)) << "a stray folder in the working folder";
  std::filesystem::remove_all(cwd);

  // The value is copied at once, because the setenv below may invalidate the pointer that getenv
  // returned.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  std::string kept = old != nullptr ? old : "";
  ::setenv("XDG_CONFIG_HOME", "/proc/no-such-folder", 1);
  // No folder can be created under /proc, so the log has no place although the variable is set.
  // The child inherits the value from this process, and it is put back straight afterwards so that
  // later tests log as before.
  Result unwritable = run_cli({"--version"});
  ::setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  EXPECT_EQ(unwritable.status, 0);
  EXPECT_EQ(unwritable.out, "tavo-cli 0.3.8\n");
  // Only the start is compared, since the rest depends on the reason the system gives.
  EXPECT_EQ(unwritable.err.rfind("warning: no application log: ", 0), 0u) << unwritable.err;
}

namespace {

// The lines of a saved download, checked as a CSV reader sees them after the 15 header lines:
// every row has the header row's number of fields.
void expect_download_file(const std::string& path, const std::string& index_name) {
  SCOPED_TRACE(path);
  auto lines = lines_of(file_text(path));
  // At least 18 lines means 16 before the data and two or more data rows, so a file with headers
  // alone fails.
  ASSERT_GT(lines.size(), 17u);
  EXPECT_EQ(lines[0], "sep=,");
  EXPECT_EQ(lines[14], "");
  EXPECT_EQ(lines[15].rfind(index_name + ",timestamp [us],", 0), 0u) << lines[15];
  // Counts commas and adds one, so "a,b,c" gives 3. Quoting is not considered: a comma inside a
  // quoted field would count as well.
  auto fields = [](const std::string& line) { return std::count(line.begin(), line.end(), ',') + 1; };
  for (std::size_t i = 16; i < lines.size(); ++i) ASSERT_EQ(fields(lines[i]), fields(lines[15])) << lines[i];
}

}  // namespace

TEST_F(TavoCliTest, DownloadOverSerialSavesBothFilesAndPrintsTheirPaths) {
  Child sim = spawn_cli({"sim", "serial", "--seconds", "300", "--download-ready"});
  std::string path = start_sim(sim);
  ASSERT_EQ(path.rfind("/dev/", 0), 0u) << path;
  auto dir = scratch_dir("download-serial");

  Result run = run_cli({"download", "--serial", path, "--out", dir.string(), "--no-upload", "--tz", "Europe/Berlin"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto saved = lines_of(run.out);
  ASSERT_EQ(saved.size(), 2u) << run.out;
  EXPECT_EQ(saved[0].substr(saved[0].size() - 12), "_PREVIEW.csv");
  EXPECT_EQ(saved[1].rfind((dir / "").string(), 0), 0u);
  // The simulated recordings are from May: summer time in Berlin.
  for (const auto& file : saved) expect_download_file(file, "time [UTC-OFS=+0200]");
  EXPECT_NE(run.err.find("Download finished"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Put device into READY mode."), std::string::npos) << run.err;

  // The sensor is ready now, not download-ready: nothing more to save, and the exit says so.
  Result again = run_cli({"download", "--serial", path, "--out", dir.string(), "--no-upload"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("Device is not in 'Logging' or 'Download ready'. Skip."), std::string::npos) << again.err;

  EXPECT_EQ(run_cli({"download", "--serial", path, "--out", dir.string(), "--tz", "Nowhere/City"}).status, 2);
  EXPECT_EQ(run_cli({"download", "--bled112", "--out", dir.string()}).status, 2);
  EXPECT_EQ(run_cli({"download", "--serial", path}).status, 2);
  stop_sim(sim);
  std::filesystem::remove_all(dir);
}

// With --all no address is given, and each of the two sensors behind the dongle has to deliver its
// preview and its full file.
TEST_F(TavoCliTest, DownloadOfEverySensorBehindTheVirtualBled112) {
  Child sim = spawn_cli({"sim", "bled112", "--sensors", "2", "--seconds", "300", "--download-ready"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  auto dir = scratch_dir("download-ble");
  Result run = run_cli({"download", "--bled112", port, "--all", "--out", dir.string(), "--no-upload", "--tz", "UTC"});
  ASSERT_EQ(run.status, 0) << run.err;
  auto saved = lines_of(run.out);
  ASSERT_EQ(saved.size(), 4u) << run.out;
  std::set<std::string> names(saved.begin(), saved.end());
  // A set drops duplicates, so 4 names mean that no sensor's file was saved under the path of
  // another.
  EXPECT_EQ(names.size(), 4u);
  for (const auto& file : saved) expect_download_file(file, "time [UTC-OFS=+0000]");
  stop_sim(sim);
  std::filesystem::remove_all(dir);
}

// Misuse is told at once: a usage error is its reason on one line and a hint to --help (exit 2), a
// port that cannot be opened one line (exit 1); nothing waits, retries or prints the usage.
TEST_F(TavoCliTest, MisuseIsOneLineAtOnce) {
  auto dir = fresh_dir("misuse");
  ASSERT_FALSE(dir.empty());
  const std::string nope = (dir / "ttyNOPE").string();
  const std::string out = (dir / "out").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;  // a part of the first line
  } cases[] = {
      {{"frobnicate"}, 2, "frobnicate"},
      {{"storage", "--serial", nope, "frobnicate"}, 2, "frobnicate"},
      {{"download", "--backend", "sim", "--out", out}, 2, "--address, --group or --all is required with --backend"},
      {{"download", "--serial", nope, "--out", out}, 1, "Cannot open the port " + nope + ": No such file or directory"},
      {{"download", "--xbee", nope, "--xbee-address", "XYZ", "--out", out}, 2, "Invalid XBee 64-bit address: 'XYZ'"},
      {{"download", "--xbee", nope, "--xbee-address", "0013A20040A1B2C3", "--out", out}, 1, "Cannot open the port"},
      {{"download", "--serial", nope, "--out", ""}, 2, "--out"},
      {{"download", "--serial", nope, "--out", out, "--upload", "ftp://up.example/x"}, 2, "Not an http or https URL"},
      {{"download", "--serial", nope, "--out", out, "--upload", "up.example/x"}, 2, "--upload"},
      {{"download", "--serial", nope, "--out", out, "--upload", "https://"}, 2, "--upload"},
      {{"download", "--serial", nope, "--out", out, "--upload-timeout", "nan"}, 2, "must be a finite number of seconds"},
      {{"storage", "--serial", nope, "--timeout", "inf", "info"}, 2, "must be a finite number of seconds"},
      {{"storage", "--serial", nope, "info"}, 1, "Cannot open the port"},
      {{"fw", "--serial", nope, "--timeout", "nan", "info"}, 2, "must be a finite number of seconds"},
      {{"update", "--serial", nope, "--timeout", "inf"}, 2, "must be a finite number of seconds"},
      {{"update", "--serial", nope, "--timeout", "-1"}, 2, "must be a finite number of seconds"},
      {{"fw", "--serial", nope, "info"}, 1, "Cannot open the port"},
      {{"rest", "--serial", nope, "GET"}, 2, "URI"},
      {{"sim", "dms", "--seconds", "nan"}, 2, "must be a finite number of seconds"},
      {{"sim", "serial", "--device-id", "../x"}, 2, "--device-id"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Result r = brivane_test::finish(brivane_test::spawn(TAVO_CLI_PATH, c.args, {.cwd = dir.string()}), std::chrono::seconds(20));
    EXPECT_EQ(r.status, c.status) << r.err;
    auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(c.said), std::string::npos) << r.err;
    EXPECT_LT(lines[0].size(), 160u) << lines[0];
    if (c.status == 2) {
      ASSERT_EQ(lines.size(), 2u) << r.err;
      EXPECT_NE(lines[1].find("--help"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(lines.size(), 1u) << r.err;
    }
  }
  // Nothing was made where the program ran.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

// Simulators side by side are different sensors: each reports a device id of its own.
TEST_F(TavoCliTest, EverySerialSimulatorHasADeviceIdOfItsOwn) {
  Child first = spawn_cli({"sim", "serial", "--seconds", "120"});
  Child second = spawn_cli({"sim", "serial", "--seconds", "120"});
  Child named = spawn_cli({"sim", "serial", "--seconds", "120", "--device-id", "TAVO-LAB-7"});
  std::vector<std::string> ids;
  for (Child* sim : {&first, &second, &named}) {
    std::string port = start_sim(*sim);
    ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
    Result version = run_cli({"rest", "--serial", port, "GET", "/version"});
    ASSERT_EQ(version.status, 0) << version.err;
    ids.push_back(nlohmann::json::parse(version.out).at("device_id").get<std::string>());
  }
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_TRUE(ids[0].starts_with("TAVO-SIM-")) << ids[0];
  EXPECT_EQ(ids[2], "TAVO-LAB-7");
  for (Child* sim : {&first, &second, &named}) stop_sim(*sim);
}

// A sensor that a host sets ready stops advertising itself as download-ready.
TEST_F(TavoCliTest, TheAdvertisedStatusFollowsTheSensorsStatus) {
  Child sim = spawn_cli({"sim", "bled112", "--sensors", "1", "--download-ready", "--seconds", "120"});
  std::string port = start_sim(sim);
  ASSERT_EQ(port.rfind("/dev/", 0), 0u) << port;
  auto scanned_status = [&] {
    Result scan = run_cli({"scan", "--bled112", port, "--timeout", "1", "--json"});
    EXPECT_EQ(scan.status, 0) << scan.err;
    auto lines = lines_of(scan.out);
    return lines.size() == 1 ? nlohmann::json::parse(lines[0]).at("status_number").get<int>() : -1;
  };
  EXPECT_EQ(scanned_status(), 3);
  for (int status : {1, 3, 2}) {
    SCOPED_TRACE(status);
    Result set = run_cli({"rest", "--bled112", port, "PUT", "/info/settings", "{\"s\": " + std::to_string(status) + "}"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(scanned_status(), status);
  }
  stop_sim(sim);
}

// A simulated sensor nobody has connected to yet has sent nothing that could time out.
TEST_F(TavoCliTest, AnUnusedSerialSimulatorLogsNoPacketTimeOuts) {
  auto dir = fresh_dir("quiet-sim");
  ASSERT_FALSE(dir.empty());
  Result r = run_cli_with({"sim", "serial", "--seconds", "2"}, {.env = std::vector<std::string>{"XDG_CONFIG_HOME=" + dir.string(), "HOME=" + dir.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::ifstream log(dir / "Zintora/Research_Tool/tavotool.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Simulated sensor serving on"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("timeout for packet"), std::string::npos) << text.str();
  std::filesystem::remove_all(dir);
}

// The research tool's groups on the command line: saved, listed, shown and deleted in the same
// groups.cfg, and a group in place of repeated --address for a download through a back end.
TEST_F(TavoCliTest, GroupsAreSavedListedAndStandInForAddresses) {
  const std::filesystem::path file =
      std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "Zintora/Research_Tool/groups.cfg";
  std::filesystem::remove(file);
  Result json = run_cli({"scan", "--backend", "sim", "--sensors", "4", "--timeout", "1", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::vector<std::string> ready;
  for (const auto& line : lines_of(json.out)) {
    auto sensor = nlohmann::json::parse(line);
    if (sensor.at("status") == "download_ready") ready.push_back(sensor.at("address"));
  }
  ASSERT_EQ(ready.size(), 2u) << json.out;
  std::string lower = ready[1];
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });

  Result saved = run_cli({"group", "save", "Study A", ready[0], lower});
  ASSERT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(run_cli({"group", "save", "Spares", "C0:11:22:33:10:01"}).status, 0);
  {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[Study A]\n" + ready[0] + "\n" + ready[1] + "\n\n[Spares]\nC0:11:22:33:10:01\n\n");
  }
  Result list = run_cli({"group", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Study A (2 sensors)\nSpares (1 sensors)\n");
  Result show = run_cli({"group", "show", "Study A"});
  EXPECT_EQ(show.out, ready[0] + "\n" + ready[1] + "\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  } refused[] = {
      {{"group", "show", "Nobody"}, 1, "No group named \"Nobody\""},
      {{"group", "delete", "Nobody"}, 1, "No group named \"Nobody\""},
      {{"group", "save", "a]b", "C0:11:22:33:10:01"}, 2, "cannot hold \"]\" or a line break"},
      {{"group", "save", "G", "C0:11:22:33:10"}, 2, "is no BLE address"},
      {{"download", "--backend", "sim", "--group", "Nobody", "--out", "/tmp/x"}, 2, "no group named \"Nobody\""},
      {{"download", "--serial", "/dev/null", "--group", "Spares", "--out", "/tmp/x"}, 2, "--group needs a BLE road"},
      {{"rest", "--backend", "sim", "--group", "Study A", "GET", "/version"}, 2, "holds 2 sensors; this command works on one"},
  };
  for (const auto& c : refused) {
    Result r = run_cli(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }

  auto dir = std::filesystem::temp_directory_path() / ("tavo-cli-group-download-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Result download = run_cli({"download", "--backend", "sim", "--sensors", "4", "--group", "Study A", "--out",
                             dir.string(), "--no-upload", "--preview"});
  EXPECT_EQ(download.status, 0) << download.err;
  EXPECT_EQ(lines_of(download.out).size(), 2u) << download.out;  // one preview per sensor of the group
  std::filesystem::remove_all(dir);

  EXPECT_EQ(run_cli({"group", "delete", "Study A"}).status, 0);
  EXPECT_EQ(run_cli({"group", "list"}).out, "Spares (1 sensors)\n");
  std::filesystem::remove(file);
}
