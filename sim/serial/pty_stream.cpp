#include "sim/serial/pty_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brivane_firmware_api/core/errors.hpp"

namespace sim {

using brivane_firmware_api::Bytes;
using brivane_firmware_api::ByteView;
using brivane_firmware_api::Event;
using brivane_firmware_api::EventSequence;
using brivane_firmware_api::IoError;

namespace {
constexpr int IDLE_POLL_MS = 20;  // how often a line without a host is looked at again
}

PtyDeviceStream::PtyDeviceStream() {
  // Only the host keeps the slave open; while it has not, the line counts as unconnected.
  _pty.close_slave();
  _master = _pty.master();
  ::fcntl(_master, F_SETFL, ::fcntl(_master, F_GETFL) | O_NONBLOCK);
  _wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (_wake < 0) throw IoError(std::string("eventfd: ") + std::strerror(errno));
}

PtyDeviceStream::~PtyDeviceStream() {
  close();
  ::close(_wake);
}

void PtyDeviceStream::close() {
  if (!_close_once.acquire()) return;
  _closed = true;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(_wake, &one, sizeof one);
}

EventSequence PtyDeviceStream::event_source() {
  return EventSequence([this] { return _next_chunk(); });
}

bool PtyDeviceStream::_host_connected() const {
  pollfd p{_master, POLLOUT, 0};
  if (::poll(&p, 1, 0) < 0) return false;
  return (p.revents & POLLHUP) == 0;
}

std::optional<Event> PtyDeviceStream::_next_chunk() {
  std::uint8_t buffer[4096];
  while (!_closed) {
    pollfd fds[2] = {{_master, POLLIN, 0}, {_wake, POLLIN, 0}};
    int ready = ::poll(fds, 2, 200);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (fds[1].revents != 0 || _closed) return std::nullopt;
    if (fds[0].revents & POLLIN) {
      ssize_t n = ::read(_master, buffer, sizeof buffer);
      if (n > 0) return Event{Bytes(buffer, buffer + n), {}};
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    }
    if (fds[0].revents & (POLLHUP | POLLERR) || (fds[0].revents & POLLIN)) {
      // No host on the line (or it just left): wait for the next one.
      pollfd wake{_wake, POLLIN, 0};
      ::poll(&wake, 1, IDLE_POLL_MS);
    }
  }
  return std::nullopt;
}

std::size_t PtyDeviceStream::write(ByteView data) {
  if (_closed) throw IoError("stream is closed");
  if (data.empty()) return 0;
  if (!_host_connected()) return data.size();  // nobody listening: the bytes are lost
  ssize_t n = ::write(_master, data.data(), data.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  if (errno == EIO) return data.size();  // the host left meanwhile
  throw IoError(std::string("write to pseudo-terminal failed: ") + std::strerror(errno));
}

}  // namespace sim
