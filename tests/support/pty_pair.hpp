#pragma once
// A pseudo-terminal pair: the slave path is opened as a serial port by the code under test, the
// master descriptor plays the device.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/pty/pty.hpp"

namespace brivane_test {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return _pty.slave_path(); }
  int master_fd() const { return _pty.master(); }

  void write_master(const std::vector<std::uint8_t>& bytes);
  // Reads from the master until `count` bytes arrived or `timeout` passed.
  std::vector<std::uint8_t> read_master(std::size_t count, std::chrono::milliseconds timeout);
  // Everything available within `timeout` of quiet.
  std::vector<std::uint8_t> drain_master(std::chrono::milliseconds quiet);
  // Hangs up the device side: closes the master (the slave's reads then fail).
  void close_master();

 private:
  // Its slave end stays open, which keeps the line configured while the code under test reopens it.
  sim::RawPty _pty;
};

}  // namespace brivane_test
