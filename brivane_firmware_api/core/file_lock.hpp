#pragma once
// An advisory lock on a file, held by one open file at a time: a second program, or a second
// opening in this one, is refused at once. The lock ends with its holder however that ends (a
// kill -9 too), so nothing stale ever blocks the next run.
//
//   auto lock = FileLock::try_take(folder / "C0FFEE012345.lock");
//   if (!lock) ...   // somebody else holds it
//
// The holder removes the file when it lets go, so no empty lock files pile up. A program that
// opened the file just before it was removed would then hold a lock on a name nobody sees; each
// taker therefore checks, once it has the lock, that the name still leads to its file, and takes
// the name afresh when it does not.

#include <filesystem>
#include <optional>

namespace brivane_firmware_api {

class FileLock {
 public:
  // The lock on `path`, made with its folder when absent; nothing when another opening holds it.
  // FileWriteError when the file cannot be made (a full disk, a read-only folder, a file where a
  // folder should be).
  static std::optional<FileLock> try_take(const std::filesystem::path& path);

  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::filesystem::path& path() const { return _path; }
  // Removes the file and lets the lock go (the destructor does the same).
  void release() noexcept;

 private:
  FileLock(std::filesystem::path path, int fd) : _path(std::move(path)), _fd(fd) {}

  std::filesystem::path _path;
  int _fd = -1;
};

}  // namespace brivane_firmware_api
