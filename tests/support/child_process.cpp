/*
 * Forks a child, optionally switches its user, runs a function there and carries the resulting
 * string back over a pipe. test_users supplies values for in_child's uid, where nullopt means no
 * switch. The parent reads to end of file before reaping, so a report larger than the pipe's
 * capacity cannot leave both sides waiting.
 */
#include "tests/support/child_process.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace brivane_test {

std::optional<uid_t> unprivileged_uid() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* entry = ::getpwnam("nobody");
  return entry != nullptr ? std::optional<uid_t>(entry->pw_uid) : std::optional<uid_t>(65534);
}

std::vector<std::optional<uid_t>> test_users() {
  std::vector<std::optional<uid_t>> users{std::nullopt};
  if (auto uid = unprivileged_uid()) users.push_back(uid);
  return users;
}

std::string in_child(std::optional<uid_t> uid, const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "pipe failed";
  pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(report[0]);
    std::string text;
    // Groups change first and the uid last, because giving up root also gives up the right to
    // change groups.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
      text = "could not switch user";
    } else {
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("threw: ") + e.what();
      }
    }
    std::size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = ::write(report[1], text.data() + sent, text.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  bool any = false;
  while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    any = true;
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // An empty report is valid from a child that exited with 0, so silence alone does not count as
  // death.
  if (!any && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) return "child died";
  return text;
}

}  // namespace brivane_test
