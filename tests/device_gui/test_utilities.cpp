// The Utilities tab's work on sensors, without widgets: the device information lines, the state
// transitions and the copy of the server's settings, against the simulated sensor over the
// in-memory link and the fake device management server.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "brivane_firmware_api/cloud/dms.hpp"
#include "device_gui/utilities/utilities.hpp"
#include "sim/http/fake_dms.hpp"
#include "tests/device_gui/download_fixture.hpp"
#include "tests/device_gui/utility_notes_recorder.hpp"

namespace {

using namespace brivane_firmware_api;
using namespace device_gui;
using brivane_test::LinkedSensor;

// The data-loss question names the device by this address, and the transition test searches for it
// there.
constexpr const char* ADDRESS = "C0:11:22:33:12:34";

using Recorder = brivane_test::UtilityNotesRecorder;

// The connect function keeps a reference to the sensor, so the sensor must outlive the returned
// device. No link is opened until that function is called, which lets a test check that an aborted
// action made no connection.
UtilityDevice device_of(LinkedSensor& sensor, std::string name = "TAVO 12:34", std::string address = ADDRESS) {
  return {std::move(name), std::move(address), [&sensor] { return sensor.connect(); }};
}

// The device info lines of one sensor (without the "Connecting" line).
std::vector<std::string> info_lines(sim::SensorIdentity identity, std::function<void(LinkedSensor&)> prepare = {},
                                    DeviceInfo::ChannelMap channels = {{"1", "Stable"}}) {
  LinkedSensor sensor(std::move(identity));
  // Runs before the connection is made, so status, battery, storage and hooks are already in place
  // when the first resource is read.
  if (prepare) prepare(sensor);
  Recorder notes;
  SequentialUtilityRunner runner;
  EXPECT_EQ(run_device_info(DeviceInfo(channels), {device_of(sensor)}, notes, runner), "Device info fetched");
  auto lines = notes.of("TAVO 12:34");
  // A fatal ASSERT needs a function returning void, so this helper uses EXPECT and guards the
  // access to the first line itself.
  EXPECT_FALSE(lines.empty());
  if (!lines.empty()) {
    EXPECT_EQ(lines.front(), "Connecting to device 'TAVO 12:34'");
    lines.erase(lines.begin());
  }
  return lines;
}

// Returns the first match only, so the prefix "Paired" finds the ANT line before the BLE one. A
// missing line gives a readable placeholder instead of an empty string, which tests also use to
// expect a line's absence.
std::string line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) return l;
  }
  return "<no line " + prefix + ">";
}

// Comparing whole vectors fixes the order and the count as well as the texts: an extra, missing or
// swapped line fails. The values come from a default identity, such as 3950 mV shown as 3.950V.
TEST(DeviceInfoLines, AllLinesOfTheSimulatedSensorInOrder) {
  auto lines = info_lines({});
  std::vector<std::string> expected = {
      "ANT ID: 4660",
      "Firmware version: 0.4.2",
      "Firmware channel: Stable (id: 1)",
      "Battery voltage: 3.950V (87%)",
      "Permission level: A",
      "Storage: 0% full",
      "Paired ANT HRMs: [12345, 196607]",
      "Paired BLE HRMs: ['12:34:56:78:9A:BC(Polar HRM)']",
      "Standby mode: allowed",
      "Algorithm mode: Switch upon HR availability",
      "Temperatures via ANT Moxy profile: Core on tHb and SmO2",
      "User settings: id=\"SIM-SUBJECT-01\", age=35, weight=70, height=180, sex=\"female\", pos=\"arm\"",
      "Calibration: S0=1.02, S1=0.98, T0off=0, T1off=0, Tni_off=0",
      "Sensor data: Tskin=34.56°C, HF=120, Tcore=37.12°C (q3), HR=72",
  };
  EXPECT_EQ(lines, expected);
}

// One line of the device information for a variation of the sensor.
struct LineCase {
  const char* name;
  std::map<std::string, Json> resources;  // replaced resources (null: 404)
  // May be empty; info_lines then skips it.
  std::function<void(LinkedSensor&)> prepare;
  // Picks the one line to compare; the other lines of the report are not checked by the case.
  const char* prefix;
  // Null stands for the "usage report not supported" text of the storage line, filled in by the
  // test loop.
  const char* expected;
};

// Each row changes as little as possible and checks one line. Without "p", 3825 mV gives 50%.
// Without "/hr/ant/pair" the single number of "/hr/pair" is listed, and without both HR is
// unsupported. A position missing from the user settings is taken from "/cbta/settings", where 2
// reads "chest", and the calibration line leaves "pos" out and keeps the resource's own order, S1
// before S0. Permission C drops HF, B drops Tcore and D hides all values.
TEST(DeviceInfoLines, EachLineWithItsVariants) {
  // Builds a prepare function for a given status; the status is captured by value because the
  // lambda runs later, inside info_lines.
  auto status = [](DeviceStatus s) { return [s](LinkedSensor& l) { l.sensor.set_status(s); }; };
  const std::vector<LineCase> cases = {
      {"battery without p", {}, [](LinkedSensor& l) { l.sensor.set_battery(3825, 0); }, "Battery", "Battery voltage: 3.825V (50%)"},
      {"battery example", {}, [](LinkedSensor& l) { l.sensor.set_battery(3912, 66); }, "Battery", "Battery voltage: 3.912V (66%)"},
      {"unknown channel", {}, nullptr, "Firmware channel", "Firmware channel: unknown (id: 1)"},
      {"storage logging", {}, [](LinkedSensor& l) { l.sensor.storage().record(15); l.sensor.set_status(DeviceStatus::LOGGING); },
       "Storage", "Storage: 12% full (0.0hrs of logging data)"},
      {"no storage usage", {}, [](LinkedSensor&) {}, "Storage", nullptr},
      {"older HR", {{"/hr/ant/pair", nullptr}}, nullptr, "Paired", "Paired ANT HRMs: [12345]"},
      {"no HR", {{"/hr/ant/pair", nullptr}, {"/hr/pair", nullptr}}, nullptr, "Paired", "Paired HRMs: HR not supported"},
      {"no BLE monitors", {{"/hr/ble/pair", Json{{"num", 0}}}}, nullptr, "Paired BLE", "Paired BLE HRMs: None"},
      {"older settings", {{"/device/settings", nullptr}}, nullptr, "Standby", "Standby mode: disabled"},
      {"no standby", {{"/device/settings", nullptr}, {"/standby/settings", nullptr}}, nullptr, "Standby",
       "Standby mode: not supported"},
      {"standby no map", {{"/device/settings", Json{{"standby", false}}}, {"/standby/settings", Json::array()}}, nullptr,
       "Standby", "Standby mode: not supported"},
      {"user without pos", {{"/user/settings", Json{{"id", "S1"}, {"age", 30}, {"weight", 70}, {"height", 180}, {"sex", 0}}},
                            {"/cbta/settings", Json{{"pos", 2}, {"S1", 2}, {"S0", 1}}}},
       nullptr, "User", "User settings: id=\"S1\", age=30, weight=70, height=180, sex=\"male\", pos=\"chest\""},
      {"calibration order", {{"/cbta/settings", Json{{"pos", 2}, {"S1", 2}, {"S0", 1}}}, {"/cbtap1/settings", Json::object()}},
       nullptr, "Calibration", "Calibration: S1=2, S0=1"},
      {"shipping", {}, status(DeviceStatus::SHIPPING), "Sensor data", "Sensor data: no read-out in current device state"},
      {"permission D", {{"/perm", Json{{"permission", "D"}}}}, nullptr, "Sensor data", "Sensor data: all encrypted"},
      {"permission C", {{"/perm", Json{{"permission", "C"}}}}, nullptr, "Sensor data",
       "Sensor data: Tskin=34.56°C, Tcore=37.12°C (q3), HR=72"},
      {"permission B", {{"/perm", Json{{"permission", "B"}}}}, nullptr, "Sensor data", "Sensor data: Tskin=34.56°C, HF=120, HR=72"},
      {"format 1", {{"/cbta/data", Json{{"format", 1}}}, {"/cbta/data/curr", Json{{"skin", 3456}}}}, nullptr, "Sensor data",
       "Sensor data: Tskin=34.56°C"},
      {"format 0 negative", {{"/cbta/data", nullptr}, {"/cbta/data/curr", Json{{"skin", -30000}, {"cbt", 0}, {"quality", 1}}}},
       nullptr, "Sensor data", "Sensor data: Tskin=35.54°C, Tcore=0.00°C (q1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SensorIdentity identity;
    // Replaces whole resources rather than merging fields, so a row must give every field its line
    // needs.
    for (const auto& [path, value] : c.resources) identity.resources[path] = value;
    // The storage version is not a resource, so this variation hangs on the case name; renaming
    // the row would silently drop it. The channel map below is chosen the same way.
    if (std::string(c.name) == "no storage usage") identity.storage.version = "1.0.0";
    DeviceInfo::ChannelMap channels = {{"1", "Stable"}};
    if (std::string(c.name) == "unknown channel") channels = {{"beta", "Beta"}};
    auto lines = info_lines(identity, c.prepare, channels);
    std::string expected = c.expected ? c.expected : "Storage: usage report not supported";
    EXPECT_EQ(line_starting(lines, c.prefix), expected);
  }
}

// An optional resource that fails with a server error falls back like a missing one where the
// lines allow a fallback.
TEST(DeviceInfoLines, ServerErrorsOfOptionalResources) {
  struct Case {
    const char* request;
    const char* prefix;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"R /hr/ant/pair", "Paired", "Paired ANT HRMs: [12345]"},
      {"R /standby/settings", "Standby", "Standby mode: not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    sim::SensorIdentity identity;
    identity.resources["/device/settings"] = Json{{"standby", false}};  // the flag then comes from "/standby/settings"
    auto lines = info_lines(identity, [&](LinkedSensor& l) {
      // The hook sees each request as a method letter and a path, and the exact comparison makes
      // just the one read fail. The text is copied into the closure, as the hook is called later,
      // during the report.
      l.sensor.set_request_hook([request = std::string(c.request)](const std::string& r) {
        if (r == request) throw UnavailableError("busy");
      });
    });
    EXPECT_EQ(line_starting(lines, c.prefix), c.expected);
    // When "/hr/ant/pair" fails, the report falls back to the older single list, which has no BLE
    // line. A failing standby read leaves the pairing lines as they were.
    EXPECT_EQ(line_starting(lines, "Paired BLE"), std::string(c.request) == "R /hr/ant/pair" ? "<no line Paired BLE>"
                                                                                              : "Paired BLE HRMs: ['12:34:56:78:9A:BC(Polar HRM)']");
  }
}

TEST(DeviceInfoLines, OlderFirmwareHasNoAlgorithmOrMoxyLine) {
  sim::SensorIdentity identity;
  // The algorithm and Moxy lines depend on this resource and vanish without it, while the standby
  // line survives because it can be read from "/standby/settings".
  identity.resources["/device/settings"] = nullptr;
  auto lines = info_lines(identity);
  EXPECT_EQ(line_starting(lines, "Algorithm"), "<no line Algorithm>");
  EXPECT_EQ(line_starting(lines, "Temperatures"), "<no line Temperatures>");
  EXPECT_EQ(line_starting(lines, "Standby"), "Standby mode: disabled");
}

// A bad answer ends the device's lines with one error line; the lines before it stay.
TEST(DeviceInfoLines, BadAnswersEndWithOneErrorLine) {
  struct Case {
    const char* name;
    const char* path;
    Json value;
    // The line expected directly before the error, which shows how far the report got before the
    // bad answer.
    const char* last_good;
    // Null where only the "Error: " start and the 404 in the text are checked, not the full
    // wording.
    const char* error;
  };
  const std::vector<Case> cases = {
      {"text for a number", "/perm", Json{{"permission", 7}}, "Battery voltage: 3.950V (87%)",
       "Error: \"permission\" of /perm is no text: 7"},
      {"text for the voltage", "/cbta/data/curr", Json{{"skin", "warm"}}, "Calibration: S0=1.02, S1=0.98, T0off=0, T1off=0, Tni_off=0",
       "Error: \"skin\" of /cbta/data/curr is no number: \"warm\""},
      {"unknown algorithm mode", "/device/settings", Json{{"hrmode", 9}}, "Standby mode: disabled",
       "Error: unknown algorithm mode 9"},
      {"missing user settings", "/user/settings", nullptr, "Temperatures via ANT Moxy profile: Core on tHb and SmO2",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SensorIdentity identity;
    identity.resources[c.path] = c.value;
    auto lines = info_lines(identity);
    // Has to be fatal: with fewer than two lines the unsigned size() - 2 below would wrap around
    // and index far outside the vector.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], c.last_good);
    if (c.error) {
      EXPECT_EQ(lines.back(), c.error);
    } else {
      EXPECT_EQ(lines.back().rfind("Error: ", 0), 0u) << lines.back();
      EXPECT_NE(lines.back().find("404"), std::string::npos) << lines.back();
    }
  }
}

// Format 0 divides by 1000 and lifts negative readings by 65536 first: -30000 becomes 35536 and so
// 35.536. Format 1 divides skin by 100 and core by 1000, so 3456 gives 34.56 and 37120 gives
// 37.12. Format 7 leaves 12.5 unscaled. Without the "/cbta/data" resource the values scale as in
// format 0.
TEST(CurrentData, ScalingByFormat) {
  struct Case {
    Json data;
    Json curr;
    double skin;
    // Empty when the answer has no "cbt" field; a "cbt" of 0 is still a value and gives 0.0.
    std::optional<double> core;
  };
  const std::vector<Case> cases = {
      {Json{{"format", 0}}, Json{{"skin", -30000}, {"cbt", -28000}}, 35.536, 37.536},
      {Json{{"format", 1}}, Json{{"skin", 3456}, {"cbt", 37120}}, 34.56, 37.12},
      {Json{{"format", 7}}, Json{{"skin", 12.5}}, 12.5, std::nullopt},
      {nullptr, Json{{"skin", 34000}, {"cbt", 0}}, 34.0, 0.0},
  };
  for (const auto& c : cases) {
    sim::SensorIdentity identity;
    identity.resources["/cbta/data"] = c.data;
    identity.resources["/cbta/data/curr"] = c.curr;
    LinkedSensor sensor(identity);
    auto client = sensor.connect();
    CurrentData data = get_current_data(*client);
    EXPECT_NEAR(data.t_skin, c.skin, 1e-9);
    // Fatal, so that the dereference below is reached only when the optional holds a value.
    ASSERT_EQ(data.t_core.has_value(), c.core.has_value());
    if (c.core) {
      EXPECT_NEAR(*data.t_core, *c.core, 1e-9);
    }
    // The replaced answers carry no heart rate, and its absence must show as an empty optional
    // rather than 0.
    EXPECT_FALSE(data.hr.has_value());
    // This test opens its own connection instead of going through a runner, so it also ends it.
    client->stop();
  }
}

// ---- device state ------------------------------------------------------------------------------

struct Dms {
  Dms() : server(nullptr, "t0k3n") {
    server.add_channel("1", "Stable");
    // The server's names differ from the sensor's: "T_NIST_offset" of 0.1 arrives as "Tni_off" in
    // "/cbtap1/settings", and "rkey" becomes the permission key.
    server.add_device({"dev-1", "TAVO-SIM-0001", "TAVO-2",
                       {{"rkey", "rk-1"},
                        {"algorithm", {{"S0", 1.5}, {"S1", 0.5}, {"T0offset", 0.25}, {"T1offset", -0.25}, {"T_NIST_offset", 0.1}}}}});
    server.start();
  }
  ~Dms() { server.stop(); }
  std::function<void(RestClient&)> sync() {
    // Captures the URL by value and not the struct, but the returned function still needs this
    // object alive, since the destructor stops the server it calls. The token must equal the one
    // given to the server in the constructor.
    return [url = server.base_url()](RestClient& client) {
      DeviceManagementServerApi api("t0k3n", url);
      sync_dms_settings(client, api);
    };
  }
  sim::FakeDms server;
};

// One status change with its starting point and outcome. The rows fill it by position, so the
// order of the fields matters, and the last one can be left out for its default.
struct StateCase {
  const char* name;
  std::string version = "0.4.2";
  DeviceStatus from;
  DeviceStatus to;
  // Takes effect only in rows where the question is asked; rows with asked set to false carry a
  // value that is never used.
  bool answer = true;  // to the data-loss question
  bool asked;
  std::vector<std::string> lines;  // after "Connecting ..."
  // Equals the start status when the user declines, otherwise the requested one.
  DeviceStatus after;
  // True for the rows that enter LOGGING from another status and so set the clock and copy the
  // server's settings first.
  bool clock_and_dms = false;
};

// The question appears when download-ready data would be lost by going to READY, MEASURING or
// LOGGING, but not for SHIPPING. Entering LOGGING from READY syncs clock and settings before the
// status; asking for LOGGING while already logging syncs nothing. Version 0.3.9 must give the same
// notes as 0.4.2, although its storage is handled separately.
TEST(SetStatus, Transitions) {
  const std::vector<StateCase> cases = {
      {"ready to logging", "0.4.2", DeviceStatus::READY, DeviceStatus::LOGGING, true, false,
       {"Synced device time.", "Synced DMS settings.", "Device successfully set to 'LOGGING'"}, DeviceStatus::LOGGING, true},
      {"logging again", "0.4.2", DeviceStatus::LOGGING, DeviceStatus::LOGGING, true, false,
       {"Device successfully set to 'LOGGING'"}, DeviceStatus::LOGGING},
      {"download-ready to ready, no", "0.4.2", DeviceStatus::DOWNLOAD_READY, DeviceStatus::READY, false, true,
       {"Manually skipped."}, DeviceStatus::DOWNLOAD_READY},
      {"download-ready to measuring, yes", "0.4.2", DeviceStatus::DOWNLOAD_READY, DeviceStatus::MEASURING, true, true,
       {"Device successfully set to 'MEASURING'"}, DeviceStatus::MEASURING},
      {"download-ready to shipping", "0.4.2", DeviceStatus::DOWNLOAD_READY, DeviceStatus::SHIPPING, false, false,
       {"Device successfully set to 'SHIPPING'"}, DeviceStatus::SHIPPING},
      {"download-ready to logging, no", "0.4.2", DeviceStatus::DOWNLOAD_READY, DeviceStatus::LOGGING, false, true,
       {"Manually skipped."}, DeviceStatus::DOWNLOAD_READY},
      {"logging to download-ready", "0.4.2", DeviceStatus::LOGGING, DeviceStatus::DOWNLOAD_READY, false, false,
       {"Device successfully set to 'DOWNLOAD_READY'"}, DeviceStatus::DOWNLOAD_READY},
      {"legacy logging to download-ready", "0.3.9", DeviceStatus::LOGGING, DeviceStatus::DOWNLOAD_READY, false, false,
       {"Device successfully set to 'DOWNLOAD_READY'"}, DeviceStatus::DOWNLOAD_READY},
      {"legacy ready to logging", "0.3.9", DeviceStatus::READY, DeviceStatus::LOGGING, true, false,
       {"Synced device time.", "Synced DMS settings.", "Device successfully set to 'LOGGING'"}, DeviceStatus::LOGGING, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dms dms;
    sim::SensorIdentity identity;
    identity.version = c.version;
    LinkedSensor sensor(identity);
    sensor.sensor.set_status(c.from);
    // The logging rows start with a storage that is recording and holds data, to match the status
    // just set.
    if (c.from == DeviceStatus::LOGGING) {
      sensor.sensor.storage().set_state("recording");
      sensor.sensor.storage().record(10);
    }
    // Gives the legacy sensor old records before logging starts; without them the check for an
    // empty chain at the end would prove nothing.
    if (c.version == "0.3.9" && c.to == DeviceStatus::LOGGING) sensor.sensor.storage().record(10);
    Recorder notes;
    SequentialUtilityRunner runner;
    StatusOptions options;
    std::vector<std::string> questions;
    options.ask = [&](const std::string& title, const std::string& message) {
      questions.push_back(title + ": " + message);
      return c.answer;
    };
    // A fixed time in microseconds, 1.8e15, so the sensor's clock can be compared with a known
    // value afterwards.
    options.now_us = [] { return std::int64_t{1'800'000'000'000'000}; };
    options.sync_settings = dms.sync();
    // Waiting between storage polls costs no real time here.
    options.sleep = [](auto) {};
    // The result text is the same when the user declined; the outcome for the sensor is in its own
    // lines and status.
    EXPECT_EQ(run_set_status({device_of(sensor)}, c.to, options, notes, runner), "Status setting finished");
    auto lines = notes.of("TAVO 12:34");
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(sensor.sensor.status(), c.after);
    // Fatal because questions[0] is read next; it also catches a question asked twice.
    ASSERT_EQ(questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_NE(questions[0].find("Device [C0:11:22:33:12:34]"), std::string::npos) << questions[0];
      EXPECT_NE(questions[0].find("\nChanging status will erase all data on device. Continue?"), std::string::npos);
    }
    if (c.clock_and_dms) {
      // The tolerance is 60 seconds in microseconds, which leaves room for the sensor's clock to
      // run on after it was set.
      EXPECT_NEAR(static_cast<double>(sensor.sensor.time_us()), 1.8e15, 60e6);
      EXPECT_EQ(sensor.sensor.permission_key(), "rk-1");
      EXPECT_EQ(sensor.sensor.resource("/cbta/settings")["S0"], 1.5);
      EXPECT_EQ(sensor.sensor.resource("/cbtap1/settings")["Tni_off"], 0.1);
    } else {
      // The key starts empty and only a settings sync fills it, so an empty key shows that no sync
      // took place.
      EXPECT_EQ(sensor.sensor.permission_key(), "");
    }
    if (c.version == "0.3.9" && c.to == DeviceStatus::LOGGING) {
      // Erased and recording again.
      EXPECT_EQ(sensor.sensor.storage().state(), "recording");
      EXPECT_TRUE(sensor.sensor.storage().chain("cbta:d").empty());
    }
    // On legacy firmware the status alone is not enough: the recording itself has to have ended
    // before data is ready for download.
    if (c.version == "0.3.9" && c.to == DeviceStatus::DOWNLOAD_READY) {
      EXPECT_NE(sensor.sensor.storage().state(), "recording");
    }
  }
}

// The question comes before the first connection, so a "no" leaves the connection count at 0 and
// the status at READY. A "yes" connects once and is not followed by a second question.
TEST(SetStatus, FactoryResetAskedOnceBeforeAnySensor) {
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    LinkedSensor sensor;
    Recorder notes;
    SequentialUtilityRunner runner;
    StatusOptions options;
    int asked = 0;
    options.ask = [&](const std::string&, const std::string& message) {
      ++asked;
      EXPECT_EQ(message, FACTORY_RESET_QUESTION);
      return yes;
    };
    std::string result = run_set_status({device_of(sensor)}, DeviceStatus::FACTORY_RESET, options, notes, runner);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(result, yes ? "Status setting finished" : "User aborted change of device state.");
    EXPECT_EQ(sensor.connections(), yes ? 1 : 0);
    EXPECT_EQ(sensor.sensor.status(), yes ? DeviceStatus::FACTORY_RESET : DeviceStatus::READY);
  }
}

TEST(SetStatus, DmsUnreachableStillSetsLogging) {
  LinkedSensor sensor;
  Recorder notes;
  SequentialUtilityRunner runner;
  StatusOptions options;
  // Points at a loopback port where no server is expected, so the sync throws inside the status
  // change.
  options.sync_settings = [](RestClient& client) {
    DeviceManagementServerApi api("t0k3n", "http://127.0.0.1:1/api/v1/");
    sync_dms_settings(client, api);
  };
  run_set_status({device_of(sensor)}, DeviceStatus::LOGGING, options, notes, runner);
  auto lines = notes.of("TAVO 12:34");
  // The connecting line, the clock, the sync error and the success: the error becomes a note, and
  // logging is set all the same.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Synced device time.");
  EXPECT_EQ(lines[2].rfind("Continuing despite DMS sync error: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Device successfully set to 'LOGGING'");
}

TEST(SetStatus, RefusedAndStuckSensors) {
  // A status the sensor refuses.
  {
    LinkedSensor sensor;
    sensor.sensor.set_request_hook([](const std::string& r) {
      // Matches by prefix, since the request text may continue after the path. The rejection is
      // turned into a fixed sentence instead of an "Error: " line.
      if (r.rfind("U /info/settings", 0) == 0) throw BadRequestError("no");
    });
    Recorder notes;
    SequentialUtilityRunner runner;
    run_set_status({device_of(sensor)}, DeviceStatus::SHIPPING, {}, notes, runner);
    EXPECT_EQ(notes.of("TAVO 12:34").back(), "Target device state not allowed or not supported.");
  }
  // A legacy storage that never leaves "erasing": a bounded wait that names what it waited for.
  {
    sim::SensorIdentity identity;
    identity.version = "0.3.1";
    LinkedSensor sensor(identity);
    sim::StorageFaults faults;
    // Keeps the erase that precedes legacy logging from ending, so that only the poll limit can
    // stop the wait.
    faults.never_finish_erase = true;
    sensor.sensor.storage().set_faults(faults);
    Recorder notes;
    SequentialUtilityRunner runner;
    StatusOptions options;
    options.sleep = [](auto) {};
    // Each poll counts as one second in the message, so a limit of 5 gives "after 5 s" although
    // the sleep returns at once.
    options.storage_poll_limit = 5;
    run_set_status({device_of(sensor)}, DeviceStatus::LOGGING, options, notes, runner);
    EXPECT_EQ(notes.of("TAVO 12:34").back(), "Error: The storage was still erasing after 5 s");
  }
  // The same wait, cancelled: it ends at the next poll.
  {
    sim::SensorIdentity identity;
    identity.version = "0.3.1";
    LinkedSensor sensor(identity);
    sim::StorageFaults faults;
    faults.never_finish_erase = true;
    sensor.sensor.storage().set_faults(faults);
    Recorder notes;
    SequentialUtilityRunner runner;
    std::stop_source stop;
    StatusOptions options;
    int polls = 0;
    // The sleep function doubles as the trigger: the first wait passes, the second requests the
    // stop.
    options.sleep = [&](auto) {
      if (++polls == 2) stop.request_stop();
    };
    options.stop = stop.get_token();
    run_set_status({device_of(sensor)}, DeviceStatus::LOGGING, options, notes, runner);
    EXPECT_EQ(notes.of("TAVO 12:34").back(), "Error: Cancelled");
    // A third sleep would mean that the stop was noticed a poll too late.
    EXPECT_EQ(polls, 2);
  }
}

// No question, an empty optional, when nothing is recorded yet or when the change keeps the data:
// going from logging to download-ready, or from download-ready to shipping. The start status picks
// the first sentence, and the third argument appears in the brackets.
TEST(SetStatus, DataLossQuestion) {
  EXPECT_FALSE(data_loss_question(DeviceStatus::READY, DeviceStatus::MEASURING, "A"));
  EXPECT_FALSE(data_loss_question(DeviceStatus::DOWNLOAD_READY, DeviceStatus::SHIPPING, "A"));
  EXPECT_FALSE(data_loss_question(DeviceStatus::LOGGING, DeviceStatus::DOWNLOAD_READY, "A"));
  EXPECT_EQ(data_loss_question(DeviceStatus::DOWNLOAD_READY, DeviceStatus::READY, "AB").value_or(""),
            "Device [AB] has data ready for download.\nChanging status will erase all data on device. Continue?");
  EXPECT_EQ(data_loss_question(DeviceStatus::LOGGING, DeviceStatus::MEASURING, "AB").value_or(""),
            "Device [AB] is logging data.\nChanging status will erase all data on device. Continue?");
}

// The parts compare as numbers: 10 is above 4, so 0.10.0 is not legacy, whereas a text comparison
// would sort it before 0.4.0. The limit itself, 0.4.0, already counts as current.
TEST(SetStatus, LegacyVersions) {
  EXPECT_TRUE(is_legacy_version("0.3.9"));
  EXPECT_FALSE(is_legacy_version("0.4.0"));
  EXPECT_FALSE(is_legacy_version("0.10.0"));
}

TEST(SetStatus, StatusLookupInOrder) {
  std::vector<std::string> texts;
  // The order of the table is part of what is tested, so it must not become a container that sorts
  // by text.
  for (const auto& [t, s] : STATUS_LOOKUP()) texts.push_back(t);
  EXPECT_EQ(texts, (std::vector<std::string>{"Logging", "Download ready", "Measuring", "Shipping", "Ready", "Factory reset"}));
  EXPECT_EQ(status_of_text("Download ready"), DeviceStatus::DOWNLOAD_READY);
  // The whole text has to match, and a status without an entry in the table gives an empty
  // optional.
  EXPECT_FALSE(status_of_text("Downloading"));
}

// ---- sync from the server ----------------------------------------------------------------------

TEST(SyncDms, IntoSensorsWithoutRecordedData) {
  struct Case {
    const char* name;
    DeviceStatus status;
    // Changes the fake server for one row; empty where the standard device and settings will do.
    std::function<void(sim::FakeDms&)> server;
    // Null when any "Error: " line will do, because the wording depends on how the request or the
    // parsing failed.
    const char* last;
  };
  const std::vector<Case> cases = {
      {"ready", DeviceStatus::READY, nullptr, "Device settings updated. Permission: A"},
      {"downloading", DeviceStatus::DOWNLOADING, nullptr, "Error: Cannot sync while device contains logging data."},
      {"logging", DeviceStatus::LOGGING, nullptr, "Error: Cannot sync while device contains logging data."},
      {"a device the server knows by its id's prefix", DeviceStatus::READY,
       [](sim::FakeDms& s) {
         // The sensor of this row reports "TAVO-SIM-9999", which begins with the "TAVO-SIM-99"
         // registered here.
         s.know_every_device("TAVO-SIM-99", {{"rkey", "rk-1"}, {"algorithm", {{"S0", 1}, {"S1", 1}, {"T0offset", 0}, {"T1offset", 0}}}});
       },
       "Device settings updated. Permission: A"},
      {"garbage answer", DeviceStatus::READY, [](sim::FakeDms& s) { s.set_faults({.html = true}); }, nullptr},
      {"token refused", DeviceStatus::READY,
       [](sim::FakeDms& s) { s.set_faults({.refuse_token = true}); }, nullptr},
      {"wrong types", DeviceStatus::READY,
       [](sim::FakeDms& s) {
         // The number 5 as key and the text "x" as S0 must both be kept off the sensor, which the
         // checks after the sync confirm.
         s.add_device({"dev-2", "TAVO-SIM-0002", "TAVO-2", {{"rkey", 5}, {"algorithm", {{"S0", "x"}, {"S1", 1}, {"T0offset", 0}, {"T1offset", 0}}}}});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dms dms;
    sim::SensorIdentity identity;
    // The device id follows from the case name, so renaming either of these two rows would make it
    // test the standard device instead.
    if (std::string(c.name) == "wrong types") identity.device_id = "TAVO-SIM-0002";
    if (std::string(c.name).rfind("a device the server knows", 0) == 0) identity.device_id = "TAVO-SIM-9999";
    // The server is already running at this point; the change has to come before the sync, which
    // is the first to query it.
    if (c.server) c.server(dms.server);
    LinkedSensor sensor(identity);
    sensor.sensor.set_status(c.status);
    Recorder notes;
    SequentialUtilityRunner runner;
    StatusOptions options;
    options.sync_settings = dms.sync();
    EXPECT_EQ(run_sync_dms({device_of(sensor)}, options, notes, runner), "DMS sync finished");
    auto lines = notes.of("TAVO 12:34");
    // The connecting line and one outcome, never a success followed by an error.
    ASSERT_EQ(lines.size(), 2u);
    if (c.last) {
      EXPECT_EQ(lines[1], c.last);
    } else {
      EXPECT_EQ(lines[1].rfind("Error: ", 0), 0u) << lines[1];
    }
    // The null test comes first, since building a string from a null pointer is undefined.
    bool synced = c.last && std::string(c.last).rfind("Device settings", 0) == 0;
    EXPECT_EQ(sensor.sensor.permission_key(), synced ? "rk-1" : "");
    if (!synced) {
      // Still the sensor's default: a failed or refused sync must not leave the calibration
      // changed.
      EXPECT_EQ(sensor.sensor.resource("/cbta/settings")["S0"], 1.02);
    }
  }
}

// Two sensors through the runner: one that drops its link mid-way ends with its error line, the
// other one's lines are all there.
TEST(RunDeviceInfo, OneFailingSensorLeavesTheOther) {
  LinkedSensor good;
  LinkedSensor bad;
  // The link drops while the permission is being read, right after the battery line, which is
  // therefore the last good one. The hook refers to the sensor and so must not outlive it.
  bad.sensor.set_request_hook([&bad](const std::string& r) {
    if (r == "R /perm") bad.cut();
  });
  Recorder notes;
  SequentialUtilityRunner runner;
  // The two names have to differ, because the notes are looked up by device name and the lines
  // would otherwise mix.
  std::string result = run_device_info(DeviceInfo({}), {device_of(good, "good"), device_of(bad, "bad", "C0:11:22:33:AB:CD")},
                                       notes, runner);
  EXPECT_EQ(result, "Device info fetched");
  // Notes under the empty name belong to the run as a whole, here the progress line for each
  // device.
  EXPECT_EQ(notes.of("").front(), "Processing good (Device 1 / 2)");
  EXPECT_EQ(notes.of("")[1], "Processing bad (Device 2 / 2)");
  // The connecting line plus the 14 lines of a full report; the empty channel map changes the text
  // of the channel line but does not remove it.
  EXPECT_EQ(notes.of("good").size(), 15u);
  EXPECT_EQ(notes.of("good").back().rfind("Sensor data: ", 0), 0u);
  auto bad_lines = notes.of("bad");
  ASSERT_GE(bad_lines.size(), 2u);
  EXPECT_EQ(bad_lines[bad_lines.size() - 2], "Battery voltage: 3.950V (87%)");
  EXPECT_EQ(bad_lines.back().rfind("Error: ", 0), 0u);
}

}  // namespace
