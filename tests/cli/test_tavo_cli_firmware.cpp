// tavo-cli's firmware commands as a user runs them: a simulated sensor in one process, the fake
// server over https in this one, `fw`, `update` and `dms` from others, with the server's address,
// token and certificate from the environment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/http/certificate.hpp"
#include "tests/support/cli_process.hpp"
#include "sim/http/fake_dms.hpp"
#include "sim/firmware/image.hpp"
#include "sim/serial/serial_sim.hpp"
#include "tests/support/pty_pair.hpp"

namespace fs = std::filesystem;

namespace {

using brivane_test::Child;
using brivane_test::finish;
using brivane_test::first_line;
using brivane_test::Result;

Child spawn_cli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  return brivane_test::spawn(TAVO_CLI_PATH, args, {.env = env});
}

const std::string TOKEN = "Qw3rTy7UiOp9AsDf2GhJk4LzXc6VbNm8Qa1Ws5Ed";

TEST(TavoCliFirmware, UpdatesASimulatedSensorFromTheServer) {
  std::string dir = (fs::temp_directory_path() / "tavo-cli-fw-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  sim::TestCertificate cert;
  sim::FakeDms dms(&cert, TOKEN);
  dms.add_channel("2", "beta");
  dms.add_firmware({"fw-2", "stable", "0.9.9"});
  dms.add_firmware({"fw-3", "stable", "0.10.0"});
  sim::FakeDmsFaults immediate;
  immediate.generation_polls = 0;  // finished at the start: the program's 5 s poll never waits
  dms.set_faults(immediate);
  dms.start();
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir, "HOME=" + dir, "TAVO_DMS_URL=" + dms.base_url(),
                                  "TAVO_DMS_TOKEN=" + TOKEN, "TAVO_CA_BUNDLE=" + cert.ca_file().string()};

  Child sim = spawn_cli({"sim", "serial", "--seconds", "120", "--device-id", "TAVO-SIM-0001"}, env);
  std::string port = first_line(sim);
  ASSERT_TRUE(port.starts_with("/dev/")) << port;

  Result info = finish(spawn_cli({"fw", "--serial", port, "info"}, env));
  ASSERT_EQ(info.status, 0) << info.err;
  auto description = nlohmann::json::parse(info.out);
  EXPECT_EQ(description["current_firmware_version"], "0.4.2");
  EXPECT_EQ(description["device_id"], "TAVO-SIM-0001");

  // The sensor names its channel by the server's id; one the server does not list is no channel.
  EXPECT_EQ(description["current_channel"], 1);
  Result unknown = finish(spawn_cli({"update", "--serial", port}, env));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Could not lookup current FW channel\n");
  dms.add_channel("1", "stable");

  Result channels = finish(spawn_cli({"dms", "channels"}, env));
  EXPECT_EQ(channels.status, 0) << channels.err;
  EXPECT_EQ(channels.out, "{\"1\":\"stable\",\"2\":\"beta\"}\n");

  Result update = finish(spawn_cli({"update", "--serial", port}, env));
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "Firmware updated: 0.4.2 -> 0.10.0\n");
  Result again = finish(spawn_cli({"update", "--serial", port, "--channel", "stable"}, env));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Firmware is up to date (0.10.0)\n");

  std::string empty = dir + "/empty.img";
  std::ofstream(empty).flush();
  Result refused = finish(spawn_cli({"update", "--serial", port, "--image", empty}, env));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "empty image: " + empty + " holds no bytes\n");

  // The server's own reason, on one line.
  Result missing = finish(spawn_cli({"dms", "device", "NO-SUCH-SENSOR"}, env));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(std::count(missing.err.begin(), missing.err.end(), '\n'), 1) << missing.err;
  EXPECT_NE(missing.err.find("404"), std::string::npos) << missing.err;

  std::vector<std::string> wrong = env;
  wrong[3] = "TAVO_DMS_TOKEN=not-the-token";
  Result denied = finish(spawn_cli({"update", "--serial", port}, wrong));
  EXPECT_EQ(denied.status, 1);
  // The sensor's own channel is looked up first, so the refused token shows on the channel list.
  EXPECT_NE(denied.err.find("401 Client Error: Unauthorized for url: channel/"), std::string::npos)
      << denied.err;

  ::kill(sim.pid, SIGTERM);
  finish(sim);
  std::ifstream log(fs::path(dir) / "Zintora/Research_Tool/tavotool.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Downloading Firmware Update ..."), std::string::npos);
  EXPECT_EQ(text.str().find(TOKEN), std::string::npos);
  fs::remove_all(dir);
}

std::string fresh_dir(const std::string& name) {
  std::string dir = (fs::temp_directory_path() / ("tavo-cli-" + name + "-XXXXXX")).string();
  return ::mkdtemp(dir.data()) == nullptr ? std::string() : dir;
}

void write_file(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// An image the sensor cannot take is refused before anything reaches the sensor: nothing waits
// on a FIFO or a device, and the sensor keeps its firmware.
TEST(TavoCliFirmware, ImagesThatCannotBeFlashedAreRefusedAtOnce) {
  std::string dir = fresh_dir("fw-images");
  ASSERT_FALSE(dir.empty());
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir, "HOME=" + dir};
  Child sim = spawn_cli({"sim", "serial", "--seconds", "120"}, env);
  std::string port = first_line(sim);
  ASSERT_TRUE(port.starts_with("/dev/")) << port;

  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  bool have_node = ::mknod((dir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  write_file(dir + "/empty.img", "");
  write_file(dir + "/300k.img", std::string(300 * 1024, '\x5A'));
  fs::create_directory(dir + "/folder");
  {
    std::ofstream(dir + "/100m.img").flush();
    fs::resize_file(dir + "/100m.img", 100u << 20);  // sparse
  }
  struct Case {
    std::string image;
    int status;
    std::string said;
  } cases[] = {
      {dir + "/fifo", 1, "is not a regular file (a FIFO or a device)"},
      {dir + "/empty.img", 1, "empty image: " + dir + "/empty.img holds no bytes"},
      {dir + "/300k.img", 1, "has 307200 bytes; the sensor holds at most 262144 bytes"},
      {dir + "/100m.img", 1, "has 104857600 bytes; the sensor holds at most 262144 bytes"},
      {dir + "/folder", 1, "is a folder"},
      {dir + "/missing.img", 1, "No such file or directory"},
      {"", 2, "--image"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (have_node) all.push_back({dir + "/null", 1, "empty image: " + dir + "/null holds no bytes"});
  for (const auto& c : all) {
    SCOPED_TRACE(c.image);
    Result r = finish(spawn_cli({"update", "--serial", port, "--image", c.image}, env), std::chrono::seconds(20));
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  Result info = finish(spawn_cli({"fw", "--serial", port, "info"}, env));
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(nlohmann::json::parse(info.out)["current_firmware_version"], "0.4.2");
  // Time-outs as every other command takes them: the longest one allowed is a wait, not an
  // instant time-out (longer ones are usage errors, see TimesMustBeFiniteAboveZeroAndAtMostADay).
  Result longest = finish(spawn_cli({"fw", "--serial", port, "--timeout", "86400", "info"}, env));
  EXPECT_EQ(longest.status, 0) << longest.err;
  ::kill(sim.pid, SIGTERM);
  finish(sim);
  fs::remove_all(dir);
}

// A token file that others can read, and a key given twice, are told on stderr.
TEST(TavoCliFirmware, DoubtfulSettingsAreWarnedAbout) {
  std::string dir = fresh_dir("fw-settings");
  ASSERT_FALSE(dir.empty());
  sim::FakeDms dms(nullptr, TOKEN);
  dms.add_channel("stable", "Stable");
  dms.start();
  fs::path folder = fs::path(dir) / "Zintora/Research_Tool";
  fs::create_directories(folder);
  fs::path file = folder / "settings.cfg";
  write_file(file.string(), "dms_url = " + dms.base_url() + "\ndms_token = nothing\ndms_token = " + TOKEN + "\n");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  Result r = finish(spawn_cli({"dms", "channels"}, {"XDG_CONFIG_HOME=" + dir, "HOME=" + dir}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"stable\":\"Stable\"}\n");
  EXPECT_NE(r.err.find("\"dms_token\" is given twice (lines 2 and 3); line 3 is used"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(file.string() + " holds the server token"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("chmod 600 " + file.string()), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(TOKEN), std::string::npos) << r.err;
  fs::remove_all(dir);
}

// An interrupted update ends at once with the shell's code for the signal and says what it left.
TEST(TavoCliFirmware, AnInterruptedUpdateSaysWhatItLeftBehind) {
  std::string dir = fresh_dir("fw-interrupt");
  ASSERT_FALSE(dir.empty());
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir, "HOME=" + dir};
  std::string image = dir + "/good.img";
  auto bytes = sim::make_firmware_image("TAVO-SIM-0001", "0.5.0", 20'000);
  write_file(image, std::string(bytes.begin(), bytes.end()));

  {
    // In the middle of the flash: the sensor holds the first chunk until the command is gone.
    sim::SerialSensorSim sensor;
    std::promise<void> flashing;
    std::mutex mutex;
    std::condition_variable released_cv;
    bool released = false;
    bool first = true;
    sensor.sensor().bootloader().set_chunk_hook([&](std::int64_t) {
      std::unique_lock lock(mutex);
      if (!first) return;
      first = false;
      flashing.set_value();
      released_cv.wait(lock, [&] { return released; });
    });
    sensor.start();
    Child update = spawn_cli({"update", "--serial", sensor.slave_path(), "--image", image}, env);
    ASSERT_EQ(flashing.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ::kill(update.pid, SIGINT);
    Result r = finish(update, std::chrono::seconds(30));
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    released_cv.notify_all();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err,
              "update interrupted by SIGINT during the flash: the sensor is left in its bootloader; run `tavo-cli "
              "update` again\n");
    sensor.stop();
    EXPECT_EQ(sensor.sensor().bootloader().version(), "0.4.2");
  }
  {
    // Before the erase: a sensor that never answers.
    brivane_test::PtyPair silent;
    Child update = spawn_cli({"update", "--serial", silent.slave_path(), "--image", image, "--timeout", "60"}, env);
    ASSERT_FALSE(silent.read_master(1, std::chrono::seconds(60)).empty()) << "the command sent nothing";
    ::kill(update.pid, SIGTERM);
    Result r = finish(update, std::chrono::seconds(30));
    EXPECT_EQ(r.status, 143) << r.err;
    EXPECT_EQ(r.err, "update interrupted by SIGTERM before the sensor was erased; its firmware is unchanged\n");
  }
  fs::remove_all(dir);
}

}  // namespace
