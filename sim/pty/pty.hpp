#pragma once
// A pseudo-terminal in raw mode: a program under test opens `slave_path()` as its serial port,
// and whoever plays the device (a simulated sensor, a virtual dongle, a test) uses `master()`.
// Both descriptors are closed on exec; the object closes whatever it still owns.
//
//   sim::RawPty pty;
//   open_port(pty.slave_path());
//   ::write(pty.master(), ...);

#include <string>

namespace sim {

class RawPty {
 public:
  // IoError "cannot create a pseudo-terminal: <reason>" when the system has none to give.
  RawPty();
  ~RawPty();
  RawPty(const RawPty&) = delete;
  RawPty& operator=(const RawPty&) = delete;

  const std::string& slave_path() const { return _slave_path; }
  int master() const { return _master; }  // -1 once closed or released
  int slave() const { return _slave; }

  void close_master();
  // Without an open slave the line counts as hung up until a program opens the path.
  void close_slave();
  // The caller owns the descriptor from now on.
  int release_master();
  int release_slave();

 private:
  int _master = -1;
  int _slave = -1;
  std::string _slave_path;
};

}  // namespace sim
