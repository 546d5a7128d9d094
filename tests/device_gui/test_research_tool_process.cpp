// The research_tool program as a user starts it: its command line works without any display, and
// without one it says why the window cannot open instead of aborting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/cli_process.hpp"

namespace {

using brivane_test::without_display;

// Runs the built program as a separate process and judges it from outside, by its exit status and
// by what it wrote to each stream. GoogleTest makes a new fixture for each test, so the
// configuration directory is created before and removed after each one. The tests hand that
// directory to without_display, pass the result to spawn, and let finish collect the outcome.
struct ResearchToolProcess : testing::Test {
  std::filesystem::path config = std::filesystem::path(testing::TempDir()) / "research_tool_process";
  void SetUp() override { std::filesystem::create_directories(config); }
  void TearDown() override { std::filesystem::remove_all(config); }
};

TEST_F(ResearchToolProcess, HelpAndUsageErrorsNeedNoDisplay) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_out;
    std::string in_err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "Update and Recording Tool", ""},
      {{"--ble-backend", "nope"}, 2, "", "--ble-backend"},
      {{"--scan-timeout", "soon"}, 2, "", "--scan-timeout"},
      {{"--no-such-option"}, 2, "", "Usage"},
  };
  for (const auto& c : cases) {
    // Names the failing case by its first argument, so each case needs at least one.
    SCOPED_TRACE(c.args.front());
    auto result = brivane_test::finish(brivane_test::spawn(RESEARCH_TOOL_PATH, c.args, without_display(config)));
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    // Only a part of the stream is looked for, so the wording around it may change without
    // breaking the test. On a failure the whole stream is printed.
    EXPECT_NE(result.out.find(c.in_out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.in_err), std::string::npos) << result.err;
  }
}

// The arguments are valid here, so the program gets past its command line and fails at the window.
// Status 1 sets this apart from the usage errors above, which end with 2, and from an abort, which
// would not be a normal exit with 1.
TEST_F(ResearchToolProcess, WithoutADisplayItSaysSoAndEndsWithStatusOne) {
  auto result =
      brivane_test::finish(brivane_test::spawn(RESEARCH_TOOL_PATH, {"--ble-backend", "sim"}, without_display(config)));
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("No display"), std::string::npos) << result.err;
}

}  // namespace
