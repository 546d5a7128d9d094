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
#include "sim/http/fake_dms.hpp"

namespace fs = std::filesystem;

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Child spawn_cli(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<std::string> all{TAVO_CLI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, TAVO_CLI_PATH, &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error("posix_spawn");
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  child.out = out[0];
  child.err = err[0];
  return child;
}

// Reads both pipes to their end and waits for the child.
Result finish(Child child) {
  Result r;
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, 120'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The first line the child prints on stdout.
std::string first_line(const Child& child) {
  std::string line;
  char c;
  while (::read(child.out, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

const std::string TOKEN = "Qw3rTy7UiOp9AsDf2GhJk4LzXc6VbNm8Qa1Ws5Ed";

TEST(TavoCliFirmware, UpdatesASimulatedSensorFromTheServer) {
  std::string dir = (fs::temp_directory_path() / "tavo-cli-fw-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  sim::TestCertificate cert;
  sim::FakeDms dms(&cert, TOKEN);
  dms.add_channel("stable", "Stable");
  dms.add_firmware({"fw-2", "stable", "0.9.9"});
  dms.add_firmware({"fw-3", "stable", "0.10.0"});
  sim::FakeDmsFaults immediate;
  immediate.generation_polls = 0;  // finished at the start: the program's 5 s poll never waits
  dms.set_faults(immediate);
  dms.start();
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + dir, "HOME=" + dir, "TAVO_DMS_URL=" + dms.base_url(),
                                  "TAVO_DMS_TOKEN=" + TOKEN, "TAVO_CA_BUNDLE=" + cert.ca_file().string()};

  Child sim = spawn_cli({"sim", "serial", "--seconds", "120"}, env);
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
  EXPECT_EQ(text.str().find(TOKEN), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
