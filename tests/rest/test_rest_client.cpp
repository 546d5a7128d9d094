// The REST client through the filter stack, over a scripted far end: matching by URI, ordering,
// the concurrency limit, every outcome of the failure table, shutdown, and the legacy dispatcher.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "brivane_firmware_api/rest/channels.hpp"
#include "brivane_firmware_api/rest/rest_client.hpp"
#include "tests/rest/fake_transmission.hpp"
#include "tests/rest/wait_elsewhere.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using brivane_test::FakeTransmission;
using brivane_test::LogCapture;
using brivane_test::wait_elsewhere;

namespace {

// Upper bound for a wait that should end at once. It is shorter than the fixture's default
// time-out of 30 and far below the 1000 some tests set, so a request seen to end within it was
// ended by the event under test and not by its own time-out.
constexpr auto DEADLINE = std::chrono::seconds(10);

// Takes the raw answer code of the packet, not an HTTP status, so a test can also put a code in
// that no answer may carry, as the malformed-answer test does with METHOD_RQ_GET. Without a
// payload argument the packet is built from a null payload.
Bytes answer(std::string_view uri, std::uint8_t code, const Json& payload = nullptr) {
  return PacketJsonTransfer::make(code, uri, payload).buffer;
}

// The URI of a pushed request, read without judging the rest of the packet.
std::string uri_of(const Bytes& packet) { return std::string(packet.begin() + 7, packet.begin() + 7 + packet.at(6) - 1); }

// rfind with start position 0 can match only at the very beginning, which makes it a prefix test.
// The level must be equal, so a line logged one level higher or lower does not count.
bool has_line_starting(const LogCapture& capture, LogLevel level, const std::string& prefix) {
  for (const auto& r : capture.records()) {
    if (r.level == level && r.message.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The fake far end and the client share one link object: the client pushes into it, the test
// scripts it through on_push and feeds packets back with deliver. A test builds its own client
// through make or start because the options differ, and one that needs on_push for its first
// request sets it before queuing that request.
struct ClientFixture : ::testing::Test {
  std::shared_ptr<FakeTransmission> fake = std::make_shared<FakeTransmission>();
  std::shared_ptr<RestClient> client;

  // Builds the client without starting it, for the test in which start itself fails. Only an unset
  // time-out is replaced, so the values 0.2, 2 and 1000 chosen by single tests are kept.
  void make(RestClientOptions options = {}, std::string_view kind = "rest:pjt") {
    if (!options.request_timeout) options.request_timeout = 30;  // a hang shows, a slow machine does not
    client = stack_rest_client(fake, kind, options);
  }
  void start(RestClientOptions options = {}, std::string_view kind = "rest:pjt") {
    make(options, kind);
    client->start();
  }
  // Answers every request with code OK and the payload {"uri": <uri>}.
  void echo() {
    // The answer is handed in while the push is still running, so it can arrive before the sender
    // has returned from push. A dispatcher that registered the request only after pushing would
    // lose it.
    fake->on_push = [](FakeTransmission& t, const Bytes& packet) {
      std::string uri = uri_of(packet);
      t.deliver(answer(uri, METHOD_AN_OK, Json{{"uri", uri}}));
    };
  }
  // Runs after tests that have already stopped the client too, so stop has to tolerate a second
  // call. The pointer is null in a test that never used make or start, such as ClientKinds.
  void TearDown() override {
    if (client) client->stop();
  }
};

}  // namespace

// Each URI is a slash and the index of its table row, which tells the far end what to answer: "/3"
// gives index 3, so METHOD_AN_BADREQ goes out and the request must report 400. A new answer code
// needs only a new row, but the extra read of "/6" below relies on the row order.
TEST_F(ClientFixture, AnswerCodesBecomeStatuses) {
  struct Case {
    std::uint8_t code;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {METHOD_AN_OK, 200, "200 Ok"},          {METHOD_AN_CREATED, 200, "200 Ok"},
      {METHOD_AN_ACCEPTED, 200, "200 Ok"},    {METHOD_AN_BADREQ, 400, "400 Bad Request"},
      {METHOD_AN_UNAUTH, 401, "401 Unauthorized"}, {METHOD_AN_NOTFOUND, 404, "404 Not Found"},
      {METHOD_AN_NOTREADY, 503, "503 Service Unavailable"}, {METHOD_AN_INTERR, 500, "500 Internal Server Error"},
  };
  fake->on_push = [&](FakeTransmission& t, const Bytes& packet) {
    std::string uri = uri_of(packet);
    int index = std::stoi(uri.substr(1));
    t.deliver(answer(uri, cases[index].code, Json{{"body", index}}));
  };
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto request = client->read("/" + std::to_string(i));
    EXPECT_EQ(request->status_code(), cases[i].status);
    EXPECT_EQ(request->status_message(), cases[i].message);
    // The body is compared for successes only, since response() raises the request's error for a
    // failed status instead of returning a value.
    if (cases[i].status == 200) {
      EXPECT_EQ(request->response(), (Json{{"body", i}}));
    }
  }
  // Row 6 is METHOD_AN_NOTREADY. The loop has read its status without an exception; wait() is the
  // call that turns the same outcome into one.
  auto not_ready = client->read("/6");
  EXPECT_THROW(not_ready->wait(), UnavailableError);
}

// Each of the three requests is waited for before the next is queued, which fixes their order on
// the link and lets the checks below address them by index.
TEST_F(ClientFixture, RequestBodiesOnTheWire) {
  echo();
  start();
  client->update("/settings", Json{{"mode", "ö"}})->wait();
  client->create("/storage")->wait();
  client->delete_("/hrm/1")->wait();
  // This is a copy, so the two reads at the end of the test do not change what is being examined.
  auto pushed = fake->pushed();
  ASSERT_EQ(pushed.size(), 3u);
  auto put = PacketJsonTransfer::parse(pushed[0]);
  EXPECT_EQ(put.method, METHOD_RQ_PUT);
  EXPECT_EQ(put.payload, R"({"mode": "\u00f6"})");
  EXPECT_EQ(PacketJsonTransfer::parse(pushed[1]).method, METHOD_RQ_POST);
  EXPECT_EQ(PacketJsonTransfer::parse(pushed[1]).payload, "{}");
  EXPECT_EQ(PacketJsonTransfer::parse(pushed[2]).method, METHOD_RQ_DELETE);
  // The results come back in the order of the list passed in, whichever answer arrives first.
  EXPECT_EQ(client->wait_responses({client->read("/a"), client->read("/b")}),
            (std::vector<Json>{Json{{"uri", "/a"}}, Json{{"uri", "/b"}}}));
}

// Requests for one URI have to take turns because an answer is matched by its URI alone: with two
// reads of /battery on the wire, nothing would tell which answer belongs to which caller.
TEST_F(ClientFixture, TwoThreadsReadingOneUriGoOutOneAfterTheOther) {
  start();
  // The future of std::async blocks in its destructor until its thread has ended. If an assertion
  // below leaves the test early, this read is therefore still waited for, and the request's own
  // time-out is what ends it.
  auto first = std::async(std::launch::async, [&] { return client->read("/battery")->response(); });
  // The second read starts only after the first is on the link; otherwise either thread could be
  // first, and the values 1 and 2 checked below could be swapped.
  ASSERT_TRUE(fake->wait_pushed(1));
  auto second = std::async(std::launch::async, [&] { return client->read("/battery")->response(); });
  // Another URI is not held up by the busy one.
  auto other = client->read("/version");
  ASSERT_TRUE(fake->wait_pushed(2));
  EXPECT_EQ(uri_of(fake->pushed()[1]), "/version");
  EXPECT_FALSE(fake->wait_pushed(3, 200ms));  // the second read of /battery waits for the answer

  // Only this answer frees the URI. The value 1 must reach the first thread, and the held-back
  // read must then appear as the third push, after /version.
  fake->deliver(answer("/battery", METHOD_AN_OK, Json{{"n", 1}}));
  ASSERT_EQ(first.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_EQ(first.get(), (Json{{"n", 1}}));
  ASSERT_TRUE(fake->wait_pushed(3));
  EXPECT_EQ(uri_of(fake->pushed()[2]), "/battery");
  fake->deliver(answer("/battery", METHOD_AN_OK, Json{{"n", 2}}));
  ASSERT_EQ(second.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_EQ(second.get(), (Json{{"n", 2}}));
  // /version went out second but is answered last, so answers need not follow the order of sending
  // across different URIs.
  fake->deliver(answer("/version", METHOD_AN_OK, "{}"));
  EXPECT_EQ(other->status_code(), 200);
}

// The two URIs differ, so it is the limit and not the one-at-a-time rule per URI that holds /b
// back. Answering /a frees the single slot, and /b then has to appear as the second push.
TEST_F(ClientFixture, ConcurrencyLimitOfOneSendsStrictlyInTurn) {
  start({.concurrent_requests_limit = 1});
  EXPECT_EQ(client->concurrent_requests_limit(), 1);
  auto a = client->read("/a");
  auto b = client->read("/b");
  ASSERT_TRUE(fake->wait_pushed(1));
  // Absence can only be shown for a limited time: nothing may be pushed within 200 ms. Each run
  // spends that time in full, which is why the wait is kept short.
  EXPECT_FALSE(fake->wait_pushed(2, 200ms));
  fake->deliver(answer("/a", METHOD_AN_OK));
  ASSERT_TRUE(fake->wait_pushed(2));
  EXPECT_EQ(uri_of(fake->pushed()[1]), "/b");
  fake->deliver(answer("/b", METHOD_AN_OK));
  EXPECT_EQ(a->status_code(), 200);
  EXPECT_EQ(b->status_code(), 200);
}

TEST_F(ClientFixture, UnmatchedResponseIsIgnored) {
  LogCapture capture(LogLevel::warning);
  start();
  auto request = client->read("/a");
  ASSERT_TRUE(fake->wait_pushed(1));
  // The foreign answer comes first on purpose. Were it given to whichever request is waiting, the
  // request would end with {"x": 1} instead of {"a": 1}.
  fake->deliver(answer("/other", METHOD_AN_OK, Json{{"x", 1}}));
  fake->deliver(answer("/a", METHOD_AN_OK, Json{{"a", 1}}));
  EXPECT_EQ(request->response(), (Json{{"a", 1}}));
  // Checked after the request has ended, when the earlier /other packet has been dealt with as
  // well. It must leave no record in a capture opened at warning level.
  EXPECT_TRUE(capture.records().empty());
}

// The outcome travels in the meta string beside the packet. The three known errors have messages
// of their own; one the client does not know, here "error:weird", falls back to 502 with a general
// text.
TEST_F(ClientFixture, FramingErrorsEndTheRequest) {
  struct Case {
    const char* meta;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"error:nack", 502, "502 Nack"},
      {"error:timeout", 504, "504 Timeout"},
      {"error:close", 502, "502 Transmission is closed"},
      {"error:weird", 502, "502 Transmission error"},
  };
  fake->on_push = [&](FakeTransmission& t, const Bytes& packet) {
    int index = std::stoi(uri_of(packet).substr(1));
    // The request's own packet is handed back, so the URI inside it identifies the request that
    // failed. Without the error meta the same bytes would be an invalid answer, since they carry a
    // request code.
    t.deliver(packet, cases[index].meta);
  };
  start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto request = client->read("/" + std::to_string(i));
    EXPECT_EQ(request->status_code(), cases[i].status) << cases[i].meta;
    EXPECT_EQ(request->status_message(), cases[i].message);
  }
  try {
    client->read("/0")->wait();
    FAIL();
  } catch (const BadGatewayError& e) {
    EXPECT_STREQ(e.what(), "request error: GET /0 -> 502 Nack");
  }
}

// No on_push is set, so the request goes out and nothing comes back. The time-out of 0.2 seconds
// ends it, and DEADLINE catches a request that never ends.
TEST_F(ClientFixture, NoAnswerEndsWithTimeout) {
  start({.request_timeout = 0.2});
  auto request = client->read("/silent");
  EXPECT_EQ(wait_elsewhere(request, DEADLINE).status_message, "504 Timeout");
  EXPECT_THROW(request->wait(), TimeoutError);
}

TEST_F(ClientFixture, RequestThatCannotBeSentEndsWith500) {
  // Stands in for a link with a size limit: an exception thrown from the push has to end that one
  // request, not the sending thread. The update below makes 7 header bytes, 9 for the URI, 112 for
  // the payload and two terminators, 130 in all and well above 40.
  fake->on_push = [](FakeTransmission&, const Bytes& packet) {
    if (packet.size() > 40) throw InvalidValue("maximum payload size exceeded!");
  };
  start();
  auto oversized = client->update("/fw/chunk", Json{{"data", std::string(100, 'a')}});
  EXPECT_EQ(oversized->status_code(), 500);
  EXPECT_EQ(oversized->status_message(), "500 InvalidValue: maximum payload size exceeded!");
  auto long_uri = client->read("/" + std::string(300, 'u'));
  // The 302 are the slash, 300 letters and the terminating zero. The packet would be over the
  // hook's 40 bytes as well, so this message shows that the URI is refused while the packet is
  // built, before any push.
  EXPECT_EQ(long_uri->status_message(), "500 InvalidValue: uri is too long! (302 > 254bytes)");
  EXPECT_THROW(long_uri->wait(), ServerError);
  // The client goes on working.
  fake->on_push = [](FakeTransmission& t, const Bytes& packet) { t.deliver(answer(uri_of(packet), METHOD_AN_OK)); };
  EXPECT_EQ(client->read("/ok")->status_code(), 200);
}

// A request whose answer could not be decoded did not simply time out: it fails naming the last
// decoding error. Garbage that came before the request was sent does not count against it.
TEST_F(ClientFixture, MalformedAnswerIsDroppedAndTheRequestFailsNamingIt) {
  LogCapture capture(LogLevel::debug);
  // Long enough for the three packets below to be dealt with before the request gives up.
  start({.request_timeout = 2});
  auto request = client->read("/battery");
  ASSERT_TRUE(fake->wait_pushed(1));
  // A well-formed answer that loses only its final zero byte. Its URI is intact, yet the packet as
  // a whole is refused and does not answer the request for /battery.
  Bytes broken = answer("/battery", METHOD_AN_OK, Json{{"level", 1}});
  broken.back() = '!';                     // payload not terminated
  fake->deliver(broken);
  fake->deliver(Bytes{1, 2, 3});           // not a packet at all
  fake->deliver(answer("/battery", METHOD_RQ_GET));  // a request code is no answer
  // All three packets arrived while the request was waiting, and the error of the last one is
  // reported. The time-out still decides when the request ends; the decoding error only changes
  // 504 into 502 and supplies the text.
  EXPECT_EQ(wait_elsewhere(request, DEADLINE).status_message,
            "502 Undecodable answer: InvalidValue: invalid response result code!");
  // Sent after the garbage and met with silence, so it has to end as a plain time-out. An error
  // remembered from the earlier request would show up here as a second 502.
  auto after_garbage = client->read("/battery");
  EXPECT_EQ(wait_elsewhere(after_garbage, DEADLINE).status_message, "504 Timeout");
  EXPECT_TRUE(has_line_starting(capture, LogLevel::error, "Dropping a packet that cannot be decoded\nInvalidValue: uri or payload is not zero terminated"));
  EXPECT_TRUE(has_line_starting(capture, LogLevel::error, "Dropping a packet that cannot be decoded\nInvalidValue: buffer too short (3, should be >= 9)"));
  EXPECT_TRUE(has_line_starting(capture, LogLevel::error, "Dropping a packet that cannot be decoded\nInvalidValue: invalid response result code!"));
  // Nothing broke: the next request is answered.
  fake->on_push = [](FakeTransmission& t, const Bytes& packet) { t.deliver(answer(uri_of(packet), METHOD_AN_OK)); };
  EXPECT_EQ(client->read("/battery")->status_code(), 200);
}

TEST_F(ClientFixture, DeviceLogAndUnsubscribedBucketStreamNeverReachTheClient) {
  LogCapture capture(LogLevel::debug);
  start();
  auto request = client->read("/x");
  ASSERT_TRUE(fake->wait_pushed(1));
  // Byte 0 holds the packet length and is filled in last, when the text and its terminator have
  // been appended: 13 + 8 + 1 = 22 for "overheat".
  Bytes log{0, 0, 80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (char c : std::string("overheat")) log.push_back(static_cast<std::uint8_t>(c));
  log.push_back(0);
  log[0] = static_cast<std::uint8_t>(log.size());
  fake->deliver(log);
  fake->deliver(Bytes{8, 0, 51, 4, 0, 1, 0, 0xAB});  // bucket stream, nobody subscribed
  // The answer is delivered behind the log and stream packets, so once the request has ended both
  // of those have passed through the stack and the captured lines can be checked without a further
  // wait.
  fake->deliver(answer("/x", METHOD_AN_OK));
  EXPECT_EQ(request->status_code(), 200);
  EXPECT_EQ(capture.count("device:LOG[error] 1970-01-01 00:00:00.000: overheat"), 2u);
  EXPECT_FALSE(has_line_starting(capture, LogLevel::error, "Dropping"));
  EXPECT_FALSE(has_line_starting(capture, LogLevel::warning, "Ignored"));

  auto queue = std::make_shared<BucketStreamQueue>();
  client->bucket_stream_router->subscribe(queue);
  // The counter 2 tells this packet from the one sent before anybody subscribed. Getting it first
  // shows that the earlier one was dropped and not kept for a later subscriber.
  fake->deliver(Bytes{8, 0, 51, 4, 1, 2, 0, 0xCD});
  // pop_for has two levels of emptiness. An empty outer value means nothing came in time; a filled
  // outer value with an empty inner one marks the end of the stream, which is what stop sends to
  // subscribers below.
  auto packet = queue->pop_for(DEADLINE);
  ASSERT_TRUE(packet && *packet);
  EXPECT_EQ((*packet)->counter, 2);
  client->stop();
  auto end = queue->pop_for(DEADLINE);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

TEST_F(ClientFixture, StopWhileARequestWaitsEndsItAtOnce) {
  start({.request_timeout = 1000});
  auto request = client->read("/slow");
  ASSERT_TRUE(fake->wait_pushed(1));
  // stop runs on another thread so that the test can watch the request meanwhile. With a time-out
  // of 1000 only the stop can end the request within DEADLINE, and stop itself must return too.
  auto stopping = std::async(std::launch::async, [&] { client->stop(); });
  EXPECT_EQ(wait_elsewhere(request, DEADLINE).status_message, "502 Transmission is closed");
  ASSERT_EQ(stopping.wait_for(DEADLINE), std::future_status::ready);
  EXPECT_TRUE(fake->closed());
  EXPECT_EQ(client->transmission(), nullptr);

  // Queued on a stopped client: ends at once without touching the link.
  auto late = client->read("/late");
  EXPECT_EQ(late->status_message(), "502 Transmission is closed");
  // The count still stands at the one push of /slow, which proves that the late request never
  // reached the link.
  EXPECT_EQ(fake->pushed_count(), 1u);
}

// Here the link ends by itself while the client has not been stopped. The waiting request and one
// queued afterwards both get the status that a stop would give them.
TEST_F(ClientFixture, LinkFailureEndsWaitingAndLaterRequests) {
  start({.request_timeout = 1000});
  auto waiting = client->read("/a");
  ASSERT_TRUE(fake->wait_pushed(1));
  fake->end();  // the device is gone
  EXPECT_EQ(wait_elsewhere(waiting, DEADLINE).status_message, "502 Transmission is closed");
  EXPECT_EQ(wait_elsewhere(client->read("/b"), DEADLINE).status_message, "502 Transmission is closed");
  client->stop();  // finds nothing left to drain; every thread ends
}

TEST_F(ClientFixture, StartFailurePropagatesAndStopStaysSafe) {
  fake->on_start = [] { throw IoError("port busy"); };
  // make and not start, because the call to start has to stand inside the throw check. The stop
  // that follows must still close the link although the client never came up.
  make();
  EXPECT_THROW(client->start(), IoError);
  client->stop();
  EXPECT_TRUE(fake->closed());
}

TEST_F(ClientFixture, AwaitingFromAnotherLoop) {
  echo();
  start();
  asio::io_context loop;
  Json got;
  std::string error;
  // The detached token discards an exception that leaves the coroutine, so a failure in there
  // shows only through the values of got and error, which are checked after the loop has ended.
  // Both are captured by reference, and the join below keeps them alive long enough.
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        auto ok = client->read("/a");
        co_await ok->async_wait();
        got = ok->response();
        fake->on_push = [](FakeTransmission& t, const Bytes& p) { t.deliver(answer(uri_of(p), METHOD_AN_NOTFOUND)); };
        try {
          // Awaiting raises the same error classes as the blocking wait(). The text is copied
          // because the exception object lives only as long as the handler.
          co_await client->read("/missing")->async_wait();
        } catch (const NotFoundError& e) {
          error = e.what();
        }
      },
      asio::detached);
  std::thread runner([&] { loop.run(); });
  runner.join();
  client->stop();  // the dispatcher's thread may still be inside its post to `loop`
  EXPECT_EQ(got, (Json{{"uri", "/a"}}));
  EXPECT_EQ(error, "request error: GET /missing -> 404 Not Found");
}

// Each row fixes what one client kind puts on the wire and how it reads the same answer. The JSON
// kinds end the payload with a zero and return parsed JSON; rest:prt:raw sends {} without a zero
// and returns the answer's bytes with the terminator still in them.
TEST_F(ClientFixture, ClientKinds) {
  struct Case {
    const char* kind;
    Json body;
    Bytes expected_payload;
    Json response;
  };
  fake->on_push = [](FakeTransmission& t, const Bytes& p) {
    t.deliver(PacketRawTransfer::response(uri_of(p), 200, R"({"v": 1})").buffer);
  };
  const Case cases[] = {
      {"rest:pjt", nullptr, {'{', '}', 0}, Json{{"v", 1}}},
      {"rest:pjt:json", nullptr, {'{', '}', 0}, Json{{"v", 1}}},
      {"rest:prt:json", Json{{"k", 2}}, {'{', '"', 'k', '"', ':', ' ', '2', '}', 0}, Json{{"v", 1}}},
      {"rest:prt:raw", nullptr, {'{', '}'}, Json::binary({'{', '"', 'v', '"', ':', ' ', '1', '}', 0})},
  };
  for (const auto& c : cases) {
    // Every kind gets a link of its own, so the first push on it belongs to the row under test.
    // Only the scripted answer is shared.
    auto link = std::make_shared<FakeTransmission>();
    link->on_push = fake->on_push;
    auto kind_client = stack_rest_client(link, c.kind, {.request_timeout = 30});
    ASSERT_NE(kind_client->bucket_stream_router, nullptr);
    EXPECT_EQ(kind_client->settings(), link->settings());
    // Starts the client; nothing else in this loop does, and the request below needs it running.
    RestClient::Scope scope(*kind_client);
    auto request = c.body.is_null() ? kind_client->read("/r") : kind_client->update("/r", c.body);
    EXPECT_EQ(request->response(), c.response) << c.kind;
    Bytes sent = link->pushed().at(0);
    EXPECT_EQ(Bytes(sent.begin() + 10, sent.end()), c.expected_payload) << c.kind;  // after "/r" and 0x00
  }
  try {
    stack_rest_client(fake, "rest:xml");
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "client type \"rest:xml\" is not available");
  }
  EXPECT_THROW(serial_device("/dev/null", 9600, false, std::nullopt, "ble"), InvalidValue);
}

// ---- legacy dispatcher ---------------------------------------------------------------------------

TEST_F(ClientFixture, LegacyAnswersConsecutiveGetsWithOnePacket) {
  // Three GETs of one URI in a row are served by a single packet. The PUT to the same URI ends
  // that run: it has to be sent itself, and only after the GETs have been answered.
  start({.use_async_dispatcher = false});
  auto a = client->read("/battery");
  auto b = client->read("/battery");
  auto c = client->read("/battery");
  auto put = client->update("/battery", Json{{"x", 1}});
  // Read without a wait, so the first GET must already be on the link when these calls have
  // returned, with the other three requests held behind it.
  EXPECT_EQ(fake->pushed_count(), 1u);
  fake->deliver(answer("/battery", METHOD_AN_OK, Json{{"level", 50}}));
  EXPECT_EQ(a->response(), (Json{{"level", 50}}));
  EXPECT_EQ(b->response(), (Json{{"level", 50}}));
  EXPECT_EQ(c->response(), (Json{{"level", 50}}));
  // The PUT behind them goes out only now.
  ASSERT_EQ(fake->pushed_count(), 2u);
  EXPECT_EQ(PacketJsonTransfer::parse(fake->pushed()[1]).method, METHOD_RQ_PUT);
  fake->deliver(answer("/battery", METHOD_AN_NOTFOUND));
  EXPECT_THROW(put->wait(), NotFoundError);
}

TEST_F(ClientFixture, LegacyOutcomes) {
  LogCapture capture(LogLevel::info);
  // The URI selects the outcome: /nack is refused by the link, /garbled gets three bytes that are
  // no packet, and any other request stays unanswered. The /big update comes to 7 + 4 + 92 bytes
  // and two terminators, 105 in all, and so exceeds the 60 allowed here.
  fake->on_push = [](FakeTransmission& t, const Bytes& p) {
    if (uri_of(p) == "/nack") t.deliver(p, Transmission::META_ERROR_NACK);
    if (uri_of(p) == "/garbled") t.deliver(Bytes{3, 4, 5});
    if (p.size() > 60) throw InvalidValue("maximum payload size exceeded!");
  };
  start({.request_timeout = 0.2, .use_async_dispatcher = false});
  // This dispatcher words its time-out differently from the other one, which says "504 Timeout".
  // Callers that compare the text see the difference; the code is the same.
  EXPECT_EQ(client->read("/silent")->status_message(), "504 Request timeout");
  EXPECT_EQ(client->read("/nack")->status_message(), "502 Nack");
  EXPECT_EQ(client->update("/big", Json{{"data", std::string(80, 'z')}})->status_message(),
            "500 InvalidValue: maximum payload size exceeded!");
  fake->deliver(answer("/nobody", METHOD_AN_OK));
  fake->deliver(Bytes{1, 2});
  // Garbage that arrived before a request went out does not count against it. The link's events
  // keep their order, so once the Nack that came after the garbage is in, the garbage is too.
  EXPECT_EQ(client->read("/nack")->status_message(), "502 Nack");
  EXPECT_TRUE(capture.contains("buffer decoding error: InvalidValue: buffer too short (2, should be >= 9)"));
  // The stray packets came before this request, so it ends as a plain 504, unlike /garbled below,
  // whose bad bytes arrive while it is waiting.
  auto last = client->read("/silent");
  EXPECT_EQ(last->status_code(), 504);
  EXPECT_TRUE(capture.contains("received unmatched response for uri /nobody"));
  auto undecodable = client->read("/garbled");
  EXPECT_EQ(undecodable->status_message(), "502 Undecodable answer: InvalidValue: buffer too short (3, should be >= 9)");
  // This dispatcher refuses a concurrency limit of 2, and does so when the client is built and not
  // on the first request.
  EXPECT_THROW(stack_rest_client(fake, "rest:pjt", {.concurrent_requests_limit = 2, .use_async_dispatcher = false}),
               InvalidValue);
}

TEST_F(ClientFixture, LegacyStopFailsWhatIsLeftAndClosesTheLink) {
  start({.request_timeout = 0.2, .use_async_dispatcher = false});
  auto waiting = client->read("/a");
  client->stop();  // waits up to twice the time-out for /a, which then times out
  // The request keeps its time-out status because this dispatcher lets it run out before closing.
  // The asynchronous one ends waiting requests at once with 502.
  EXPECT_EQ(waiting->status_message(), "504 Request timeout");
  EXPECT_TRUE(fake->closed());
  EXPECT_EQ(client->read("/b")->status_message(), "502 Transmission is closed");
}

// The link below the client runs the dispatcher's pushes on the dispatcher's own thread; a link
// that gives up (and closes the client) from there must neither crash nor hang the client.
TEST(RestClientOwnThread, StoppedOrDestroyedFromThePushOnItsWorker) {
  struct Case {
    const char* what;
    // Takes the shared pointer by reference so that the "destroyed" case can drop the test's own
    // handle, and with it the client, from inside the push.
    std::function<void(std::shared_ptr<RestClient>&)> act;
  };
  const Case cases[] = {
      {"stopped", [](std::shared_ptr<RestClient>& client) { client->stop(); }},
      {"destroyed", [](std::shared_ptr<RestClient>& client) { client.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto fake = std::make_shared<FakeTransmission>();
    std::shared_ptr<RestClient> client = stack_rest_client(fake, "rest:pjt", {.request_timeout = 1000});
    std::thread::id pushed_on;
    // The hook never answers, and the time-out is 1000, so only the closing of the client can end
    // the request. It runs on the dispatcher's worker, which means that neither stop nor the
    // destructor may simply join that thread: a thread cannot join itself.
    fake->on_push = [&](FakeTransmission&, const Bytes&) {
      pushed_on = std::this_thread::get_id();
      c.act(client);
    };
    client->start();
    std::shared_ptr<Request> request = client->read("/a");
    EXPECT_EQ(wait_elsewhere(request, DEADLINE).status_message, "502 Transmission is closed");
    // Confirms that the case was really exercised: had the push run on the test's thread, stopping
    // from inside it would prove nothing about the worker.
    EXPECT_NE(pushed_on, std::this_thread::get_id());
    EXPECT_TRUE(fake->closed());
    // In the "destroyed" case the pointer is already null and this does nothing. In the other case
    // it releases the stopped client before the variables captured by the hook go out of scope.
    client.reset();  // what is left ends here, at once
  }
}

// Stopping never lets an error out: a scope that ends the client, its destructor and a second stop
// all survive a link whose close fails, with either dispatcher, started or not.
TEST(RestClientStop, AFailingCloseIsLoggedAndNeverLeavesStopOrAScope) {
  struct Case {
    const char* what;
    bool async;
    bool start_fails;
  };
  const Case cases[] = {
      {"async dispatcher", true, false},
      {"legacy dispatcher", false, false},
      {"async dispatcher whose start failed", true, true},
      {"legacy dispatcher whose start failed", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    auto fake = std::make_shared<FakeTransmission>();
    fake->on_close = [] { throw IoError("the port would not close"); };
    if (c.start_fails) fake->on_start = [] { throw IoError("port busy"); };
    auto client = stack_rest_client(fake, "rest:pjt", {.request_timeout = 30, .use_async_dispatcher = c.async});
    if (c.start_fails) {
      EXPECT_THROW(RestClient::Scope scope(*client), IoError);
    } else {
      RestClient::Scope scope(*client);
    }
    client->stop();  // a second stop does nothing when the scope has stopped the client
    EXPECT_TRUE(fake->closed());
    if (!c.start_fails) {
      EXPECT_TRUE(has_line_starting(log, LogLevel::error, "Closing the transmission failed"));
    }
    client.reset();  // nor does the destructor
  }
}
