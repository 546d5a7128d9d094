#include "brivane_firmware_api/core/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace brivane_firmware_api {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::strerror(error); }

// Closes the descriptor on every way out, so no failure leaks it.
class Fd {
 public:
  explicit Fd(int fd) : _fd(fd) {}
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return _fd; }
  // Closes now and reports close's own failure (a delayed write error of some file systems).
  int close() {
    int fd = _fd;
    _fd = -1;
    return ::close(fd);
  }

 private:
  int _fd;
};

void write_all(int fd, const fs::path& path, std::string_view content) {
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      throw FileWriteError(path, e, errno_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
}

// The file a name stands for: symbolic links followed, also a dangling one (its target is
// created then, not the link replaced).
fs::path resolve_links(const fs::path& path) {
  fs::path current = path;
  for (int depth = 0; depth < 40; ++depth) {
    std::error_code ec;
    auto status = fs::symlink_status(current, ec);
    if (ec || status.type() != fs::file_type::symlink) return current;
    fs::path target = fs::read_symlink(current, ec);
    if (ec) throw FileWriteError(path, ec.value(), ec.message());
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  throw FileWriteError(path, ELOOP, errno_text(ELOOP));
}

void sync_folder(const fs::path& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  Fd guard(fd);
  // Not every file system can flush a folder; the rename itself has happened either way.
  (void)::fsync(fd);
}

// A device, FIFO or socket is written in place: it has no content of its own to protect, and
// replacing it by a file would destroy the node.
void write_through(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    if (e == ENXIO) throw FileWriteError(path, e, "no program is reading from it");
    throw FileWriteError(path, e, errno_text(e));
  }
  Fd guard(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  write_all(fd, path, content);
  if (guard.close() != 0) {
    int e = errno;
    throw FileWriteError(path, e, errno_text(e));
  }
}

}  // namespace

FileWriteError::FileWriteError(const fs::path& path, int error, const std::string& detail)
    : std::runtime_error(fmt::format("{}: {}", path.string(), detail)), _path(path), _error(error) {}

bool FileWriteError::disk_full() const { return _error == ENOSPC || _error == EDQUOT || _error == EFBIG; }
bool FileWriteError::not_writable() const { return _error == EACCES || _error == EPERM || _error == EROFS; }
bool FileWriteError::not_a_folder() const { return _error == ENOTDIR || _error == EEXIST; }

PathKind path_kind(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathKind::absent;
  if (S_ISREG(st.st_mode)) return PathKind::regular;
  if (S_ISDIR(st.st_mode)) return PathKind::folder;
  return PathKind::special;
}

void write_file_durably(const fs::path& path, std::string_view content, std::optional<unsigned> mode) {
  fs::path target = resolve_links(path);
  switch (path_kind(target)) {
    case PathKind::folder:
      throw FileWriteError(path, EISDIR, "is a folder");
    case PathKind::special:
      write_through(target, content);
      return;
    case PathKind::absent:
    case PathKind::regular:
      break;
  }
  std::string pattern = target.string() + ".XXXXXX";
  int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    throw FileWriteError(target.parent_path().empty() ? fs::path(".") : target.parent_path(), e, errno_text(e));
  }
  fs::path tmp(pattern);
  Fd guard(fd);
  try {
    // mkostemp makes the file owner-only; a saved file gets the usual rights under the umask.
    if (mode) {
      (void)::fchmod(fd, static_cast<mode_t>(*mode));
    } else {
      mode_t mask = ::umask(0);
      ::umask(mask);
      (void)::fchmod(fd, 0666 & ~mask);
    }
    write_all(fd, target, content);
    if (::fsync(fd) != 0) {
      int e = errno;
      throw FileWriteError(target, e, errno_text(e));
    }
    if (guard.close() != 0) {
      int e = errno;
      throw FileWriteError(target, e, errno_text(e));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      int e = errno;
      throw FileWriteError(target, e, errno_text(e));
    }
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  sync_folder(target.parent_path());
}

void append_durably(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    throw FileWriteError(path, e, errno_text(e));
  }
  Fd guard(fd);
  write_all(fd, path, content);
  if (::fsync(fd) != 0 || guard.close() != 0) {
    int e = errno;
    throw FileWriteError(path, e, errno_text(e));
  }
}

void create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    int e = ec.value();
    if (e == EEXIST || e == ENOTDIR) {
      // Name what is in the way: the file where a folder is needed, not the folder asked for.
      for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
        std::error_code ignored;
        auto status = fs::status(p, ignored);
        if (fs::exists(status) && !fs::is_directory(status)) throw FileWriteError(p, ENOTDIR, "is not a folder");
        if (p == p.parent_path()) break;
      }
      throw FileWriteError(folder, ENOTDIR, "is not a folder");
    }
    throw FileWriteError(folder, e, ec.message());
  }
}

}  // namespace brivane_firmware_api
