// The Update tab's rules without a window: the target (version words, channel choice through the
// server's channel ids and the 'tavo' question), the battery fraction and the failure notes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_gui/update/update_job.hpp"

using namespace device_gui;
using brivane_firmware_api::Json;

namespace {

// The typed word is trimmed before it is compared, so " latest " becomes the empty version just
// like a blank field, while "Latest" differs in case and stays a literal version name.
TEST(UpdateTarget, TheVersionWordLatestAndBlanks) {
  struct Case {
    std::string typed;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"latest", ""}, {" latest ", ""}, {"Latest", "Latest"}, {"", ""}, {" 0.10.0\t", "0.10.0"}, {"1.1.0", "1.1.0"}};
  for (const auto& c : cases) {
    UpdateTarget target = update_target("current", c.typed);
    EXPECT_EQ(target.version, c.version) << c.typed;
    // A draft is allowed exactly when a version was named: "1.1.0" permits one, "latest" and
    // blanks do not.
    EXPECT_EQ(target.allow_draft(), !c.version.empty()) << c.typed;
  }
  EXPECT_EQ(update_target(" beta ", "").channel, " beta ");  // the channel is taken as typed
}

TEST(UpdateTarget, TheChannelComesFromTheChannelMapUnlessOneIsTyped) {
  // The keys are text, yet the sensor may report its channel as the number 1 or the text "1"; both
  // have to reach "stable". Id 99 and a null id have no entry and are refused.
  const ChannelMap map = {{"1", "stable"}, {"3", "tavo"}};
  struct Case {
    std::string typed;
    Json sensor_channel;
    std::string answer;   // to the 'tavo' question
    std::string channel;  // empty: refused
    bool asked;
  };
  const std::vector<Case> cases = {
      {"current", 1, "", "stable", false},
      {"", 1, "", "stable", false},
      {"current", "1", "", "stable", false},
      {"current", 3, "yes", "sorvik", true},
      {"current", 3, "no", "tavo", true},
      {"beta", 99, "", "beta", false},    // typed: no lookup
      {"tavo", 3, "yes", "tavo", false},  // typed: no question
      {"current", 99, "", "", false},
      {"current", Json(), "", "", false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    std::string question;
    // Records the call and returns the case's answer. "yes" gives 'sorvik', "no" keeps 'tavo', and
    // the default handed to the dialog must be "no".
    AskYesNo ask = [&](const std::string& title, const std::string& message, const std::string& def) {
      asked = true;
      EXPECT_EQ(title, "Warning");
      EXPECT_EQ(def, "no");
      question = message;
      return c.answer;
    };
    SCOPED_TRACE(c.typed + " " + c.sensor_channel.dump());
    // A refusal has to be an UpdateRefused: a normal return reaches ADD_FAILURE, and another
    // exception type escapes the catch and fails the test.
    if (c.channel.empty()) {
      try {
        target_channel(c.typed, c.sensor_channel, [&] { return map; }, ask);
        ADD_FAILURE() << "not refused";
      } catch (const UpdateRefused& e) {
        EXPECT_EQ(std::string(e.what()), "Could not lookup current FW channel");
      }
    } else {
      EXPECT_EQ(target_channel(c.typed, c.sensor_channel, [&] { return map; }, ask), c.channel);
    }
    EXPECT_EQ(asked, c.asked);
    if (asked) {
      EXPECT_EQ(question,
                "You are on the channel 'tavo' which is not recommended for research use. The algorithms and features "
                "have been integrated into the new 'sorvik' channel.\n\nDo you want to switch the device to the "
                "'sorvik' channel now?\nSelecting 'No' will leave the device on 'tavo' channel.");
    }
  }
}

// A non-zero "p" wins and is divided by 100, so 87 gives 0.87 although a voltage is there too.
// Otherwise "v" in millivolts decides, 3825 giving 0.5; 3000 and an object with neither field both
// give 0.01 rather than 0.
TEST(UpdateBattery, PercentFirstThenTheVoltage) {
  struct Case {
    Json battery;
    double fraction;
  };
  const std::vector<Case> cases = {
      {{{"v", 3950}, {"p", 87}}, 0.87},
      {{{"v", 3825}}, 0.5},            // "p" missing: from the voltage
      {{{"v", 3825}, {"p", 0}}, 0.5},  // 0 counts as missing
      {{{"v", 3000}}, 0.01},
      {{{"p", 29}}, 0.29},
      {Json::object(), 0.01},
  };
  for (const auto& c : cases) EXPECT_NEAR(battery_fraction(c.battery), c.fraction, 1e-9) << c.battery.dump();
}

// The request error's own text is dropped for a fixed note, whereas a refusal's text is shown
// after "Error: ".
TEST(UpdateFailures, OnlyAFailedPollAsksForARestart) {
  EXPECT_EQ(update_failure_note(brivane_firmware_api::DmsRequestError("poll failed", "cause")),
            "Error: please restart tool and retry");
  EXPECT_EQ(update_failure_note(UpdateRefused("Debug device - please update manually.")),
            "Error: Debug device - please update manually.");
}

}  // namespace
