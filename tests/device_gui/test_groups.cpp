// The groups file: read and written in its own format, kept whole when it cannot be read, and the
// group's sensors found in a scan list.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "brivane_firmware_api/core/durable_file.hpp"
#include "device_gui/model/groups.hpp"

using namespace device_gui;
namespace fs = std::filesystem;

namespace {

const std::string EXAMPLE =
    "[Study A]\n"
    "C0:11:22:33:AB:CD\n"
    "C0:11:22:33:AB:CE\n"
    "\n"
    "[Spares]\n"
    "C0:11:22:33:10:01\n"
    "\n";

const std::vector<DeviceGroup> EXAMPLE_GROUPS = {
    {"Study A", {"C0:11:22:33:AB:CD", "C0:11:22:33:AB:CE"}},
    {"Spares", {"C0:11:22:33:10:01"}},
};

TEST(GroupsFile, TheExampleReadsAndWritesByteForByte) {
  EXPECT_EQ(parse_groups(EXAMPLE), EXAMPLE_GROUPS);
  EXPECT_EQ(format_groups(EXAMPLE_GROUPS), EXAMPLE);
  EXPECT_EQ(format_groups({}), "");
}

TEST(GroupsFile, ReadingRules) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<DeviceGroup> groups;
  };
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"only blanks and comments", "\n  \n# a comment\n; another\n", {}},
      {"comments between addresses",
       "# groups of the study\n[Study A]\n; first\nC0:11:22:33:AB:CD\n  # indented comment\nC0:11:22:33:AB:CE\n\n",
       {{"Study A", {"C0:11:22:33:AB:CD", "C0:11:22:33:AB:CE"}}}},
      {"values are ignored, only = separates",
       "[G]\nC0:11:22:33:AB:CD = first sensor\nC0:11:22:33:AB:CE=x=y\n",
       {{"G", {"C0:11:22:33:AB:CD", "C0:11:22:33:AB:CE"}}}},
      {"a colon is part of the key", "[G]\nC0:11:22:33:AB:CD\nkey: value\n",
       {{"G", {"C0:11:22:33:AB:CD", "key: value"}}}},
      {"keys keep their case", "[G]\nc0:11:22:33:ab:cd\nC0:11:22:33:AB:CD\n",
       {{"G", {"c0:11:22:33:ab:cd", "C0:11:22:33:AB:CD"}}}},
      {"an unknown line in a group is kept as one of its entries", "[G]\nnot an address\n[H]\n",
       {{"G", {"not an address"}}, {"H", {}}}},
      {"no blank line at the end", "[Study A]\nC0:11:22:33:AB:CD",
       {{"Study A", {"C0:11:22:33:AB:CD"}}}},
      {"Windows line ends", "[Study A]\r\nC0:11:22:33:AB:CD\r\nC0:11:22:33:AB:CE\r\n\r\n[Spares]\r\nC0:11:22:33:10:01\r\n\r\n",
       EXAMPLE_GROUPS},
      {"a name keeps inner blanks", "[ Subject B ]\n", {{" Subject B ", {}}}},
      {"text after a header's bracket is ignored", "[G] = x\n[H] ; note\nC0:11:22:33:AB:CD\n",
       {{"G", {}}, {"H", {"C0:11:22:33:AB:CD"}}}},
      {"an empty pair of brackets is no header", "[G]\n[]\n", {{"G", {"[]"}}}},
      {"an empty group", "[Empty]\n\n[Spares]\nC0:11:22:33:10:01\n",
       {{"Empty", {}}, {"Spares", {"C0:11:22:33:10:01"}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_groups(c.text), c.groups) << c.what;
  }
}

TEST(GroupsFile, WhatCannotBeRead) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"C0:11:22:33:AB:CD\n[G]\n", "line 1: a line outside any group"},
      {"[G]\n[G]\n", "line 2: the group \"G\" is there twice"},
      {"[G]\nC0:11:22:33:AB:CD\nC0:11:22:33:AB:CD = again\n", "line 3: the address C0:11:22:33:AB:CD is in the group \"G\" twice"},
      {"[G]\n= value\n", "line 2: a line without an address"},
      {"[G]\nC0:11:22:33:AB:\xff\n", "the file is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    try {
      parse_groups(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const GroupsFileError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST(GroupsFile, NamesThatWouldBreakTheFileAreRefused) {
  for (std::string name : {"a]b", "]", "two\nlines", "cr\r"}) {
    EXPECT_TRUE(group_name_problem(name).has_value()) << name;
  }
  for (std::string name : {"Study A", " spaced ", "[open", "#1", "Grüppe"}) {
    EXPECT_FALSE(group_name_problem(name).has_value()) << name;
  }
}

TEST(GroupMatching, FindsTheGroupInScanOrderAndNamesTheMissing) {
  DeviceGroup group{"G", {"C0:00:00:00:00:03", "c0:00:00:00:00:01", "C0:00:00:00:00:09"}};
  GroupMatch match = match_group(group, {"C0:00:00:00:00:01", "C0:00:00:00:00:02", "C0:00:00:00:00:03"});
  EXPECT_EQ(match.indexes, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(match.missing, (std::vector<std::string>{"C0:00:00:00:00:09"}));
  EXPECT_EQ(match.summary(), "2 of 3 found");
  EXPECT_EQ(match_group({"E", {}}, {"C0:00:00:00:00:01"}).summary(), "0 of 0 found");
  EXPECT_TRUE(match_group(group, {}).indexes.empty());
}

class GroupsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    _dir = fs::temp_directory_path() / ("tavo-groups-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_dir);
    fs::create_directories(_dir);
  }
  void TearDown() override { fs::remove_all(_dir); }
  fs::path file() const { return _dir / GROUPS_CONFIG_FILE; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(_dir)) {
      if (e.path().filename().string().starts_with("groups.cfg.set-aside-")) out.push_back(e.path());
    }
    return out;
  }
  fs::path _dir;
};

TEST_F(GroupsFolder, ChangesAreWrittenAndReadBackInOrder) {
  {
    DeviceGroups groups(file());
    EXPECT_TRUE(groups.groups().empty());
    EXPECT_FALSE(groups.warning());
    EXPECT_FALSE(fs::exists(file()));  // nothing written until something changes
    groups.save_group("Study A", {"C0:11:22:33:AB:CD", "C0:11:22:33:AB:CE"});
    groups.save_group("Spares", {"C0:11:22:33:10:01"});
    EXPECT_EQ(read(file()), EXAMPLE);
    groups.save_group("Temp", {});
    groups.save_group("Study A", {"C0:11:22:33:AB:CE", "C0:11:22:33:AB:CE"});  // replaced in place, once each
    EXPECT_TRUE(groups.delete_group("Temp"));
    EXPECT_FALSE(groups.delete_group("not a group"));
  }
  DeviceGroups again(file());
  EXPECT_EQ(again.names(), (std::vector<std::string>{"Study A", "Spares"}));
  EXPECT_EQ(again.find("Study A")->addresses, (std::vector<std::string>{"C0:11:22:33:AB:CE"}));
  EXPECT_EQ(again.find("Temp"), nullptr);
}

TEST_F(GroupsFolder, RefusedNamesChangeNothing) {
  write(file(), EXAMPLE);
  DeviceGroups groups(file());
  for (std::string name : {"", "a]b", "two\nlines"}) {
    EXPECT_THROW(groups.save_group(name, {"C0:11:22:33:AB:CD"}), GroupNameError) << name;
  }
  EXPECT_EQ(groups.groups(), EXAMPLE_GROUPS);
  EXPECT_EQ(read(file()), EXAMPLE);
}

TEST_F(GroupsFolder, AFileThatCannotBeReadIsSetAsideNeverOverwritten) {
  for (std::string bad : {std::string("C0:11:22:33:AB:CD\n"), std::string("[G]\n\xc3\x28\n")}) {
    write(file(), bad);
    DeviceGroups groups(file());
    ASSERT_TRUE(groups.warning()) << bad;
    EXPECT_NE(groups.warning()->find("could not be read"), std::string::npos) << *groups.warning();
    EXPECT_TRUE(groups.groups().empty());
    EXPECT_FALSE(fs::exists(file()));
    auto aside = set_aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside.front()), bad);
    EXPECT_NE(groups.warning()->find(aside.front().filename().string()), std::string::npos);
    groups.save_group("New", {"C0:11:22:33:AB:CD"});
    EXPECT_EQ(read(aside.front()), bad);  // the user's file is still there, whole
    EXPECT_EQ(read(file()), "[New]\nC0:11:22:33:AB:CD\n\n");
    fs::remove(aside.front());
  }
}

TEST_F(GroupsFolder, AFileThatCannotBeWrittenKeepsTheChangeInMemory) {
  fs::create_directories(file());  // a folder where the file should be
  DeviceGroups groups(_dir / "missing-folder" / GROUPS_CONFIG_FILE);
  groups.save_group("A", {});  // the folder is made
  EXPECT_TRUE(fs::exists(_dir / "missing-folder" / GROUPS_CONFIG_FILE));
  DeviceGroups blocked(file());
  EXPECT_THROW(blocked.save_group("B", {"C0:11:22:33:AB:CD"}), brivane_firmware_api::FileWriteError);
  ASSERT_NE(blocked.find("B"), nullptr);
}

}  // namespace
