// SignalStorage against the simulated storage over the in-memory link: versions and features,
// endpoints, control, and readouts that must equal the simulator's ground truth exactly.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/storage/storage_fixture.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::LinkedStorage;
using brivane_test::read_endpoint;
using brivane_test::ReadPlan;

namespace {

// Default simulator options except for the reported version, from which the client decides which
// features it may use.
sim::StorageSimOptions with_version(std::string version) {
  sim::StorageSimOptions o;
  o.version = std::move(version);
  return o;
}

// Replaces the client's pauses with a call that returns at once, so tests that run into retries do
// not wait in real time.
SignalStorage::Options no_sleep() {
  SignalStorage::Options o;
  o.sleep = [](std::chrono::duration<double>) {};
  return o;
}

}  // namespace

TEST(SignalStorage, VersionTableDecidesTheFeatures) {
  struct Case {
    const char* version;
    bool router;
    bool watermark, usage, control, stream;
  };
  // A feature needs the right version, and the stream also needs a router: 1.1.2 without one loses
  // only the stream. 1.1.10 guards against comparing versions as text, where it would sort before
  // 1.1.2 and lose the stream.
  const Case cases[] = {
      {"1.0.7", true, false, false, false, false}, {"1.1.0", true, false, false, false, false},
      {"1.1.1", true, true, true, true, false},    {"1.1.2", true, true, true, true, true},
      {"1.1.2", false, true, true, true, false},   {"1.1.10", true, true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} router={}", c.version, c.router));
    LinkedStorage linked(with_version(c.version));
    SignalStorage storage(linked.connect({}, c.router));
    EXPECT_EQ(storage.have_watermark(), c.watermark);
    EXPECT_EQ(storage.have_storage_usage(), c.usage);
    EXPECT_EQ(storage.have_control_cmd(), c.control);
    EXPECT_EQ(storage.have_bucket_stream(), c.stream);
    // The index endpoint is in the map but never in the list.
    EXPECT_EQ(storage.sensor_list(), (std::vector<std::string>{"cbta:d", "cbta:h"}));
    EXPECT_EQ(storage.endpoints().at("__index_").idh, 0x00FF);
    EXPECT_EQ(storage.idh_to_id().at(0x0102), "cbta:h");
  }
  // A higher minor number is refused just like a higher major one, and already while the client
  // object is being built, before any readout can start.
  for (const char* version : {"1.2.0", "2.0.0"}) {
    LinkedStorage linked(with_version(version));
    try {
      SignalStorage storage(linked.connect());
      ADD_FAILURE() << version << " accepted";
    } catch (const StorageError& e) {
      EXPECT_STREQ(e.what(),
                   "SignalStorage REST API version is not compatible with this library. Please update both the "
                   "device firmware and the library to the latest version.");
    }
  }
}

// By the version table above, 1.1.2 has control commands and 1.1.0 does not. The same calls must
// lead to the same states and errors on both, so callers need not care which way is used.
TEST(SignalStorage, ControlWithAndWithoutControlCommands) {
  for (const char* version : {"1.1.2", "1.1.0"}) {
    SCOPED_TRACE(version);
    LinkedStorage linked(with_version(version));
    linked.storage.record(10);
    SignalStorage storage(linked.connect(), no_sleep());
    EXPECT_EQ(storage.get_state(), "ready");
    storage.record();
    EXPECT_TRUE(storage.is_recording());
    // Passing true ends the recording, so the state goes back to ready.
    storage.record(true);
    EXPECT_EQ(storage.get_state(), "ready");
    storage.record(true);  // not recording: nothing is sent, nothing fails
    storage.erase();
    EXPECT_EQ(storage.get_state(), "ready");
    EXPECT_TRUE(linked.storage.chain("cbta:d").empty());
    // Set on the simulator directly, so that the client meets a storage that is neither ready nor
    // recording and has to refuse.
    linked.storage.set_state("erasing");
    try {
      storage.record();
      ADD_FAILURE() << "recording started while erasing";
    } catch (const StorageError& e) {
      EXPECT_STREQ(e.what(), "Not ready for recording. You might have to erase the storage first.");
    }
  }
}

TEST(SignalStorage, UsageAndWatermark) {
  sim::StorageSimOptions o;
  o.bucket_count = 20;
  o.first_slot = 15;
  LinkedStorage linked(o);
  linked.storage.set_state("recording");
  // Twenty-five buckets do not fit into a ring of twenty. Recording stops with the ring full
  // instead of overwriting the oldest data, which gives the paused state and the usage of 1.0
  // below.
  EXPECT_FALSE(linked.storage.record(25));  // the ring fills up while recording
  SignalStorage storage(linked.connect());
  EXPECT_EQ(storage.get_state(), "paused");
  EXPECT_DOUBLE_EQ(storage.storage_usage_percent(), 1.0);
  EXPECT_EQ(storage.storage_usage_bytes(), 20u * 256u);
  // The watermark is the first sequence number to keep. Numbers start at 1, so the ring holds 1 to
  // 20; a watermark of 6 frees 1 to 5 and leaves 15 of 20 buckets, or 0.75. The freed room also
  // lets the paused recording go on.
  storage.set_watermark(6);
  EXPECT_EQ(storage.get_state(), "recording");
  EXPECT_DOUBLE_EQ(storage.storage_usage_percent(), 0.75);

  LinkedStorage legacy(with_version("1.1.0"));
  SignalStorage old(legacy.connect());
  // Version 1.1.0 offers neither feature, so the calls must throw instead of returning a made-up
  // figure or silently doing nothing.
  EXPECT_THROW(old.storage_usage_percent(), StorageError);
  EXPECT_THROW(old.set_watermark(1), StorageError);
}

// The superseded tail: newest buckets first until enough rows are in, joined oldest row first.
TEST(SignalStorage, TailGivesTheNewestRowsOldestFirst) {
  brivane_test::LogCapture capture(LogLevel::warning);
  LinkedStorage linked;
  linked.storage.record(12);
  const auto truth = linked.storage.ground_truth("cbta:d");
  // Makes sure that ten rows are a real part of the data; with too few rows the checks below could
  // pass on a tail that simply returned everything.
  ASSERT_GT(truth.size(), 40u);
  auto last = [&](std::size_t n) { return std::vector<sim::SimSample>(truth.end() - static_cast<std::ptrdiff_t>(n), truth.end()); };
  SignalStorage storage(linked.connect(), no_sleep());

  auto exact = storage.tail("cbta:d", 10, true);
  ASSERT_TRUE(exact);
  EXPECT_EQ(brivane_test::samples_of(*exact), last(10));

  // Without exact: whole buckets, at least the rows asked for, still the newest ones in order.
  auto whole_buckets = storage.tail("cbta:d", 10);
  ASSERT_TRUE(whole_buckets);
  ASSERT_GE(whole_buckets->rows(), 10u);
  ASSERT_LT(whole_buckets->rows(), truth.size());
  // The number of rows depends on how the buckets were filled, so the expected tail is cut to
  // whatever length came back.
  EXPECT_EQ(brivane_test::samples_of(*whole_buckets), last(whole_buckets->rows()));

  // No length, or more rows asked for than there are: everything.
  for (auto [length, is_exact] : {std::pair<std::optional<std::size_t>, bool>{std::nullopt, false},
                                  {truth.size() + 100, true}}) {
    auto all = storage.tail("cbta:d", length, is_exact);
    ASSERT_TRUE(all);
    EXPECT_EQ(brivane_test::samples_of(*all), truth);
  }
  EXPECT_TRUE(capture.contains("SignalStorage.tail is superseded since 0.3.6: Use readout_initialize instead"));

  LinkedStorage empty;
  SignalStorage nothing(empty.connect(), no_sleep());
  // With nothing recorded the result is empty itself, not a table without rows, so callers must
  // test it before use.
  EXPECT_FALSE(nothing.tail("cbta:d"));
}

TEST(SignalStorage, ReadoutInitializeUsesMarkersAndRefusesUnreadableStorage) {
  LinkedStorage linked;
  linked.storage.record(12);  // d d h i, three times
  SignalStorage storage(linked.connect());
  ReadoutState plain = storage.readout_initialize({"cbta:h", "cbta:d"});
  // Entries follow the order of the requested names, not that of the sequence numbers. With d d h
  // i repeated three times, cbta:d holds 1 2 5 6 9 10 and cbta:h holds 3 7 11, hence the tops 11
  // and 10.
  EXPECT_EQ(plain.entry(0).top, 11u);
  EXPECT_EQ(plain.entry(1).top, 10u);
  EXPECT_EQ(plain.entry(1).end, 0u);
  brivane_test::LogCapture log;
  ReadoutState marked = storage.readout_initialize({"cbta:d"}, std::map<std::string, std::uint64_t>{{"cbta:d", 5}},
                                                   std::map<std::string, std::uint64_t>{{"cbta:d", 6}});
  // A start of 5 below an end of 6 is raised to the end. Nothing is then left to read, so the
  // state is done at once with full progress, and the caller gets a warning instead of an
  // exception.
  EXPECT_EQ(marked.entry(0).top, 6u);
  EXPECT_EQ(marked.entry(0).current, 6u);
  EXPECT_TRUE(marked.done());
  EXPECT_DOUBLE_EQ(marked.progress(), 1.0);
  EXPECT_TRUE(log.contains("Storage \"cbta:d\" start position marker (5) is below end position marker (6)."));
  EXPECT_THROW(storage.readout_initialize({"nothing"}), LookupError);
  EXPECT_EQ(storage.get_current_position_markers(),
            (std::map<std::string, std::uint64_t>{{"__index_", 12}, {"cbta:d", 10}, {"cbta:h", 11}}));

  linked.storage.set_state("initializing");
  try {
    storage.readout_initialize({"cbta:d"});
    ADD_FAILURE() << "initializing storage read";
  } catch (const StorageError& e) {
    EXPECT_STREQ(e.what(), STORAGE_INITIALIZING_MESSAGE);
  }
  // This state was made while the storage was still readable. Holding a valid state must not get
  // round the check, so reading is refused as well as initializing.
  ReadoutState state = plain;
  EXPECT_THROW(storage.readout_stream_buckets(state).next(), StorageError);
  linked.storage.set_state("error");
  EXPECT_THROW(storage.readout_initialize({"cbta:d"}), StorageError);
}

// Every protocol over every link schedule, with bad buckets in the chain and recording going on
// while the readout runs: after resuming from the bookmarks, the samples are the ground truth.
TEST(SignalStorageReadout, EqualsTheGroundTruthOverFaultyLinks) {
  struct Link {
    const char* name;
    brivane_test::MemoryLinkOptions options;
  };
  std::vector<Link> links;
  links.push_back({"clean", {}});
  {
    brivane_test::MemoryLinkOptions o;
    // The fixed seeds make the random choice of faults repeatable, so a failing combination can be
    // run again.
    o.b_to_a.drop = 0.0005;
    o.b_to_a.seed = 7;
    o.a_to_b.corrupt = 0.001;
    o.a_to_b.seed = 8;
    links.push_back({"lossy", o});
  }
  {
    brivane_test::MemoryLinkOptions o;
    o.b_to_a.duplicate = 0.001;
    o.b_to_a.garbage = 0.01;
    o.b_to_a.seed = 21;
    links.push_back({"duplicates and garbage", o});
  }
  {
    brivane_test::MemoryLinkOptions o;
    o.b_to_a.cut_after = 5000;  // every connection breaks after this much
    links.push_back({"cut", o});
  }
  for (const char* version : {"1.1.2", "1.1.1", "1.0.3"}) {
    for (const auto& link : links) {
      SCOPED_TRACE(fmt::format("{} over {}", version, link.name));
      sim::StorageSimOptions o = with_version(version);
      // Together with the recording state set below, this makes the simulator add buckets while
      // the host reads. Without it, last_seq could not pass the top taken at the start.
      o.record_every_requests = 9;
      LinkedStorage linked(o);
      // cbta:d buckets are seqs 1 2, 5 6, 9 10, 13 14 ...
      linked.storage.set_faults({.bad_head_crc = {6}, .bad_payload_crc = {10}, .unknown_type = {13}, .malformed = {18}});
      linked.storage.record(48);
      linked.storage.set_state("recording");
      ReadPlan plan;
      plan.link = link.options;
      plan.max_attempts = 30;
      std::optional<Json> first;
      auto result = read_endpoint(linked, "cbta:d", plan, &first);
      ASSERT_TRUE(result.done) << result.attempts << " attempts";
      // The first bookmark is saved before any element is delivered, so its top is the start of
      // the whole readout, whatever later attempts resume from. The 48 buckets are twelve groups
      // of d d h i; the last group is 45 to 48, so the newest cbta:d is 46.
      std::uint64_t top = first.value()["states"][0]["top"].get<std::uint64_t>();
      EXPECT_EQ(top, 46u);
      EXPECT_GT(linked.storage.last_seq("cbta:d"), top);  // recorded while reading
      // Limited to the top, because buckets recorded after the start do not belong to this
      // readout.
      auto truth = linked.storage.ground_truth("cbta:d", top);
      ASSERT_EQ(truth.size(), result.samples.size());
      EXPECT_TRUE(truth == result.samples);
      std::vector<std::uint64_t> expected_seqs;
      for (auto seq : linked.storage.chain("cbta:d")) {
        if (seq <= top) expected_seqs.push_back(seq);
      }
      EXPECT_EQ(result.seqs, expected_seqs);  // each bucket once, newest first
      // A multiset compares how often each code occurs without regard to order. Both CRC faults,
      // in buckets 6 and 10, give the same code, so four bad buckets yield three different codes.
      std::multiset<std::string> codes(result.error_codes.begin(), result.error_codes.end());
      EXPECT_EQ(codes, (std::multiset<std::string>{"bucket-not-valid", "bucket-not-valid", "bucket-type-unknown",
                                                   "bucket-parse-error"}));
      // Proves that the cut really took effect: without a second attempt this schedule would test
      // no more than the clean one.
      if (std::string(link.name) == "cut") {
        EXPECT_GT(result.attempts, 1);
      }
    }
  }
}

TEST(SignalStorageReadout, StreamFaultsFallBackToPerBucketFromTheFirstUndeliveredBucket) {
  struct Case {
    const char* name;
    sim::StorageFaults faults;
    bool streamed;  // the stream delivered everything
    int stream_requests;
    int stop_commands;
    int sleeps = 0;
    bool one_packet_per_frame = false;  // the road of a radio that carries one request at a time
  };
  // A busy answer costs one stop command and one sleep before the next try: busy twice means three
  // requests, two stops and two sleeps. After five busy answers the stream is given up with a
  // sixth stop. With one packet per frame the first busy answer already ends it, without a sleep.
  // The cut falls after 1380 bytes, that is five whole buckets and 100 bytes of the sixth, so the
  // per-bucket road has to start again at that sixth one.
  const Case cases[] = {
      {"busy twice", {.stream_busy = 2}, true, 3, 2, 2},
      {"busy five times", {.stream_busy = 5}, false, 5, 6, 5},
      {"busy once, one packet per frame", {.stream_busy = 1}, false, 1, 1, 0, true},
      {"not implemented", {.stream_not_implemented = true}, false, 0, 0},
      {"cut mid-bucket", {.cut_stream_after_bytes = 256 * 5 + 100}, false, 1, 1},
      {"bad head CRC", {.bad_head_crc = {17}}, false, 1, 1},
      {"bad head CRC, one packet per frame", {.bad_head_crc = {17}}, false, 1, 1, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedStorage linked;
    linked.storage.set_faults(c.faults);
    linked.storage.record(40);
    auto client = linked.connect();
    client->one_packet_per_frame = c.one_packet_per_frame;
    int sleeps = 0;
    SignalStorage::Options options;
    // Counts the pauses instead of waiting. The counter is declared before the storage because the
    // callback keeps a reference to it.
    options.sleep = [&](std::chrono::duration<double>) { ++sleeps; };
    SignalStorage storage(client, options);
    ReadoutState state = storage.readout_initialize({"cbta:d"});
    auto readout = storage.readout_stream_buckets(state);
    std::vector<std::vector<sim::SimSample>> parts;
    std::vector<std::uint64_t> seqs;
    while (auto element = readout.next()) {
      seqs.push_back(element->seq);
      parts.push_back(element->data ? brivane_test::samples_of(*element->data) : std::vector<sim::SimSample>{});
    }
    EXPECT_TRUE(state.done());
    EXPECT_EQ(readout.streamed_completely(), c.streamed);
    // At most one fallback: once a readout has left the stream, it stays with single buckets to
    // its end.
    EXPECT_EQ(readout.stream_fallbacks(), c.streamed ? 0u : 1u);
    EXPECT_EQ(sleeps, c.sleeps);
    // Equal to the chain, so the change of road neither repeats nor loses a bucket, and a bad
    // bucket still shows up with its number.
    EXPECT_EQ(seqs, linked.storage.chain("cbta:d"));
    std::vector<sim::SimSample> samples;
    // Buckets arrive newest first while the rows inside each run forward in time, so only the
    // order of the parts is reversed.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) samples.insert(samples.end(), it->begin(), it->end());
    EXPECT_TRUE(samples == linked.storage.ground_truth("cbta:d"));
    EXPECT_EQ(linked.storage.stream_requests(), c.stream_requests);
    EXPECT_EQ(linked.storage.stop_commands(), c.stop_commands);
    if (c.faults.stream_not_implemented) {
      // The refusal outweighs the version number: the default version passed for one with a
      // stream, but the client now remembers that there is none.
      EXPECT_FALSE(storage.have_bucket_stream());
    }
  }
}

// On a link slower than the sensor's storage, the sensor's framing window is full when the last,
// short packet of a stream is pushed: it must still reach the host after the full packet before
// it, or the host sees a gap in the counters and reads everything again bucket by bucket.
TEST(SignalStorageReadout, AStreamOverASlowLinkArrivesInCounterOrder) {
  struct Case {
    std::size_t recorded;  // cbta:d gets half of them, 256 bytes each, 223 bytes per packet
    const char* end_packet;
  };
  // The sizes follow from the bucket count. 96 recorded give 48 buckets or 12288 bytes, which is
  // 55 packets of 223 and 23 bytes over; 40 give 20 buckets or 5120 bytes, which is 22 packets and
  // 214 over.
  const Case cases[] = {
      {96, "23 bytes: fits the window beside two full frames"},
      {40, "214 bytes: waits for room like the others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end_packet);
    LinkedStorage linked;
    linked.storage.record(c.recorded);
    brivane_test::MemoryLinkOptions slow;
    slow.ble = brivane_test::BleTiming{};
    slow.ble->interval = std::chrono::microseconds(2000);
    auto client = linked.connect(slow);
    SignalStorage storage(client, no_sleep());
    ReadoutState state = storage.readout_initialize({"cbta:d"});
    auto readout = storage.readout_stream_buckets(state);
    std::vector<std::uint64_t> seqs;
    while (auto element = readout.next()) seqs.push_back(element->seq);
    EXPECT_TRUE(readout.streamed_completely());
    // The sequence numbers alone would not reveal a fault, since the fallback also delivers them
    // all in order. Only the counts of fallbacks, requests and stop commands show that one stream
    // was enough.
    EXPECT_EQ(readout.stream_fallbacks(), 0u);
    EXPECT_EQ(seqs, linked.storage.chain("cbta:d"));
    EXPECT_EQ(linked.storage.stream_requests(), 1);
    EXPECT_EQ(linked.storage.stop_commands(), 0);
  }
}

TEST(SignalStorageReadout, ABrokenChainIsReportedOnceAndDiscarded) {
  for (const char* version : {"1.1.2", "1.1.1"}) {
    SCOPED_TRACE(version);
    LinkedStorage linked(with_version(version));
    linked.storage.record(40);
    SignalStorage storage(linked.connect());
    ReadoutState state = storage.readout_initialize({"cbta:d", "cbta:h"});
    // Has to come after the state is made, so that its range still reaches down to the freed
    // buckets. Buckets 20 to 40 stay; cbta:d then breaks off at 18, after 21, and cbta:h at 19,
    // after 23.
    storage.set_watermark(20);  // frees the oldest buckets under the readout's feet
    auto readout = storage.readout_stream_buckets(state);
    std::vector<BucketStreamElement> broken;
    std::map<std::string, std::vector<std::uint64_t>> seqs;
    while (auto element = readout.next()) {
      if (!element->error.is_null()) broken.push_back(*element);
      if (element->data) seqs[element->sensor_id].push_back(element->seq);
    }
    // One error for each endpoint, not one for each freed bucket: after the first bucket that is
    // not found, the older rest of that chain is dropped.
    ASSERT_EQ(broken.size(), 2u);
    for (const auto& e : broken) {
      EXPECT_EQ(e.error["code"], "bucket-lookup-not-found");
      EXPECT_EQ(e.error["message"], fmt::format("Bucket with seq={} ({}) not found", e.seq, e.sensor_id));
    }
    // The lost buckets can never be read, so the state must still count as done; otherwise a host
    // that resumes until done would go on for ever.
    EXPECT_TRUE(state.done());
    EXPECT_EQ(seqs["cbta:d"], linked.storage.chain("cbta:d"));
    EXPECT_EQ(seqs["cbta:h"], linked.storage.chain("cbta:h"));
    EXPECT_EQ(readout.skipped().chain_broken, 2u);
  }
}

TEST(SignalStorageReadout, SlicesFollowTheLinksPacketSize) {
  struct Case {
    std::size_t max_payload;
    std::uint64_t index;
    std::size_t offset;
    std::size_t slice;
  };
  // The slice shrinks with the packet size. Offset 1008 is the start of the eighth slice of 144
  // bytes, and its extra digits must not change the size. A result of 0 has to be checked by the
  // caller, because adding it to the offset makes no progress.
  const Case cases[] = {
      {230, 120, 0, 144}, {230, 120, 1008, 144}, {120, 7, 0, 66}, {62, 7, 0, 21},
      {41, 7, 0, 6},      {33, 7, 0, 0},  // nothing fits: refused, never an endless loop
  };
  for (const auto& c : cases) {
    EXPECT_EQ(payload_slice_size(c.max_payload, "/mem", c.index, c.offset), c.slice) << c.max_payload;
  }
}
