// The sample program as a user starts it: its command line works without any display, and without
// one it says why the window cannot open instead of aborting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli_process.hpp"

namespace {

using brivane_test::without_display;

struct UpdateRecordToolProcess : testing::Test {
  std::filesystem::path config = std::filesystem::path(testing::TempDir()) / "update_record_tool_process";
  void SetUp() override { std::filesystem::create_directories(config); }
  void TearDown() override { std::filesystem::remove_all(config); }
};

TEST_F(UpdateRecordToolProcess, HelpUsageErrorsAndAMissingDisplayNeedNoWindow) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> in_out;
    std::string in_err;
  };
  const Case cases[] = {
      {{"--help"},
       0,
       {"Update and Recording Tool", "--dms-token", "Device Management Server Auth Token to use.", "-c,--channel",
        "Default Firmware channel to flash to the device.", "--simulated-dongle", "this tool's own addition"},
       ""},
      {{"--no-such-option"}, 2, {}, "--no-such-option"},
      {{"--simulated-dongle", "--simulated-sensors", "0"}, 2, {}, "--simulated-sensors"},
      {{"--channel"}, 2, {}, "--channel"},
      {{"--simulated-dongle"}, 1, {}, "No display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto result = brivane_test::finish(brivane_test::spawn(UPDATE_RECORD_TOOL_PATH, c.args, without_display(config)));
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    for (const std::string& text : c.in_out) EXPECT_NE(result.out.find(text), std::string::npos) << text;
    EXPECT_NE(result.err.find(c.in_err), std::string::npos) << result.err;
  }
}

}  // namespace
