/*
 * Plays the device end of a pseudo-terminal with blocking loops over the master descriptor. Both
 * readers poll before reading; one stops at a byte count or deadline, the other at a silence.
 */
#include "tests/support/pty_pair.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace brivane_test {

PtyPair::PtyPair() = default;

PtyPair::~PtyPair() = default;

void PtyPair::close_master() { _pty.close_master(); }

void PtyPair::write_master(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(_pty.master(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // Nothing was taken, so the same bytes from done onward are offered again.
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::runtime_error(std::string("write to pty master: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> PtyPair::read_master(std::size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::uint8_t> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < count) {
    // Recomputed each round, so trickling bytes cannot extend the deadline; under 1 ms left
    // truncates to zero and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{_pty.master(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::uint8_t buf[4096];
    // Capped so surplus stays queued for the next call: with count 48 and 40 held, at most 8 are
    // read.
    ssize_t n = ::read(_pty.master(), buf, std::min(sizeof buf, count - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::vector<std::uint8_t> PtyPair::drain_master(std::chrono::milliseconds quiet) {
  std::vector<std::uint8_t> out;
  for (;;) {
    pollfd p{_pty.master(), POLLIN, 0};
    // The quiet period restarts after each chunk, so total time has no bound.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    std::uint8_t buf[4096];
    ssize_t n = ::read(_pty.master(), buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace brivane_test
