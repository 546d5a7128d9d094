// The outermost frame of tavo-cli turns whatever a command throws into a message and status 1.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cli/command_guard.hpp"

namespace {

// Each table row runs a callable through run_guarded with a string stream for errors, then
// compares the returned status and the text written, from a plain status to throws of standard and
// other types.
struct NotAnException {};

TEST(CommandGuard, EveryKindOfEscapingErrorBecomesStatusOneAndALine) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int status;
    std::string message;
  };
  // The throwing lambdas spell out int: a body that only throws deduces void, which
  // std::function<int()> does not accept.
  const Case cases[] = {
      {"a status passes", [] { return 3; }, 3, ""},
      {"a standard error", []() -> int { throw std::runtime_error("port gone"); }, 1, "port gone\n"},
      {"an int", []() -> int { throw 42; }, 1, "command failed: unknown: <no detail available>\n"},
      {"a class of its own", []() -> int { throw NotAnException{}; }, 1,
       "command failed: unknown: <no detail available>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream err;
    EXPECT_EQ(tavo_cli::run_guarded(c.body, err), c.status);
    EXPECT_EQ(err.str(), c.message);
  }
}

}  // namespace
