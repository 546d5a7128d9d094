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

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/http/certificate.hpp"
#include "tests/support/cli_process.hpp"
#include "sim/http/fake_dms.hpp"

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
  // mkdtemp overwrites the six X characters in place, so the string must be writable and dir holds
  // the real name only after the call.
  std::string dir = (fs::temp_directory_path() / "tavo-cli-fw-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  sim::TestCertificate cert;
  sim::FakeDms dms(&cert, TOKEN);
  dms.add_channel("stable", "Stable");
  // As text 0.9.9 sorts after 0.10.0, so the update to 0.10.0 below shows that versions are
  // compared as numbers.
  dms.add_firmware({"fw-2", "stable", "0.9.9"});
  dms.add_firmware({"fw-3", "stable", "0.10.0"});
  sim::FakeDmsFaults immediate;
  immediate.generation_polls = 0;  // finished at the start: the program's 5 s poll never waits
  dms.set_faults(immediate);
  dms.start();
  // The token sits at index 3, and a later step replaces it by that index, so keep the order.
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir, "HOME=" + dir, "TAVO_DMS_URL=" + dms.base_url(),
                                  "TAVO_DMS_TOKEN=" + TOKEN, "TAVO_CA_BUNDLE=" + cert.ca_file().string()};

  Child sim = spawn_cli({"sim", "serial", "--seconds", "120"}, env);
  // The simulator's first line of output is its port, which the commands below need.
  std::string port = first_line(sim);
  ASSERT_TRUE(port.starts_with("/dev/")) << port;

  Result info = finish(spawn_cli({"fw", "--serial", port, "info"}, env));
  ASSERT_EQ(info.status, 0) << info.err;
  auto description = nlohmann::json::parse(info.out);
  EXPECT_EQ(description["current_firmware_version"], "0.4.2");
  EXPECT_EQ(description["device_id"], "TAVO-SIM-0001");

  Result channels = finish(spawn_cli({"dms", "channels"}, env));
  EXPECT_EQ(channels.status, 0) << channels.err;
  EXPECT_EQ(channels.out, "{\"stable\":\"Stable\"}\n");

  Result update = finish(spawn_cli({"update", "--serial", port}, env));
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out, "Firmware updated: 0.4.2 -> 0.10.0\n");
  Result again = finish(spawn_cli({"update", "--serial", port, "--channel", "stable"}, env));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Firmware is up to date (0.10.0)\n");

  std::string empty = dir + "/empty.img";
  // The temporary stream creates the file with no bytes and closes it at the end of the statement.
  std::ofstream(empty).flush();
  Result refused = finish(spawn_cli({"update", "--serial", port, "--image", empty}, env));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "The firmware image is empty\n");

  std::vector<std::string> wrong = env;
  wrong[3] = "TAVO_DMS_TOKEN=not-the-token";
  Result denied = finish(spawn_cli({"update", "--serial", port}, wrong));
  EXPECT_EQ(denied.status, 1);
  EXPECT_NE(denied.err.find("401 Client Error: Unauthorized for url: firmware-update/request"), std::string::npos)
      << denied.err;

  ::kill(sim.pid, SIGTERM);
  finish(sim);
  std::ifstream log(fs::path(dir) / "Zintora/Research_Tool/tavotool.log");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("Downloading Firmware Update ..."), std::string::npos);
  // The check before this one shows that the log was written, so a missing token cannot come from
  // an empty text.
  EXPECT_EQ(text.str().find(TOKEN), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
