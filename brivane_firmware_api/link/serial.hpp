#pragma once
// A byte stream over a serial port (a real UART, a USB serial adapter or a pseudo-terminal), and
// the listing of the machine's serial ports with their USB ids.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brivane_firmware_api/core/events.hpp"

namespace brivane_firmware_api {

class SerialStream : public ByteStream {
 public:
  static constexpr double ACCUMULATED_READ_S = 0.05;   // line time one read chunk may hold
  static constexpr double ACCUMULATED_WRITE_S = 0.05;  // line time that may wait in the output buffer
  static constexpr double MAX_WRITE_BLOCK_S = 0.02;    // longest single sleep of a blocked write

  SerialStream(std::string port, int baudrate, bool rtscts = false);
  ~SerialStream() override;

  // Opens the port and locks it for this program (see lock_port); throws IoError when it is
  // missing, in use ("Port P is in use by another program") or cannot be configured.
  void start() override;
  void close() override;
  // Ends (std::nullopt) after close(); a port that fails ends it with IoError "Serial port P
  // failed: cause" (logged too), which the consumer reports as the cause of its own end.
  EventSequence event_source() override;
  std::size_t write(ByteView buffer) override;

  const std::string& port() const { return _port; }
  int baudrate() const { return _baudrate; }
  std::size_t write_budget() const { return _write_budget; }
  std::size_t read_chunk_size() const { return _read_chunk_size; }
  bool is_open() const;

 protected:
  // Bytes the port reports as still waiting in its output buffer (TIOCOUTQ). Pseudo-terminals
  // report 0, so tests of the pacing substitute a real UART's view.
  virtual std::size_t port_output_waiting(int fd);

 private:
  using Clock = std::chrono::steady_clock;
  std::optional<Event> _next_chunk();
  // Waits up to `timeout` for input; false when the stream was closed meanwhile. Throws IoError
  // "Serial port P failed: cause" when the port stopped working.
  bool _wait_readable(std::chrono::milliseconds timeout);

  std::string _port;
  int _baudrate;
  bool _rtscts;
  std::size_t _write_budget;
  std::size_t _read_chunk_size;
  double _bytes_per_second;

  // Write pacing state: touched by the writing thread only.
  std::size_t _pending_after_last_write = 0;
  Clock::time_point _last_write_time;
  bool _line_error = false;  // the last poll reported an error condition; reading thread only

  // The descriptor is closed under the exclusive lock; reads and writes hold it shared.
  mutable std::shared_mutex _fd_mutex;
  int _fd = -1;
  int _wake_fd = -1;  // eventfd that wakes a read blocked in poll() when the stream closes
  std::atomic<bool> _closed{false};
  OneShotSemaphore _close_once;
};

struct SerialPortInfo {
  std::string name;
  std::optional<int> usb_vid;
  std::optional<int> usb_pid;
};
using SerialPortLister = std::function<std::vector<SerialPortInfo>()>;

// The serial ports of this machine with their USB ids, in the serial-port library's order. Throws
// IoError "Listing the serial ports failed: cause" when the ports cannot be listed: no port and an
// unreadable device list must not look alike.
std::vector<SerialPortInfo> list_serial_ports();

}  // namespace brivane_firmware_api
