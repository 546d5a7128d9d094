// The download's bar on a terminal: one bar for the whole run, both passes, that only grows, is
// redrawn below every note, counts a pass that ended in any way as done, and ends at 100 %.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/download_notes.hpp"

namespace {

using device_gui::DeviceOutcome;
using device_gui::DeviceResult;
using device_gui::DownloadDevice;
using tavo_cli::ProgressBar;
using tavo_cli::TerminalNotes;

const DownloadDevice A{"TAVO A", "C0:FF:EE:00:00:0A", nullptr, nullptr};
const DownloadDevice B{"TAVO B", "C0:FF:EE:00:00:0B", nullptr, nullptr};

DeviceResult ended(const DownloadDevice& device, DeviceOutcome outcome) {
  return DeviceResult{device.name, {}, outcome, std::nullopt, {}, {}};
}

// What the terminal shows last: the bar drawn after the last line, if any.
struct Screen {
  int percent = -1;  // -1: no bar below the last line
  std::string label;
};

Screen last_bar(const std::string& err) {
  const std::string draw = "\r\033[K[";
  auto at = err.rfind(draw);
  auto line_end = err.rfind('\n');
  if (at == std::string::npos || (line_end != std::string::npos && line_end > at)) return {};
  std::string bar = err.substr(at + draw.size());
  auto close = bar.find("] ");
  if (close == std::string::npos) return {};
  Screen screen;
  screen.percent = std::stoi(bar.substr(close + 2, 3));
  auto label = bar.find("% ", close);
  if (label != std::string::npos) screen.label = bar.substr(label + 2);
  return screen;
}

struct Step {
  const char* what;
  std::function<void(TerminalNotes&)> call;
  int percent;        // shown after the step
  const char* label;  // a part of the bar's label (null: not checked)
};

// Two sensors through both passes, with the given logging-pass ending of B.
std::vector<Step> two_sensors(std::function<void(TerminalNotes&)> b_logging, int before_b_logging) {
  return {
      {"preview starts", [](TerminalNotes& n) { n.device_started(A, 1, 2); n.device_started(B, 2, 2); }, -1, nullptr},
      {"A half read", [](TerminalNotes& n) { n.progress(A, 0.5); }, 12, "(2 sensors; TAVO A)"},
      {"A saved", [](TerminalNotes& n) { n.saved(A, "/out/a_PREVIEW.csv"); }, 25, "TAVO A"},
      {"A's note", [](TerminalNotes& n) { n.note(A, "Preview download complete."); }, 25, "TAVO A"},
      {"A ended", [](TerminalNotes& n) { n.device_finished(A, ended(A, DeviceOutcome::saved)); }, 25, nullptr},
      {"B saved", [](TerminalNotes& n) { n.saved(B, "/out/b_PREVIEW.csv"); }, 50, "TAVO B"},
      {"B ended", [](TerminalNotes& n) { n.device_finished(B, ended(B, DeviceOutcome::saved)); }, 50, nullptr},
      {"logging data starts", [](TerminalNotes& n) { n.device_started(A, 1, 2); n.device_started(B, 2, 2); }, 50, nullptr},
      {"A's first progress", [](TerminalNotes& n) { n.progress(A, 0.2); }, 55, "TAVO A"},
      {"A saved", [](TerminalNotes& n) { n.saved(A, "/out/a.csv"); }, 75, nullptr},
      {"A ended", [](TerminalNotes& n) { n.device_finished(A, ended(A, DeviceOutcome::saved)); }, before_b_logging, nullptr},
      {"B's logging pass", std::move(b_logging), 100, "TAVO B"},
      {"the run's end", [](TerminalNotes& n) { n.text("Download finished"); }, 100, nullptr},
  };
}

TEST(DownloadNotes, OneBarForTheWholeRunThatEndsAtAHundred) {
  struct Case {
    const char* name;
    int passes;
    std::vector<Step> steps;
    std::vector<std::string> saved;  // the lines on stdout
  };
  const std::vector<Case> cases = {
      {"every pass saved", 2,
       two_sensors([](TerminalNotes& n) {
         n.progress(B, 0.9);
         n.saved(B, "/out/b.csv");
         n.device_finished(B, ended(B, DeviceOutcome::saved));
       }, 75),
       {"/out/a_PREVIEW.csv", "/out/b_PREVIEW.csv", "/out/a.csv", "/out/b.csv"}},
      {"a skipped pass counts as done", 2,
       two_sensors([](TerminalNotes& n) {
         n.note(B, "Device is not 'Download ready'. Skip Logging Data download.");
         n.device_finished(B, ended(B, DeviceOutcome::skipped));
       }, 75),
       {"/out/a_PREVIEW.csv", "/out/b_PREVIEW.csv", "/out/a.csv"}},
      {"a failed pass counts as done, and the failure redraws the bar", 2,
       two_sensors([](TerminalNotes& n) {
         n.progress(B, 0.4);
         n.failure(B, "There has been an error", std::runtime_error("link lost"));
         n.device_finished(B, ended(B, DeviceOutcome::failed));
       }, 75),
       {"/out/a_PREVIEW.csv", "/out/b_PREVIEW.csv", "/out/a.csv"}},
      {"the preview alone", 1,
       {{"preview starts", [](TerminalNotes& n) { n.device_started(A, 1, 1); }, -1, nullptr},
        {"A half read", [](TerminalNotes& n) { n.progress(A, 0.5); }, 50, "(1 sensors; TAVO A)"},
        {"A saved", [](TerminalNotes& n) { n.saved(A, "/out/a_PREVIEW.csv"); }, 100, nullptr},
        {"A ended", [](TerminalNotes& n) { n.device_finished(A, ended(A, DeviceOutcome::saved)); }, 100, nullptr}},
       {"/out/a_PREVIEW.csv"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out, err;
    ProgressBar bar(err, /*terminal=*/true);
    TerminalNotes notes(out, bar, c.passes);
    int shown = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      step.call(notes);
      Screen screen = last_bar(err.str());
      EXPECT_EQ(screen.percent, step.percent) << err.str();
      if (step.label != nullptr) {
        EXPECT_NE(screen.label.find(step.label), std::string::npos) << screen.label;
      }
      EXPECT_GE(screen.percent < 0 ? shown : screen.percent, shown) << "the bar went back";
      shown = std::max(shown, screen.percent);
    }
    notes.finish();
    // The last bar stays on a line of its own, at 100 %.
    std::string text = err.str();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::string last_line = text.substr(0, text.size() - 1);
    last_line = last_line.substr(last_line.rfind('\r') + 1);
    EXPECT_NE(last_line.find("] 100% (" + std::to_string(c.passes == 1 ? 1 : 2) + " sensors)"), std::string::npos)
        << last_line;
    std::vector<std::string> lines;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, c.saved);
  }
}

// A cancelled pass is not done: the bar keeps what was read and does not claim the whole run.
TEST(DownloadNotes, ACancelledRunEndsBelowAHundred) {
  std::ostringstream out, err;
  ProgressBar bar(err, /*terminal=*/true);
  TerminalNotes notes(out, bar, 2);
  notes.device_started(A, 1, 1);
  notes.progress(A, 0.5);
  notes.device_finished(A, ended(A, DeviceOutcome::cancelled));
  EXPECT_EQ(last_bar(err.str()).percent, 25);
  notes.finish();
  EXPECT_NE(err.str().find("]  25% (1 sensors)\n"), std::string::npos) << err.str();
}

// On a pipe or a log file: the notes alone, no bar.
TEST(DownloadNotes, NoBarOffATerminal) {
  std::ostringstream out, err;
  ProgressBar bar(err, /*terminal=*/false);
  TerminalNotes notes(out, bar, 2);
  notes.device_started(A, 1, 1);
  notes.progress(A, 0.5);
  notes.note(A, "Preview download complete.");
  notes.saved(A, "/out/a_PREVIEW.csv");
  notes.finish();
  EXPECT_EQ(err.str(), "[TAVO A] Preview download complete.\n");
  EXPECT_EQ(out.str(), "/out/a_PREVIEW.csv\n");
}

}  // namespace
