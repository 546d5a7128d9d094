/*
 * Turns SIGINT and SIGTERM into a stop request by way of a pipe. The handler finds the write end
 * in g_pipe_write and sends the signal's number as one byte; the watcher thread reads it and
 * requests the stop. The constructor has pipe and watcher ready before it installs the handlers,
 * and the destructor puts the old handlers back before it takes the pipe away.
 */
#include "cli/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tavo_cli {

namespace {

// Written by the handler; the handler does nothing that is not async-signal-safe.
std::atomic<int> g_pipe_write{-1};

void on_signal(int number) {
  // write may change errno while the interrupted code is about to read its own value, so it is put
  // back at the end.
  int saved = errno;
  int fd = g_pipe_write.load();
  if (fd >= 0) {
    auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

constexpr int SIGNALS[2] = {SIGINT, SIGTERM};

}  // namespace

Interrupt::Interrupt() {
  // Without O_CLOEXEC a program started by exec could hold the write end open, and the watcher
  // would not read end of file.
  if (::pipe2(_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "signal pipe");
  int expected = -1;
  if (!g_pipe_write.compare_exchange_strong(expected, _pipe[1])) {
    ::close(_pipe[0]);
    ::close(_pipe[1]);
    throw std::logic_error("only one Interrupt at a time");
  }
  _watcher = std::thread([this] { _watch(); });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &action, &_old[i]);
  // A signal blocked by an earlier command's wait would never reach the handler.
  sigset_t set;
  sigemptyset(&set);
  for (int s : SIGNALS) sigaddset(&set, s);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Interrupt::~Interrupt() {
  for (std::size_t i = 0; i < std::size(SIGNALS); ++i) ::sigaction(SIGNALS[i], &_old[i], nullptr);
  g_pipe_write.store(-1);
  ::close(_pipe[1]);  // the watcher reads the end of the pipe and leaves
  if (_watcher.joinable()) _watcher.join();
  ::close(_pipe[0]);
}

void Interrupt::_watch() {
  while (true) {
    unsigned char byte = 0;
    ssize_t n = ::read(_pipe[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    int expected = 0;
    // The exchange succeeds only from 0, so the first signal stays: SIGINT (2) followed by SIGTERM
    // keeps exit code 130.
    if (_signal.compare_exchange_strong(expected, byte)) _source.request_stop();
  }
}

int Interrupt::exit_code() const {
  int s = _signal.load();
  return s == 0 ? 0 : 128 + s;
}

std::string Interrupt::signal_name() const {
  switch (_signal.load()) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case 0:
      return {};
    default:
      return "signal " + std::to_string(_signal.load());
  }
}

}  // namespace tavo_cli
