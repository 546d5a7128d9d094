// The screens' shared operations: the battery estimate, the key=value text of a map, the ANT
// identifier at the ends of its range, and where the program finds its resources.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "brivane_firmware_api/core/errors.hpp"
#include "device_gui/app/helpers.hpp"
#include "device_gui/model/device.hpp"

using namespace device_gui;
using nlohmann::ordered_json;

namespace {

// The expected line runs from 3.55 V to 4.1 V, a span of 0.55 V: 3.825 V gives 0.275 / 0.55 = 0.5.
// Results never go below 0.01, which is also the answer for NaN, nor above 1.0.
TEST(SharedOperations, BatteryFractionIsLinearBetweenItsLimits) {
  struct Case {
    double volt;
    double fraction;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {3.0, 0.01},  {3.55, 0.01}, {3.5555, 0.01}, {3.6, 0.05 / 0.55},
      {3.825, 0.5}, {4.1, 1.0},   {4.5, 1.0},     {0.0, 0.01},
      {-5.0, 0.01}, {inf, 1.0},   {-inf, 0.01},   {std::numeric_limits<double>::quiet_NaN(), 0.01},
  };
  for (const Case& c : cases) {
    // Despite the name, the result is a fraction of 1, not a percentage.
    EXPECT_NEAR(battery_percent_from_volt(c.volt), c.fraction, 1e-12) << c.volt;
  }
}

TEST(SharedOperations, KeyValuesKeepTheMapOrderAndQuoteOnlyTexts) {
  struct Case {
    ordered_json map;
    std::string text;
  };
  ordered_json two;
  two["a"] = 1;
  two["b"] = "two";
  ordered_json mixed;
  mixed["z"] = 0.1;  // inserted first, so it comes first though it sorts last
  mixed["whole float"] = 1.0;
  mixed["negative"] = -2.5;
  mixed["big"] = 123456789012345678LL;
  mixed["on"] = true;
  mixed["none"] = nullptr;
  mixed["empty text"] = "";
  mixed["list"] = {1, "x"};
  // The double braces make an object with one key, whereas the list above becomes an array. Both
  // are written as compact JSON.
  mixed["nested"] = {{"k", "v"}};
  const std::vector<Case> cases = {
      {ordered_json::object(), ""},
      {two, R"(a=1, b="two")"},
      {mixed, R"(z=0.1, whole float=1, negative=-2.5, big=123456789012345678, on=true, none=null, )"
              R"(empty text="", list=[1,"x"], nested={"k":"v"})"},
      {ordered_json{{"fw", "0.4.2"}, {"text with \"quotes\"", "say \"hi\""}},
       R"(fw="0.4.2", text with "quotes"="say "hi"")"},
  };
  // Only texts at the top level get quotes, and quotes inside them are not escaped, so the result
  // is for reading and cannot be parsed back reliably.
  for (const Case& c : cases) EXPECT_EQ(format_key_values_dict(c.map), c.text) << c.map.dump();

  // Anything other than an object is refused, including an array that could have been listed by
  // index.
  EXPECT_THROW(format_key_values_dict(ordered_json::array({1, 2})), brivane_firmware_api::InvalidValue);
  EXPECT_THROW(format_key_values_dict(ordered_json("text")), brivane_firmware_api::InvalidValue);
}

TEST(SharedOperations, AntIdentifierCoversItsWholeRange) {
  EXPECT_EQ(ble_addr_to_ant("C0:11:22:33:00:01"), 1);
  EXPECT_EQ(ble_addr_to_ant("C0:11:22:33:FF:FF"), 65535);
  EXPECT_EQ(ble_addr_to_ant("C0:11:22:33:00:00"), 0);
  // The last two octets form a big-endian number: 0xAB * 256 + 0xCD = 43776 + 205 = 43981.
  // Lower-case digits are accepted.
  EXPECT_EQ(ble_addr_to_ant("c0:11:22:33:ab:cd"), 43981);
}

// An installed program has no "assets" beside it and must find the package's data folder; a
// program in a build folder takes its own; the environment wins over both.
TEST(SharedOperations, ResourceFolderFromEnvironmentBesideProgramOrInstalled) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "tavo-assets-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = pattern;
  const fs::path build_bin = root / "build";     // a program with its assets beside it
  const fs::path installed_bin = root / "bin";   // a program without (as in /usr/bin)
  const fs::path with_file = root / "odd";       // "assets" beside it is a file, no folder
  fs::create_directories(build_bin / "assets");
  fs::create_directories(installed_bin);
  fs::create_directories(with_file);
  std::ofstream(with_file / "assets") << "not a folder";
  const fs::path installed = root / "share/tavo-research-tool/assets";

  struct Case {
    const char* override_folder;
    fs::path program_folder;
    fs::path expected;
  };
  const Case cases[] = {
      {nullptr, installed_bin, installed},
      {"", installed_bin, installed},
      {nullptr, build_bin, build_bin / "assets"},
      {"", build_bin, build_bin / "assets"},
      {nullptr, with_file, installed},
      {"/opt/assets", build_bin, "/opt/assets"},
      {"/opt/assets", installed_bin, "/opt/assets"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_resource_folder(c.override_folder, c.program_folder, installed), c.expected)
        << (c.override_folder ? c.override_folder : "(unset)") << " " << c.program_folder;
  }
  // The built-in installed folder is the package's data folder, an absolute path.
  EXPECT_TRUE(installed_resource_folder().is_absolute()) << installed_resource_folder();
  EXPECT_EQ(installed_resource_folder().filename(), "assets");
  fs::remove_all(root);
}

}  // namespace
