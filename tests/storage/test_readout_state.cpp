// The readout bookmark: its JSON form, the schema check of what comes back from a file,
// copy-on-write snapshots, done and progress.

#include <gtest/gtest.h>

#include "brivane_firmware_api/storage/readout.hpp"

using namespace brivane_firmware_api;

namespace {

// Checks the bookmark that lets a readout resume: its JSON form, its schema, its snapshots and its
// progress. The entries built here are fed to ReadoutState either directly as a list or wrapped
// with a version through from_json, and both ways must apply the same checks. An entry counts down
// from top towards end, with current marking how far the readout has come.
Json entry(std::string id, Json top, Json current, Json end, Json columns = nullptr) {
  return Json{{"sensor_id", id}, {"columns", columns}, {"top", top}, {"current", current}, {"end", end}};
}

}  // namespace

TEST(ReadoutState, JsonFormRoundTrips) {
  // One entry has no column selection and the other has one, so both forms of the columns field
  // make the round trip.
  ReadoutState state(Json::array({entry("cbta:d", 120, 80, 20), entry("cbta:h", 50, 50, 0, Json::parse(R"([["a"], [0]])"))}));
  Json expected = Json::parse(R"({"version": 1, "states": [
      {"sensor_id": "cbta:d", "columns": null, "top": 120, "current": 80, "end": 20},
      {"sensor_id": "cbta:h", "columns": [["a"], [0]], "top": 50, "current": 50, "end": 0}]})");
  EXPECT_EQ(state.to_json(), expected);
  EXPECT_EQ(state.to_json().dump(), expected.dump());  // key order is part of the form
  EXPECT_EQ(ReadoutState::from_json(expected).to_json(), expected);
}

TEST(ReadoutState, RefusesWhatBreaksTheSchemaOrTheVersion) {
  EXPECT_THROW(ReadoutState::from_json(Json{{"version", 2}, {"states", Json::array()}}), InvalidValue);
  // Repeats the call to compare the message; the check above already fails if nothing is thrown.
  try {
    ReadoutState::from_json(Json{{"version", 2}, {"states", Json::array()}});
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "version not supported");
  }
  Json extra = entry("x", 1, 1, 0);
  extra["more"] = 1;
  Json missing = entry("x", 1, 1, 0);
  missing.erase("end");
  // After the extra and the missing key come a negative, a fractional and a textual position, then
  // columns with a negative index, a third part or a name that is not a string. Last are an object
  // in place of the list and a numeric sensor_id.
  const Json bad_lists[] = {
      Json::array({extra}),
      Json::array({missing}),
      Json::array({entry("x", -1, 0, 0)}),
      Json::array({entry("x", 1, 0.5, 0)}),
      Json::array({entry("x", "1", 0, 0)}),
      Json::array({entry("x", 1, 0, 0, Json::parse(R"([["a"], [-1]])"))}),
      Json::array({entry("x", 1, 0, 0, Json::parse(R"([["a"], [0], [1]])"))}),
      Json::array({entry("x", 1, 0, 0, Json::parse(R"([[1], [0]])"))}),
      Json::object(),
      Json::array({Json{{"sensor_id", 3}, {"columns", nullptr}, {"top", 1}, {"current", 1}, {"end", 0}}}),
  };
  for (const auto& list : bad_lists) {
    // The extra parentheses matter: without them the statement would declare a variable called
    // list and not build a state from it.
    EXPECT_THROW((ReadoutState(list)), InvalidValue) << list.dump();
    EXPECT_THROW(ReadoutState::from_json(Json{{"version", 1}, {"states", list}}), InvalidValue) << list.dump();
  }
}

TEST(ReadoutState, SnapshotsNeverChangeAfterwards) {
  ReadoutState state(Json::array({entry("a", 10, 10, 0), entry("b", 10, 10, 0)}));
  // Holds on to the list as it is now; updates must put a new list in the state and leave this one
  // alone.
  auto before = state.states();
  Json snapshot = state.to_json();
  // Both calls work on the same state: entry 0 moves to 7, and entry 1 jumps to its end, 0, which
  // gives up whatever was unread.
  state.update_state(0, 7).discard_remaining(1);
  EXPECT_EQ((*before)[0].current, 10u);
  EXPECT_EQ((*before)[1].current, 10u);
  EXPECT_EQ(snapshot["states"][0]["current"], 10);
  EXPECT_EQ(state.entry(0).current, 7u);
  EXPECT_EQ(state.entry(1).current, 0u);
  state.update_state(0);  // no value: nothing changes but the list object
  EXPECT_EQ(state.entry(0).current, 7u);
}

TEST(ReadoutState, DoneAndProgress) {
  struct Case {
    Json entries;
    bool done;
    double progress;
  };
  // Progress is (top - current) / (top - end): for 100, 60 and 50 it is 40 / 50 = 0.8. It stops at
  // 1.0 past the end, and an empty range counts as 1.0, where the formula would divide by zero.
  // With several entries the lowest value counts, so 0.5 and 0.1 give 0.1.
  const Case cases[] = {
      {Json::array(), true, 1.0},
      {Json::array({entry("a", 100, 100, 0)}), false, 0.0},
      {Json::array({entry("a", 100, 75, 0)}), false, 0.25},
      {Json::array({entry("a", 100, 0, 0)}), true, 1.0},
      {Json::array({entry("a", 100, 60, 50)}), false, 0.8},
      {Json::array({entry("a", 100, 40, 50)}), true, 1.0},             // past the end counts as done
      {Json::array({entry("a", 5, 5, 5)}), true, 1.0},                 // an empty range
      {Json::array({entry("a", 100, 50, 0), entry("b", 10, 9, 0)}), false, 0.1},  // the slowest entry
  };
  for (const auto& c : cases) {
    ReadoutState state(c.entries);
    EXPECT_EQ(state.done(), c.done) << c.entries.dump();
    EXPECT_DOUBLE_EQ(state.progress(), c.progress) << c.entries.dump();
  }
}
