// Whole downloads from a simulated sensor over the in-memory link: the files and notes of an
// unbroken run, the status checks, the clock offset of a measuring sensor, empty storage, odd
// metadata, an unwritable folder, failed uploads, and links and runs broken at every step, each
// of which must end with the same bytes as an unbroken run and the sensor ready.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "brivane_firmware_api/storage/resume.hpp"
#include "tests/device_gui/download_fixture.hpp"

using namespace device_gui;
using namespace brivane_firmware_api;
using brivane_test::files_in;
using brivane_test::fresh_folder;
using brivane_test::LinkedSensor;
using brivane_test::RecordingNotes;
namespace fs = std::filesystem;

namespace {

// The colons are left out in file names, so this address is found there as C0FFEE012345.
constexpr const char* ADDRESS = "C0:FF:EE:01:23:45";

// The sensor's own layouts: storage format 1 (7 native columns of logging data, 5 of preview).
sim::SensorIdentity identity(std::string version = "1.1.2") {
  sim::SensorIdentity id;
  // The version selects the protocol: "1.1.2" streams the buckets, "1.1.1" reads them one by one.
  // The tests use the pair to run one case over both.
  id.storage.version = std::move(version);
  id.storage.endpoints = {{"cbta:d", 0x0101, 0x0A01, 2, 7, 100000, 0, 2},
                          {"cbta:h", 0x0102, 0x0A01, 3, 5, 1000000, 0, 1},
                          {"__index_", 0x00FF, 0x0B01, 2, 1, 0, 0, 1}};
  // The storage format that the export follows comes from this resource; a sensor that does not
  // have it is treated as format 0, as the metadata test does on purpose.
  id.resources["/cbta/data"] = Json{{"format", 1}};
  return id;
}

DownloadOptions options_for(const fs::path& folder) {
  DownloadOptions o = brivane_test::waitless_options(folder, "Europe/Berlin");
  o.storage.stream_packet_timeout = 5;
  return o;
}

// The stop source is passed by reference because the callbacks in the options request a stop on
// that same object while the run is going on. The runner is local, and the call returns after the
// run has ended.
DownloadRun run_sequential(const std::vector<DownloadDevice>& devices, bool only_history, const DownloadOptions& options,
                           DownloadNotes& notes, std::stop_source& stop) {
  SequentialRunner runner;
  return run_download(devices, only_history, options, notes, runner, stop.get_token());
}

// The connect function holds a reference, so the LinkedSensor must outlive the run. It is called
// again for a new attempt, which linked.connections() counts. The last member is the adapter
// restart, absent here.
DownloadDevice device_on(LinkedSensor& linked) {
  return DownloadDevice{"TAVO 0001", ADDRESS, [&linked] { return linked.connect(); }, nullptr};
}

// Blank lines are kept, which the checks by line number need, since the header ends in one. The
// line break at the end of the text adds no further entry, so the size is the true number of
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The unbroken run's files of a sensor with 12 buckets recorded.
std::map<std::string, std::string> reference_files(const std::string& version) {
  LinkedSensor linked(identity(version));
  linked.sensor.storage().record(12);
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto folder = fresh_folder("reference-" + version);
  RecordingNotes notes;
  std::stop_source cancel;
  DownloadRun run = run_sequential({device_on(linked)}, false, options_for(folder), notes, cancel);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. A failed reference run is reported here before its files are compared with others.
  EXPECT_TRUE(run.all_saved()) << notes.all();
  return files_in(folder);
}

}  // namespace

TEST(DownloadJob, UnbrokenRunSavesBothFilesAndPutsTheSensorBackToReady) {
  LinkedSensor linked(identity());
  linked.sensor.storage().record(12);
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto folder = fresh_folder("unbroken");
  RecordingNotes notes;
  std::stop_source cancel;
  std::vector<std::string> uploaded;
  DownloadOptions options = options_for(folder);
  // Notes the file name and endpoint of an upload, so that the count at the end shows one upload
  // for each of the two files.
  options.upload = [&](const fs::path& file, std::string_view endpoint) {
    uploaded.push_back(fmt::format("{} {}", file.filename().string(), endpoint));
  };
  DownloadRun run = run_sequential({device_on(linked)}, false, options, notes, cancel);

  EXPECT_EQ(run.result, "Download finished");
  ASSERT_TRUE(run.all_saved()) << notes.all();
  EXPECT_EQ(linked.sensor.status(), DeviceStatus::READY);
  auto files = files_in(folder);
  ASSERT_EQ(files.size(), 2u);
  // The working folder holds what a broken run would resume from. Once both files are saved it has
  // to be gone, or a later run would find something to resume.
  EXPECT_FALSE(fs::exists(folder / ".tavo-download"));

  for (const char* endpoint : {"cbta:d", "cbta:h"}) {
    SCOPED_TRACE(endpoint);
    bool preview = std::string(endpoint) == "cbta:h";
    auto truth = linked.sensor.storage().ground_truth(endpoint);
    ASSERT_FALSE(truth.empty());
    // Rebuilds the expected name from the first recorded sample. Dividing microseconds by 1000
    // cuts to milliseconds, and %S prints the fraction because the time point counts milliseconds.
    std::string name = fmt::format("{}Z_C0FFEE012345{}.csv",
                                   date::format("%Y-%m-%dT%H-%M-%S", date::sys_time<std::chrono::milliseconds>(
                                                                         std::chrono::milliseconds(truth.front().time_us / 1000))),
                                   preview ? "_PREVIEW" : "");
    ASSERT_EQ(files.count(name), 1u) << name;
    auto lines = lines_of(files[name]);
    // Fifteen header lines, one column line and one line per sample, so the samples start at index
    // 16.
    ASSERT_EQ(lines.size(), 15 + 1 + truth.size());
    EXPECT_EQ(lines[0], "sep=,");
    EXPECT_EQ(lines[1], "ble_address=C0:FF:EE:01:23:45");
    EXPECT_EQ(lines[2], "device_id=TAVO-SIM-0001");
    EXPECT_EQ(lines[3], "measurement_id=SIM-SUBJECT-01");
    EXPECT_EQ(lines[4], "core_temp=37.0");
    EXPECT_EQ(lines[6], "weight=70");
    EXPECT_EQ(lines[9], "position=1");
    EXPECT_EQ(lines[12], "firmware_channel=1");  // the server's channel id, as the sensor names it
    EXPECT_EQ(lines[13], preview ? PREVIEW_SETTINGS_TEXT : "S0=1.02,S1=0.98,T0off=0,T1off=0,alpha=0.5,mode=2,Tni_off=0");
    EXPECT_EQ(lines[14], "");
    EXPECT_EQ(lines[15], preview ? "time [UTC-OFS=+0100],timestamp [us],temp_a0 [mC],cbt [mC],hr [bpm],hf [W/m2],status"
                                 : "time [UTC-OFS=+0100],timestamp [us],hf_a0 [counts],temp_a0 [mC],status,hr,ax,ay,az,"
                                   "battery_voltage [mV],cbt [mC]");
    // Every sample once, in time order, with its local time (November: UTC+1).
    for (std::size_t i = 0; i < truth.size(); ++i) {
      auto fields = lines[16 + i];
      std::string expected_start =
          local_time_text(truth[i].time_us, date::locate_zone("Europe/Berlin")) + "," + std::to_string(truth[i].time_us) + ",";
      // rfind with position 0 matches only at the start of the line, which makes this a prefix
      // test: local text and timestamp are compared, the measured values are left to the export
      // tests.
      ASSERT_EQ(fields.rfind(expected_start, 0), 0u) << fields;
    }
  }
  for (const char* text : {"Connecting to device 'TAVO 0001'", "Estimated download time: 1 s",
                           "Preview data download from device finished.", "Logging data download from device finished.",
                           "Uploaded data to server.", "Put device into READY mode.", "Download complete",
                           "Preview download complete.", "Download finished"}) {
    EXPECT_TRUE(notes.has(text)) << text << "\n" << notes.all();
  }
  // Joining an empty part adds the closing separator, so the note must name a file directly below
  // the folder.
  EXPECT_TRUE(notes.has_prefix("Data saved as " + (folder / "").string()));
  EXPECT_EQ(uploaded.size(), 2u);
}

TEST(DownloadJob, StatusDecidesWhatIsDownloaded) {
  using S = DeviceStatus;
  // One row per status and endpoint, with the expected outcome and the status left behind. Reading
  // a preview leaves the status as it was; a saved logging download ends in READY. Logging data is
  // refused while the sensor is still LOGGING, and a MEASURING sensor gives its preview only when
  // history download is on.
  struct Case {
    S status;
    const char* endpoint;
    bool history;
    DeviceOutcome outcome;
    const char* note;  // the skip note, if any
    S after;
  };
  const char* not_ready = "Device is not 'Download ready'. Skip Logging Data download.";
  const char* not_logging = "Device is not in 'Logging' or 'Download ready'. Skip.";
  const Case cases[] = {
      {S::READY, "cbta:h", false, DeviceOutcome::skipped, not_logging, S::READY},
      {S::SHIPPING, "cbta:h", true, DeviceOutcome::skipped, not_logging, S::SHIPPING},
      {S::LOGGING, "cbta:h", false, DeviceOutcome::saved, nullptr, S::LOGGING},
      {S::LOGGING, "cbta:d", false, DeviceOutcome::skipped, not_ready, S::LOGGING},
      {S::MEASURING, "cbta:h", false, DeviceOutcome::skipped, not_logging, S::MEASURING},
      {S::MEASURING, "cbta:h", true, DeviceOutcome::saved, nullptr, S::MEASURING},
      {S::DOWNLOAD_READY, "cbta:h", false, DeviceOutcome::saved, nullptr, S::DOWNLOAD_READY},
      {S::DOWNLOAD_READY, "cbta:d", false, DeviceOutcome::saved, nullptr, S::READY},
      // Left "downloading" by a broken run: downloaded again.
      {S::DOWNLOADING, "cbta:d", false, DeviceOutcome::saved, nullptr, S::READY},
      {S::DOWNLOADING, "cbta:h", false, DeviceOutcome::saved, nullptr, S::DOWNLOADING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("status {} {} history {}", static_cast<int>(c.status), c.endpoint, c.history));
    // A new sensor for each case, because a saved logging download changes the status and would
    // otherwise leak into the next row.
    LinkedSensor linked(identity());
    linked.sensor.storage().record(8);
    linked.sensor.set_status(c.status);
    auto folder = fresh_folder("status");
    RecordingNotes notes;
    std::stop_source cancel;
    DownloadOptions options = options_for(folder);
    options.history_download = c.history;
    // Downloads a single endpoint directly, without the two passes of a run, so the status
    // afterwards is the result of this one endpoint.
    DeviceResult r = download_device(device_on(linked), c.endpoint, options, notes, cancel.get_token());
    EXPECT_EQ(r.outcome, c.outcome) << notes.all();
    if (c.note != nullptr) {
      EXPECT_TRUE(notes.has(c.note)) << notes.all();
    }
    // A skipped endpoint must not leave an empty or partial file behind; a saved one leaves
    // exactly one.
    EXPECT_EQ(files_in(folder).size(), c.outcome == DeviceOutcome::saved ? 1u : 0u);
    EXPECT_EQ(linked.sensor.status(), c.after);
  }
}

TEST(DownloadJob, MeasuringSensorsPreviewIsShiftedByTheClockOffset) {
  // Both clocks are fixed, which makes the offset exact: the host's time minus the sensor's is
  // 3600000000 us, one hour. With real clocks the time spent on the request would blur it.
  const std::int64_t sensor_now = 1'700'000'500'000'000;
  const std::int64_t host_ahead = 3'600'000'000;
  LinkedSensor linked(identity(), [=] { return sensor_now; });
  linked.sensor.storage().record(8);
  linked.sensor.set_status(DeviceStatus::MEASURING);
  auto folder = fresh_folder("offset");
  RecordingNotes notes;
  std::stop_source cancel;
  DownloadOptions options = options_for(folder);
  options.history_download = true;
  options.now_us = [=] { return sensor_now + host_ahead; };
  DeviceResult r = download_device(device_on(linked), "cbta:h", options, notes, cancel.get_token());
  ASSERT_EQ(r.outcome, DeviceOutcome::saved) << notes.all();
  auto truth = linked.sensor.storage().ground_truth("cbta:h");
  auto lines = lines_of(brivane_test::read_file(*r.file));
  ASSERT_EQ(lines.size(), 16 + truth.size());
  // The offset has to reach both time columns. If only the local text were shifted, the two
  // columns of a row would name different instants.
  EXPECT_EQ(lines[16].rfind(local_time_text(truth[0].time_us + host_ahead, options.zone) + "," +
                                std::to_string(truth[0].time_us + host_ahead) + ",",
                            0),
            0u)
      << lines[16];
}

TEST(DownloadJob, EmptyStorageSavesNoFileAndStillPutsTheSensorBackToReady) {
  LinkedSensor linked(identity());
  // The status is set without recording anything, so both endpoints are asked and both have
  // nothing to deliver.
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto folder = fresh_folder("empty");
  RecordingNotes notes;
  std::stop_source cancel;
  DownloadRun run = run_sequential({device_on(linked)}, false, options_for(folder), notes, cancel);
  EXPECT_EQ(run.preview.at(0).outcome, DeviceOutcome::empty);
  EXPECT_EQ(run.logging.at(0).outcome, DeviceOutcome::empty);
  // An empty readout is neither a failure nor a saved file. all_saved() is false for it, yet the
  // sensor goes back to READY below, unlike after a failed or incomplete logging download.
  EXPECT_FALSE(run.all_saved());
  EXPECT_TRUE(notes.has("Data downloaded is empty")) << notes.all();
  EXPECT_TRUE(files_in(folder).empty());
  EXPECT_FALSE(fs::exists(folder / ".tavo-download"));
  EXPECT_EQ(linked.sensor.status(), DeviceStatus::READY);
}

TEST(DownloadJob, MissingAndOddMetadataLeaveEmptyValuesWithANote) {
  sim::SensorIdentity id = identity();
  id.resources["/user/settings"] = nullptr;  // 404
  id.resources["/perm"] = Json::array({1, 2});
  id.resources["/cbta/data"] = nullptr;  // format 0
  // S0 and Tni_off are also in the sensor's other settings, so this map overrides two values
  // without moving them: S0 shows 2.5 instead of 1.02 and stays first. The line break in "a\nb"
  // checks that a settings value cannot split the header line.
  id.resources["/cbtap1/settings"] = Json{{"S0", 2.5}, {"Tni_off", "a\nb"}};
  LinkedSensor linked(std::move(id));
  linked.sensor.storage().record(12);
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto folder = fresh_folder("metadata");
  RecordingNotes notes;
  std::stop_source cancel;
  DeviceResult r = download_device(device_on(linked), "cbta:d", options_for(folder), notes, cancel.get_token());
  ASSERT_EQ(r.outcome, DeviceOutcome::saved) << notes.all();
  EXPECT_TRUE(notes.has("'/user/settings' is not available on this device; its header values are left empty"));
  EXPECT_TRUE(notes.has("'/perm' answered no map; its header values are left empty"));
  auto lines = lines_of(brivane_test::read_file(*r.file));
  // A fatal check, because the lines up to index 15 are read below.
  ASSERT_GT(lines.size(), 16u);
  EXPECT_EQ(lines[3], "measurement_id=");
  EXPECT_EQ(lines[10], "permission_level=");
  // A key keeps the place of its first appearance and the value of its last.
  EXPECT_EQ(lines[13], "S0=2.5,S1=0.98,T0off=0,T1off=0,alpha=0.5,mode=2,Tni_off=a b");
  // The 60 compared characters are 21 for the local time, 15 for the timestamp, 15 for hf_a0 and 9
  // for the start of temp_a0. The offset in the name is that of the first sample.
  EXPECT_EQ(lines[15].substr(0, 60), "time [UTC-OFS=+0100],timestamp [us],hf_a0 [counts],temp_a0 [");
}

TEST(DownloadJob, ASaveFolderThatIsNoFolderEndsEachSensorWithItsOwnWordsAndLeavesNoFile) {
  LinkedSensor linked(identity());
  linked.sensor.storage().record(8);
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto parent = fresh_folder("unwritable");
  // A plain file stands where a folder is needed, and the save folder lies below it. The message
  // must name that file and not the "out" below it, since the file is what the user has to move.
  std::ofstream(parent / "not-a-folder") << "x";
  RecordingNotes notes;
  std::stop_source cancel;
  DownloadRun run = run_sequential({device_on(linked)}, false, options_for(parent / "not-a-folder" / "out"), notes, cancel);
  EXPECT_EQ(run.preview.at(0).outcome, DeviceOutcome::failed);
  EXPECT_EQ(run.logging.at(0).outcome, DeviceOutcome::failed);
  EXPECT_TRUE(notes.has(fmt::format("Download failed: {} is not a folder.", (parent / "not-a-folder").string()))) << notes.all();
  // The run itself still comes to its normal end; the failure belongs to the sensor's two results.
  EXPECT_TRUE(notes.has("Download finished"));
  EXPECT_EQ(files_in(parent).size(), 1u);
  // Told before connecting: the sensor's lock has no place either.
  EXPECT_EQ(linked.connections(), 0);
  // Nothing was read: the sensor keeps its data and its state.
  EXPECT_EQ(linked.sensor.status(), DeviceStatus::DOWNLOAD_READY);
}

TEST(DownloadJob, AFileNameTakenByAFolderEndsThatSensorAndTheOthersGoOn) {
  LinkedSensor blocked(identity());
  LinkedSensor other(identity());
  for (auto* linked : {&blocked, &other}) {
    linked->sensor.storage().record(8);
    linked->sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  }
  auto folder = fresh_folder("name-taken");
  // The blocked sensor's logging file name is a folder already (with something in it).
  auto first_us = blocked.sensor.storage().ground_truth("cbta:d").front().time_us;
  const fs::path taken = folder / fmt::format("{}Z_C0FFEE012345.csv",
                                              date::format("%Y-%m-%dT%H-%M-%S", date::sys_time<std::chrono::milliseconds>(
                                                                                    std::chrono::milliseconds(first_us / 1000))));
  fs::create_directories(taken);
  // Something inside the folder makes a replacement visible: a rename over a filled folder fails,
  // and a removal would lose this file.
  std::ofstream(taken / "keep.txt") << "mine";
  RecordingNotes notes;
  std::stop_source cancel;
  DownloadDevice first = device_on(blocked);
  // The second sensor holds the same recording and differs in its address. That gives it a lock
  // and file names of its own, ending in C0FFEE012346, so the taken name does not touch it.
  DownloadDevice second{"TAVO 0002", "C0:FF:EE:01:23:46", [&other] { return other.connect(); }, nullptr};
  DownloadRun run = run_sequential({first, second}, false, options_for(folder), notes, cancel);

  ASSERT_EQ(run.logging.size(), 2u);
  // The preview's name ends in _PREVIEW and is free, so only the logging pass of this sensor
  // fails. Results are kept by device position: index 0 is the blocked sensor in both lists.
  EXPECT_EQ(run.preview.at(0).outcome, DeviceOutcome::saved);
  EXPECT_EQ(run.logging.at(0).outcome, DeviceOutcome::failed);
  EXPECT_NE(run.logging.at(0).why.find(taken.string()), std::string::npos) << run.logging.at(0).why;
  EXPECT_EQ(run.preview.at(1).outcome, DeviceOutcome::saved);
  EXPECT_EQ(run.logging.at(1).outcome, DeviceOutcome::saved);
  EXPECT_FALSE(run.all_saved());
  // The folder and what it holds are untouched; the blocked sensor keeps its recording.
  EXPECT_TRUE(fs::is_directory(taken));
  EXPECT_EQ(files_in(taken).at("keep.txt"), "mine");
  // READY is set only after the logging file is in place. A sensor whose file could not be written
  // must not look finished, because its recording is the sole copy.
  EXPECT_NE(blocked.sensor.status(), DeviceStatus::READY);
  EXPECT_EQ(other.sensor.status(), DeviceStatus::READY);
}

TEST(DownloadJob, AFileThatCannotBeWrittenIsToldApartByItsCause) {
  struct Case {
    int error;
    const char* expected;
  };
  // A full disk keeps the system's words in brackets, EROFS and EACCES share one sentence without
  // them, and an error with no sentence of its own falls back to the path and the system's words.
  // The quoted system texts are those that strerror gives on Linux.
  const Case cases[] = {
      {ENOSPC, "Download failed: the disk is full (/data/x.csv: No space left on device)."},
      {EROFS, "Download failed: /data/x.csv cannot be written (no permission or a read-only folder)."},
      {EACCES, "Download failed: /data/x.csv cannot be written (no permission or a read-only folder)."},
      {ENOTDIR, "Download failed: /data/x.csv is not a folder."},
      {EIO, "Download failed: /data/x.csv: Input/output error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_write_text(FileWriteError("/data/x.csv", c.error, std::strerror(c.error))), c.expected);
  }
}

TEST(DownloadJob, AFailedUploadIsNotedAndTheFileIsKept) {
  LinkedSensor linked(identity());
  linked.sensor.storage().record(8);
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto folder = fresh_folder("upload");
  RecordingNotes notes;
  std::stop_source cancel;
  DownloadOptions options = options_for(folder);
  // Throws after the file was saved. The error must end in upload_error and a note, and must
  // change neither the outcome nor the step that puts the sensor back to READY.
  options.upload = [](const fs::path&, std::string_view) { throw std::runtime_error("connection refused"); };
  DeviceResult r = download_device(device_on(linked), "cbta:d", options, notes, cancel.get_token());
  EXPECT_EQ(r.outcome, DeviceOutcome::saved);
  EXPECT_EQ(r.upload_error, "connection refused");
  EXPECT_TRUE(notes.has("Upload failed: connection refused")) << notes.all();
  EXPECT_FALSE(notes.has("Uploaded data to server."));
  EXPECT_EQ(files_in(folder).size(), 1u);
  EXPECT_EQ(linked.sensor.status(), DeviceStatus::READY);
}

TEST(DownloadJob, ThreeFailedAttemptsLeaveTheDeviceAndTheRunGoesOn) {
  LinkedSensor linked(identity());
  linked.sensor.storage().record(8);
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto folder = fresh_folder("attempts");
  RecordingNotes notes;
  std::stop_source cancel;
  int restarts = 0;
  // Fails before any link exists, so neither endpoint gets as far as a status check. The fourth
  // member counts the adapter restarts between attempts; none follows the third attempt, which
  // gives 2 restarts for each of 2 endpoints.
  DownloadDevice broken{"TAVO 0002", "C0:FF:EE:00:00:02",
                        []() -> std::shared_ptr<RestClient> { throw brivane_firmware_api::IoError("no such port"); },
                        [&] { ++restarts; }};
  // The broken device stands first, so the results at index 1 prove that the run went on after it
  // in both passes.
  DownloadRun run = run_sequential({broken, device_on(linked)}, false, options_for(folder), notes, cancel);
  EXPECT_EQ(run.preview.at(0).outcome, DeviceOutcome::failed);
  EXPECT_EQ(run.logging.at(0).outcome, DeviceOutcome::failed);
  EXPECT_EQ(run.preview.at(1).outcome, DeviceOutcome::saved);
  EXPECT_EQ(run.logging.at(1).outcome, DeviceOutcome::saved);
  EXPECT_EQ(restarts, 4);  // two between the three attempts of each endpoint
  EXPECT_TRUE(notes.has("Restarting adapter and retrying in 10s"));
  EXPECT_TRUE(notes.has("There has been an error no such port")) << notes.all();
  EXPECT_EQ(run.result, "Download finished");
}

// ---- broken links and broken runs ------------------------------------------------------------

namespace {

// One way to break a run. An empty string, a zero or an empty optional means that fault is off.
// The loops below fill name, version, cut_endpoint and cut_after by position, so these four must
// stay first and in this order.
struct Schedule {
  std::string name;
  std::string version = "1.1.2";
  // Cut the link after this many buckets of this endpoint (once).
  std::string cut_endpoint;
  int cut_after = 0;
  // Cut the link when the sensor is asked this (once).
  std::string cut_on_request;
  // The storage drops the link itself after this many streamed buckets.
  std::optional<std::size_t> storage_drop;
  // The program ends (cancel, all memory dropped) after this many buckets of this endpoint, and
  // is started again on the same folder.
  std::string kill_endpoint;
  int kill_after = 0;
};

}  // namespace

TEST(DownloadJob, EveryBrokenScheduleEndsWithTheUnbrokenFilesAndTheSensorReady) {
  std::vector<Schedule> schedules;
  // The sum is 6 + 3 cuts when streaming, 2 with the per-bucket protocol, 2 drops by the storage,
  // 6 cuts on a request, 4 ended programs and 1 mixed case: 24 schedules, above the minimum of 20
  // asserted below.
  for (int n = 1; n <= 6; ++n) schedules.push_back({fmt::format("cut after {} logging buckets", n), "1.1.2", "cbta:d", n});
  for (int n = 1; n <= 3; ++n) schedules.push_back({fmt::format("cut after {} preview buckets", n), "1.1.2", "cbta:h", n});
  for (int n : {2, 5}) {
    schedules.push_back({fmt::format("per-bucket protocol, cut after {} logging buckets", n), "1.1.1", "cbta:d", n});
  }
  // The storage's fault fires in its first stream: the preview's, three buckets long.
  for (std::size_t n : {1u, 2u}) {
    Schedule s{fmt::format("storage drops the link after {} streamed buckets", n)};
    s.storage_drop = n;
    schedules.push_back(s);
  }
  // Written as the sensor reports a request: R or U, the path and, for U, the body. Together they
  // break the link before the data is read, while the metadata is fetched and when the status is
  // written.
  for (const char* request : {"R /info/settings", "U /info/settings {\"s\":6}", "R /version", "R /user/settings",
                              "R /cbtap1/settings", "U /info/settings {\"s\":1}"}) {
    Schedule s{fmt::format("cut on {}", request)};
    s.cut_on_request = request;
    schedules.push_back(s);
  }
  for (auto [endpoint, n] : {std::pair{"cbta:d", 1}, {"cbta:d", 3}, {"cbta:d", 5}, {"cbta:h", 2}}) {
    Schedule s{fmt::format("program ends after {} buckets of {}", n, endpoint)};
    s.kill_endpoint = endpoint;
    s.kill_after = n;
    schedules.push_back(s);
  }
  {
    Schedule s{"program ends after 2 logging buckets, then the link is cut after 2 more"};
    s.kill_endpoint = "cbta:d";
    s.kill_after = 2;
    s.cut_endpoint = "cbta:d";
    // The bucket counter runs on through both runs of a schedule. The first run is stopped at 2,
    // so a cut at 4 falls two buckets into the second run.
    s.cut_after = 4;
    schedules.push_back(s);
  }
  ASSERT_GE(schedules.size(), 20u);

  std::map<std::string, std::map<std::string, std::string>> reference;
  // One unbroken run per protocol, made once and then compared with each schedule of that version.
  for (const char* version : {"1.1.2", "1.1.1"}) reference[version] = reference_files(version);
  ASSERT_EQ(reference["1.1.2"].size(), 2u);
  // Both protocols deliver the same file.
  EXPECT_EQ(reference["1.1.2"], reference["1.1.1"]);

  int index = 0;
  for (const auto& s : schedules) {
    SCOPED_TRACE(s.name);
    LinkedSensor linked(identity(s.version));
    linked.sensor.storage().record(12);
    linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
    if (s.storage_drop) {
      sim::StorageFaults faults;
      faults.drop_link_after_buckets = s.storage_drop;
      linked.sensor.storage().set_faults(faults);
    }
    // Atomic because the hook may be called on a thread other than the test's. exchange returns
    // the old value, so the first matching request alone cuts the link; without that the retry
    // would be cut at the same request again.
    std::atomic<bool> request_cut_done{false};
    if (!s.cut_on_request.empty()) {
      linked.sensor.set_request_hook([&](const std::string& request) {
        std::string wanted = s.cut_on_request;
        // Blanks are taken out of both texts, so the match does not depend on how the JSON body is
        // spaced: {"s": 6} and {"s":6} are the same request.
        std::string compact = request;
        compact.erase(std::remove(compact.begin(), compact.end(), ' '), compact.end());
        wanted.erase(std::remove(wanted.begin(), wanted.end(), ' '), wanted.end());
        if (compact == wanted && !request_cut_done.exchange(true)) linked.cut();
      });
    }
    auto folder = fresh_folder(fmt::format("schedule-{}", index++));
    RecordingNotes notes;
    std::stop_source cancel;
    std::map<std::string, int> buckets;
    bool cut_done = false;
    DownloadOptions options = options_for(folder);
    options.on_bucket = [&](std::string_view endpoint, std::uint64_t) {
      int n = ++buckets[std::string(endpoint)];
      // Compared with == on a counter that only grows, so the stop is requested once, even though
      // the second run uses the same options and callback.
      if (!s.kill_endpoint.empty() && endpoint == s.kill_endpoint && n == s.kill_after) cancel.request_stop();
      if (!s.cut_endpoint.empty() && endpoint == s.cut_endpoint && n == s.cut_after && !cut_done) {
        cut_done = true;
        linked.cut();
      }
    };
    DownloadRun first = run_sequential({device_on(linked)}, false, options, notes, cancel);
    if (!s.kill_endpoint.empty()) {
      EXPECT_TRUE(notes.has("Download cancelled.")) << notes.all();
      // A new program: nothing of the first run's memory, only its folder.
      std::stop_source fresh_cancel;
      RecordingNotes again;
      DownloadRun second = run_sequential({device_on(linked)}, false, options, again, fresh_cancel);
      EXPECT_TRUE(again.has_prefix("Resuming an earlier download: ")) << again.all();
    } else {
      EXPECT_TRUE(first.all_saved()) << notes.all();
      // An unbroken run connects once for each of the two passes, so a third connection proves
      // that the fault really fired and was retried. Without this check a schedule that never
      // broke anything would pass.
      EXPECT_GE(linked.connections(), 3) << notes.all();  // at least one retry
    }
    // Names and bytes are compared together, so a bucket written twice, left out or joined in the
    // wrong order shows here.
    EXPECT_EQ(files_in(folder), reference[s.version]) << notes.all();
    EXPECT_FALSE(fs::exists(folder / ".tavo-download"));
    EXPECT_EQ(linked.sensor.status(), DeviceStatus::READY);
  }
}

// ---- resume only the same recording, and never a silent hole ---------------------------------

namespace {

// The logging file's data rows (after the 16 header and column lines).
std::size_t data_rows(const std::string& file) { return lines_of(file).size() - 16; }

// The first file without _PREVIEW in its name, or empty text if there is none. Two empty texts
// would compare equal, so callers assert first that the files were saved.
std::string logging_file(const std::map<std::string, std::string>& files) {
  for (const auto& [name, content] : files) {
    if (name.find("_PREVIEW") == std::string::npos) return content;
  }
  return {};
}

std::vector<fs::path> set_aside_in(const fs::path& folder) {
  std::vector<fs::path> found;
  // Without this return the directory iterator would throw when no working folder is left.
  if (!fs::exists(folder / ".tavo-download")) return found;
  for (const auto& entry : fs::recursive_directory_iterator(folder / ".tavo-download")) {
    // The mark is searched in the last part of the path, so the entries inside a marked folder are
    // not counted as well.
    if (entry.path().filename().string().find(".set-aside-") != std::string::npos) found.push_back(entry.path());
  }
  return found;
}

// A run killed after `after` logging buckets: its working folder stays behind.
void killed_run(LinkedSensor& linked, const fs::path& folder, int after) {
  RecordingNotes notes;
  std::stop_source stop;
  DownloadOptions options = options_for(folder);
  int n = 0;
  options.on_bucket = [&](std::string_view endpoint, std::uint64_t) {
    // The && order matters: preview buckets do not raise n, so the stop comes after exactly
    // `after` logging buckets, when the preview pass is already over.
    if (endpoint == "cbta:d" && ++n == after) stop.request_stop();
  };
  run_sequential({device_on(linked)}, false, options, notes, stop);
  ASSERT_TRUE(notes.has("Download cancelled.")) << notes.all();
  // The tests that call this damage or outdate the bookmark, so they would prove nothing if the
  // killed run had not left one.
  ASSERT_TRUE(fs::exists(work_folder(folder, ADDRESS, "cbta:d") / "bookmark.json"));
}

}  // namespace

TEST(DownloadJob, AWorkingFolderOfAnotherRecordingIsSetAsideAndTheNewRecordingDownloaded) {
  struct Case {
    const char* name;
    std::string version;
  };
  for (const Case& c : {Case{"streamed", "1.1.2"}, Case{"per bucket", "1.1.1"}}) {
    SCOPED_TRACE(c.name);
    LinkedSensor linked(identity(c.version));
    linked.sensor.storage().record(12);
    linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
    auto folder = fresh_folder(std::string("stale-") + c.version);
    // Leaves a bookmark and three logging buckets of the first recording, which the next run finds
    // in the same folder.
    killed_run(linked, folder, 3);

    // Erased and recording anew: sequence numbers go on counting, so the old bookmark's newest
    // bucket is not above the sensor's newest one.
    linked.sensor.storage().erase_all();
    linked.sensor.storage().record(10);
    // The killed run had already moved the status on, so it is set back to what a finished new
    // recording shows.
    linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
    RecordingNotes notes;
    std::stop_source stop;
    DownloadRun run = run_sequential({device_on(linked)}, false, options_for(folder), notes, stop);
    ASSERT_TRUE(run.all_saved()) << notes.all();
    EXPECT_TRUE(notes.has_prefix("The working files of an earlier download were set aside as ")) << notes.all();
    EXPECT_FALSE(notes.has_prefix("Resuming an earlier download")) << notes.all();

    auto truth = linked.sensor.storage().ground_truth("cbta:d");
    std::string file = brivane_test::read_file(*run.logging.at(0).file);
    // The row count comes first and is fatal, because the loop below reads lines[16 + i]. Leftover
    // rows of the old recording would make the file too long, and a wrong resume would make it too
    // short.
    ASSERT_EQ(data_rows(file), truth.size()) << file;
    auto lines = lines_of(file);
    for (std::size_t i = 0; i < truth.size(); ++i) {
      ASSERT_NE(lines[16 + i].find("," + std::to_string(truth[i].time_us) + ","), std::string::npos) << i;
    }
    // Set aside, never deleted.
    EXPECT_EQ(set_aside_in(folder).size(), 2u);
    EXPECT_EQ(linked.sensor.status(), DeviceStatus::READY);
  }
}

TEST(DownloadJob, DamagedOrForeignWorkingFilesAreSetAsideAndTheFileIsStillRight) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& work)> damage;
  };
  // Changes one value in an otherwise valid bookmark, so the store has to notice that value and
  // cannot fall back on a parse error. The file is read in full before it is opened again, since
  // opening it with trunc empties it.
  auto rewrite_bookmark = [](const fs::path& work, const std::function<void(Json&)>& change) {
    Json j = Json::parse(brivane_test::read_file(work / "bookmark.json"));
    change(j);
    std::ofstream(work / "bookmark.json", std::ios::trunc) << j.dump();
  };
  // Each case breaks one thing the resume depends on: complete lines down to the bookmark's
  // position, a readable bookmark, its format number, the device it belongs to, and the digest of
  // the newest bucket.
  const Case cases[] = {
      {"a kept bucket's line is gone (a hole)",
       [](const fs::path& work) {
         auto lines = lines_of(brivane_test::read_file(work / "elements.jsonl"));
         std::ofstream out(work / "elements.jsonl", std::ios::trunc);
         for (std::size_t i = 0; i < lines.size(); ++i) {
           // Leaves out the second of the four kept lines. The newest bucket and the position in
           // the bookmark still fit, so only a check for gaps can find it.
           if (i != 1) out << lines[i] << "\n";
         }
       }},
      {"the lines were cut short", [](const fs::path& work) { fs::resize_file(work / "elements.jsonl", 10); }},
      {"the bookmark is not JSON", [](const fs::path& work) { std::ofstream(work / "bookmark.json") << "{\"format\": 2,"; }},
      {"the bookmark is of another program version",
       [&](const fs::path& work) { rewrite_bookmark(work, [](Json& j) { j["format"] = 1; }); }},
      {"the bookmark is of another sensor",
       [&](const fs::path& work) { rewrite_bookmark(work, [](Json& j) { j["identity"]["device"] = "C0:FF:EE:99:99:99"; }); }},
      {"the newest bucket held other data",
       [&](const fs::path& work) { rewrite_bookmark(work, [](Json& j) { j["identity"]["top_digest"] = "0000000000000000"; }); }},
  };
  auto reference = reference_files("1.1.2");
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedSensor linked(identity());
    linked.sensor.storage().record(12);
    linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
    auto folder = fresh_folder(fmt::format("damaged-{}", index++));
    killed_run(linked, folder, 4);
    c.damage(work_folder(folder, ADDRESS, "cbta:d"));

    RecordingNotes notes;
    std::stop_source stop;
    DownloadRun run = run_sequential({device_on(linked)}, false, options_for(folder), notes, stop);
    ASSERT_TRUE(run.all_saved()) << notes.all();
    EXPECT_TRUE(notes.has_prefix("The working files of an earlier download were set aside as ")) << notes.all();
    // Compares the logging file alone, since the preview was finished before the damage. Equal
    // bytes mean that the whole recording was read again and nothing of the damaged files got into
    // it.
    EXPECT_EQ(logging_file(files_in(folder)), logging_file(reference));
    EXPECT_FALSE(set_aside_in(folder).empty());
    EXPECT_EQ(linked.sensor.status(), DeviceStatus::READY);
  }
}

TEST(DownloadJob, UnreadBucketsAreNeverASilentSuccess) {
  struct Case {
    const char* name;
    std::string version;
    bool broken_chain;  // else: a bucket that fails its checks
  };
  const Case cases[] = {
      {"failed checks, streamed", "1.1.2", false},
      {"failed checks, per bucket", "1.1.1", false},
      {"broken chain, streamed", "1.1.2", true},
      {"broken chain, per bucket", "1.1.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same recording on a sensor without faults tells which buckets there are.
    std::vector<std::uint64_t> chain;
    std::size_t all_rows = 0;
    {
      LinkedSensor probe(identity(c.version));
      probe.sensor.storage().record(12);
      chain = probe.sensor.storage().chain("cbta:d");
      all_rows = probe.sensor.storage().ground_truth("cbta:d").size();
    }
    ASSERT_GE(chain.size(), 6u);
    // With at least six buckets in the chain, the third has two on one side and three or more on
    // the other, so stopping at the fault and skipping over it give different row counts.
    std::uint64_t bad = chain[2];
    LinkedSensor linked(identity(c.version));
    sim::StorageFaults faults;
    if (c.broken_chain) {
      faults.lost = {bad};
    } else {
      faults.bad_payload_crc = {bad};
    }
    linked.sensor.storage().set_faults(faults);
    linked.sensor.storage().record(12);
    linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
    // Confirms that the faults did not change the sequence numbers; otherwise `bad` would name a
    // different bucket than the one chosen from the probe.
    ASSERT_EQ(linked.sensor.storage().chain("cbta:d"), chain);
    // A broken chain: the buckets above the break are read, nothing at or below it. A bucket that
    // fails its checks: every other one.
    std::size_t expected_rows = c.broken_chain
                                    ? all_rows - linked.sensor.storage().ground_truth("cbta:d", bad).size()
                                    : linked.sensor.storage().ground_truth("cbta:d").size();
    // Makes sure the fault really costs rows. If the two counts were equal, a download that hid
    // the loss could pass the row check below.
    ASSERT_LT(expected_rows, all_rows);

    auto folder = fresh_folder("unread");
    RecordingNotes notes;
    std::stop_source stop;
    DownloadRun run = run_sequential({device_on(linked)}, false, options_for(folder), notes, stop);
    const DeviceResult& r = run.logging.at(0);
    EXPECT_EQ(r.outcome, DeviceOutcome::incomplete) << notes.all();
    EXPECT_FALSE(run.all_saved());
    // The file keeps every sample that was read.
    ASSERT_TRUE(r.file) << notes.all();
    EXPECT_EQ(data_rows(brivane_test::read_file(*r.file)), expected_rows);
    // The text up to the bracket of a broken chain is fixed and the reason inside it is left open.
    // The same words must open both a note and the result's `why`, so the user and the caller are
    // told the same.
    std::string expected = c.broken_chain ? fmt::format("1 bucket could not be read: the chain broke at seq {} (", bad)
                                          : fmt::format("1 bucket could not be read: 1 failed their checks (seq {})", bad);
    EXPECT_TRUE(notes.has_prefix(expected)) << expected << "\n" << notes.all();
    EXPECT_EQ(r.why.rfind(expected, 0), 0u) << r.why;
    // Not set to ready: nothing would then offer to erase what could not be read.
    EXPECT_EQ(linked.sensor.status(), DeviceStatus::DOWNLOADING);
    EXPECT_FALSE(notes.has("Put device into READY mode.")) << notes.all();
    EXPECT_TRUE(notes.has_prefix("The device was not put into READY mode")) << notes.all();
    // With one sensor the summary has two lines, the preview's first and the logging data's
    // second.
    auto summary = run.summary();
    ASSERT_EQ(summary.size(), 2u);
    EXPECT_NE(summary[1].find("logging data: incomplete"), std::string::npos) << summary[1];
  }
}

namespace {

// Compared in full with the result's `why`; the note carries the same words after "Download
// refused: ".
constexpr const char* SENSOR_BUSY = "another download of this sensor into this folder is running";

// Notes that also start something when the logging pass begins, after every preview has ended.
struct PassNotes : RecordingNotes {
  std::function<void()> on_logging_pass;
  int starts = 0;
  // Position 1 is reported once per pass, so its second report is the start of the logging pass.
  // The first half of the condition keeps further devices from raising the count.
  void device_started(const DownloadDevice&, int position, int) override {
    if (position == 1 && ++starts == 2 && on_logging_pass) on_logging_pass();
  }
};

}  // namespace

// A second program starts a download into the same folder while the first one is in its preview,
// between its two passes, or in its logging data. The same sensor (by BLE address, or on a road
// without one by the name the road gives it) is refused before it connects; another sensor is
// downloaded beside the first, and neither run disturbs the other.
TEST(DownloadJob, ASensorIsLockedForTheWholeRunAndOtherSensorsGoOnBesideIt) {
  // The values index `moments` below, so both lists must keep the same order.
  enum class When { preview, between_passes, logging };
  struct Case {
    When when;
    bool serial;  // no BLE address: the road's name is the key
    bool same_sensor;
  };
  std::vector<Case> cases;
  // Three moments, two kinds of road and same or other sensor make 12 cases.
  for (When when : {When::preview, When::between_passes, When::logging}) {
    for (bool serial : {false, true}) {
      for (bool same : {true, false}) cases.push_back({when, serial, same});
    }
  }
  const char* moments[] = {"in the preview", "between the passes", "in the logging data"};
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, {} road, {}", moments[static_cast<int>(c.when)], c.serial ? "serial" : "BLE",
                             c.same_sensor ? "the same sensor" : "another sensor"));
    // Returned by pointer because the sensor's address must stay the same: the connect functions
    // made below hold a reference to it.
    auto make_sensor = [](const std::string& device_id) {
      sim::SensorIdentity id = identity();
      id.device_id = device_id;
      auto linked = std::make_unique<LinkedSensor>(std::move(id));
      linked->sensor.storage().record(8);
      linked->sensor.set_status(DeviceStatus::DOWNLOAD_READY);
      return linked;
    };
    auto first = make_sensor("TAVO-SIM-0001");
    // The same sensor is served by a twin here, so that its connections can be counted apart.
    auto second = make_sensor(c.same_sensor ? "TAVO-SIM-0001" : "TAVO-SIM-0002");
    // The number n goes into both the name and the address, so n = 1 twice gives two devices with
    // one lock key, even though two separate simulated sensors serve them. On a serial road the
    // address is empty and the name alone is the key.
    auto device = [&](LinkedSensor& linked, int n) {
      return DownloadDevice{c.serial ? fmt::format("/dev/ttyTAVO{}", n) : fmt::format("TAVO 000{}", n),
                            c.serial ? std::string() : fmt::format("C0:FF:EE:01:23:4{}", n),
                            [&linked] { return linked.connect(); }, nullptr};
    };
    auto folder = fresh_folder(fmt::format("two-programs-{}", index++));

    std::optional<DownloadRun> second_run;
    RecordingNotes second_notes;
    // Runs inside a callback of the first run, which waits in the middle of its work and keeps its
    // locks until the second run has ended. The return at the top is needed because the callback
    // comes for each bucket; the second run has no such callback, so it cannot start a third.
    auto start_second = [&] {
      if (second_run) return;
      std::stop_source stop;
      second_run = run_sequential({device(*second, c.same_sensor ? 1 : 2)}, false, options_for(folder), second_notes, stop);
    };
    PassNotes notes;
    DownloadOptions options = options_for(folder);
    options.on_bucket = [&](std::string_view endpoint, std::uint64_t) {
      if ((c.when == When::preview && endpoint == "cbta:h") || (c.when == When::logging && endpoint == "cbta:d")) {
        start_second();
      }
    };
    if (c.when == When::between_passes) notes.on_logging_pass = start_second;
    std::stop_source stop;
    DownloadRun run = run_sequential({device(*first, 1)}, false, options, notes, stop);

    // Fatal, since the checks below read the second run. If the chosen moment never came, the case
    // would otherwise test nothing.
    ASSERT_TRUE(second_run);
    EXPECT_TRUE(run.all_saved()) << notes.all();
    EXPECT_EQ(first->sensor.status(), DeviceStatus::READY);
    if (c.same_sensor) {
      // Zero connections on the twin show that the refusal comes before connecting, so a sensor in
      // use is not disturbed by a second link.
      EXPECT_EQ(second->connections(), 0) << second_notes.all();
      for (const auto* results : {&second_run->preview, &second_run->logging}) {
        ASSERT_EQ(results->size(), 1u);
        EXPECT_EQ(results->front().outcome, DeviceOutcome::failed);
        EXPECT_EQ(results->front().why, SENSOR_BUSY);
      }
      EXPECT_TRUE(second_notes.has(fmt::format("Download refused: {}", SENSOR_BUSY))) << second_notes.all();
      EXPECT_EQ(second->sensor.status(), DeviceStatus::DOWNLOAD_READY);
      EXPECT_EQ(files_in(folder).size(), 2u);
    } else {
      EXPECT_TRUE(second_run->all_saved()) << second_notes.all();
      EXPECT_EQ(second->sensor.status(), DeviceStatus::READY);
      // Two files for each sensor. With the same sensor the refused run adds none, and the count
      // above stays at two.
      EXPECT_EQ(files_in(folder).size(), 4u);
    }
    // Every lock went with its run.
    EXPECT_FALSE(fs::exists(folder / ".tavo-download"));
  }
}

// A program that reached the same sensor under another name (another serial port, say) passes the
// run's lock, which goes by that name, and is stopped at the working folder, which goes by the
// sensor's own id.
TEST(DownloadJob, ASecondProgramOnTheSameSensorUnderAnotherNameIsStoppedAtTheWorkingFolder) {
  LinkedSensor linked(identity());
  linked.sensor.storage().record(8);
  linked.sensor.set_status(DeviceStatus::DOWNLOAD_READY);
  auto folder = fresh_folder("locked");
  // Another program's download of this sensor's logging data into this folder, through another
  // port: the working folder goes by the device id on a road without a BLE address.
  ResumeStore other = ResumeStore::in_folder(work_folder(folder, "TAVO-SIM-0001", "cbta:d"));
  // Held by `other` until the test ends, so the whole run below meets a taken lock.
  ASSERT_TRUE(other.try_lock());
  ResumeStore same_program = ResumeStore::in_folder(work_folder(folder, "TAVO-SIM-0001", "cbta:d"));
  // flock is per open file: a second open in this process is refused too, as another program is.
  EXPECT_FALSE(same_program.try_lock());

  RecordingNotes notes;
  std::stop_source stop;
  // No BLE address, so the run's lock goes by "/dev/ttyTAVO9", which nobody holds. The device id
  // is known only after connecting, and that is why this refusal comes later than the one in the
  // test above.
  DownloadDevice on_port{"/dev/ttyTAVO9", "", [&linked] { return linked.connect(); }, nullptr};
  DownloadRun run = run_sequential({on_port}, false, options_for(folder), notes, stop);
  // The lock taken above covers the logging folder alone, so the preview is saved and the refusal
  // falls in the second pass.
  EXPECT_EQ(run.preview.at(0).outcome, DeviceOutcome::saved) << notes.all();
  EXPECT_EQ(run.logging.at(0).outcome, DeviceOutcome::failed);
  EXPECT_EQ(run.logging.at(0).why, SENSOR_BUSY);
  // Still DOWNLOAD_READY: the working folder is locked before the status is changed, so the other
  // program's download does not see its sensor moved to another state.
  EXPECT_EQ(linked.sensor.status(), DeviceStatus::DOWNLOAD_READY);
}

namespace {

// A delivered bucket of a readout whose newest bucket is 40; `current` is the next one to read.
BucketStreamElement element(std::uint64_t seq, std::uint64_t current) {
  auto table = std::make_shared<ColumnTable>(DType::s16, 1, 2);
  // Time and first value are made from seq, so buckets differ in content and in digest: seq 37 has
  // time 37000 and value 37.
  table->set_index(DType::ts, {static_cast<std::int64_t>(seq) * 1000});
  table->mutable_values<std::int16_t>()[0] = static_cast<std::int16_t>(seq);
  table->mutable_values<std::int16_t>()[1] = -1;
  BucketStreamElement e;
  e.seq = seq;
  e.data = table;
  // The state as it stands after this bucket was read. element(40, 37) says that 40 is in hand and
  // 37 comes next, so a chain is built by passing the `current` of one call as the seq of the
  // next.
  e.state_json = ReadoutState(ReadoutState::Entries{{"cbta:d", nullptr, 40, current, 0}}).to_json();
  return e;
}

}  // namespace

TEST(ResumeStore, KeepsOnlyWhatItsBookmarkCoversAndRefusesAHole) {
  auto folder = fresh_folder("store");
  ResumeStore store = ResumeStore::in_folder(folder / "w");
  // Begun with current at 40, so nothing is read yet. The bucket below the top and the digest are
  // still unknown; the first add supplies them, as the checks on below_top and top_digest show.
  store.begin(RecordingIdentity{ADDRESS, "cbta:d", 40, std::nullopt, {}},
              ReadoutState(ReadoutState::Entries{{"cbta:d", nullptr, 40, 40, 0}}));
  store.add(element(40, 37));
  store.add(element(37, 33));
  fs::path lines = store.paths().elements;
  // A crash between a bucket's line and its bookmark: the line is there, the bookmark is not.
  std::ofstream(lines, std::ios::app) << encode_element(element(33, 30)) << "\n";
  // ... and a crash in the middle of the next line.
  std::ofstream(lines, std::ios::app) << encode_element(element(30, 20)).substr(0, 25);

  // The bookmark stands at 33, so buckets 40 and 37 are covered. The whole line of 33 and the half
  // line of 30 lie beyond it and must be ignored without an error: both are what a crash leaves
  // behind, and 33 will be read again.
  auto saved = store.load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->state.entry(0).current, 33u);
  EXPECT_EQ(saved->identity.below_top, 37u);
  EXPECT_EQ(saved->identity.top_digest, element_digest(element(40, 37)));
  ASSERT_EQ(saved->elements.size(), 2u);
  EXPECT_EQ(saved->elements[0].seq, 40u);
  EXPECT_EQ(saved->elements[1].seq, 37u);
  EXPECT_EQ(*saved->elements[0].data, *element(40, 37).data);

  // A bucket the bookmark covers but the lines lack: a hole, not a resume.
  std::ofstream(lines, std::ios::trunc) << encode_element(element(40, 37)) << "\n";
  EXPECT_THROW(store.load(), InvalidValue);
  // A damaged line.
  std::ofstream(lines, std::ios::trunc) << "{\"seq\": 40}x\n" << encode_element(element(37, 33)) << "\n";
  EXPECT_THROW(store.load(), InvalidValue);

  fs::path moved = store.set_aside();
  EXPECT_TRUE(fs::exists(moved));
  // After setting aside, the store counts as empty: load returns nothing and does not throw, which
  // lets a run start afresh in the same folder.
  EXPECT_FALSE(store.load());
  store.remove();
  EXPECT_TRUE(fs::exists(moved));  // what was set aside stays for the user
}

// A run that resumed keeps what it took over; interrupted again before it read any newer bucket,
// it leaves a store that the next run resumes from, not one it sets aside as damaged.
TEST(ResumeStore, WhatAResumeKeptStillAddsUpWhenThatRunIsInterruptedToo) {
  auto folder = fresh_folder("store-resumed");
  {
    ResumeStore first = ResumeStore::in_folder(folder / "w");
    first.begin(RecordingIdentity{ADDRESS, "cbta:d", 40, std::nullopt, {}},
                ReadoutState(ReadoutState::Entries{{"cbta:d", nullptr, 40, 40, 0}}));
    first.add(element(40, 37));
    first.add(element(37, 33));
  }
  ResumeStore second = ResumeStore::in_folder(folder / "w");
  auto before = second.load();
  ASSERT_TRUE(before);
  // Writes back what was loaded without adding a newer bucket, which is the state of a resumed run
  // that is interrupted at once.
  second.keep(*before);

  ResumeStore third = ResumeStore::in_folder(folder / "w");
  // Declared outside the assertion, because the macro puts its statement in a block of its own and
  // the value is needed after it.
  std::optional<ResumeStore::Saved> after;
  ASSERT_NO_THROW(after = third.load());
  ASSERT_TRUE(after);
  // A third store has only the files to go by, so equal state and identity prove that keep wrote
  // both, including the digest that the first add had filled in.
  EXPECT_EQ(after->state.to_json(), before->state.to_json());
  EXPECT_EQ(after->identity.to_json(), before->identity.to_json());
  ASSERT_EQ(after->elements.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(after->elements[i].seq, before->elements[i].seq);
    EXPECT_EQ(*after->elements[i].data, *before->elements[i].data);
  }
}
