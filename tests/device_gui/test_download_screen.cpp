// The Download tab below its widgets: the notes as values, the run's progress and its title, the
// summary line of a sensor's row, and the save folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "device_gui/download/download_screen.hpp"
#include "device_gui/download/export.hpp"

using namespace device_gui;
namespace fs = std::filesystem;

namespace {

// Checks the widget-free half of the Download tab by handing it made-up values and comparing the
// text, fractions and paths that come back. Results built by one helper are folded into a sensor's
// summary line, and start, progress and end calls drive a run's fraction and title. Notes and job
// results are then passed through the forwarder and the reporting runner to show what reaches the
// screen, and when. Only the save folder test touches the disk, in a temporary folder of its own.
DeviceResult result(const char* endpoint, DeviceOutcome outcome, std::string why = {}, bool file = false) {
  DeviceResult r;
  r.device = "TAVO 12:34";
  r.endpoint = endpoint;
  r.outcome = outcome;
  r.why = std::move(why);
  // Only the presence of a path counts in the summary: nothing here creates this file, and two
  // results with one give "2 files saved".
  if (file) r.file = fs::path("/data/x.csv");
  return r;
}

// Name and address match the DownloadDevice values built further down, so a note's device can be
// compared with A directly.
const NoteDevice A{"TAVO 00:01", "C0:00:00:00:00:01"};
const NoteDevice B{"TAVO 00:02", "C0:00:00:00:00:02"};

}  // namespace

TEST(DownloadScreen, TheSummaryLineSaysWhatBecameOfTheSensor) {
  // The summary keeps the part before the colon, "3 buckets could not be read", and drops the
  // check counts and sequence numbers.
  const std::string unread = "3 buckets could not be read: 3 failed their checks (seq 4, 5, 6)";
  struct Case {
    const char* name;
    std::vector<DeviceResult> results;
    std::string line;
  } cases[] = {
      {"both saved",
       {result(PREVIEW_ENDPOINT, DeviceOutcome::saved, {}, true), result(LOGGING_ENDPOINT, DeviceOutcome::saved, {}, true)},
       "2 files saved"},
      {"preview only", {result(PREVIEW_ENDPOINT, DeviceOutcome::saved, {}, true)}, "1 file saved"},
      {"incomplete",
       {result(PREVIEW_ENDPOINT, DeviceOutcome::saved, {}, true), result(LOGGING_ENDPOINT, DeviceOutcome::incomplete, unread, true)},
       "incomplete: 3 buckets could not be read; 2 files saved"},
      {"not download ready",
       {result(PREVIEW_ENDPOINT, DeviceOutcome::skipped, "Device is not in 'Logging' or 'Download ready'. Skip."),
        result(LOGGING_ENDPOINT, DeviceOutcome::skipped, "Device is not 'Download ready'. Skip Logging Data download.")},
       "skipped: not logging or download ready"},
      {"logging data skipped",
       {result(PREVIEW_ENDPOINT, DeviceOutcome::saved, {}, true),
        result(LOGGING_ENDPOINT, DeviceOutcome::skipped, "Device is not 'Download ready'. Skip Logging Data download.")},
       "1 file saved; logging data skipped: not download ready"},
      {"cancelled", {result(PREVIEW_ENDPOINT, DeviceOutcome::cancelled, "cancelled")}, "cancelled"},
      {"failed", {result(PREVIEW_ENDPOINT, DeviceOutcome::failed, "time-out")}, "failed (preview): time-out"},
      {"empty", {result(PREVIEW_ENDPOINT, DeviceOutcome::empty), result(LOGGING_ENDPOINT, DeviceOutcome::empty)},
       "nothing recorded"},
  };
  // The case's name is printed on a mismatch, since all the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(sensor_summary(c.results), c.line) << c.name;

  // A failed upload leaves the outcome at saved: the file still counts, and the upload's error
  // follows it.
  auto uploaded_not = result(PREVIEW_ENDPOINT, DeviceOutcome::saved, {}, true);
  uploaded_not.upload_error = "HTTP 503";
  EXPECT_EQ(sensor_summary({uploaded_not}), "1 file saved; not uploaded: HTTP 503");
}

// Two sensors, preview then logging data: each endpoint of each sensor is a quarter of the run.
TEST(DownloadScreen, TheRunsProgressCoversBothEndpointsOfEverySensor) {
  RunProgress p;
  p.start(false);
  EXPECT_EQ(p.fraction(), 0.0);
  EXPECT_EQ(p.title(), "");
  p.started(A, 1, 2);
  p.started(B, 2, 2);
  // Both sensors have started, yet the title stays with the first one; B takes it over only when
  // its estimate arrives below.
  EXPECT_EQ(p.title(), "Download progress for TAVO 00:01 (Device 1 / 2), preview");
  p.progress(B, 0.5);
  // Half of one quarter: 0.5 / 4 = 0.125.
  EXPECT_DOUBLE_EQ(p.fraction(), 0.125);
  p.message(B, "Estimated download time: 24 s");
  EXPECT_EQ(p.title(), "Download progress for TAVO 00:02 (Device 2 / 2), preview - Estimated download time: 24 s");
  p.progress(B, 0.25);  // a retry reads again from the start: the run does not go back
  EXPECT_DOUBLE_EQ(p.fraction(), 0.125);
  p.ended(A);
  p.ended(B);
  // Two of the four parts have ended, so 2 / 4. B's part counts in full although its last reported
  // progress was 0.25.
  EXPECT_DOUBLE_EQ(p.fraction(), 0.5);
  // A second start for the same sensor moves it on to its logging data; the two parts already
  // ended stay counted.
  p.started(A, 1, 2);  // the logging data begin
  p.started(B, 2, 2);
  EXPECT_DOUBLE_EQ(p.fraction(), 0.5);
  EXPECT_EQ(p.title(), "Download progress for TAVO 00:01 (Device 1 / 2), logging data");
  p.progress(A, 1.0);
  p.ended(B);
  // The two previews give 0.5, A's full progress adds 0.25 without an end call, and B's end adds
  // the last 0.25.
  EXPECT_DOUBLE_EQ(p.fraction(), 1.0);
  p.message(A, "Connecting to device 'TAVO 00:01'");  // only estimates change the title
  EXPECT_EQ(p.title(), "Download progress for TAVO 00:01 (Device 1 / 2), logging data");

  // The same object is used again, so start has to clear the finished run: a leftover 1.0 would
  // break the 0.5 expected below.
  p.start(true);  // a preview run: each sensor is half of it
  p.started(A, 1, 2);
  p.started(B, 2, 2);
  p.ended(A);
  EXPECT_DOUBLE_EQ(p.fraction(), 0.5);
  EXPECT_EQ(p.title(), "Download progress for TAVO 00:01 (Device 1 / 2)");
}

// The path's notes become values, and every job's result is told as soon as the job ends.
TEST(DownloadScreen, NotesAndResultsReachTheScreenAsValues) {
  std::vector<DownloadNote> notes;
  std::mutex mutex;
  // The notes arrive by value and are moved into the list, which the lock guards should the
  // forwarder be called from another thread.
  NoteForwarder forwarder([&](DownloadNote n) {
    std::lock_guard lock(mutex);
    notes.push_back(std::move(n));
  });
  DownloadDevice device{"TAVO 00:01", "C0:00:00:00:00:01", nullptr, nullptr};
  forwarder.text("Download finished");
  forwarder.progress(device, 1.5);  // never past the end
  forwarder.device_started(device, 1, 3);
  forwarder.note(device, "Download complete");
  // The exception is a temporary that is gone after this statement, so the note must carry its own
  // copy of the message and the kind.
  forwarder.failure(device, "There has been an error", std::runtime_error("link lost"));
  // An assertion rather than an expectation, because the lines below index up to notes[4].
  ASSERT_EQ(notes.size(), 5u);
  EXPECT_EQ(std::get<download_note::Text>(notes[0]).text, "Download finished");
  EXPECT_EQ(std::get<download_note::Progress>(notes[1]).value, 1.0);
  EXPECT_EQ(std::get<download_note::Started>(notes[2]).count, 3);
  EXPECT_EQ(std::get<download_note::Message>(notes[3]).device, A);
  const auto& failure = std::get<download_note::Failure>(notes[4]);
  EXPECT_EQ(failure.text, "There has been an error");
  EXPECT_EQ(failure.failure, "link lost");
  EXPECT_EQ(failure.kind, "runtime_error");

  SequentialRunner inner;
  std::vector<std::string> ended;
  ReportingRunner runner(inner, [&](const DownloadDevice& d, const DeviceResult& r) {
    ended.push_back(d.address + " " + outcome_name(r.outcome));
  });
  std::vector<DownloadDevice> devices{device, {"TAVO 00:02", "C0:00:00:00:00:02", nullptr, nullptr}};
  auto results = runner.run(devices, [&](std::size_t i, const DownloadDevice&) {
    // The callback has run i times by now: none before the first job, once before the second.
    EXPECT_EQ(ended.size(), i);  // the earlier job was told before this one starts
    return result(PREVIEW_ENDPOINT, i == 0 ? DeviceOutcome::saved : DeviceOutcome::skipped);
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(ended, (std::vector<std::string>{"C0:00:00:00:00:01 saved", "C0:00:00:00:00:02 skipped"}));
}

TEST(DownloadScreen, TheSaveFolderIsTheSettingOrTheDefaultAndMustBeWritable) {
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return "/home/r/";
    return std::nullopt;
  };
  brivane_firmware_api::InstallationSettings settings;
  EXPECT_EQ(initial_save_folder(settings, env), fs::path("/home/r/Documents/Zintora_Research_Tool"));
  settings.save_folder = "/data//recordings/";
  // Path comparison goes element by element, so the doubled slash makes no difference, but the
  // trailing one does: "/data/recordings" would not be equal.
  EXPECT_EQ(initial_save_folder(settings, env), fs::path("/data/recordings/"));
  EXPECT_EQ(starting_text(true), "Starting preview data download...");
  EXPECT_EQ(starting_text(false), "Starting data download...");

  // The process id keeps test runs going on at the same time apart, and the removal clears what an
  // earlier process with the same id may have left.
  fs::path root = fs::temp_directory_path() / ("tavo-download-screen-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  prepare_save_folder(root / "a" / "b");  // made with its parents, and nothing left behind
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(root / "a" / "b"));
  // The temporary stream closes at the end of the statement, so a regular file stands at this path
  // before a folder is asked for below it.
  std::ofstream(root / "file") << "x";
  try {
    prepare_save_folder(root / "file" / "sub");
    // FAIL returns from the test instead of throwing, so the handler below sees only what
    // prepare_save_folder throws.
    FAIL() << "a file in the way is no folder";
  } catch (const brivane_firmware_api::FileWriteError& e) {
    EXPECT_TRUE(e.not_a_folder()) << e.what();
  }
  fs::remove_all(root);
}
