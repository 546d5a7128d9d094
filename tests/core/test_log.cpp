/*
 * Tests loggers, the line layout, the application log and the file handler by reading back what
 * they write. The application log can be configured once per process, so those tests fork a child
 * for each program start, capture its console output through a pipe and then read the log file
 * from the parent. ScopedEnv and fresh_dir point the log folder at a private place, and since a
 * child inherits the environment, the variables must be set before the fork. The handler tests
 * pass records with fixed times directly, so no real waiting is involved.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/log_file.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::LogCapture;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `body` in a child process (the application log is configured once per process) with its
// stdout and stderr captured; returns what the child printed on them.
std::string run_in_child(const std::function<void()>& body) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    int rc = 0;
    try {
      body();
    } catch (...) {
      // Turns an exception into an exit code that the parent's check reports, instead of letting
      // it unwind into the child's copy of the test runner.
      rc = 3;
    }
    // _exit skips the exit handlers and stream buffers copied from the parent, which would
    // otherwise run or be written a second time.
    _exit(rc);
  }
  // The read loop ends when no writer is left, and the parent's own copy of the write end would
  // count as one.
  close(pipe_fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe has been drained: a child with more output than the pipe holds
  // would block in its write and not exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// Sets a process-wide variable for one scope and puts the old state back, keeping "unset" apart
// from "set to empty". It stores the name as a bare pointer, so the name must outlive the object;
// the callers pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (_old) {
      setenv(_name, _old->c_str(), 1);
    } else {
      unsetenv(_name);
    }
  }

 private:
  const char* _name;
  std::optional<std::string> _old;
};

// The process id keeps parallel runs apart, and leftovers under the same name are removed. The
// folder itself is not created, so a test that needs it has to do that.
fs::path fresh_dir(const std::string& tag) {
  auto dir = fs::temp_directory_path() / ("tavolog-" + tag + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  return dir;
}

}  // namespace

TEST(ApplicationLog, CreatesFolderAppendsAcrossStartsAndPrintsNothing) {
  auto base = fresh_dir("app");
  ScopedEnv env("XDG_CONFIG_HOME", (base / "does/not/exist").string());
  auto start_program = [](const char* text) {
    return run_in_child([text] {
      configure_application_log();
      get_logger("brivane.device.transmission").info("{}", text);
      get_logger("brivane.device.rest").debug("hidden at INFO");
      get_logger("brivane.ble").error("error lines stay off the console too");
    });
  };
  EXPECT_EQ(start_program("first start"), "");
  EXPECT_EQ(start_program("second start"), "");

  auto file = base / "does/not/exist/Zintora/Research_Tool/tavotool.log";
  ASSERT_TRUE(fs::exists(file));
  std::string text = read_file(file);
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|ERROR)\] [a-z ]+\n)");
  std::vector<std::string> lines;
  // Each start writes an info and an error line while the debug line is dropped, so two starts
  // give four matches. Entries 0 and 2 are the info lines, and finding both shows that the second
  // start appended.
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) lines.push_back(it->str());
  ASSERT_EQ(lines.size(), 4u) << text;
  EXPECT_NE(lines[0].find("[INFO] first start"), std::string::npos);
  EXPECT_NE(lines[2].find("[INFO] second start"), std::string::npos);
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  fs::remove_all(base);
}

TEST(ApplicationLog, JoinToLogDirFallsBackToHomeConfig) {
  auto base = fresh_dir("home");
  ScopedEnv home("HOME", base.string());
  // HOME is consulted only when this variable is missing, so an inherited value would hide the
  // fallback.
  unsetenv("XDG_CONFIG_HOME");
  auto path = join_to_log_dir("groups.cfg");
  EXPECT_EQ(path, base / ".config/Zintora/Research_Tool/groups.cfg");
  EXPECT_TRUE(fs::is_directory(path.parent_path()));
  EXPECT_NO_THROW(join_to_log_dir("again"));  // an existing folder is fine
  fs::remove_all(base);
}

TEST(ApplicationLog, UncreatableFolderRaisesTheSystemError) {
  auto base = fresh_dir("blocked");
  fs::create_directories(base);
  // A regular file now stands where a folder is needed, so creating anything below it must fail.
  std::ofstream(base / "file") << "x";
  ScopedEnv env("XDG_CONFIG_HOME", (base / "file").string());
  EXPECT_THROW(join_to_log_dir("tavotool.log"), fs::filesystem_error);
  fs::remove_all(base);
}

TEST(Loggers, ParentChainThresholdsAndDebugSwitch) {
  LogCapture capture(LogLevel::info);
  Logger& child = get_logger("brivane.device.transmission");
  ASSERT_NE(child.parent(), nullptr);
  EXPECT_EQ(child.parent()->name(), "brivane.device");
  EXPECT_EQ(&get_logger("brivane.device.transmission"), &child);

  Logger& held = get_logger("bgapi");
  // Gives this logger its own threshold. "i1" is dropped by it, and "i2" still is after
  // set_debug() has opened the root for "d2"; "w1" meets it and passes.
  held.set_level(LogLevel::warning);

  child.debug("d1");
  held.info("i1");
  EXPECT_FALSE(is_debug(logger()));
  set_debug(logger());
  EXPECT_TRUE(is_debug(logger()));
  EXPECT_FALSE(is_debug(child));  // only the logger's own threshold counts
  child.debug("d2");
  held.info("i2");  // held loggers keep their own stricter threshold
  held.warning("w1");

  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"d2", "w1"}));
  // Loggers live as long as the process, so the threshold is cleared for the tests that follow.
  held.set_level(LogLevel::notset);
}

TEST(Loggers, LineLayout) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // Lets mktime work out whether daylight saving applies, so the local time in the expected line
  // holds in any time zone. The 789 ms added below must not appear in the line.
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(789);
  LogRecord record{"x", LogLevel::warning, "sent resync rq", when};
  EXPECT_EQ(format_log_line(record), "2026-01-02 03:04:05 [WARNING] sent resync rq");
  record.level = LogLevel::critical;
  EXPECT_EQ(format_log_line(record), "2026-01-02 03:04:05 [CRITICAL] sent resync rq");
}

// Whatever a line sends, the log file stays bounded: a burst of one kind of line costs a few lines
// and a count, the file rotates at its size limit, and no message can pass for a line of its own.
TEST(LogFile, FloodsAreSummarisedTheFileRotatesAndLinesCannotBeForged) {
  auto dir = fresh_dir("flood");
  fs::create_directories(dir);
  auto path = dir / "tavotool.log";
  using std::chrono::seconds;
  // A fixed start time makes the summary window depend on the records' own times and not on the
  // speed of the test.
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  auto record = [](std::string message, std::chrono::system_clock::time_point time) {
    return LogRecord{"brivane.device.transmission", LogLevel::info, std::move(message), time};
  };
  {
    auto handler = make_file_handler(path, {.burst = 5, .max_bytes = 1 << 20, .backups = 2});
    // The messages differ only in their number and count as one kind. With a burst of 5, the first
    // five are written and the other 995 become a single summary line that quotes the last one.
    // All of them fall within one millisecond.
    for (int i = 1; i <= 1000; ++i) {
      handler->emit(record(fmt::format("discarding {} bytes! [1]", i), t0 + std::chrono::microseconds(i)));
    }
    // The text after the newline imitates a complete log line. The next record carries an escape
    // character, a carriage return and a tab, which must come out as visible text.
    handler->emit(record("GET /a\n2030-01-01 00:00:00 [ERROR] forged", t0 + seconds(1)));
    handler->emit(record("name \x1b[31mred\r\tend", t0 + seconds(1)));
    handler->flush();
  }
  std::vector<std::string> lines;
  {
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::vector<std::string> expected = {
      "[INFO] discarding 1 bytes! [1]",
      "[INFO] discarding 2 bytes! [1]",
      "[INFO] discarding 3 bytes! [1]",
      "[INFO] discarding 4 bytes! [1]",
      "[INFO] discarding 5 bytes! [1]",
      "[INFO] 995 more like this within 1 s, the last: discarding 1000 bytes! [1]",
      "[INFO] GET /a",
      // The forged line is an indented continuation, not a line of its own.
      "    2030-01-01 00:00:00 [ERROR] forged",
      "[INFO] name \\x1b[31mred\\r\\tend",
  };
  ASSERT_EQ(lines.size(), expected.size()) << read_file(path);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool continuation = expected[i].starts_with(" ");
    // Skips the 20 characters of date, time and space, so the check does not depend on the time
    // zone. Continuation lines have no such prefix. The min keeps substr from throwing on a line
    // shorter than that.
    EXPECT_EQ(continuation ? lines[i] : lines[i].substr(std::min<std::size_t>(20, lines[i].size())), expected[i]) << i;
  }

  // Rotation: the current file never grows far beyond the limit, and two older ones are kept.
  {
    // The huge burst keeps the summary out of play, so all 500 lines are written. Each takes 128
    // bytes (20 for the time, 7 for the level, 100 of text and a newline), 64000 in total. That is
    // far more than three files of 4096 hold, so the oldest must be dropped.
    auto handler = make_file_handler(path, {.burst = 1'000'000, .max_bytes = 4096, .backups = 2});
    for (int i = 0; i < 500; ++i) handler->emit(record(std::string(100, static_cast<char>('a' + i % 26)), t0));
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(dir / "tavotool.log.1"));
  EXPECT_TRUE(fs::exists(dir / "tavotool.log.2"));
  EXPECT_FALSE(fs::exists(dir / "tavotool.log.3"));
  for (const char* name : {"tavotool.log", "tavotool.log.1", "tavotool.log.2"}) {
    // The 200 spare bytes leave room for one 128-byte line that crosses the limit.
    EXPECT_LE(fs::file_size(dir / name), 4096u + 200u) << name;
  }
  fs::remove_all(dir);
}
