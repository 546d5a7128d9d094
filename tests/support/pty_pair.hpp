#pragma once
// A pseudo-terminal pair: the slave path is opened as a serial port by the code under test, the
// master descriptor plays the device.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace brivane_test {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& slave_path() const { return _slave_path; }
  int master_fd() const { return _master; }

  void write_master(const std::vector<std::uint8_t>& bytes);
  // Reads from the master until `count` bytes arrived or `timeout` passed.
  std::vector<std::uint8_t> read_master(std::size_t count, std::chrono::milliseconds timeout);
  // Everything available within `timeout` of quiet.
  std::vector<std::uint8_t> drain_master(std::chrono::milliseconds quiet);
  // Hangs up the device side: closes the master (the slave's reads then fail).
  void close_master();

 private:
  int _master = -1;
  int _slave_keepalive = -1;  // keeps the slave configured while the code under test reopens it
  std::string _slave_path;
};

}  // namespace brivane_test
