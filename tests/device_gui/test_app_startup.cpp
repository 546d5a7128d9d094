// Start-up without a window: the command line and its defaults from the installation settings,
// the automatic back-end choice, and the start line that must never carry the token.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "device_gui/app/startup.hpp"
#include "tests/support/log_capture.hpp"

namespace fs = std::filesystem;
using namespace device_gui;
using brivane_firmware_api::EnvLookup;
using brivane_firmware_api::LogLevel;
using brivane_test::LogCapture;

namespace {

// Distinctive enough that a search for it in help, warnings or logs can't match other text by
// accident. The settings files of several tests carry it.
const std::string TOKEN = "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8s9T0";
// Unsorted on purpose of the checks below and without "auto": the usage line must still read
// {auto,bled112,nordic,osble,sim}, so the parser has to add that choice and sort the names.
const std::vector<std::string> BACKENDS = {"sim", "osble", "bled112", "nordic"};

// Gives each test its own temporary folder and a map in place of the process environment, so the
// tester's own settings don't reach parse(). The file and the map are read anew on each parse(),
// which lets a test change them between two calls and compare the results.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tavo-startup-XXXXXX").string();
    // mkdtemp writes the real name over the X's inside `pattern`, so `dir` can be taken from it
    // only afterwards. If it fails, the fatal assertion leaves SetUp and googletest skips the test
    // body.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    // Just a path at this point. A test that never calls write_settings() parses with no settings
    // file present.
    file = dir / "settings.cfg";
  }
  void TearDown() override { fs::remove_all(dir); }

  // Replaces the previous content. The temporary stream closes at the end of the statement, so the
  // text is in the file before the next parse() opens it.
  void write_settings(const std::string& text) { std::ofstream(file) << text; }

  // Takes the arguments without the program name and puts a full path in front. The usage texts
  // are expected to say plain "research_tool", so the parser must cut the folder off.
  ParsedCommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/tavo/bin/research_tool");
    // These pointers refer to the strings held in `args`. The program name must therefore be
    // inserted before the loop, and `args` must not change until the parser has returned.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    // An absent variable gives nullopt and not an empty text, so the parser can tell "not set"
    // from "set to nothing".
    EnvLookup env = [this](const char* name) -> std::optional<std::string> {
      auto it = environment.find(name);
      if (it == environment.end()) return std::nullopt;
      return it->second;
    };
    return parse_research_tool_options(static_cast<int>(argv.size()), argv.data(), SettingsSource{file, env}, BACKENDS);
  }

  fs::path dir;
  fs::path file;
  std::map<std::string, std::string> environment{{"HOME", "/home/tester"}};
};

// Walks up the order of precedence on one fixture: built-in defaults, then the settings file, then
// the environment, then the command line. Each stage leaves the lower ones in place, so the
// winning value has really displaced another one.
TEST_F(StartupTest, NoOptionsGiveTheDefaultsAndTheConfiguredToken) {
  {
    ParsedCommandLine parsed = parse({});  // no settings file at all
    ASSERT_TRUE(parsed.options) << parsed.errors;
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_FALSE(parsed.settings_warning);
    const ResearchToolOptions& o = *parsed.options;
    EXPECT_EQ(o.dms_token, "");
    EXPECT_FALSE(o.debug);
    EXPECT_FALSE(o.history_download);
    EXPECT_EQ(o.connect_timeout, 5.0);
    EXPECT_EQ(o.connect_retries, 3);
    EXPECT_EQ(o.ble_backend, "auto");
    // Left empty and not filled with a number, because the limit differs between the back ends;
    // the start line shows this state as None.
    EXPECT_FALSE(o.ble_max_concurrent);
    EXPECT_EQ(o.scan_timeout, 3.0);
  }
  write_settings("[installation]\ndms_token = " + TOKEN + "\nversion_url = https://versions.example/\n");
  ParsedCommandLine parsed = parse({});
  ASSERT_TRUE(parsed.options);
  EXPECT_EQ(parsed.options->dms_token, TOKEN);
  EXPECT_EQ(parsed.settings.version_url, "https://versions.example/");

  // The file still holds TOKEN here, so this parse sees two configured tokens and must prefer the
  // environment's.
  environment["TAVO_DMS_TOKEN"] = "fromtheenvironment";
  EXPECT_EQ(parse({}).options->dms_token, "fromtheenvironment");
  // Given on the command line, even as empty text, the token replaces the configured one.
  EXPECT_EQ(parse({"--dms-token", ""}).options->dms_token, "");
  // Checks the spelling with "=", where the line above passes the value as a separate argument.
  EXPECT_EQ(parse({"--dms-token=given"}).options->dms_token, "given");
}

// The values given here differ from the defaults checked in the previous test, so an option that
// is accepted but never stored would fail.
TEST_F(StartupTest, EveryOptionIsStoredWithItsType) {
  ParsedCommandLine parsed =
      parse({"--debug", "--history-download", "--connect-timeout", "7.5", "--connect-retries", "0", "--ble-backend",
             "sim", "--ble-max-concurrent", "4", "--scan-timeout", "0.25"});
  ASSERT_TRUE(parsed.options) << parsed.errors;
  const ResearchToolOptions& o = *parsed.options;
  EXPECT_TRUE(o.debug);
  EXPECT_TRUE(o.history_download);
  EXPECT_EQ(o.connect_timeout, 7.5);
  // Zero is the lowest accepted count: a single attempt without repeats is legal, while -1 is
  // refused in the next test.
  EXPECT_EQ(o.connect_retries, 0);
  EXPECT_EQ(o.ble_backend, "sim");  // ours, for the demo: selectable by name
  EXPECT_EQ(o.ble_max_concurrent, 4);
  EXPECT_EQ(o.scan_timeout, 0.25);

  // "auto" comes out of the parser unchanged. Turning it into a real back end is left to
  // resolve_ble_backend(), which may have to look for dongles.
  for (const char* name : {"auto", "bled112", "nordic", "osble"}) {
    auto p = parse({"--ble-backend", name});
    ASSERT_TRUE(p.options) << name << ": " << p.errors;
    EXPECT_EQ(p.options->ble_backend, name);
  }
}

// A bad command line comes back as data: no options, status 2, and the message in `errors` with
// `output` left empty. Help differs in each of these points.
TEST_F(StartupTest, UsageErrorsEndWithStatusTwoAndAUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string mentioned;  // a part of the parser's message
  };
  // The timeouts probe both ends of the range, zero and 1e9, as well as nan, which needs its own
  // care because comparisons such as nan < 0 are false. A count of 2.5 must be refused and not cut
  // to 2, and "AUTO" shows that names are matched with their case.
  const std::vector<Case> cases = {
      {{"--ble-backend", "xyz"}, "xyz"},
      {{"--ble-backend", "AUTO"}, "AUTO"},
      {{"--connect-timeout", "abc"}, "--connect-timeout"},
      {{"--connect-timeout", "0"}, "--connect-timeout"},
      {{"--connect-timeout", "-1"}, "--connect-timeout"},
      {{"--connect-timeout", "nan"}, "--connect-timeout"},
      {{"--connect-timeout", "inf"}, "--connect-timeout"},
      {{"--scan-timeout", "1e9"}, "--scan-timeout"},
      {{"--connect-retries", "2.5"}, "--connect-retries"},
      {{"--connect-retries", "-1"}, "--connect-retries"},
      {{"--ble-max-concurrent", "0"}, "--ble-max-concurrent"},
      {{"--ble-max-concurrent", "100000"}, "--ble-max-concurrent"},
      {{"--ble-max-concurrent", "many"}, "--ble-max-concurrent"},
      {{"--scan-timeout"}, "--scan-timeout"},
      {{"--no-such-option"}, "--no-such-option"},
      {{"stray"}, "stray"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine parsed = parse(c.args);
    // Names the failing case by its first two arguments; the size check covers cases such as a
    // lone "--scan-timeout", which have no second one.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exit_status, 2);
    EXPECT_EQ(parsed.output, "");
    EXPECT_NE(parsed.errors.find("research_tool: error: "), std::string::npos) << parsed.errors;
    EXPECT_NE(parsed.errors.find(c.mentioned), std::string::npos) << parsed.errors;
    EXPECT_NE(parsed.errors.find("Usage: research_tool [-h] [--dms-token TEXT] [--debug] [--history-download] "
                                 "[--connect-timeout SECONDS] [--connect-retries N] "
                                 "[--ble-backend {auto,bled112,nordic,osble,sim}] [--ble-max-concurrent N] "
                                 "[--scan-timeout SECONDS]\n"),
              std::string::npos)
        << parsed.errors;
  }
}

// The configured token acts as the default of --dms-token, so a help text that printed that
// default, as it does for the timeouts, would put the token on the screen.
TEST_F(StartupTest, HelpShowsEveryTextButNeverTheToken) {
  write_settings("dms_token = " + TOKEN + "\n");
  for (const char* flag : {"--help", "-h"}) {
    // A valid option stands before the flag to show that help still takes over: no options are
    // returned, yet the status is 0 and not 2.
    ParsedCommandLine parsed = parse({"--debug", flag});
    EXPECT_FALSE(parsed.options);
    EXPECT_EQ(parsed.exit_status, 0);
    EXPECT_EQ(parsed.errors, "");
    const std::string& help = parsed.output;
    // The parser wraps nothing, so every text appears whole.
    for (const char* text :
         {"Update and Recording Tool", "--dms-token", "Device Management Server Auth Token to use.", "--debug",
          "--history-download",
          "BLE connect timeout in seconds (default: 5). The old default of 3 was sized for the BLED112 dongle; a "
          "connect through the operating system adapter on Windows takes 2-3 s when it goes well and tripped it "
          "regularly. Raise this further to reach a device that only advertises intermittently.",
          "BLE connect retry count (default: 3).",
          "BLE adapter to use: bled112 for a BlueGiga dongle, osble for the adapter the operating system manages. "
          "The default, auto, uses a dongle when one is plugged in and the operating system adapter otherwise.",
          "auto,bled112,nordic,osble,sim",
          "How many devices to work on at once (osble backend only, default 3). With bled112 the dongle count is "
          "the limit. Much above 4 tends to destabilise a single adapter rather than go faster.",
          "BLE scan timeout in seconds (default: 3)."}) {
      EXPECT_NE(help.find(text), std::string::npos) << "missing: " << text << "\n" << help;
    }
    EXPECT_EQ(help.find(TOKEN), std::string::npos) << help;
  }
}

TEST_F(StartupTest, AnUnreadableSettingsFileIsAWarningAndTheEnvironmentStillCounts) {
  write_settings("dms_token = " + TOKEN + "\nthis line is no setting\n");
  environment["TAVO_VERSION_URL"] = "https://versions.example/";
  ParsedCommandLine parsed = parse({"--connect-retries", "5"});
  ASSERT_TRUE(parsed.options) << parsed.errors;
  ASSERT_TRUE(parsed.settings_warning);
  EXPECT_NE(parsed.settings_warning->find("line 2"), std::string::npos) << *parsed.settings_warning;
  EXPECT_NE(parsed.settings_warning->find("could not be read"), std::string::npos) << *parsed.settings_warning;
  // The warning may point at the bad line but must not quote the file's content, since the token
  // stands right above it.
  EXPECT_EQ(parsed.settings_warning->find(TOKEN), std::string::npos);
  EXPECT_EQ(parsed.options->dms_token, "");  // nothing of the broken file is taken
  EXPECT_EQ(parsed.options->connect_retries, 5);
  EXPECT_EQ(parsed.settings.version_url, "https://versions.example/");
}

TEST_F(StartupTest, TheDefaultParserOffersAutoAndEveryRegisteredBackEnd) {
  // The per-user folder goes to a temporary one, so the test never reads the tester's settings.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const char* help_argv[] = {"research_tool", "--help"};
  ParsedCommandLine help = parse_research_tool_options(2, help_argv);
  const char* sim_argv[] = {"research_tool", "--ble-backend", "sim"};
  ParsedCommandLine sim = parse_research_tool_options(3, sim_argv);
  // Restored before the first assertion, as a failing ASSERT returns from the test at once. An
  // unset variable is removed again and not set to empty text, which would be a different state.
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  EXPECT_NE(help.output.find("{auto,bled112,nordic,osble,sim}"), std::string::npos) << help.output;
  ASSERT_TRUE(sim.options) << sim.errors;
  EXPECT_EQ(sim.options->ble_backend, "sim");
}

// Only "auto" asks the lister. A dongle found gives bled112; an empty list and a lister that
// throws both end at osble, so a failing port search can't stop the start-up.
TEST(StartupBackend, AutoPicksTheDongleWhenOneIsListedAndSaysSo) {
  struct Case {
    std::string requested;
    std::function<std::vector<std::string>()> lister;
    std::string chosen;
    bool logged;
  };
  // Reports with ADD_FAILURE because the fatal FAIL can't be used in a function that returns a
  // value.
  auto never = []() -> std::vector<std::string> {
    ADD_FAILURE() << "a named back end lists no dongles";
    return {};
  };
  const std::vector<Case> cases = {
      {"auto", [] { return std::vector<std::string>{"/dev/ttyACM0"}; }, "bled112", true},
      {"auto", [] { return std::vector<std::string>{}; }, "osble", true},
      {"auto", []() -> std::vector<std::string> { throw std::runtime_error("no serial ports"); }, "osble", true},
      {"osble", never, "osble", false},
      {"bled112", never, "bled112", false},
      {"sim", never, "sim", false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_EQ(resolve_ble_backend(c.requested, c.lister), c.chosen) << c.requested;
    // One line is expected for "auto" and none for a name the user chose; the capture made anew
    // for each case keeps the counts apart.
    EXPECT_EQ(log.count("BLE backend auto-selected: " + c.chosen), c.logged ? 1u : 0u) << c.requested;
  }
}

// An empty token prints as '' and a set one as five asterisks, so the line tells whether there is
// one but not its length. history_download appears only when it is on, and ble_backend shows the
// resolved name passed in, not the option's "auto".
TEST(StartupLine, TheTokenIsMaskedAndTheMapFollowsTheOptionOrder) {
  struct Case {
    ResearchToolOptions options;
    std::string backend;
    std::string args;
  };
  ResearchToolOptions defaults;
  ResearchToolOptions with_token;
  with_token.dms_token = "a1B2c3D4e5F6g7H8i9J0k1L2m3N4o5P6q7R8s9T0";
  ResearchToolOptions everything = with_token;
  everything.debug = true;
  everything.history_download = true;
  everything.connect_timeout = 7.5;
  everything.connect_retries = 0;
  everything.ble_max_concurrent = 4;
  everything.scan_timeout = 0.25;
  const std::vector<Case> cases = {
      {defaults, "osble",
       "{'dms_token': '', 'debug': False, 'connect_timeout': 5.0, 'connect_retries': 3, 'ble_backend': 'osble', "
       "'ble_max_concurrent': None, 'scan_timeout': 3.0}"},
      {with_token, "bled112",
       "{'dms_token': '*****', 'debug': False, 'connect_timeout': 5.0, 'connect_retries': 3, "
       "'ble_backend': 'bled112', 'ble_max_concurrent': None, 'scan_timeout': 3.0}"},
      {everything, "sim",
       "{'dms_token': '*****', 'debug': True, 'history_download': True, 'connect_timeout': 7.5, "
       "'connect_retries': 0, 'ble_backend': 'sim', 'ble_max_concurrent': 4, 'scan_timeout': 0.25}"},
  };
  for (const Case& c : cases) {
    std::string line =
        format_start_line(RESEARCH_TOOL_VERSION, "/opt/tavo/research_tool", start_line_options(c.options, c.backend));
    // The version is written out here and in the announce test below, so raising
    // RESEARCH_TOOL_VERSION means changing both texts.
    EXPECT_EQ(line, "Research tool v0.3.8 (/opt/tavo/research_tool) started with args " + c.args);
  }
}

TEST(StartupLine, TextsAreQuotedSoTheyCannotBreakTheLine) {
  // Names are escaped like values. The value holds a quote, a backslash, a line break and the
  // control byte 1, which come out as \', \\, \n and \x01, so the whole stays on one line.
  StartLineOptions map = {{"name's", std::string("a'b\\c\nd\x01")}, {"n", -2LL}, {"x", 1e20}};
  EXPECT_EQ(format_start_line("1", "/p", map),
            "Research tool v1 (/p) started with args {'name\\'s': 'a\\'b\\\\c\\nd\\x01', 'n': -2, 'x': 1e+20}");
  EXPECT_EQ(format_start_line("1", "/p", {}), "Research tool v1 (/p) started with args {}");
}

TEST(StartupLine, AnnounceLogsTheChoiceBeforeTheStartLineAndSwitchesDebugOn) {
  ResearchToolOptions options;
  options.dms_token = "secret0token";
  options.debug = true;
  brivane_firmware_api::Logger& root = brivane_firmware_api::logger();
  LogCapture log(LogLevel::info);  // restores the root's threshold when it goes
  // Without this the later check would prove nothing: debug has to be off first for
  // announce_start() to be what switches it on.
  ASSERT_FALSE(brivane_firmware_api::is_debug(root));
  std::string backend = announce_start(options, "/opt/tavo/research_tool", [] {
    return std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"};
  });
  EXPECT_EQ(backend, "bled112");
  EXPECT_TRUE(brivane_firmware_api::is_debug(root));
  std::vector<std::string> lines = log.messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "BLE backend auto-selected: bled112");
  EXPECT_EQ(lines[1],
            "Research tool v0.3.8 (/opt/tavo/research_tool) started with args {'dms_token': '*****', 'debug': True, "
            "'connect_timeout': 5.0, 'connect_retries': 3, 'ble_backend': 'bled112', 'ble_max_concurrent': None, "
            "'scan_timeout': 3.0}");
  // Looks through the captured records one by one, so a token in a message of any captured level
  // would be found, not just one in the start line.
  for (const auto& record : log.records()) EXPECT_EQ(record.message.find("secret0token"), std::string::npos);
}

// The returned text is for the message box and stays the same in all four cases. Debugging changes
// only the log, which then adds the error again and one "Caused by" line for each nested
// exception.
TEST(StartupFailure, TheBoxNamesTheErrorAndTheLogAddsItsCausesOnlyWhenDebugging) {
  using brivane_firmware_api::InvalidValue;
  auto plain = [] { throw InvalidValue("No usable BLE dongle found."); };
  auto nested = [] {
    try {
      throw std::runtime_error("/dev/ttyACM0: permission denied");
    } catch (...) {
      // Must run inside the handler, since it stores the exception being handled as the cause.
      // What it throws has a library type derived from InvalidValue, yet the report must still say
      // "InvalidValue".
      std::throw_with_nested(InvalidValue("No usable BLE dongle found."));
    }
  };
  struct Case {
    std::function<void()> raise;
    bool debug;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {plain, false, "DeviceGui init: InvalidValue No usable BLE dongle found."},
      {plain, true,
       "DeviceGui init: InvalidValue No usable BLE dongle found.\nInvalidValue: No usable BLE dongle found."},
      {nested, false, "DeviceGui init: InvalidValue No usable BLE dongle found."},
      {nested, true,
       "DeviceGui init: InvalidValue No usable BLE dongle found.\nInvalidValue: No usable BLE dongle found.\n"
       "Caused by runtime_error: /dev/ttyACM0: permission denied"},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      FAIL() << "raises";
    } catch (const std::exception& e) {
      LogCapture log(LogLevel::info);
      EXPECT_EQ(report_startup_failure(e, c.debug), "InvalidValue: No usable BLE dongle found.");
      // The causes are joined with line breaks into one record at error level, not logged as
      // several.
      ASSERT_EQ(log.records().size(), 1u);
      EXPECT_EQ(log.records()[0].level, LogLevel::error);
      EXPECT_EQ(log.records()[0].message, c.logged);
    }
  }
}

TEST(StartupText, TitleAndExecutablePath) {
  EXPECT_EQ(window_title(), std::string("Rave Duro Dizevavevez Ezuvadid Ivod (v") + RESEARCH_TOOL_VERSION + ")");
  EXPECT_EQ(window_title("1.2.3"), "Rave Duro Dizevavevez Ezuvadid Ivod (v1.2.3)");
  fs::path self = running_executable_path("test_app_startup");
  EXPECT_TRUE(self.is_absolute()) << self;
  // Compares the files and not the path texts, so a symbolic link in either path does no harm.
  // /proc/self/exe is Linux's link to the running program.
  EXPECT_TRUE(fs::equivalent(self, "/proc/self/exe")) << self;
}

}  // namespace
