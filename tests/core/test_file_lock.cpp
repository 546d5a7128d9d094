// The advisory lock of a file: one holder at a time, refused at once, gone with its holder, and
// the file removed when it is let go. Every file is made here, in a folder of the test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "brivane_firmware_api/core/file_lock.hpp"

using namespace brivane_firmware_api;
namespace fs = std::filesystem;

namespace {

fs::path fresh(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("file-lock-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

TEST(FileLock, OneHolderAtATimeAndTheFileGoesWithIt) {
  fs::path dir = fresh("holders");
  fs::path path = dir / "work" / "sensor.lock";  // its folder is made
  auto first = FileLock::try_take(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(fs::exists(path));
  // A second opening is refused, in this process as in another.
  EXPECT_FALSE(FileLock::try_take(path));
  FileLock moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(FileLock::try_take(path)) << "a moved lock is still held";
  moved.release();
  EXPECT_FALSE(fs::exists(path));
  auto again = FileLock::try_take(path);
  EXPECT_TRUE(again);
  fs::remove_all(dir);
}

// A holder that ends without letting go (kill -9) leaves its file, but not its lock.
TEST(FileLock, AHolderThatDiedBlocksNobody) {
  fs::path dir = fresh("died");
  fs::path path = dir / "sensor.lock";
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_TRUE(FileLock::try_take(path));
  fs::remove_all(dir);
}

TEST(FileLock, ANameThatCannotHoldALockIsAnErrorWithItsCause) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> make;
    int error;
  };
  const Case cases[] = {
      {"a file where its folder should be",
       [](const fs::path& dir) {
         std::ofstream(dir / "file") << "x";
         return dir / "file" / "sensor.lock";
       },
       ENOTDIR},
      {"a folder",
       [](const fs::path& dir) {
         fs::create_directory(dir / "folder.lock");
         return dir / "folder.lock";
       },
       EISDIR},
      // Never followed: a lock file is the program's own, and a link could lead anywhere.
      {"a symbolic link",
       [](const fs::path& dir) {
         fs::create_symlink(dir / "elsewhere", dir / "link.lock");
         return dir / "link.lock";
       },
       ELOOP},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fresh("bad-" + std::to_string(index++));
    fs::path path = c.make(dir);
    try {
      FileLock::try_take(path);
      ADD_FAILURE() << "no error";
    } catch (const FileWriteError& e) {
      EXPECT_EQ(e.error(), c.error) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove_all(dir);
  }
}
