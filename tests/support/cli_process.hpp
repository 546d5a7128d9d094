#pragma once
// A command-line program run as a user runs it, with its standard output and error on pipes: for
// tests that drive tavo-cli (and the simulators it serves) from outside.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brivane_test {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

struct Result {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;
  std::string err;
};

// How a test starts a program when it needs more than arguments.
struct Setup {
  std::optional<std::vector<std::string>> env;  // its whole environment (absent: ours)
  std::vector<std::string> unset;               // variables removed from that environment
  std::string stdout_path;                      // stdout goes to this file (empty: a pipe)
  bool close_stdout = false;                    // stdout closed altogether
  std::optional<std::string> stdin_text;        // fed to stdin, which then ends (absent: at once)
  std::string cwd;                              // working folder (empty: ours)
};

// Starts `program` with `args`. `out` is -1 when stdout is not a pipe.
Child spawn(const std::string& program, const std::vector<std::string>& args, const Setup& setup = {});

// Reads both pipes to their end and reaps the child. A child still running after `limit` is
// killed, so a hung program fails its test instead of hanging the suite.
Result finish(Child child, std::chrono::milliseconds limit = std::chrono::minutes(2));

// Reads from `fd` until `stop(text)` holds, the pipe closes or `deadline` passes.
std::string read_until(int fd, const std::function<bool(const std::string&)>& stop,
                       std::chrono::steady_clock::time_point deadline);

// Asks a long-running child (a simulator) to end with SIGTERM, reaps it and closes its pipes. Its
// exit status; -1 when it did not exit normally.
int terminate(Child& child);

// The first line the child prints on its standard output (a simulator's port or path).
std::string first_line(const Child& child);

// A window program's start without any display (DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM
// removed, no token from the environment) and with `config` as its per-user folder.
Setup without_display(const std::string& config);

}  // namespace brivane_test
