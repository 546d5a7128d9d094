// Durable writes of what the programs save: a regular file is replaced whole through a temporary
// file, and nothing that is not a plain file is ever replaced by one (a device node, a FIFO, the
// target of a symbolic link). Every node is made here, in a folder of the test's own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brivane_firmware_api/core/durable_file.hpp"

using namespace brivane_firmware_api;
namespace fs = std::filesystem;

namespace {

fs::path fresh(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / ("durable-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

TEST(DurableFile, RegularFilesAndLinks) {
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path& dir)> arrange;  // returns the path written to
    std::function<void(const fs::path& dir)> check;
  };
  const Case cases[] = {
      {"a new file", [](const fs::path& d) { return d / "out.csv"; },
       [](const fs::path& d) {
         EXPECT_EQ(read(d / "out.csv"), "new");
         EXPECT_EQ(entries(d), 1u);  // no temporary file left
       }},
      {"a file replaced",
       [](const fs::path& d) {
         std::ofstream(d / "out.csv") << "old content, longer";
         return d / "out.csv";
       },
       [](const fs::path& d) { EXPECT_EQ(read(d / "out.csv"), "new"); }},
      {"a symbolic link is followed, never replaced",
       [](const fs::path& d) {
         std::ofstream(d / "target.csv") << "old";
         fs::create_symlink("target.csv", d / "link.csv");
         return d / "link.csv";
       },
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link.csv"));
         EXPECT_EQ(read(d / "target.csv"), "new");
       }},
      {"a dangling link's target is made",
       [](const fs::path& d) {
         fs::create_symlink(d / "later.csv", d / "link.csv");
         return d / "link.csv";
       },
       [](const fs::path& d) {
         EXPECT_TRUE(fs::is_symlink(d / "link.csv"));
         EXPECT_EQ(read(d / "later.csv"), "new");
       }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = fresh("regular-" + std::to_string(i++));
    write_file_durably(c.arrange(dir), "new");
    c.check(dir);
  }
}

TEST(DurableFile, WhatIsNoPlainFileIsWrittenThroughOrRefusedNeverReplaced) {
  fs::path dir = fresh("special");
  // A folder.
  fs::create_directory(dir / "folder");
  try {
    write_file_durably(dir / "folder", "x");
    FAIL() << "a folder was written";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.error(), EISDIR);
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_EQ(entries(dir), 1u);

  // A FIFO without a reader: refused at once instead of blocking.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  try {
    write_file_durably(dir / "fifo", "x");
    FAIL() << "a FIFO without a reader was written";
  } catch (const FileWriteError& e) {
    EXPECT_EQ(e.error(), ENXIO);
  }
  // With a reader: written through, and still a FIFO.
  int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  write_file_durably(dir / "fifo", "through");
  char buffer[16] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer, 7), "through");
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo"));

  // Device nodes made here (like the system's null and full devices): written through, and a
  // full device is a clear disk-full error. Making a node needs the right to; without it the
  // FIFO above covers the write-through path.
  if (::mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0 ||
      ::mknod((dir / "full").c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) {
    GTEST_SKIP() << "no right to make device nodes here";
  }
  write_file_durably(dir / "null", "gone");
  EXPECT_TRUE(fs::is_character_file(dir / "null"));
  try {
    write_file_durably(dir / "full", "x");
    FAIL() << "a full device took the data";
  } catch (const FileWriteError& e) {
    EXPECT_TRUE(e.disk_full()) << e.what();
  }
  EXPECT_TRUE(fs::is_character_file(dir / "full"));
  // A link to a device is followed to it: the link stays, the node stays.
  fs::create_symlink(dir / "null", dir / "stdout-like");
  write_file_durably(dir / "stdout-like", "x");
  EXPECT_TRUE(fs::is_symlink(dir / "stdout-like"));
  EXPECT_TRUE(fs::is_character_file(dir / "null"));
}

TEST(DurableFile, AFolderInTheWayIsNamed) {
  fs::path dir = fresh("in-the-way");
  std::ofstream(dir / "file") << "x";
  try {
    create_folder(dir / "file" / "sub" / "deeper");
    FAIL();
  } catch (const FileWriteError& e) {
    EXPECT_TRUE(e.not_a_folder());
    EXPECT_EQ(e.path(), dir / "file");
  }
}
