// REST channels over the XBee transport against the simulated radios: a local radio on a
// pseudo-terminal, remote radios with simulated sensors behind them.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "brivane_firmware_api/ble/xbee/xbee_channels.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/storage/storage.hpp"
#include "sim/xbee/virtual_xbee.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace brivane_firmware_api;
using brivane_test::eventually;
using brivane_test::LogCapture;
using namespace std::chrono_literals;

// Sets the device id alone and leaves the other options at their defaults. The sensor gives this
// id back in its /version answer, which is how a test tells which sensor replied.
sim::SimXBeeRemoteOptions sensor_named(std::string device_id) {
  sim::SimXBeeRemoteOptions options;
  options.identity.device_id = std::move(device_id);
  return options;
}

// Members are initialised in the order written, so radios must stay above local, which asks it for
// the port. That happens before SetUp runs, so port() has to work before start(). Each test opens
// its client itself with a Scope.
class XBeeChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    first = &radios.add_remote(sensor_named("TAVO-XB-1"));
    second = &radios.add_remote(sensor_named("TAVO-XB-2"));
    radios.start();
  }

  sim::VirtualXBee radios;
  sim::SimXBeeRemote* first = nullptr;
  sim::SimXBeeRemote* second = nullptr;
  std::shared_ptr<XBeeClient> local = std::make_shared<XBeeClient>(radios.port(), 9600);
};

TEST_F(XBeeChannel, TwoSensorsThroughOneLocalRadioAnswerEachForItself) {
  XBeeClient::Scope radio(*local);
  auto one = xbee_device(local, first->address());
  auto two = xbee_device(local, second->address(), "rest:pjt");
  RestClient::Scope open_one(*one);
  RestClient::Scope open_two(*two);
  // Both channels read at the same time over one radio, so an answer handed to the wrong channel
  // would show the other sensor's device id.
  std::thread other([&] {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(two->read("/version")->response()["device_id"], "TAVO-XB-2");
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(one->read("/version")->response()["device_id"], "TAVO-XB-1");
  other.join();
  first->sensor().set_battery(3600, 20);
  EXPECT_EQ(one->read("/battery")->response(), (Json{{"v", 3600}, {"p", 20}}));
  // Nothing here sets the second sensor's battery, so a change to the first must leave its 3950
  // alone.
  EXPECT_EQ(two->read("/battery")->response()["v"], 3950);
  EXPECT_EQ(radios.unknown_destinations(), 0u);
}

// Answers are matched by URI only and the radio link does not order frames of different
// requests, so an XBee channel sends the next request only after the last one was answered.
TEST_F(XBeeChannel, RequestsGoOneAtATime) {
  XBeeClient::Scope radio(*local);
  // The sensor holds its first answer until a second request reaches it, or long enough for one to
  // arrive were the client to send it.
  std::atomic<bool> held{false};
  first->sensor().set_request_hook([&](const std::string&) {
    // exchange returns the old value, so the first request alone goes on to wait and later ones
    // return here at once.
    if (held.exchange(true)) return;
    eventually([&] { return first->packets_from_host() >= 2; }, 500ms);
  });
  auto client = xbee_device(local, first->address());
  RestClient::Scope open(*client);
  // All three are issued before any status is asked for. Waiting after each read would keep them
  // apart whatever the channel did.
  auto version = client->read("/version");
  auto perm = client->read("/perm");
  auto user = client->read("/user/settings");
  EXPECT_EQ(version->status_code(), 200);
  EXPECT_EQ(perm->status_code(), 200);
  EXPECT_EQ(user->status_code(), 200);
  EXPECT_EQ(first->packets_from_host(), 3u);
  EXPECT_EQ(first->most_requests_at_once(), 1u);

  EXPECT_THROW(xbee_device(local, first->address(), "rest:pjt:json", {.concurrent_requests_limit = 2}), InvalidValue);
  EXPECT_THROW(xbee_device(local, first->address(), "rest:xml"), InvalidValue);
}

TEST_F(XBeeChannel, ARadioNobodyAnswersToTimesOutWithTheReasonInTheLog) {
  LogCapture log(LogLevel::warning);
  XBeeClient::Scope radio(*local);
  auto client = xbee_device(local, "0013A200DEADBEEF", "rest:pjt:json", {.request_timeout = 0.3});
  RestClient::Scope open(*client);
  auto request = client->read("/battery");
  EXPECT_EQ(request->status_code(), 504);
  EXPECT_EQ(radios.unknown_destinations(), 1u);
  // The search text stops at the status code because a retry count follows it in the message.
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : log.messages("brivane.ble.bgapi")) {
      if (line.find("failed: address not found (delivery status 0x24") != std::string::npos) return true;
    }
    return false;
  }));
}

TEST_F(XBeeChannel, DamagedFramesFromTheRadioCostNoRequest) {
  LogCapture log(LogLevel::warning);
  XBeeClient::Scope radio(*local);
  auto client = xbee_device(local, first->address());
  RestClient::Scope open(*client);
  EXPECT_EQ(client->read("/battery")->status_code(), 200);
  // Flipping every bit of the last byte guarantees a checksum mismatch in an otherwise valid
  // frame.
  Bytes bad = encode_api_frame(ReceivePacket{.source = first->address_value(), .data = {1, 2, 3}});
  bad.back() ^= 0xFF;
  radios.write_raw(bad);
  radios.write_raw(Bytes{0x7E, 0x00, 0x00});  // impossible length
  EXPECT_EQ(client->read("/battery")->status_code(), 200);
  // The whole damaged frame counts as discarded, plus the delimiter and two length bytes of the
  // second piece.
  ASSERT_TRUE(eventually([&] { return local->device()->discarded_bytes() == bad.size() + 3; }));
}

// A sensor that cannot stream over its radio answers the stream request "busy". On this road the
// readout takes that at once, without waiting to ask again, and reads bucket by bucket.
TEST_F(XBeeChannel, AStorageReadoutTakesTheFirstBusyStreamAnswerAsFinal) {
  sim::SimulatedStorage& storage = first->sensor().storage();
  storage.record(8);
  XBeeClient::Scope radio(*local);
  auto client = xbee_device(local, first->address());
  RestClient::Scope open(*client);
  int sleeps = 0;
  SignalStorage::Options options;
  options.sleep = [&](std::chrono::duration<double>) { ++sleeps; };
  SignalStorage signal_storage(client, options);
  ASSERT_TRUE(signal_storage.have_bucket_stream());
  ReadoutState state = signal_storage.readout_initialize({"cbta:d"});
  auto readout = signal_storage.readout_stream_buckets(state);
  std::vector<std::uint64_t> seqs;
  while (auto element = readout.next()) {
    EXPECT_TRUE(element->error.is_null());
    seqs.push_back(element->seq);
  }
  EXPECT_EQ(sleeps, 0);
  EXPECT_EQ(storage.stream_requests(), 1);
  EXPECT_EQ(storage.stop_commands(), 1);
  EXPECT_EQ(readout.stream_fallbacks(), 1u);
  EXPECT_EQ(seqs, storage.chain("cbta:d"));
  EXPECT_TRUE(state.done());
}

TEST_F(XBeeChannel, AProgrammableModuleBootsThenServes) {
  // The third argument makes the device in place of the client's default one. Its pause function
  // does nothing, so the boot sequence costs no waiting time. The fixture's own client stays
  // closed, as a port can be open just once.
  auto programmable = std::make_shared<XBeeClient>(radios.port(), 9600, [](const std::string& port, int baudrate) {
    return std::make_shared<ProgrammableXBeeDevice>(port, baudrate, XBeeSerialSettings{},
                                                    [](std::chrono::duration<double>) {});
  });
  XBeeClient::Scope radio(*programmable);
  auto client = xbee_device(programmable, second->address());
  RestClient::Scope open(*client);
  EXPECT_EQ(client->read("/version")->response()["device_id"], "TAVO-XB-2");
}

}  // namespace
