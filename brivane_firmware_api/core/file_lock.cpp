#include "brivane_firmware_api/core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "brivane_firmware_api/core/durable_file.hpp"

namespace brivane_firmware_api {

namespace fs = std::filesystem;

std::optional<FileLock> FileLock::try_take(const fs::path& path) {
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // Each round ends in a lock, a refusal or an error unless a holder removed the file (or its
  // empty folder) between our steps; a few rounds are plenty, as that happens once per holder.
  constexpr int ROUNDS = 8;
  int error = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    create_folder(folder);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error = errno;
      if (error == ENOENT) continue;  // the folder went while it was empty
      throw FileWriteError(path, error, std::strerror(error));
    }
    int locked = 0;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return std::nullopt;
      throw FileWriteError(path, e, std::strerror(e));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return FileLock(path, fd);
    }
    // The holder before us removed the name after we opened it: our lock guards nothing.
    ::close(fd);
    error = ENOENT;
  }
  throw FileWriteError(path, error, "the lock file kept disappearing");
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept : _path(std::move(other._path)), _fd(std::exchange(other._fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    _path = std::move(other._path);
    _fd = std::exchange(other._fd, -1);
  }
  return *this;
}

void FileLock::release() noexcept {
  if (_fd < 0) return;
  // Removed while still held: whoever opens the name next makes a new file and finds it free,
  // and whoever opened the old one sees the name lead elsewhere.
  (void)::unlink(_path.c_str());
  ::close(_fd);
  _fd = -1;
}

}  // namespace brivane_firmware_api
