/*
 * Opens a pseudo-terminal pair in raw mode and keeps both descriptors until they are closed or
 * released. A value of -1 means nothing is owned, so closing a second time, or closing after a
 * release, does nothing.
 */
#include "sim/pty/pty.hpp"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "brivane_firmware_api/core/errors.hpp"

namespace sim {

RawPty::RawPty() {
  char name[256] = {};
  termios tio{};
  ::cfmakeraw(&tio);
  if (::openpty(&_master, &_slave, name, &tio, nullptr) != 0) {
    throw brivane_firmware_api::IoError(std::string("cannot create a pseudo-terminal: ") + std::strerror(errno));
  }
  _slave_path = name;
  ::fcntl(_master, F_SETFD, FD_CLOEXEC);
  ::fcntl(_slave, F_SETFD, FD_CLOEXEC);
}

RawPty::~RawPty() {
  close_master();
  close_slave();
}

void RawPty::close_master() {
  if (_master >= 0) ::close(_master);
  _master = -1;
}

void RawPty::close_slave() {
  if (_slave >= 0) ::close(_slave);
  _slave = -1;
}

// Leaves -1 behind, so the destructor does not close the descriptor it gave away.
int RawPty::release_master() { return std::exchange(_master, -1); }

int RawPty::release_slave() { return std::exchange(_slave, -1); }

}  // namespace sim
