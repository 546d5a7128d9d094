/*
 * Tests the core helpers for retrying, error texts, file names and marker values. A table of retry
 * cases passes through one parameterized body, which drives the `while (retry)` loop and compares
 * attempts, log lines and the final outcome with the row. The single tests after it cover what the
 * table leaves out: an error type that is not listed, a logging hook and a chosen logger.
 * LogCapture stands between the helper and the assertions, so each test creates its own before the
 * first attempt.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::LogCapture;

namespace {

struct RetryCase {
  const char* name;
  int retry_count;
  // Compared with a call counter that starts at 0, so 2 makes calls one and two throw and the
  // third succeed.
  int failures_before_success;  // attempts that fail before one succeeds; large = always fails
  bool expect_success;
  int expect_attempts;
  // Counts only failures that are followed by another attempt. The last failure propagates instead
  // of being logged, so 3 retries that all fail give 4 attempts but 3 log lines.
  int expect_logged;
};

class RetryHelperTest : public ::testing::TestWithParam<RetryCase> {};

}  // namespace

TEST_P(RetryHelperTest, RunsAttemptsLogsAndPropagatesAsSpecified) {
  const auto& c = GetParam();
  LogCapture capture;
  retry_helper retry(c.retry_count);
  int calls = 0;
  bool propagated = false;
  try {
    // The helper converts to true while another attempt is due, so this loop ends on success or
    // through the exception of the last attempt.
    while (retry) {
      retry.attempt<std::runtime_error>(
          [&] {
            // The increment happens whether or not the attempt throws, so `calls` ends up counting
            // the successful attempt as well.
            if (calls++ < c.failures_before_success) throw std::runtime_error("flaky");
          },
          {.message = "Attempt failed"});
    }
  } catch (const std::runtime_error&) {
    propagated = true;
  }
  EXPECT_EQ(retry.success(), c.expect_success);
  EXPECT_EQ(propagated, !c.expect_success);
  EXPECT_EQ(retry.attempts(), c.expect_attempts);
  EXPECT_EQ(calls, c.expect_attempts);
  EXPECT_EQ(capture.messages("brivane_firmware_api.util").size(), static_cast<std::size_t>(c.expect_logged));
  // A success clears the stored error: the row that succeeds on its third attempt had two
  // failures, yet expects none here.
  EXPECT_EQ(static_cast<bool>(retry.last_exception()), !c.expect_success);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryHelperTest,
    ::testing::Values(RetryCase{"zero_retries_failure_propagates_unlogged", 0, 99, false, 1, 0},
                      RetryCase{"first_attempt_succeeds", 3, 0, true, 1, 0},
                      RetryCase{"three_retries_all_fail", 3, 99, false, 4, 3},
                      RetryCase{"succeeds_on_third", 3, 2, true, 3, 2}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(RetryHelper, UnlistedErrorPropagatesOnFirstAttempt) {
  retry_helper retry(5);
  // Only IoError is listed as worth retrying, so the logic_error passes straight through although
  // five retries are left.
  EXPECT_THROW(retry.attempt<IoError>([] { throw std::logic_error("not retried"); }), std::logic_error);
  EXPECT_EQ(retry.attempts(), 1);
  EXPECT_TRUE(static_cast<bool>(retry));  // attempts remain, but the error was not one to retry
}

TEST(RetryHelper, HookReplacesTheLogLineAndOwnLoggerIsUsed) {
  LogCapture capture;
  std::vector<std::string> hooked;
  retry_helper retry(1);
  // With one retry left, the IoError is swallowed here and goes to the hook. A second failing
  // attempt would be the last one and would propagate.
  retry.attempt<IoError>([] { throw IoError("link down"); },
                         {.logging_hook = [&](std::exception_ptr e) { hooked.push_back(exception_to_oneliner(e)); }});
  EXPECT_EQ(hooked, std::vector<std::string>{"IoError: link down"});
  EXPECT_TRUE(capture.records().empty());

  // A new helper is needed because the first has already used up its only retry.
  retry_helper other(1);
  other.attempt<IoError>([] { throw IoError("x"); }, {.logger = &get_logger("brivane.ble"), .message = "Connect failed"});
  auto lines = capture.messages("brivane.ble");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Connect failed\nIoError: x");
}

TEST(ExceptionToOneliner, ClassNameColonMessageWithPlaceholderForEmpty) {
  EXPECT_EQ(exception_to_oneliner(InvalidValue("")), "InvalidValue: <no detail available>");
  EXPECT_EQ(exception_to_oneliner(std::runtime_error("bad thing")), "runtime_error: bad thing");
  EXPECT_EQ(exception_to_oneliner(std::make_exception_ptr(IoError("gone"))), "IoError: gone");
  // An error raised with a cause nested in it is named by the class that was thrown, not by the
  // library's wrapper around it.
  try {
    try {
      throw IoError("port gone");
    } catch (...) {
      // Must run inside the catch block, since it takes the exception being handled as the nested
      // cause.
      std::throw_with_nested(InvalidValue("no dongle"));
    }
  } catch (const std::exception& e) {
    EXPECT_EQ(exception_to_oneliner(e), "InvalidValue: no dongle");
  }
}

TEST(NormalizeFilename, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"My file #1 (test)", "My-file-1-test"},
      {"a -- b", "a-b"},
      {"!!! ??? ...", ""},
      {"   padded\t", "padded"},
      {"under_score-and--dash", "under_score-and-dash"},
      {"\xEF\xAC\x81le", "file"},                               // ligature fi, compatibility-decomposed
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "AB"},                       // full-width letters
      {"Gru\xCC\x88\xC3\x9F" "e 2024", "Gr\xC3\xBC\xC3\x9F" "e-2024"},  // combining mark composed
      {"x\xE2\x80\x83y", "x-y"},                                // em space is white space
  };
  // The input is printed on failure, because several rows differ only in bytes that are hard to
  // tell apart.
  for (const auto& c : cases) EXPECT_EQ(normalize_filename(c.in), c.out) << c.in;
}

TEST(Markers, AreFalseEqualOnlyToThemselvesAndNamed) {
  EXPECT_FALSE(static_cast<bool>(NotSet));
  EXPECT_FALSE(static_cast<bool>(Automatic));
  NotSetType copy = NotSet;
  EXPECT_TRUE(copy == NotSet);
  EXPECT_EQ(NotSet.str(), "NotSet");
  EXPECT_EQ(Automatic.str(), "Automatic");
  // An argument that may be "not given", "absent" or a value keeps the three apart.
  using Arg = std::variant<NotSetType, std::monostate, int>;
  Arg not_given = NotSet, absent = std::monostate{};
  // Compares the active alternatives rather than the values, which is how a receiver tells "not
  // given" from "absent".
  EXPECT_NE(not_given.index(), absent.index());
}
