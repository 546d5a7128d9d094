// The sample tool's recording work without widgets: the names of the saved files, the counter
// that keeps every earlier file, the CSV form, the retry rules of stop-and-save, and a readout
// that skipped buckets on a simulated sensor.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "brivane_firmware_api/ble/ble.hpp"
#include "brivane_firmware_api/device_gui/sample/record.hpp"
#include "brivane_firmware_api/device_gui/sample/scan_update.hpp"
#include "brivane_firmware_api/rest/rest.hpp"
#include "sim/fleet/fleet.hpp"

using namespace brivane_firmware_api;
using namespace brivane_firmware_api::sample;
namespace fs = std::filesystem;

namespace {

// sys_days counts days from the epoch in UTC, so the result does not depend on the time zone of
// the machine.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
  return date::sys_days(date::year(y) / date::month(m) / date::day(d)) + std::chrono::hours(hh) +
         std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

// A folder of its own for a test, removed with everything in it when the test's scope ends, also
// after a failed ASSERT or an exception caught further out.
struct TempDir {
  TempDir() {
    // The process id keeps test programs running side by side apart, the clock reading keeps
    // folders within one program apart.
    path = fs::temp_directory_path() / ("sample_record_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner rights are added back before removal, since a folder without write permission could
    // not be emptied. Both calls report into `ignored`, because an exception leaving a destructor
    // would end the program.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

std::string read_file(const fs::path& path) {
  // Binary mode keeps line ends as they were written, so a comparison sees the exact bytes.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A RecordNote can hold different kinds of message; only the texts about a device are kept, in
// order and without the device. Counts taken from the result therefore cover all devices of a run
// together.
std::vector<std::string> notes_for(const std::vector<RecordNote>& notes) {
  std::vector<std::string> texts;
  for (const RecordNote& note : notes) {
    if (const auto* device_note = std::get_if<DeviceNote>(&note)) texts.push_back(device_note->text);
  }
  return texts;
}

// In a file name the space of the name becomes "-" and the address loses its colons, giving
// "TAVO-1234" and "C47A11221234", whereas the colon of an endpoint becomes "-".
const SampleDevice SENSOR{"TAVO 12:34", "C4:7A:11:22:12:34"};

}  // namespace

// ---- file names -----------------------------------------------------------------------------------

TEST(RecordFileName, FollowsTheRuleForEveryKindOfEntry) {
  struct Case {
    std::string entry;
    SampleDevice device;
    std::string endpoint;
    bool incomplete;
    std::string expected;
  };
  // The expected parts are date and time, entry, sensor name, address and endpoint, joined by "_";
  // an empty entry keeps its place and leaves two underscores. The literal with \x01 is split in
  // two because the "be" of "bell" would otherwise be read as further hex digits.
  const std::vector<Case> cases = {
      // The normaliser's own examples inside a name.
      {"My file #1 (test)", SENSOR, "cbta:d", false, "240131_0915_My-file-1-test_TAVO-1234_C47A11221234_cbta-d"},
      {"a -- b", SENSOR, "cbta:h", false, "240131_0915_a-b_TAVO-1234_C47A11221234_cbta-h"},
      // Spaces become "-", slashes go: the entry cannot leave the data path.
      {"trial 3/../x", SENSOR, "cbta:d", false, "240131_0915_trial-3x_TAVO-1234_C47A11221234_cbta-d"},
      {"/etc/passwd", SENSOR, "cbta:d", false, "240131_0915_etcpasswd_TAVO-1234_C47A11221234_cbta-d"},
      // NFKC first: a ligature and full-width digits become plain letters and digits.
      {"\xEF\xAC\x81le\xEF\xBC\x91", SENSOR, "cbta:d", false, "240131_0915_file1_TAVO-1234_C47A11221234_cbta-d"},
      // Control characters are removed, a tab counts as white space.
      {"\x01" "bell\x7f\tnext", SENSOR, "cbta:d", false, "240131_0915_bell-next_TAVO-1234_C47A11221234_cbta-d"},
      {"", SENSOR, "cbta:d", false, "240131_0915__TAVO-1234_C47A11221234_cbta-d"},
      {"run", SENSOR, "cbta:d", true, "240131_0915_run_TAVO-1234_C47A11221234_cbta-d_INCOMPLETE_DATA"},
      // The sensor's own name is outside input too.
      {"run", {"../TAVO <x>", "C4:7A:11:22:12:34"}, "a:b:c", false, "240131_0915_run_TAVO-x_C47A11221234_a-b-c"},
  };
  // The 59 seconds check that the time is cut and not rounded: the names say 0915, not 0916.
  const auto saved = utc(2024, 1, 31, 9, 15, 59);
  for (const Case& c : cases) {
    EXPECT_EQ(record_file_name(saved, date::locate_zone("UTC"), c.entry, c.device, c.endpoint, c.incomplete),
              c.expected)
        << "entry: " << c.entry;
  }
}

TEST(RecordFileName, TheTimeIsTheLocalTimeOfSaving) {
  // 07:59 UTC is 09:59 in Berlin in summer and 08:59 in winter.
  const auto* berlin = date::locate_zone("Europe/Berlin");
  EXPECT_EQ(record_file_name(utc(2024, 7, 1, 7, 59, 30), berlin, "x", SENSOR, "e", false),
            "240701_0959_x_TAVO-1234_C47A11221234_e");
  // Half past eleven at night in UTC is already 00:30 of the next day in Berlin, so day, month and
  // year all have to come from local time: 250101.
  EXPECT_EQ(record_file_name(utc(2024, 12, 31, 23, 30, 0), berlin, "x", SENSOR, "e", false),
            "250101_0030_x_TAVO-1234_C47A11221234_e");
}

// ---- never overwriting ----------------------------------------------------------------------------

TEST(WriteNewCsv, ATakenNameGetsTheNextCounterAndEarlierFilesStay) {
  TempDir dir;
  // The first file gets the bare name; counting starts at 1 with the second.
  const std::vector<std::string> expected = {"name.csv", "name_1.csv", "name_2.csv", "name_3.csv"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const fs::path written = write_new_csv(dir.path, "name", "content " + std::to_string(i));
    EXPECT_EQ(written, dir.path / expected[i]);
  }
  // Contents are read back only after all four writes, so a later write that touched an earlier
  // file would show here.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(read_file(dir.path / expected[i]), "content " + std::to_string(i));
  }
}

TEST(WriteNewCsv, AHoleInTheCountersIsFilledAndNoFileIsReplaced) {
  TempDir dir;
  std::ofstream(dir.path / "name.csv") << "first";
  std::ofstream(dir.path / "name_2.csv") << "third";
  // "name_1" is the first free name. For the next call the bare name, 1 and 2 are all taken, so it
  // moves on to 3.
  EXPECT_EQ(write_new_csv(dir.path, "name", "second"), dir.path / "name_1.csv");
  EXPECT_EQ(write_new_csv(dir.path, "name", "fourth"), dir.path / "name_3.csv");
  EXPECT_EQ(read_file(dir.path / "name.csv"), "first");
  EXPECT_EQ(read_file(dir.path / "name_2.csv"), "third");
}

TEST(WriteNewCsv, AFolderThatIsNoFolderIsAnErrorNamingTheFile) {
  TempDir dir;
  // A regular file stands where the folder should be, so nothing can be created beneath it,
  // whatever rights the user running the test has.
  std::ofstream(dir.path / "plain") << "a file, not a folder";
  try {
    write_new_csv(dir.path / "plain", "name", "x");
    FAIL() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("name.csv"), std::string::npos) << e.what();
  }
}

// ---- CSV form ---------------------------------------------------------------------------------------

namespace {

// Builds a bucket as a readout would deliver it. `values` holds the cells row by row, so its size
// should be a multiple of `columns`: four values in two columns make two rows.
BucketStreamElement bucket(std::uint64_t seq, std::int64_t start_us, std::vector<std::int16_t> values,
                           std::size_t columns) {
  auto table = std::make_shared<ColumnTable>(DType::s16, values.size() / columns, columns);
  // Rows lie 250000 microseconds apart, so a bucket of two rows covers half a second and the next
  // one joins on at `start_us` + 500000.
  table->set_time_axis(start_us, 250000);
  auto cells = table->mutable_values<std::int16_t>();
  std::copy(values.begin(), values.end(), cells.begin());
  BucketStreamElement element;
  element.sensor_id = "cbta:d";
  element.seq = seq;
  element.data = table;
  return element;
}

}  // namespace

TEST(RecordCsvText, AnEndpointWithoutDataHoldsOnlyTheSeparatorLine) {
  // Having no buckets is not an error; the text is still a valid start of a file.
  EXPECT_EQ(record_csv_text({}), "sep=,\n");
}

TEST(RecordCsvText, BucketsAreWrittenInSeqOrderInLocalTimeWithTheOffsetInTheHeader) {
  // 2024-07-01 10:00:00 UTC; Berlin is two hours ahead in summer.
  const std::int64_t start = 1719828000LL * 1000000;
  const auto* berlin = date::locate_zone("Europe/Berlin");
  // Newest first, as a readout delivers them.
  const std::string text =
      record_csv_text({bucket(7, start + 500000, {5, 6, -7, 8}, 2), bucket(3, start, {1, 2, 3, 4}, 2)}, berlin);
  // Bucket 3 comes before bucket 7 although it was passed second, and the numbers missing between
  // them do not matter. The header names the columns by index, 0 and 1.
  EXPECT_EQ(text,
            "sep=,\n"
            "UTC-OFS=+0200,0,1\n"
            "2024-07-01 12:00:00.000000,1,2\n"
            "2024-07-01 12:00:00.250000,3,4\n"
            "2024-07-01 12:00:00.500000,5,6\n"
            "2024-07-01 12:00:00.750000,-7,8\n");
}

TEST(RecordCsvText, BucketsThatDoNotLineUpFailWithTheFixedText) {
  const std::int64_t start = 1719828000LL * 1000000;
  try {
    // The buckets disagree in width, two columns against three, and both start at the same time.
    record_csv_text({bucket(1, start, {1, 2}, 2), bucket(2, start, {1, 2, 3}, 3)});
    FAIL() << "no error";
  } catch (const InvalidValue& e) {
    // Only the start of the message is compared. The spelling is part of the fixed text, so it has
    // to change here and in the code together.
    EXPECT_EQ(std::string(e.what()).rfind("Failes to store the data in a csv-file", 0), 0u) << e.what();
  }
}

// ---- retries of stop-and-save -------------------------------------------------------------------

namespace {

struct RetryRun {
  std::vector<RecordNote> notes;
  std::vector<std::chrono::milliseconds> waits;
  int opens = 0;
  std::string result;
  std::string failure;
};

// Runs `read_and_save` on two devices whose channel never opens, because `fail` throws at each
// attempt. The number of opens is thus the number of attempts, and what the run noted, waited for
// and returned is collected for the checks.
RetryRun run_failing(const std::function<void()>& fail, CancelFlag& cancel, bool cancel_in_first_wait = false) {
  RetryRun run;
  RecordOptions options;
  // Takes the place of the real wait: it notes the duration and returns at once, so tests of long
  // pauses finish quickly. The return value tells the caller whether the run was cancelled.
  options.wait = [&](std::chrono::milliseconds duration, const CancelFlag&) {
    run.waits.push_back(duration);
    if (cancel_in_first_wait) cancel.set();  // "Cancel and save" pressed during the wait
    return cancel.is_set();
  };
  OpenChannel open = [&](const SampleDevice&) -> std::shared_ptr<RestClient> {
    // Counted before `fail` throws, otherwise no attempt would be seen. The null return only
    // satisfies the signature.
    ++run.opens;
    fail();
    return nullptr;
  };
  try {
    run.result = read_and_save({SENSOR, {"TAVO 56:78", "C4:7A:11:22:56:78"}}, {"cbta:d"}, "", "x", cancel, open,
                               [&](const RecordNote& note) { run.notes.push_back(note); }, options);
  } catch (const std::exception& e) {
    // An exception that escapes is kept as text, so the notes and waits gathered up to then can
    // still be returned.
    run.failure = e.what();
  }
  return run;
}

int count(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

}  // namespace

TEST(ReadAndSaveRetries, ServerErrorsAreRetriedABoundedNumberOfTimesEachOneShown) {
  for (int status : {500, 502, 504}) {
    CancelFlag cancel;
    const RetryRun run = run_failing(
        [status] { throw_request_error(RequestErrorInfo{std::to_string(status) + " failed", {}, {}, status, {}}); },
        cancel);
    const auto texts = notes_for(run.notes);
    // Read from the default options, which `run_failing` also uses, so the expected counts follow
    // if the default changes.
    const int bound = RecordOptions{}.server_error_retries;
    // Both devices: the first attempt and `bound` retries each, every retry announced.
    EXPECT_EQ(run.opens, 2 * (bound + 1)) << status;
    EXPECT_EQ(count(texts, "Retrying in 2s"), 2 * bound) << status;
    // Giving up is noted once per device, after its last retry has failed.
    EXPECT_EQ(count(texts, "Giving up after " + std::to_string(bound) + " retries"), 2) << status;
    EXPECT_EQ(run.waits, std::vector<std::chrono::milliseconds>(2 * bound, SERVER_ERROR_WAIT)) << status;
    // Giving up on both devices does not fail the operation; the usual closing text is still
    // returned.
    EXPECT_EQ(run.result, "Data saved") << status;
  }
}

TEST(ReadAndSaveRetries, OtherRequestErrorsEndTheDeviceAtOnce) {
  CancelFlag cancel;
  const RetryRun run = run_failing([] { throw_request_error(RequestErrorInfo{"404 Not Found", {}, {}, 404, {}}); },
                                   cancel);
  // One attempt for each of the two devices: a 404 is not retried, but it does not keep the second
  // device from being visited either.
  EXPECT_EQ(run.opens, 2);
  EXPECT_TRUE(run.waits.empty());
  EXPECT_EQ(count(notes_for(run.notes), "There has been a request error: 404 Not Found"), 2);
}

TEST(ReadAndSaveRetries, ValueErrorsAreRetriedThreeTimesTenSecondsApart) {
  CancelFlag cancel;
  const RetryRun run = run_failing([] { throw BleConnectError("Sensor not found"); }, cancel);
  // The constant counts the retries, not the first attempt. With three retries, two devices make
  // eight opens but only six waits.
  EXPECT_EQ(run.opens, 2 * (VALUE_ERROR_ATTEMPTS + 1));
  EXPECT_EQ(run.waits, std::vector<std::chrono::milliseconds>(2 * VALUE_ERROR_ATTEMPTS, VALUE_ERROR_WAIT));
  // The error is noted for the last attempt too, so there is one more note than waits for each
  // device.
  EXPECT_EQ(count(notes_for(run.notes), "There has been an unrecoverable error: Sensor not found"),
            2 * (VALUE_ERROR_ATTEMPTS + 1));
}

TEST(ReadAndSaveRetries, CancelDuringARetryWaitStopsAtOnceAndVisitsNoFurtherDevice) {
  CancelFlag cancel;
  const RetryRun run =
      run_failing([] { throw_request_error(RequestErrorInfo{"502 Bad Gateway", {}, {}, 502, {}}); }, cancel, true);
  // A single open means that neither the pending retry nor the second device was started after the
  // flag was set.
  EXPECT_EQ(run.opens, 1);
  EXPECT_EQ(run.waits.size(), 1u);
  const auto texts = notes_for(run.notes);
  EXPECT_EQ(count(texts, "Retrying in 2s"), 1);
  EXPECT_EQ(count(texts, "Connecting to device"), 1);
}

TEST(ReadAndSaveRetries, TheDefaultWaitEndsAsSoonAsTheFlagIsSet) {
  CancelFlag cancel;
  // The thread may set the flag before or after the wait below begins; both orders have to end it
  // with true.
  std::thread setter([&] { cancel.set(); });
  // An hour's wait: only the flag can end it within the test's time.
  EXPECT_TRUE(cancel.wait_for(std::chrono::hours(1)));
  // A thread that is still joinable when destroyed ends the program, so it is joined before the
  // scope closes.
  setter.join();
}

// ---- a readout that skipped buckets ----------------------------------------------------------------

TEST(ReadAndSaveOnASensor, SkippedBucketsMarkOnlyTheirEndpointsFileIncomplete) {
  sim::SensorFleet fleet(sim::SensorFleet::Options{.seed = 11});
  auto& sensor = fleet.add_sensor();
  auto& storage = sensor.sensor().storage();
  // Faults are written with the bucket: seq 5 is the third bucket of "cbta:d" (two of its buckets
  // for every one of the other endpoints).
  storage.set_faults(sim::StorageFaults{.bad_payload_crc = {5}});
  // Recording has to come after the faults are set, or the damaged bucket would be stored intact.
  storage.record(12);
  const auto chain = storage.chain("cbta:d");
  // Checks the premise of the test. If bucket numbers were dealt out differently, 5 could belong
  // to another endpoint and the file names below would fail for a misleading reason.
  ASSERT_NE(std::find(chain.begin(), chain.end(), 5u), chain.end());

  TempDir dir;
  CancelFlag cancel;
  RecordOptions options;
  options.zone = date::locate_zone("UTC");
  // A fixed clock, so that the names computed below from the same function match those the
  // operation wrote.
  options.now = [] { return utc(2024, 1, 31, 9, 15, 0); };
  options.storage.sleep = [](std::chrono::duration<double>) {};
  std::vector<RecordNote> notes;
  const SampleDevice device{sensor.name(), sensor.address()};
  // "not:there" is asked for on purpose: an endpoint the sensor does not have must not stop the
  // other two from being saved.
  const std::string result = read_and_save(
      {device}, {"cbta:d", "cbta:h", "not:there"}, dir.path.string(), "skip", cancel,
      dongle_channel(fleet.port(), 1.0, 3, TransmissionSettings(230, 8, 512, 8, 2, 1.0)),
      [&](const RecordNote& note) { notes.push_back(note); }, options);
  EXPECT_EQ(result, "Data saved");

  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path)) files.push_back(entry.path().filename().string());
  // A directory is listed in no particular order. Sorted, the "cbta-d" file comes before the
  // "cbta-h" file, as in the expected list.
  std::sort(files.begin(), files.end());
  // Built as if complete; the check adds the marker itself and so shows that only this endpoint
  // carries it.
  const std::string stem = record_file_name(options.now(), options.zone, "skip", device, "cbta:d", false);
  const std::string h_stem = record_file_name(options.now(), options.zone, "skip", device, "cbta:h", false);
  // No file for the endpoint the sensor lacks.
  EXPECT_EQ(files, (std::vector<std::string>{stem + "_INCOMPLETE_DATA.csv", h_stem + ".csv"}));
  fleet.close();
}

TEST(RecordOperationsOnSensors, AnUnsupportedStorageOrAnUnwritableDataPathIsTheDevicesNoteNotACrash) {
  sim::SensorFleet fleet(sim::SensorFleet::Options{.seed = 12});
  auto& good = fleet.add_sensor();
  sim::FleetSensorOptions old_options;
  // This version is what makes the first sensor's storage unreadable for the operations below.
  old_options.storage.version = "2.0.0";
  auto& old = fleet.add_sensor(old_options);
  good.sensor().storage().record(4);
  // The unsupported sensor goes first, so whatever is reported for the good one shows that the
  // loop went on after a failure.
  const std::vector<SampleDevice> devices = {{old.name(), old.address()}, {good.name(), good.address()}};
  const OpenChannel open = dongle_channel(fleet.port(), 1.0, 3, TransmissionSettings(230, 8, 512, 8, 2, 1.0));
  RecordOptions options;
  options.storage.sleep = [](std::chrono::duration<double>) {};
  std::vector<std::chrono::milliseconds> waits;
  options.wait = [&](std::chrono::milliseconds d, const CancelFlag&) {
    waits.push_back(d);
    // False means not cancelled, so the retries run to their limit.
    return false;
  };

  std::vector<RecordNote> notes;
  auto collect = [&](const RecordNote& note) { notes.push_back(note); };
  EXPECT_EQ(update_sensor_list(devices, open, collect, options), "Done");
  std::vector<std::vector<std::string>> lists;
  for (const RecordNote& note : notes) {
    if (const auto* ids = std::get_if<std::vector<std::string>>(&note)) lists.push_back(*ids);
  }
  // Exactly one list, the good sensor's: the other contributes a note but no empty list.
  EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{"cbta:d", "cbta:h"}}));
  const auto texts = notes_for(notes);
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts[1].rfind("There has been an unrecoverable error: ", 0), 0u) << texts[1];
  EXPECT_EQ(texts.back(), "Sensors added");

  // The data path is a file: the device that was read says why its files are missing, and the
  // operation ends with the failure; the device whose storage cannot be read was retried.
  TempDir dir;
  std::ofstream(dir.path / "plain") << "x";
  // `notes` starts afresh for the second operation but `waits` does not, so the later check on it
  // also shows that updating the sensor list never waited.
  notes.clear();
  CancelFlag cancel;
  EXPECT_THROW(read_and_save(devices, {"cbta:d"}, (dir.path / "plain").string(), "run", cancel, open, collect, options),
               std::exception);
  const auto read_texts = notes_for(notes);
  // One device's worth of waits: the unreadable storage was retried, while the failure to write
  // the good sensor's files was not.
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>(VALUE_ERROR_ATTEMPTS, VALUE_ERROR_WAIT));
  EXPECT_EQ(std::count_if(read_texts.begin(), read_texts.end(),
                          [](const std::string& t) { return t.rfind("Unexpected exception: ", 0) == 0; }),
            1);
  // The file that stood in the way of the data path keeps its content.
  EXPECT_EQ(read_file(dir.path / "plain"), "x");
  fleet.close();
}
