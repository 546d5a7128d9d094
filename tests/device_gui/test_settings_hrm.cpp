// The device settings, the subject information and the heart-rate monitors of the Utilities tab,
// without widgets: what the dialogs' fields read as, and the work on simulated sensors of both
// firmware generations over the in-memory link.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device_gui/utilities/hrm.hpp"
#include "device_gui/utilities/settings.hpp"
#include "tests/device_gui/download_fixture.hpp"
#include "tests/device_gui/utility_notes_recorder.hpp"

namespace {

using namespace brivane_firmware_api;
using namespace device_gui;
using brivane_test::LinkedSensor;

using Recorder = brivane_test::UtilityNotesRecorder;

// The opener holds a reference, so the sensor has to outlive the device. It connects only when the
// work calls it, which lets a test prove that a cancelled run never opened a link.
UtilityDevice device_of(LinkedSensor& sensor, std::string name = "S1") {
  return {std::move(name), "C0:11:22:33:12:34", [&sensor] { return sensor.connect(); }};
}

// The lines of one sensor after `work`, without the "Connecting" line.
template <typename Work>
std::vector<std::string> lines_of(LinkedSensor& sensor, Work work) {
  Recorder notes;
  SequentialUtilityRunner runner;
  work(std::vector<UtilityDevice>{device_of(sensor)}, notes, runner);
  // "S1" is the default name given by device_of(), and the two must agree or no lines are found.
  // The lines are read directly after the work returns, so this helper suits a runner that has
  // finished by then.
  auto lines = notes.of("S1");
  // rfind with position 0 can match only at the start, which makes it a prefix test. The line is
  // removed only when it is there, so a run that noted nothing gives an empty list.
  if (!lines.empty() && lines.front().rfind("Connecting", 0) == 0) lines.erase(lines.begin());
  return lines;
}

sim::SensorIdentity older_firmware() {
  sim::SensorIdentity identity;
  // A null resource stands for one the firmware does not have. Without these paths the work has to
  // fall back to "/standby/settings", "/hr/pair" and "/hr/scan", and it has no place for BLE
  // monitors.
  for (const char* p : {"/device/settings", "/hr/ant/pair", "/hr/ant/scan", "/hr/ble/pair", "/hr/ble/scan"}) {
    identity.resources[p] = nullptr;
  }
  return identity;
}

// Polling runs without any real delay and gives up after 10 polls, so a scan that never ends fails
// at once instead of holding up the test.
const HrOptions NO_WAIT{.sleep = [](std::chrono::duration<double>) {}, .max_polls = 10};

// ---- enumerations -------------------------------------------------------------------------------

TEST(SettingsEnums, NumbersAndTexts) {
  // For the algorithm modes the position in the list is also the stored number.
  EXPECT_EQ(algo_mode_choices(), (std::vector<std::string>{"Switch upon HR availability", "Switch upon HR threshold",
                                                           "Always low activity", "Always high activity"}));
  EXPECT_EQ(moxy_mode_choices(),
            (std::vector<std::string>{"Core on tHb and SmO2", "Core on tHb, skin on SmO2", "Disabled"}));
  // Here the position and the number differ: "Disabled" is offered third but has number 1, and the
  // skin variant is offered second but has number 2. An index must therefore be translated before
  // it is written to a sensor.
  EXPECT_EQ(moxy_mode_desc(1), "Disabled");
  EXPECT_EQ(moxy_mode_desc(2), "Core on tHb, skin on SmO2");
  EXPECT_EQ(algo_mode_desc(3), "Always high activity");
  EXPECT_EQ(sex_name(1), "female");
  EXPECT_EQ(position_name(0), "wrist");
  EXPECT_EQ(position_name(2), "chest");
  // Each value lies one step outside its range, such as 4 where the modes run from 0 to 3. A
  // number without a name throws instead of giving a made-up text.
  EXPECT_THROW(algo_mode_desc(4), InvalidValue);
  EXPECT_THROW(moxy_mode_desc(-1), InvalidValue);
  EXPECT_THROW(sex_name(2), InvalidValue);
  EXPECT_THROW(position_name(3), InvalidValue);
}

// ---- the dialogs' fields ---------------------------------------------------------------------------

TEST(DeviceSettingsChoicesRead, ChoicesToTheMap) {
  // Positions in the drop-downs, not the numbers a sensor stores.
  struct Case {
    DeviceSettingsChoices choices;
    Json expected;
  };
  // Standby is stored as "allowed", so entry 0 gives true and entry 1 gives false. A choice that
  // was not made adds no key, and neither does one beyond the list such as hrmode 4, so the
  // sensor's own value is left alone. Comparing whole JSON objects also catches a key that should
  // not be there.
  const std::vector<Case> cases = {
      {{.standby = 1}, Json{{"standby", false}}},
      {{.standby = 0}, Json{{"standby", true}}},
      {{.hrmode = 3}, Json{{"hrmode", 3}}},
      {{.antmox = 1}, Json{{"antmox", 2}}},  // second offered: skin on SmO2
      {{.antmox = 2}, Json{{"antmox", 1}}},
      {{.standby = 0, .antmox = 0}, Json{{"standby", true}, {"antmox", 0}}},
      {{}, Json::object()},
      {{.hrmode = 4}, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    EXPECT_EQ(read_device_settings(c.choices).to_json(), c.expected);
  }
}

TEST(UserSettingsRead, EachFieldWithItsLimits) {
  struct Case {
    const char* name;
    UserSettingsTexts texts;
    Json expected;        // null: refused
    const char* problem;  // the field's message when refused
  };
  // Starts from texts that are all valid and changes only what the case is about. A refusal can
  // then come from that field alone.
  auto with = [](auto change) {
    UserSettingsTexts t{"S1", "30", "70", "180", 0, 2};
    change(t);
    return t;
  };
  // The limits are tried on both sides where it matters: an id of 32 characters is taken and one
  // of 33 is refused, and a weight of 32768 is one more than a signed 16-bit number holds.
  // Surrounding blanks and a plus sign are accepted, so "  +71 " reads as 71, while "1.5" is
  // refused and not rounded.
  const std::vector<Case> cases = {
      {"plain", with([](auto&) {}),
       Json{{"id", "S1"}, {"age", 30}, {"weight", 70}, {"height", 180}, {"sex", 0}, {"pos", 2}}, nullptr},
      {"negative age", with([](auto& t) { t.age = "-5"; }),
       Json{{"id", "S1"}, {"age", -5}, {"weight", 70}, {"height", 180}, {"sex", 0}, {"pos", 2}}, nullptr},
      {"blanks and sign", with([](auto& t) {
         t.weight = "  +71 ";
         t.sex = 1;
         t.pos = 0;
       }),
       Json{{"id", "S1"}, {"age", 30}, {"weight", 71}, {"height", 180}, {"sex", 1}, {"pos", 0}}, nullptr},
      {"age abc", with([](auto& t) { t.age = "abc"; }), nullptr, "Age: not a whole number: abc"},
      {"age 1.5", with([](auto& t) { t.age = "1.5"; }), nullptr, "Age: not a whole number: 1.5"},
      {"empty height", with([](auto& t) { t.height = ""; }), nullptr, "Height (cm): not a whole number: "},
      {"weight too big", with([](auto& t) { t.weight = "32768"; }), nullptr,
       "Weight (kg): out of range -32768 to 32767: 32768"},
      {"empty id", with([](auto& t) { t.id = ""; }), nullptr, "Id: empty; enter the subject or measurement identifier"},
      {"long id", with([](auto& t) { t.id = std::string(33, 'a'); }), nullptr, "Id: longer than 32 characters"},
      {"id of 32", with([](auto& t) { t.id = std::string(32, 'a'); }),
       Json{{"id", std::string(32, 'a')}, {"age", 30}, {"weight", 70}, {"height", 180}, {"sex", 0}, {"pos", 2}},
       nullptr},
      {"control character", with([](auto& t) { t.id = "S\t1"; }), nullptr,
       "Id: only letters, digits, blanks and punctuation of plain ASCII can be stored"},
      {"no position", with([](auto& t) { t.pos = -1; }), nullptr, "Position: no choice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_user_settings(c.texts);
    // The null value marks a refusal and is not the same as an empty object. No settings at all
    // are handed out when one field is bad.
    if (c.expected.is_null()) {
      EXPECT_FALSE(read.settings);
      // The whole description is compared, so a second complaint about a field that was fine would
      // fail here.
      EXPECT_EQ(describe(read.errors), c.problem);
    } else {
      // Stops this test on failure, because the next check dereferences the settings.
      ASSERT_TRUE(read.settings) << describe(read.errors);
      EXPECT_EQ(read.settings->to_json(), c.expected);
    }
  }
  auto defaults = default_user_texts();
  EXPECT_EQ(defaults.id, "");
  EXPECT_EQ(defaults.age, "0");
  EXPECT_EQ(defaults.pos, 2);
}

TEST(PairingEntryRead, AntNumbersAndBleAddresses) {
  struct Case {
    const char* entry;
    std::vector<long> ant;
    std::vector<BleMonitor> ble;
    std::vector<std::string> invalid;
  };
  // ANT numbers run from 1 to 1048575, which is 2^20 - 1, so 0 and 1048576 are refused. The
  // twenty-digit number does not fit 64 bits and must be reported, not wrapped into range. Blank
  // items between commas are skipped, and an address keeps the case it was typed in. One bad item
  // refuses the whole entry: "-5, 12" gives no request although 12 is valid.
  const std::vector<Case> cases = {
      {"123, 12:34:56:78:ab:cd(Strap (left))", {123}, {{"12:34:56:78:ab:cd", "Strap (left)"}}, {}},
      {"  ", {}, {}, {}},
      {"1048575,1, ,70000", {1048575, 1, 70000}, {}, {}},
      {"12:34:56:78:AB:CD", {}, {{"12:34:56:78:AB:CD", ""}}, {}},
      {"0", {}, {}, {"0"}},
      {"1048576", {}, {}, {"1048576"}},
      {"99999999999999999999", {}, {}, {"99999999999999999999"}},
      {"12:34:56:78:AB", {}, {}, {"12:34:56:78:AB"}},
      {"12:34:56:78:AB:CG", {}, {}, {"12:34:56:78:AB:CG"}},
      {"-5, 12", {}, {}, {"-5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto read = read_pairing_request(c.entry);
    EXPECT_EQ(read.invalid, c.invalid);
    // A result carries either a request or a list of refused items, never both, so a caller may
    // decide by the request alone.
    if (c.invalid.empty()) {
      ASSERT_TRUE(read.request);
      EXPECT_EQ(read.request->ant, c.ant);
      EXPECT_EQ(read.request->ble, c.ble);
    } else {
      EXPECT_FALSE(read.request);
    }
  }
}

TEST(PairingCommands, AntFieldsAndBleAddress) {
  // An ANT number has 20 bits. The low 16 go into dev_number as a signed value and the upper 4
  // into the high half of tx_type, whose low half is 1. For 1048575 the low part is 65535, stored
  // as -1, and the upper part is 15, giving 15 * 16 + 1 = 241. For 70000 = 65536 + 4464 the fields
  // are 4464 and 17.
  EXPECT_EQ(ant_pair_command(1048575), (Json{{"cmd", 1}, {"dev_number", -1}, {"tx_type", 241}, {"dev_type", 120}}));
  EXPECT_EQ(ant_pair_command(70000), (Json{{"cmd", 1}, {"dev_number", 4464}, {"tx_type", 17}, {"dev_type", 120}}));
  EXPECT_EQ(ant_pair_command(123), (Json{{"cmd", 1}, {"dev_number", 123}, {"tx_type", 1}, {"dev_type", 120}}));
  // The sensor takes the address without its colons, while the name goes over unchanged.
  EXPECT_EQ(ble_pair_command({"12:34:56:78:ab:cd", "Strap (left)"}),
            (Json{{"cmd", 1}, {"addr", "12345678abcd"}, {"name", "Strap (left)"}}));
  // The way back: -1 is read as 65535, and the upper half of 0x21 is 2, so the number is 2 * 65536
  // + 65535 = 196607.
  EXPECT_EQ(ant_identifier(-1, 0x21), 196607);
}

// ---- device settings on the sensors -------------------------------------------------------------

TEST(DeviceSettingsWork, WritesAndReadsBack) {
  // Each case gives a firmware, the settings to write, the lines expected and the resource that
  // must hold the values afterwards.
  struct Case {
    const char* name;
    sim::SensorIdentity identity;
    DeviceSettingsMap settings;
    std::vector<std::string> lines;
    const char* path;  // where the values must be afterwards
    Json held;
  };
  sim::SensorIdentity refusing;
  // A firmware that answers the update but keeps its old algorithm mode.
  std::vector<Case> cases = {
      {"standby disabled",
       {},
       {.standby = false},
       {"Transferring settings standby=false", "Settings successfully updated."},
       "/device/settings",
       Json{{"standby", false}, {"hrmode", 0}, {"antmox", 0}}},
      {"always high",
       {},
       {.hrmode = AlgoMode::FixedHigh},
       {"Transferring settings hrmode=3", "Settings successfully updated."},
       "/device/settings",
       Json{{"standby", true}, {"hrmode", 3}, {"antmox", 0}}},
      {"skin on SmO2",
       {},
       {.antmox = MoxyMode::SkinTemp},
       {"Transferring settings antmox=2", "Settings successfully updated."},
       "/device/settings",
       Json{{"standby", true}, {"hrmode", 0}, {"antmox", 2}}},
      {"older with standby",
       older_firmware(),
       {.standby = true, .antmox = MoxyMode::CoreTemp},
       {"Transferring settings standby=true, antmox=0", "Updated only 'standby' (other settings not supported)."},
       "/standby/settings",
       Json{{"allowed", true}}},
      {"older without standby",
       older_firmware(),
       {.hrmode = AlgoMode::HRthres},
       {"Transferring settings hrmode=1", "Only 'standby' setting supported, which did not change."},
       "/standby/settings",
       Json{{"allowed", false}}},
  };
  // Adds a case for each algorithm mode, so a mode added to ALGO_MODES is tested without touching
  // the table.
  for (AlgoMode m : ALGO_MODES) {
    cases.push_back(
        {desc(m),
         {},
         {.hrmode = m},
         {"Transferring settings hrmode=" + std::to_string(static_cast<int>(m)), "Settings successfully updated."},
         "/device/settings",
         Json{{"standby", true}, {"hrmode", static_cast<int>(m)}, {"antmox", 0}}});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sensor for each case, so no value written by an earlier one can satisfy a later check.
    LinkedSensor sensor(c.identity);
    auto lines =
        lines_of(sensor, [&](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
          EXPECT_EQ(run_device_settings(c.settings, devices, notes, runner), "Device settings finished");
        });
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(sensor.sensor.resource(c.path), c.held);
  }
}

TEST(DeviceSettingsWork, CancelTouchesNothing) {
  LinkedSensor sensor;
  int requests = 0;
  // Counts the requests of all the cancelled runs below, which share this one sensor.
  sensor.sensor.set_request_hook([&](const std::string&) { ++requests; });
  // There are two ways to cancel: the dialog gives no value at all, or it is confirmed with
  // nothing chosen. Both have to end before a sensor is touched.
  for (const auto& settings : {std::optional<DeviceSettingsMap>(), std::optional(DeviceSettingsMap{})}) {
    Recorder notes;
    SequentialUtilityRunner runner;
    EXPECT_EQ(run_device_settings(settings, {device_of(sensor)}, notes, runner), "Cancelled by user");
    EXPECT_TRUE(notes.of("S1").empty());
  }
  Recorder notes;
  SequentialUtilityRunner runner;
  EXPECT_EQ(run_user_settings(std::nullopt, {device_of(sensor)}, notes, runner), "Cancelled by user");
  EXPECT_EQ(run_hr_pairing(std::nullopt, {device_of(sensor)}, NO_WAIT, notes, runner), "Cancelled by user");
  EXPECT_EQ(requests, 0);
  // No request could still mean that a link was opened and left idle. This shows that the decision
  // falls before connecting.
  EXPECT_EQ(sensor.connections(), 0);
}

TEST(DeviceSettingsWork, ALinkLostMidWriteIsThatSensorsError) {
  LinkedSensor sensor;
  // The hook sees each request as text with a letter and then the path, and "U" stands before the
  // update. Cutting the link at this point loses it after the transfer was announced but before it
  // could be confirmed.
  sensor.sensor.set_request_hook([&sensor](const std::string& r) {
    if (r.rfind("U /device/settings", 0) == 0) sensor.cut();
  });
  auto lines =
      lines_of(sensor, [&](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
        // The run as a whole still ends as finished. The failure belongs to the one sensor and
        // appears among its lines, so other sensors in a run need not suffer from it.
        EXPECT_EQ(run_device_settings(DeviceSettingsMap{.standby = false}, devices, notes, runner),
                  "Device settings finished");
      });
  // Both lines are indexed below, so a wrong count has to stop the test here.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Transferring settings standby=false");
  EXPECT_EQ(lines[1].rfind("Error: ", 0), 0u) << lines[1];
}

// ---- user settings on the sensors ---------------------------------------------------------------

TEST(UserSettingsWork, WritesBothResources) {
  LinkedSensor sensor;
  UserSettingsMap settings{"S7", -5, 80, 175, Sex::male, Position::wrist};
  auto lines =
      lines_of(sensor, [&](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
        EXPECT_EQ(run_user_settings(settings, devices, notes, runner), "User settings finished");
      });
  EXPECT_EQ(lines, std::vector<std::string>{"User settings successfully updated."});
  // The position is not part of this resource. It goes to "/cbta/settings", so one set of user
  // settings takes two writes.
  EXPECT_EQ(sensor.sensor.resource("/user/settings"),
            (Json{{"id", "S7"}, {"age", -5}, {"weight", 80}, {"height", 175}, {"sex", 0}}));
  EXPECT_EQ(sensor.sensor.resource("/cbta/settings")["pos"], 0);
}

TEST(UserSettingsWork, RefusalsAreThatSensorsError) {
  // "prepare" works on a sensor that already exists, which suits hooks. What the firmware lacks
  // has to be settled earlier, in its identity.
  struct Case {
    const char* name;
    std::function<void(LinkedSensor&)> prepare;
    const char* starts;
  };
  const std::vector<Case> cases = {
      {"no user settings", [](LinkedSensor&) {}, "Error: "},
      {"link drops mid-write",
       [](LinkedSensor& l) {
         // Cuts the link at the second write, when the first has already been stored. The message
         // must say which half arrived, since the sensor now holds the new subject with the old
         // position.
         l.sensor.set_request_hook([&l](const std::string& r) {
           if (r.rfind("U /cbta/settings", 0) == 0) l.cut();
         });
       },
       "Error: /user/settings was written, the position was not: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::SensorIdentity identity;
    // Done before the sensor is built from the identity.
    if (std::string(c.name) == "no user settings") identity.resources["/user/settings"] = nullptr;
    LinkedSensor sensor(identity);
    c.prepare(sensor);
    auto lines =
        lines_of(sensor, [&](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
          run_user_settings(UserSettingsMap{"S7", 1, 2, 3, Sex::female, Position::arm}, devices, notes, runner);
        });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.starts, 0), 0u) << lines[0];
  }
}

// ---- heart-rate monitors ----------------------------------------------------------------------------

TEST(HrPairingWork, BothGenerations) {
  struct Case {
    const char* name;
    sim::SensorIdentity identity;
    PairingRequest request;
    std::vector<std::string> lines;
    std::vector<Json> ant;  // the sensor's ANT list afterwards
    std::vector<Json> ble;
  };
  sim::SensorIdentity older_no_clear = older_firmware();
  // This firmware refuses to clear its list in one step, so the work has to remove the monitors
  // one by one. The list is given two of them, and the removals counted below must match.
  older_no_clear.heart_rate.older_clear = false;
  older_no_clear.resources["/hr/pair"] = Json{{"num", 2}};
  older_no_clear.resources["/hr/pair/1"] = Json{{"dev_number", 7}, {"tx_type", 1}};
  // Pairing replaces the sensor's list and does not add to it, so the lists are compared whole and
  // an earlier monitor left over would fail. An empty request is valid and just clears the list.
  // For older firmware the BLE monitors are dropped with a note, and the ANT ones are still
  // paired.
  const std::vector<Case> cases = {
      {"newer, mixed",
       {},
       {{70000}, {{"12:34:56:78:ab:cd", "Strap (left)"}}},
       {"HRMs successfully paired."},
       {Json{{"dev_number", 4464}, {"tx_type", 17}}},
       {Json{{"addr", "12345678abcd"}, {"name", "Strap (left)"}}}},
      {"newer, clear only", {}, {}, {"HRMs successfully paired."}, {}, {}},
      {"older drops BLE",
       older_firmware(),
       {{1048575}, {{"12:34:56:78:ab:cd", ""}}},
       {"FW version does not support BLE HRMs, only pairing ANT.", "HRMs successfully paired."},
       {Json{{"dev_number", -1}, {"tx_type", 241}}},
       {}},
      {"older without clear",
       older_no_clear,
       {{5}, {}},
       {"FW version does not support BLE HRMs, only pairing ANT.", "HRMs successfully paired."},
       {Json{{"dev_number", 5}, {"tx_type", 1}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedSensor sensor(c.identity);
    std::vector<std::string> removals;
    // Notes only the removal commands and has to be set before the work starts. A firmware that
    // can clear its list must not get any of them.
    sensor.sensor.set_request_hook([&](const std::string& r) {
      if (r.find("\"cmd\":2") != std::string::npos) removals.push_back(r);
    });
    auto lines =
        lines_of(sensor, [&](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
          EXPECT_EQ(run_hr_pairing(c.request, devices, NO_WAIT, notes, runner), "HR pairing finished");
        });
    EXPECT_EQ(lines, c.lines);
    // Tells the generation from the identity, because the two keep their ANT list under different
    // paths. at() throws for a path that is not listed, so a misspelt one cannot pass for an older
    // firmware.
    bool older = c.identity.resources.at("/hr/ant/pair").is_null();
    EXPECT_EQ(sensor.sensor.heart_rate().paired(older ? "/hr/pair" : "/hr/ant/pair"), c.ant);
    // The older firmware has no BLE list that could be compared.
    if (!older) {
      EXPECT_EQ(sensor.sensor.heart_rate().paired("/hr/ble/pair"), c.ble);
    }
    // Entry 0 read and removed once per paired monitor.
    EXPECT_EQ(removals.size(), std::string(c.name) == "older without clear" ? 2u : 0u);
  }
}

TEST(HrPairingWork, ASensorThatRefusesIsAnError) {
  sim::SensorIdentity identity;
  identity.heart_rate.older_clear = true;
  LinkedSensor sensor(identity);
  PairingRequest request;
  for (long id = 1; id <= 9; ++id) request.ant.push_back(id);  // one more than the sensor holds
  auto lines =
      lines_of(sensor, [&](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
        run_hr_pairing(request, devices, NO_WAIT, notes, runner);
      });
  // One line and no more: after the error no success may be reported.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error: ", 0), 0u) << lines[0];
  // The sensor's own status code has to reach the user, which sets a refusal apart from a lost
  // link.
  EXPECT_NE(lines[0].find("400"), std::string::npos) << lines[0];
}

TEST(HrPairingWork, ALinkLostAfterTheClearSaysTheListIsPartFilled) {
  LinkedSensor sensor;
  sensor.sensor.set_request_hook([&sensor](const std::string& r) {
    // The brace asks for a body directly after this path, so requests to longer paths below it do
    // not cut the link. By then the list has been cleared and the ANT monitor paired, because ANT
    // comes before BLE.
    if (r.rfind("C /hr/ble/pair {", 0) == 0) sensor.cut();
  });
  auto lines =
      lines_of(sensor, [&](const std::vector<UtilityDevice>& devices, UtilityNotes& notes, UtilityRunner& runner) {
        run_hr_pairing(PairingRequest{{123}, {{"12:34:56:78:ab:cd", "Strap"}}}, devices, NO_WAIT, notes, runner);
      });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error: The pairing list was cleared and holds only 1 of the 2 entered monitors: ", 0), 0u)
      << lines[0];
  // The sensor holds the one monitor that the message counts. The old list is gone, so the user
  // has to learn that pairing must be repeated.
  EXPECT_EQ(sensor.sensor.heart_rate().paired("/hr/ant/pair"),
            (std::vector<Json>{Json{{"dev_number", 123}, {"tx_type", 1}}}));
}

TEST(HrScanningWork, BothGenerationsAndBadSensors) {
  struct Case {
    const char* name;
    sim::SensorIdentity identity;
    std::vector<std::string> lines;
  };
  // An older firmware that also lacks the older heart-rate paths, which leaves no way to scan at
  // all.
  sim::SensorIdentity none = older_firmware();
  none.resources["/hr/pair"] = nullptr;
  none.resources["/hr/scan"] = nullptr;
  sim::SensorIdentity quiet;
  // With no monitors in reach a scan still succeeds and reports zero of each kind; that is not an
  // error.
  quiet.heart_rate.ant_around.clear();
  quiet.heart_rate.ble_around.clear();
  sim::SensorIdentity stuck;
  // The scan would need far more reads than the 10 polls allowed by NO_WAIT, so the poll limit has
  // to end it.
  stuck.heart_rate.scan_reads = 1000;
  sim::SensorIdentity wrong;
  // The device number is a text here. What a sensor sends is checked for its type, and a wrong one
  // becomes that sensor's error and not a crash. The lines expected below show that the ANT
  // results are read before the BLE scan is reported, since the error comes first.
  wrong.heart_rate.ant_around = {Json{{"dev_number", "x"}, {"tx_type", 1}}};
  const std::vector<Case> cases = {
      {"newer",
       {},
       {"ANT scan finished", "BLE scan finished", "ANT devices: 12345, 70000",
        "BLE devices: 12:34:56:78:9A:BC(Polar HRM)", "Discovered HRMs: 2 ANT, 1 BLE"}},
      {"older",
       older_firmware(),
       {"FW version does not support BLE HRMs, only scanning ANT.", "ANT scan finished", "ANT devices: 12345, 70000",
        "Discovered HRMs: 2 ANT"}},
      {"nothing around",
       quiet,
       {"ANT scan finished", "BLE scan finished", "ANT devices: ", "BLE devices: ", "Discovered HRMs: 0 ANT, 0 BLE"}},
      {"no HR", none, {"Error: HR monitors not supported"}},
      {"never ends", stuck, {"Error: The sensor's scan (/hr/ant/scan) did not end after 10 polls"}},
      {"wrong types", wrong, {"ANT scan finished", "Error: \"dev_number\" of /hr/ant/scan/0 is no whole number"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedSensor sensor(c.identity);
    Recorder notes;
    SequentialUtilityRunner runner;
    // Even a sensor that failed leaves the run with the same closing text; success or failure
    // shows only in its lines.
    EXPECT_EQ(run_hr_scanning({device_of(sensor)}, NO_WAIT, notes, runner), "HR scanning finished");
    auto lines = notes.of("S1");
    // Drops the "Connecting" line, which is noted before anything can fail and so is there in each
    // of these cases.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines);
    // Scanning leaves the pairing list as it was.
    if (std::string(c.name) == "newer") {
      EXPECT_EQ(sensor.sensor.heart_rate().paired("/hr/ant/pair").size(), 2u);
      // Two ANT polls of 0.05, then 0.5, then two BLE polls of 0.05.
      ASSERT_EQ(notes.bar.size(), 5u);
      // The small tolerance is needed because steps of 0.05 have no exact binary form.
      EXPECT_NEAR(notes.bar[1], 0.1, 1e-9);
      EXPECT_NEAR(notes.bar[4], 0.6, 1e-9);
    }
  }
}

TEST(HrScanningWork, MachineryFailuresAskForARestart) {
  struct Case {
    // Takes the place of a sensor: opening the link is what fails, so no simulated device is
    // needed.
    std::function<std::shared_ptr<RestClient>()> open;
    const char* line;
  };
  // The lambdas only throw, so their return type is written out; otherwise it would be void and
  // would not fit the function type. An IoError belongs to the link and its own text is shown. A
  // logic_error means the program's own machinery has failed, so the user is told to restart and
  // does not see the internal text.
  const std::vector<Case> cases = {
      {[]() -> std::shared_ptr<RestClient> { throw std::logic_error("the BLE event loop is stopped"); },
       "Error: please restart tool and retry"},
      {[]() -> std::shared_ptr<RestClient> { throw IoError("the link is lost"); }, "Error: the link is lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Recorder notes;
    SequentialUtilityRunner runner;
    EXPECT_EQ(run_hr_scanning({UtilityDevice{"S1", "C0:11:22:33:12:34", c.open}}, NO_WAIT, notes, runner),
              "HR scanning finished");
    // The "Connecting" line is kept in this comparison and shows that it is noted before the
    // opener is called.
    EXPECT_EQ(notes.of("S1"), (std::vector<std::string>{"Connecting to device 'S1'", c.line}));
  }
}

}  // namespace
