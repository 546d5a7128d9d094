/*
 * Reads and writes a serial port through non-blocking termios calls, and lists the ports of the
 * machine. start() opens, locks and configures the port before publishing its descriptors. Reading
 * waits in poll on the port and on an eventfd, which close() signals to end the wait. Writing
 * limits how many bytes are queued at once, based on line speed and the kernel's output count.
 * Calls on the descriptor hold _fd_mutex shared and close() takes it exclusively, so the port is
 * not closed in the middle of a read or write.
 */
#include "brivane_firmware_api/link/serial.hpp"

#include <libserialport.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

namespace {

Logger& serial_log() { return get_logger("brivane.device.serial"); }

// A byte takes ten bits on the line with its start and stop bit, hence the division by 10. 115200
// baud over 0.1 s gives 1152 bytes; 1200 baud would give 12 and is raised to the floor of 128.
std::size_t budget_for(int baudrate, double seconds) {
  return std::max<std::size_t>(128, static_cast<std::size_t>(std::floor(baudrate / 10.0 * seconds)));
}

// termios takes its own constants, not the plain number, so a rate without an entry here cannot be
// used.
speed_t speed_constant(int baudrate) {
  switch (baudrate) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 2000000: return B2000000;
    default: throw IoError("unsupported baud rate: " + std::to_string(baudrate));
  }
}

// Reads errno when called, so it belongs directly after the call that failed.
IoError errno_error(const std::string& what) { return IoError(what + ": " + std::strerror(errno)); }

// The error that ends the stream of a port that stopped working (unplugged, hung up).
IoError port_failed(const std::string& port, const std::string& cause) {
  return IoError("Serial port " + port + " failed: " + cause);
}

}  // namespace

SerialStream::SerialStream(std::string port, int baudrate, bool rtscts)
    : _port(std::move(port)),
      _baudrate(baudrate),
      _rtscts(rtscts),
      _write_budget(budget_for(baudrate, ACCUMULATED_WRITE_S)),
      _read_chunk_size(budget_for(baudrate, ACCUMULATED_READ_S)),
      _bytes_per_second(baudrate / 10.0),
      _last_write_time(Clock::now()) {
  speed_constant(baudrate);  // reject an unusable rate before anything is opened
}

SerialStream::~SerialStream() {
  // close() leaves the eventfd open because a reader may still be polling it. It is released only
  // here, so reading must have ended before the object is destroyed.
  close();
  if (_wake_fd >= 0) ::close(_wake_fd);
}

bool SerialStream::is_open() const {
  std::shared_lock lock(_fd_mutex);
  return _fd >= 0;
}

void SerialStream::start() {
  // O_NONBLOCK keeps open from waiting for a carrier and makes later reads and writes return at
  // once. O_NOCTTY keeps the port from becoming the controlling terminal of the process.
  int fd = ::open(_port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw errno_error("could not open port " + _port);
  try {
    // Done before any setting is touched, so a port that cannot be locked keeps its configuration.
    lock_port(fd, _port);
  } catch (...) {
    ::close(fd);
    throw;
  }
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    ::close(fd);
    throw errno_error("could not configure port " + _port);
  }
  ::cfmakeraw(&tio);
  // CLOCAL ignores the modem control lines and CREAD enables the receiver. With the 8 data bits
  // set by cfmakeraw and the flags cleared next, the line runs at 8N1.
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB);
  if (_rtscts) {
    tio.c_cflag |= CRTSCTS;
  } else {
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  }
  // Software flow control has to be off because packets are binary: 0x11 and 0x13 would otherwise
  // be taken as XON and XOFF.
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  speed_t speed = speed_constant(_baudrate);
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    ::close(fd);
    throw errno_error("could not configure port " + _port);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    throw errno_error("eventfd");
  }
  // Published only once everything has succeeded, so other methods see either no port or a fully
  // configured one.
  std::unique_lock lock(_fd_mutex);
  _fd = fd;
  _wake_fd = wake;
  _last_write_time = Clock::now();
}

void SerialStream::close() {
  if (!_close_once.acquire()) return;
  // Set before the wake-up, so a reader that poll releases already finds the flag.
  _closed.store(true);
  std::unique_lock lock(_fd_mutex);
  if (_wake_fd >= 0) {
    // Nothing reads the eventfd, so it stays readable and each later poll on it returns at once as
    // well.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(_wake_fd, &one, sizeof one);
  }
  if (_fd >= 0) {
    ::close(_fd);  // errors while closing are of no use to anybody
    _fd = -1;
  }
}

std::size_t SerialStream::port_output_waiting(int fd) {
  int waiting = 0;
  if (::ioctl(fd, TIOCOUTQ, &waiting) != 0) throw port_failed(_port, std::strerror(errno));
  // A negative count would turn into a huge size_t, so it is raised to 0.
  return static_cast<std::size_t>(std::max(waiting, 0));
}

// Sends at most what the budget allows and returns the number of bytes accepted, which may be less
// than the buffer or 0. The caller has to offer the rest again.
std::size_t SerialStream::write(ByteView buffer) {
  if (buffer.empty()) {
    if (_closed.load()) throw IoError("serial port " + _port + " is closed");
    return 0;
  }
  for (;;) {
    std::size_t room = 0;
    {
      std::shared_lock lock(_fd_mutex);
      if (_fd < 0) throw IoError("serial port " + _port + " is closed");
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - _last_write_time).count();
      // Estimates how much of the last write has left the line. With a budget of 1152 and 1000
      // bytes pending, 50 ms at 11520 bytes/s drain 576 and leave 424. If the kernel reports 300,
      // that lower figure counts and the room is 852.
      auto drained = static_cast<std::size_t>(std::floor(elapsed * _bytes_per_second));
      std::size_t outstanding = _pending_after_last_write > drained ? _pending_after_last_write - drained : 0;
      outstanding = std::min(outstanding, port_output_waiting(_fd));
      room = _write_budget > outstanding ? _write_budget - outstanding : 0;
      if (room > 0) {
        std::size_t kept = std::min(room, buffer.size());
        // Counts the whole attempt, even if the kernel accepts less. The kernel's own count caps
        // the estimate on the next call.
        _pending_after_last_write = outstanding + kept;
        _last_write_time = now;
        ssize_t written = ::write(_fd, buffer.data(), kept);
        if (written < 0) {
          // A full kernel buffer is not a failure; 0 tells the caller to try again.
          if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
          throw port_failed(_port, std::strerror(errno));
        }
        return static_cast<std::size_t>(written);
      }
    }
    // Reached with the lock released, so close() can get in during the sleep. The wait is at most
    // the time this buffer needs on the line or half the budget needs to drain, whichever is
    // shorter: 100 bytes at 11520 bytes/s give about 8.7 ms.
    double sleep_s = std::min({MAX_WRITE_BLOCK_S, static_cast<double>(buffer.size()) / _bytes_per_second,
                               (static_cast<double>(_write_budget) / 2.0) / _bytes_per_second});
    std::this_thread::sleep_for(std::chrono::duration<double>(sleep_s));
  }
}

// Returns false once the stream is closed and true when a read is worth trying. It polls on copies
// of the descriptors without the lock; holding it would make close() wait for the poll it has to
// interrupt.
bool SerialStream::_wait_readable(std::chrono::milliseconds timeout) {
  int fd = -1, wake = -1;
  {
    std::shared_lock lock(_fd_mutex);
    fd = _fd;
    wake = _wake_fd;
  }
  if (fd < 0 || _closed.load()) return false;
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  int n = 0;
  // A quiet line is no hang-up: with VMIN = 0 a read would give 0 bytes and look like one.
  while ((n = ::poll(fds, 2, static_cast<int>(timeout.count()))) == 0) {
    if (_closed.load()) return false;
  }
  if (n < 0) {
    // A signal is not an error. The read that follows finds nothing and the caller waits again.
    if (errno == EINTR) return true;
    throw port_failed(_port, std::strerror(errno));
  }
  // Closing takes priority, even if the port has data ready at the same moment.
  if (_closed.load() || (fds[1].revents & POLLIN) != 0) return false;
  if ((fds[0].revents & POLLNVAL) != 0) throw port_failed(_port, "descriptor no longer valid");
  // The read that follows names the cause of an error condition (a hang-up, EIO); should it have
  // nothing to say, the condition itself is the cause.
  _line_error = (fds[0].revents & POLLERR) != 0;
  // POLLHUP (the far end of a pseudo-terminal went away, a USB adapter unplugged) is reported by
  // the read that follows.
  return true;
}

// Returns what a single read delivers, up to _read_chunk_size bytes, without regard to packet
// boundaries. An empty optional means the stream was closed; a broken port throws instead.
std::optional<Event> SerialStream::_next_chunk() {
  Bytes chunk;
  for (;;) {
    if (chunk.empty()) {
      // Wait for the first byte, at most one second at a time, so a close is noticed promptly.
      if (!_wait_readable(std::chrono::milliseconds(1000))) return std::nullopt;
    }
    std::size_t before = chunk.size();
    chunk.resize(before + _read_chunk_size);
    ssize_t n;
    {
      std::shared_lock lock(_fd_mutex);
      // The port may have been closed between the poll and this point.
      if (_fd < 0) return std::nullopt;
      n = ::read(_fd, chunk.data() + before, _read_chunk_size);
    }
    if (n < 0) {
      chunk.resize(before);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!chunk.empty()) return Event{std::move(chunk), {}};
        // The poll reported an error but the read had nothing to say. Going round again could
        // spin, as poll would return at once for the same condition.
        if (_line_error && errno != EINTR) throw port_failed(_port, "error condition on the line");
        continue;
      }
      // EIO: the device is gone (unplugged adapter, closed pseudo-terminal master).
      int cause = errno;
      if (!chunk.empty()) return Event{std::move(chunk), {}};  // the next read reports the failure
      // A read error after close() is part of shutting down and ends the sequence normally.
      if (_closed.load()) return std::nullopt;
      throw port_failed(_port, std::strerror(cause));
    }
    if (n == 0) {
      chunk.resize(before);
      if (!chunk.empty()) return Event{std::move(chunk), {}};
      if (_closed.load()) return std::nullopt;
      // A readable descriptor that yields nothing has hung up (an unplugged adapter, a closed
      // pseudo-terminal master). A hung-up terminal refuses writes; that error is the cause.
      int cause = 0;
      {
        std::shared_lock lock(_fd_mutex);
        if (_fd < 0) return std::nullopt;
        if (::write(_fd, "", 0) < 0) cause = errno;
      }
      throw port_failed(_port, cause != 0 ? std::strerror(cause) : "the device hung up");
    }
    chunk.resize(before + static_cast<std::size_t>(n));
    return Event{std::move(chunk), {}};
  }
}

// The sequence keeps a bare pointer to this stream, so the stream has to outlive it.
EventSequence SerialStream::event_source() {
  return EventSequence([this]() -> std::optional<Event> {
    try {
      return _next_chunk();
    } catch (const std::exception& error) {
      // The consumer (the framing) ends the link with this error as its cause.
      serial_log().error("{}", error.what());
      throw;
    }
  });
}

std::vector<SerialPortInfo> list_serial_ports() {
  std::vector<SerialPortInfo> out;
  sp_port** ports = nullptr;
  if (sp_return rc = sp_list_ports(&ports); rc != SP_OK) {
    std::string cause;
    // The library keeps a message only for this code, where a system call failed. The text is
    // copied into `cause` before it is freed.
    if (rc == SP_ERR_FAIL) {
      char* message = sp_last_error_message();
      cause = message != nullptr ? message : "unknown error";
      sp_free_error_message(message);
    } else {
      cause = rc == SP_ERR_MEM ? "out of memory" : "error " + std::to_string(static_cast<int>(rc));
    }
    throw IoError("Listing the serial ports failed: " + cause);
  }
  // The list ends with a null pointer, not a count. Names are copied into `info`, because freeing
  // the list below also frees the strings it owns.
  for (sp_port** p = ports; *p != nullptr; ++p) {
    SerialPortInfo info;
    const char* name = sp_get_port_name(*p);
    info.name = name != nullptr ? name : "";
    int vid = 0, pid = 0;
    // The ids are asked for only on USB ports; for others the fields of `info` keep their
    // defaults.
    if (sp_get_port_transport(*p) == SP_TRANSPORT_USB && sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
      info.usb_vid = vid;
      info.usb_pid = pid;
    }
    out.push_back(std::move(info));
  }
  sp_free_port_list(ports);
  return out;
}

}  // namespace brivane_firmware_api
