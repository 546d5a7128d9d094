// Client and server end to end: the host's whole stack (framing, router, log filter, client)
// against a JSON REST server on the device side of the framing, over the in-memory byte-stream
// pair.

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/device/event_loop.hpp"
#include "brivane_firmware_api/rest/device/rest_server.hpp"
#include "tests/rest/wait_elsewhere.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/pty_pair.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using brivane_test::LogCapture;
using brivane_test::wait_elsewhere;
using brivane_test::MemoryLink;

namespace {

// Longer than the bound used with the scripted link, since here every request crosses two framings
// and a device loop, but still below the default time-out of 30 set by connect.
constexpr auto DEADLINE = std::chrono::seconds(20);

// A device resource that answers only when the test lets it: shows what reaches the device when.
struct Gate {
  // Guards both counters, which the device loop and the test threads use at the same time.
  std::mutex mutex;
  std::condition_variable cv;
  // Every handler call takes the next number as its ticket and may finish once released has
  // reached that number. Releases are counted, so one given before its handler arrives is not
  // lost, and handlers finish in the order in which they entered.
  int entered = 0;
  int released = 0;

  // Does not notify the condition variable, because the handlers poll released. The variable
  // serves only the test threads that wait for entered.
  void release() {
    std::lock_guard lock(mutex);
    ++released;
  }
  // The predicate compares a running count, so a handler that entered before this call is seen at
  // once. The result is false if fewer than n have entered when the time is up.
  bool wait_entered(int n, std::chrono::milliseconds timeout = DEADLINE) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return entered >= n; });
  }
  int entered_now() {
    std::lock_guard lock(mutex);
    return entered;
  }
};

// A coroutine on the device loop. It polls with a short sleep instead of blocking on the condition
// variable, because a blocked loop could not serve /battery while /gate is held. The gate is used
// after every suspension and has to outlive the handler.
Awaitable<Json> gate_handler(Gate* gate) {
  int ticket = 0;
  {
    std::lock_guard lock(gate->mutex);
    ticket = ++gate->entered;
  }
  gate->cv.notify_all();
  for (;;) {
    {
      // The lock lives in its own block and is gone before the co_await. Held across the
      // suspension, it would keep the test from calling release, and the handler would wait
      // forever.
      std::lock_guard lock(gate->mutex);
      if (gate->released >= ticket) break;
    }
    co_await sleep_for(5ms);
  }
  co_return Json{{"ticket", ticket}};
}

// Builds a log packet around the text. The length byte is written last, when the size is known:
// "cuff too tight" gives 13 + 14 + 1 = 28. Only one length byte is filled in, so the text may have
// at most 241 characters.
Bytes log_packet(std::string_view message) {
  Bytes out{0, 0, PacketLog::PACKET_TYPE, PacketLog::LOG_ERROR, 0, 0, 0, 0, 0x25, 0x7D, 0x93, 0x65, 0};
  out.insert(out.end(), message.begin(), message.end());
  out.push_back(0);
  out[0] = static_cast<std::uint8_t>(out.size());
  return out;
}

// The device side is built once in SetUp, the host side by connect in each test. Members are
// destroyed in reverse order, so the link and the device loop, declared first, outlive the framing
// and the server that use them.
struct EndToEnd : ::testing::Test {
  MemoryLink link;
  EventLoopThread device_loop{"device"};
  std::shared_ptr<TransmissionSerial> device_framing = std::make_shared<TransmissionSerial>(link.b());
  std::unique_ptr<JsonRestServer> server;
  std::shared_ptr<RestModule> module = std::make_shared<RestModule>("sim.sensor", "Sensor");
  Gate gate;
  // Incremented by the handler on the device loop and read by the test thread, hence atomic.
  std::atomic<int> count_calls{0};
  std::shared_ptr<RestClient> client;

  void SetUp() override {
    module->route("get_battery", "/battery", "R", [](const HandlerArgs&) { return Json{{"voltage", 3900}}; });
    module->route("echo", "/echo", "CRUD", [](const HandlerArgs& a) { return *a.body; });
    // The value returned is the number of this handler's calls, so a test can tell from an answer
    // how many requests really reached the device.
    module->route("get_count", "/count", "R", [this](const HandlerArgs&) { return Json{{"calls", ++count_calls}}; });
    Gate* g = &gate;
    // The lambda is no coroutine itself; it passes the pointer on to gate_handler, whose frame
    // keeps its own copy. A held handler therefore does not depend on the lambda's captures.
    module->route_async("get_gate", "/gate", "R", [g](HandlerArgs) { return gate_handler(g); });
    server = std::make_unique<JsonRestServer>(device_framing, nullptr, &device_loop.loop());
    server->register_module(module);
    server->start();
  }

  // Called by each test after SetUp, so the server is already listening when the client starts.
  // The host gets end a of the link; the device framing holds end b.
  void connect(RestClientOptions options = {}, std::string_view kind = "rest:pjt") {
    if (!options.request_timeout) options.request_timeout = 30;
    client = stack_rest_client(std::make_shared<TransmissionSerial>(link.a()), kind, options);
    client->start();
  }

  void TearDown() override {
    if (client) client->stop();
    // Let held handlers finish so the server stops without cancelling them.
    for (int i = 0; i < 10; ++i) gate.release();
    // Comes last: the client is stopped so that no new requests arrive, and the ten releases cover
    // every ticket handed out, at most two in these tests.
    server->stop();
  }
};

}  // namespace

TEST_F(EndToEnd, ReadsUpdatesAndErrors) {
  connect();
  EXPECT_EQ(client->read("/battery")->response(), (Json{{"voltage", 3900}}));
  EXPECT_EQ(client->update("/echo", Json{{"name", "Zoë"}})->response(), (Json{{"name", "Zoë"}}));
  EXPECT_THROW(client->read("/nothing/here")->wait(), NotFoundError);
  // A method the route does not allow is answered like an unknown path, with 404. Reading the
  // message raises nothing, unlike the wait() above.
  EXPECT_EQ(client->delete_("/battery")->status_message(), "404 Not Found");  // R only
}

// The raw-transfer JSON client and the JSON server understand each other's packets. The body of
// the second request is an array with a non-ASCII string, so bodies are not limited to objects.
TEST_F(EndToEnd, RawTransferJsonClientTalksToTheJsonServer) {
  connect({}, "rest:prt:json");
  EXPECT_EQ(client->read("/battery")->response(), (Json{{"voltage", 3900}}));
  EXPECT_EQ(client->create("/echo", Json::array({1, "ü"}))->response(), Json::array({1, "ü"}));
}

TEST_F(EndToEnd, TwoThreadsReadingOneUriGoOutOneAfterTheOther) {
  connect();
  auto first = std::async(std::launch::async, [&] { return client->read("/gate")->response(); });
  ASSERT_TRUE(gate.wait_entered(1));
  auto second = std::async(std::launch::async, [&] { return client->read("/gate")->response(); });
  EXPECT_EQ(client->read("/battery")->status_code(), 200);  // other URIs pass meanwhile
  // The device would count a second entry as soon as the request reached it, so an unchanged count
  // shows that the host is holding the request back. /battery has just been answered, so the link
  // and the loop were not what delayed it.
  EXPECT_FALSE(gate.wait_entered(2, 200ms));
  gate.release();
  ASSERT_EQ(first.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_EQ(first.get(), (Json{{"ticket", 1}}));
  ASSERT_TRUE(gate.wait_entered(2));
  gate.release();
  ASSERT_EQ(second.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_EQ(second.get(), (Json{{"ticket", 2}}));
}

TEST_F(EndToEnd, ConcurrencyLimitOfOne) {
  connect({.concurrent_requests_limit = 1});
  auto held = client->read("/gate");
  ASSERT_TRUE(gate.wait_entered(1));
  auto count = client->read("/count");
  // Gives a wrongly sent /count time to reach the device and be counted. Without the pause the
  // zero below would prove little.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count_calls.load(), 0);  // still behind the held request
  // One release finishes ticket 1; the answer to /gate frees the only slot, and /count can go out.
  gate.release();
  EXPECT_EQ(count->response(), (Json{{"calls", 1}}));
  EXPECT_EQ(held->status_code(), 200);
}

TEST_F(EndToEnd, StopWhileARequestWaitsAndQueueOnAStoppedClient) {
  connect({.request_timeout = 1000});
  auto waiting = client->read("/gate");
  ASSERT_TRUE(gate.wait_entered(1));
  auto stopping = std::async(std::launch::async, [&] { client->stop(); });
  EXPECT_EQ(wait_elsewhere(waiting, DEADLINE).status_message, "502 Transmission is closed");
  ASSERT_EQ(stopping.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_EQ(client->read("/battery")->status_message(), "502 Transmission is closed");
  EXPECT_EQ(count_calls.load(), 0);
}

// All three requests see the same count, 1, because the handler ran once for them. The fourth read
// is queued after that answer and must ask the device again, which gives 2; the shared answer is
// not a cache.
TEST_F(EndToEnd, LegacyDispatcherAnswersThreeGetsWithOnePacket) {
  connect({.use_async_dispatcher = false});
  auto a = client->read("/count");
  auto b = client->read("/count");
  auto c = client->read("/count");
  EXPECT_EQ(a->response(), (Json{{"calls", 1}}));
  EXPECT_EQ(b->response(), (Json{{"calls", 1}}));
  EXPECT_EQ(c->response(), (Json{{"calls", 1}}));
  EXPECT_EQ(count_calls.load(), 1);
  EXPECT_EQ(client->read("/count")->response(), (Json{{"calls", 2}}));
}

TEST_F(EndToEnd, DeviceLogAndBucketStreamPackets) {
  LogCapture capture(LogLevel::debug);
  connect();
  // Pushed straight through the device's framing, next to the server's answers on the same link,
  // without any request from the host.
  device_framing->push(log_packet("cuff too tight"));
  device_framing->push(Bytes{8, 0, 51, 1, 0, 0, 0, 0xEE});  // nobody subscribed: vanishes
  EXPECT_EQ(client->read("/battery")->status_code(), 200);
  auto logged = [&] { return capture.count("device:LOG[error] 2024-01-02 03:04:05.000: cuff too tight") == 2; };
  // A log packet has no request that could be waited for, so the test polls, for at most 400 times
  // 10 ms, or about 4 seconds.
  for (int i = 0; i < 400 && !logged(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logged());

  auto queue = std::make_shared<BucketStreamQueue>();
  client->bucket_stream_router->subscribe(queue);
  device_framing->push(Bytes{9, 0, 51, 1, 1, 7, 0, 0xAB, 0xCD});
  auto packet = queue->pop_for(DEADLINE);
  ASSERT_TRUE(packet && *packet);
  EXPECT_EQ((*packet)->counter, 7);
  EXPECT_TRUE((*packet)->is_end());
  EXPECT_EQ((*packet)->data, (Bytes{0xAB, 0xCD}));
  // Neither the log packet nor the stream packets may make the client's own logger complain.
  // Records of other loggers are left out, as the device's message is itself logged as an error.
  for (const auto& r : capture.records()) {
    EXPECT_FALSE(r.logger_name == "brivane.device.rest" && r.level >= LogLevel::warning) << r.message;
  }
  client->stop();
  // Stopping the client ends the stream for its subscribers: a value arrives in time, but it holds
  // no packet.
  auto end = queue->pop_for(DEADLINE);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// The broken answer is dropped; the request that gets no other answer ends naming why.
TEST_F(EndToEnd, MalformedAnswerIsDroppedAndTheRequestFailsNamingIt) {
  LogCapture capture(LogLevel::error);
  // Long enough for the broken answer to cross the link before the request gives up.
  connect({.request_timeout = 2});
  auto waiting = client->read("/gate");
  ASSERT_TRUE(gate.wait_entered(1));
  // Only the final zero is overwritten. The framing carries the bytes unharmed, so the failure
  // arises when the host decodes the packet, while the gate holds the real answer back.
  Bytes broken = PacketJsonTransfer::response("/gate", 200, Json{{"x", 1}}).buffer;
  broken.back() = '}';
  device_framing->push(broken);
  EXPECT_EQ(wait_elsewhere(waiting, DEADLINE).status_message,
            "502 Undecodable answer: InvalidValue: uri or payload is not zero terminated");
  bool logged = false;
  for (const auto& r : capture.records()) {
    logged = logged || r.message.find("uri or payload is not zero terminated") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // Lets the true answer out after its request has already failed. It then matches no waiting
  // request, and the next read must work regardless.
  gate.release();
  EXPECT_EQ(client->read("/battery")->status_code(), 200);  // the link is still good
}

TEST_F(EndToEnd, LinkFailureEndsTheRequestAndEveryClientThread) {
  connect({.request_timeout = 1000});
  auto waiting = client->read("/gate");
  ASSERT_TRUE(gate.wait_entered(1));
  link.cut();
  EXPECT_EQ(wait_elsewhere(waiting, DEADLINE).status_message, "502 Transmission is closed");
  EXPECT_EQ(wait_elsewhere(client->read("/battery"), DEADLINE).status_message, "502 Transmission is closed");
  // Run on its own thread so that a stop that hangs is reported as a failed expectation. The
  // fixture stops the same client once more afterwards.
  auto stopping = std::async(std::launch::async, [&] { client->stop(); });
  EXPECT_EQ(stopping.wait_for(DEADLINE), std::future_status::ready);
}

// A serial device that goes away (its pseudo-terminal's master closes, as an unplugged adapter
// does) ends the waiting request and every later one with the port's own failure, under both
// dispatchers.
TEST(SerialLinkFailure, TheRequestNamesThePortAndItsError) {
  // Each round opens a new pseudo-terminal, as the previous one has lost its master. The time-out
  // of 1000 leaves the port's failure as the only thing that can end the request within DEADLINE.
  for (bool async : {true, false}) {
    SCOPED_TRACE(async ? "async dispatcher" : "legacy dispatcher");
    LogCapture capture(LogLevel::error);
    brivane_test::PtyPair pty;
    auto client = serial_device(pty.slave_path(), 115200, false, std::nullopt, DEFAULT_CLIENT_KIND,
                                {.request_timeout = 1000, .use_async_dispatcher = async});
    RestClient::Scope scope(*client);
    auto waiting = client->read("/battery");
    // The request is on the wire once the far end has seen its frame.
    ASSERT_FALSE(pty.read_master(1, std::chrono::milliseconds(DEADLINE)).empty());
    pty.close_master();
    // The last part is the system's text for EIO. Unlike the in-memory link, the serial port
    // supplies a cause, which the client appends to its usual message, for the waiting request and
    // for the later one alike.
    const std::string cause = "Serial port " + pty.slave_path() + " failed: Input/output error";
    EXPECT_EQ(wait_elsewhere(waiting, DEADLINE).status_message, "502 Transmission is closed: " + cause);
    EXPECT_EQ(wait_elsewhere(client->read("/battery"), DEADLINE).status_message,
              "502 Transmission is closed: " + cause);
    // Whichever side meets the failure first logs it: the reader, or the writer sending an
    // acknowledgement ("write failed: ...").
    auto messages = capture.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [&](const std::string& m) { return m.find(cause) != std::string::npos; }))
        << ::testing::PrintToString(messages);
  }
}
