/*
 * Starts programs with posix_spawn and exchanges text with them over pipes. spawn() wires the
 * standard streams, writes the whole stdin text and returns a Child whose pid and descriptors then
 * belong to the caller. finish() or terminate() has to follow, since those two close the pipes and
 * reap the process. read_until() and first_line() may read from the same descriptors in between,
 * and what they consume no longer appears in the Result of finish().
 */
#include "tests/support/cli_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace brivane_test {

namespace {

// Both ends of a pipe, closed when they go out of use.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these descriptors out of the child, where only the dup2 copies on 0, 1
    // and 2 survive. An inherited write end of its own stdin would keep the child from seeing end
    // of input.
    if (::pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  // Moves one end to the caller; the -1 left behind stops the destructor from closing it again.
  int take(int end) {
    int f = fd[end];
    fd[end] = -1;
    return f;
  }
};

std::vector<std::string> environment(const Setup& setup) {
  std::vector<std::string> env;
  if (setup.env) {
    env = *setup.env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  }
  std::erase_if(env, [&](const std::string& entry) {
    for (const auto& name : setup.unset) {
      // The "=" makes the whole name match: removing DISPLAY drops "DISPLAY=:0" but keeps
      // "DISPLAYS=2".
      if (entry.rfind(name + "=", 0) == 0) return true;
    }
    return false;
  });
  return env;
}

}  // namespace

Child spawn(const std::string& program, const std::vector<std::string>& args, const Setup& setup) {
  Pipe out, err, in;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (setup.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (!setup.stdout_path.empty()) {
    // Without O_CREAT the file must already exist, and its old content is not truncated.
    posix_spawn_file_actions_addopen(&actions, 1, setup.stdout_path.c_str(), O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  // File actions run in the order added, so a relative stdout_path is opened from our folder,
  // before this change of folder.
  if (!setup.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, setup.cwd.c_str());
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of `all`, which must stay unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(setup);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  int failed = ::posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("posix_spawn " + program);
  ::close(out.take(1));
  ::close(err.take(1));
  ::close(in.take(0));
  int to_child = in.take(1);
  const std::string text = setup.stdin_text.value_or("");
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = ::write(to_child, text.data() + sent, text.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(to_child);
  if (!setup.close_stdout && setup.stdout_path.empty()) child.out = out.take(0);
  child.err = err.take(0);
  return child;
}

Result finish(Child child, std::chrono::milliseconds limit) {
  Result r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  // poll() skips negative descriptors, so a stdout that is not a pipe, or a stream that has ended,
  // needs no special case.
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  int open = (child.out >= 0 ? 1 : 0) + (child.err >= 0 ? 1 : 0);
  char buf[4096];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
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
  // A stream is still open here only when the deadline passed. The kill makes the status below -1.
  if (open > 0) ::kill(child.pid, SIGKILL);
  for (const auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string read_until(int fd, const std::function<bool(const std::string&)>& stop,
                       std::chrono::steady_clock::time_point deadline) {
  std::string text;
  // The condition is checked between reads of up to 1024 bytes, so the text may run past the
  // match.
  while (!stop(text)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[1024];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int terminate(Child& child) {
  ::kill(child.pid, SIGTERM);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  for (int fd : {child.out, child.err}) {
    if (fd >= 0) ::close(fd);
  }
  child.out = child.err = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads byte by byte so that everything after the newline stays in the pipe for later readers.
std::string first_line(const Child& child) {
  std::string line;
  char c;
  while (::read(child.out, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

Setup without_display(const std::string& config) {
  Setup setup;
  setup.unset = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TAVO_DMS_TOKEN"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!entry.starts_with("XDG_CONFIG_HOME=")) env.push_back(entry);
  }
  env.push_back("XDG_CONFIG_HOME=" + config);
  setup.env = env;
  return setup;
}

}  // namespace brivane_test
