// Readouts through the whole BLE road (virtual BLED112, driver, byte stream, framing, REST,
// router) with the link dropped in the middle: resumed on a new connection from the last
// bookmark, the samples equal the simulator's ground truth.

#include <gtest/gtest.h>

#include "brivane_firmware_api/ble_service/ble_channels.hpp"
#include "sim/fleet/fleet.hpp"
#include "tests/storage/storage_fixture.hpp"

using namespace brivane_firmware_api;

// Runs the same faulty readout twice, once streamed and once bucket by bucket, against a simulated
// sensor that drops its link. The outer loop sets up a fresh fleet for each mode. The inner loop
// connects, reads until the stream ends or throws, and carries the bookmark, seqs and parts over
// to the next attempt. The final checks compare what the attempts gathered together with the
// simulator's own record.
TEST(StorageOverBle, ReadoutsResumeAfterLinkDropsAndEqualTheGroundTruth) {
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "per bucket");
    sim::SensorFleet fleet(sim::SensorFleet::Options{.seed = 17});
    auto& sensor = fleet.add_sensor();
    sim::SimulatedStorage& storage = sensor.sensor().storage();
    storage.set_faults({.bad_payload_crc = {10}, .drop_link_after_buckets = 6});
    storage.record(40);

    SignalStorage::Options options;
    options.sleep = [](std::chrono::duration<double>) {};
    options.stream_packet_timeout = 5;
    std::optional<Json> bookmark;
    std::vector<std::vector<sim::SimSample>> parts;
    std::vector<std::uint64_t> seqs;
    bool done = false;
    int attempts = 0;
    while (!done && attempts < 6) {
      ++attempts;
      try {
        RestClientOptions client_options;
        client_options.request_timeout = 3;
        auto client = ble_with_bled112_device(fleet.port(), sensor.address(), 1.0, 3,
                                              TransmissionSettings(230, 8, 512, 8, 2, 1.0), DEFAULT_CLIENT_KIND,
                                              client_options);
        if (!streamed) client->bucket_stream_router = nullptr;
        RestClient::Scope scope(*client);
        SignalStorage signal_storage(client, options);
        ReadoutState state = bookmark ? ReadoutState::from_json(*bookmark) : signal_storage.readout_initialize({"cbta:d"});
        // Saved before any bucket is read: if the link drops ahead of the first element, the next
        // attempt continues this readout rather than initializing another.
        if (!bookmark) bookmark = state.to_json();
        auto readout = signal_storage.readout_stream_buckets(state);
        while (auto element = readout.next()) {
          seqs.push_back(element->seq);
          parts.push_back(element->data ? brivane_test::samples_of(*element->data) : std::vector<sim::SimSample>{});
          // Moves on after the element's samples are stored, so a throw from next() leaves the
          // bookmark and the samples in step.
          bookmark = element->state_json;
        }
        done = ReadoutState::from_json(*bookmark).done();
      } catch (const std::exception&) {
        // The link went: go on from the bookmark on a new connection.
      }
    }
    ASSERT_TRUE(done);
    EXPECT_GT(attempts, 1);
    EXPECT_GT(sensor.links_started(), 1u);
    EXPECT_EQ(seqs, storage.chain("cbta:d"));
    std::vector<sim::SimSample> samples;
    // Buckets arrive in the reverse of the ground truth's order, so the parts are joined from last
    // to first, while samples inside a part keep their order.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) samples.insert(samples.end(), it->begin(), it->end());
    EXPECT_TRUE(samples == storage.ground_truth("cbta:d"));
    fleet.close();
  }
}
