#include "brivane_firmware_api/rest/device/rest_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "brivane_firmware_api/core/blocking_queue.hpp"
#include "brivane_firmware_api/link/packet.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using namespace std::chrono_literals;
using brivane_test::LogCapture;
using brivane_test::eventually;

namespace {

// A packet pipe driven by the test: incoming packets are injected, pushed packets collected.
class FakeTransmission : public Transmission {
 public:
  void start() override { ++starts; }
  // The end marker nullopt goes into the event queue once, on the first close; later calls fail to
  // acquire the semaphore and do nothing. A test can therefore close the link itself and still
  // stop the server afterwards.
  void close() override {
    if (_closed.acquire()) _incoming->push(std::nullopt);
  }
  EventSequence event_source() override { return EventSequence::from_queue(_incoming); }
  // Copies the bytes into an owned buffer, because the view need not stay valid until the test
  // thread pops the packet.
  void push(ByteView packet) override { pushed.push(Bytes(packet.begin(), packet.end())); }

  // The default meta marks a packet as received. An error meta instead reports that sending this
  // same packet failed, which LogLines uses to play back the server's own response.
  void inject(Bytes data, std::string meta = META_INCOMING) { _incoming->push(Event{std::move(data), std::move(meta)}); }

  std::atomic<int> starts{0};
  BlockingQueue<Bytes> pushed;

 private:
  std::shared_ptr<EventQueue> _incoming = std::make_shared<EventQueue>();
  OneShotSemaphore _closed;
};

struct Answer {
  int code = -1;  // the answer code on the wire, -1 when nothing came
  std::string uri;
  std::string payload;  // without the terminator
};

// Shows how each route parameter was converted: an index comes back as a number, {"i": 7}, and a
// text parameter as a string, {"x": "b"}.
Json echo_params(const HandlerArgs& args) {
  Json out = Json::object();
  for (const auto& [name, value] : args.params) out[name] = value;
  return out;
}

class RestServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // The loop runs on its own thread, so a test may block in next_answer while the handlers make
    // progress.
    server = std::make_unique<JsonRestServer>(link, nullptr, &loop.loop());
  }
  // A module's routes are taken when it is registered: register once they are all there.
  void serve() {
    registration = server->register_module(module);
    server->start();
  }
  void TearDown() override {
    // Tests that have stopped the server themselves arrive here with it no longer running.
    if (server->running()) server->stop();
  }

  // The payload is a JSON string whose content is sent as the raw body, without added quotes. That
  // is why deliberately broken text such as "not json" or "[1," can be passed too.
  void send(std::uint8_t method, const std::string& uri, Json payload = "{}") {
    link->inject(PacketRawTransfer::make(method, uri, payload).buffer);
  }
  // Takes the oldest uncollected answer, whichever request it belongs to. On a time-out the
  // default Answer with code -1 is returned, so silence can be checked like a code.
  Answer next_answer(std::chrono::milliseconds wait = 10s) {
    auto packet = link->pushed.pop_for(wait);
    if (!packet) return {};
    auto parsed = PacketRawTransfer::parse(*packet);
    std::string text(parsed.payload().begin(), parsed.payload().end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // In an answer the method byte carries the status in short form: 200 arrives as 20 and 404 as
    // 44.
    return {parsed.method, parsed.uri, text};
  }
  // Pairs request and answer by order alone, so an earlier answer left in the queue would be taken
  // for this one.
  Answer request(std::uint8_t method, const std::string& uri, Json payload = "{}") {
    send(method, uri, std::move(payload));
    return next_answer();
  }

  // Members are destroyed in reverse order, so the loop declared first outlives the server that
  // runs on it.
  EventLoopThread loop{"server"};
  std::shared_ptr<FakeTransmission> link = std::make_shared<FakeTransmission>();
  std::shared_ptr<RestModule> module = std::make_shared<RestModule>("tests.server", "Views");
  std::unique_ptr<JsonRestServer> server;
  RestServer::ModuleRegistration registration;
};

}  // namespace

TEST(RoutePattern, PartsAndMatches) {
  auto parts = parse_route_pattern("/storage/:name/#index");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(std::get<std::string>(parts[0]), "storage");
  EXPECT_EQ(std::get<RouteParameter>(parts[1]), (RouteParameter{RouteParameter::Kind::text, "name"}));
  EXPECT_EQ(std::get<RouteParameter>(parts[2]), (RouteParameter{RouteParameter::Kind::index, "index"}));
  // A marker without a letter name stays literal.
  EXPECT_EQ(std::get<std::string>(parse_route_pattern("/a/:1")[1]), ":1");
  // One leading slash is expected and dropped; what remains must have no empty part. "/" leaves a
  // single empty part, and "/a/" leaves "a" followed by an empty one.
  for (const char* bad : {"/a//b", "/", "/a/", "//a"}) {
    try {
      parse_route_pattern(bad);
      FAIL() << bad;
    } catch (const InvalidValue& e) {
      EXPECT_STREQ(e.what(), "all uri parts must be non-empty") << bad;
    }
  }
  EXPECT_EQ(IndexRoutePartMatch("i", "12").value(), 12);
  // Text that is no number raises InvalidValue instead of counting as a mismatch. For this reason
  // "/a/x" in RoutingCases ends as 40 and not as 44.
  EXPECT_THROW(IndexRoutePartMatch("i", "x1").value(), InvalidValue);
  EXPECT_FALSE(static_cast<bool>(TextRoutePartMatch("x", "")));
  EXPECT_EQ(TextRoutePartMatch("x", "b"), TextRoutePartMatch("x", "b"));
  // Equality covers the kind of match as well as its name and text.
  EXPECT_FALSE(TextRoutePartMatch("x", "b") == IndexRoutePartMatch("x", "b"));
  // Letters are accepted in either case, and one unknown letter, like the x below, rejects the
  // whole string.
  EXPECT_EQ(RouteMethods("cRd").methods(), (std::set<RequestMethod>{RequestMethod::POST, RequestMethod::GET,
                                                                       RequestMethod::DELETE}));
  EXPECT_THROW(RouteMethods("rx"), InvalidValue);
}

TEST_F(RestServerTest, RoutingCases) {
  module->route("get_index", "/a/#i", "R", echo_params);
  module->route("get_text", "/t/:x", "R", echo_params);
  // Added in the order b, a on purpose: the answer {"by": "a"} then proves that handler names
  // decide, not the order of the route calls.
  module->route("b_second", "/twice", "R", [](const HandlerArgs&) { return Json{{"by", "b"}}; });
  module->route("a_first", "/twice", "R", [](const HandlerArgs&) { return Json{{"by", "a"}}; });
  module->route("missing", "/missing", "R", [](const HandlerArgs&) -> Json { throw NotFoundError("no such thing"); });
  module->route("nothing", "/nothing", "CRUD", [](const HandlerArgs&) { return Json(); });
  module->route("put_body", "/body", "U", [](const HandlerArgs& a) { return *a.body; });
  module->route("boom", "/boom", "R", [](const HandlerArgs&) -> Json { throw std::runtime_error("kaputt"); });
  module->route("bad_value", "/bad", "R", [](const HandlerArgs&) -> Json { throw InvalidValue("wrong"); });
  // Takes its arguments by value so that they live in the coroutine frame and are still there
  // after the sleep suspends it.
  module->route_async("slow_add", "/add/#a/#b", "R", [](HandlerArgs a) -> Awaitable<Json> {
    co_await sleep_for(1ms);
    co_return Json{{"sum", a.index("a") + a.index("b")}};
  });
  auto other = std::make_shared<RestModule>("tests.server", "Other");
  // "a_other" sorts before "get_text", yet the earlier module must answer "/t/b": name order
  // counts within a module, registration order between modules.
  other->route("a_other", "/t/:y", "R", [](const HandlerArgs&) { return Json{{"by", "other"}}; });
  serve();
  server->register_module(other);

  struct Case {
    std::uint8_t method;
    std::string uri;
    Json payload;
    int code;
    std::string answer;
  };
  const Case cases[] = {
      {METHOD_RQ_GET, "/a/7", "{}", 20, R"({"i": 7})"},
      {METHOD_RQ_GET, "/a/-1", "{}", 40, "{}"},
      {METHOD_RQ_GET, "/a/x", "{}", 40, "{}"},
      {METHOD_RQ_GET, "/t/b", "{}", 20, R"({"x": "b"})"},      // the module registered first answers
      {METHOD_RQ_PUT, "/t/b", "{}", 44, "{}"},                 // method not allowed there: no route
      {METHOD_RQ_GET, "/twice", "{}", 20, R"({"by": "a"})"},   // first handler name in order answers
      {METHOD_RQ_GET, "/missing", "{}", 44, "{}"},
      {METHOD_RQ_POST, "/nothing", "{}", 20, "{}"},
      {METHOD_RQ_PUT, "/body", R"({"k": [1, "\u00e9"]})", 20, R"({"k": [1, "\u00e9"]})"},
      {METHOD_RQ_PUT, "/body", "not json", 40, "{}"},
      {METHOD_RQ_GET, "/boom", "{}", 50, "{}"},
      {METHOD_RQ_GET, "/bad", "{}", 40, "{}"},
      {METHOD_RQ_GET, "/add/2/3", "{}", 20, R"({"sum": 5})"},
      {METHOD_RQ_GET, "/a//b", "{}", 44, "{}"},
      {METHOD_RQ_GET, "/nowhere", "{}", 44, "{}"},
  };
  for (const auto& c : cases) {
    Answer answer = request(c.method, c.uri, c.payload);
    EXPECT_EQ(answer.code, c.code) << c.uri;
    EXPECT_EQ(answer.uri, c.uri);
    EXPECT_EQ(answer.payload, c.answer) << c.uri;
  }
}

TEST_F(RestServerTest, LogLines) {
  module->route("get_index", "/a/#i", "R", echo_params);
  module->route("missing", "/missing", "R", [](const HandlerArgs&) -> Json { throw NotFoundError("no such thing"); });
  module->route("boom", "/boom", "R", [](const HandlerArgs&) -> Json { throw std::runtime_error("kaputt"); });
  module->route("put_body", "/body", "U", [](const HandlerArgs& a) { return *a.body; });
  // Must exist before serve(), or the start message would be missed.
  LogCapture cap;
  serve();
  EXPECT_TRUE(cap.contains("RestServer started"));

  request(METHOD_RQ_GET, "/a/1");
  EXPECT_TRUE(cap.contains("Starting request 0"));
  EXPECT_TRUE(cap.contains("Got request GET /a/1 "));
  EXPECT_TRUE(cap.contains("Matched view tests.server.Views.get_index"));
  // Polled, since the finishing line may be logged after the answer has already reached the test.
  EXPECT_TRUE(eventually([&] { return cap.contains("Request 0 finished"); }));

  request(METHOD_RQ_GET, "/a/-1");
  EXPECT_TRUE(cap.contains("Processing Request GET /a/-1 failed: InvalidValue: index must be positive"));
  request(METHOD_RQ_GET, "/nowhere");
  // An unmatched route logs status_code=404, whereas a NotFoundError thrown by a handler logs
  // None; both are answered with 44.
  EXPECT_TRUE(cap.contains("Processing Request GET /nowhere failed: status_code=404 message=None"));
  request(METHOD_RQ_GET, "/missing");
  EXPECT_TRUE(cap.contains("Processing Request GET /missing failed: status_code=None message=None"));
  request(METHOD_RQ_PUT, "/body", "[1,");
  bool parsing_logged = false;
  for (const auto& m : cap.messages("brivane.device.rest")) {
    // rfind with position 0 is a prefix test, which leaves the parser's own wording open.
    parsing_logged |= m.rfind("Parsing Request PUT /body failed: ", 0) == 0;
  }
  EXPECT_TRUE(parsing_logged);
  request(METHOD_RQ_GET, "/boom");
  EXPECT_TRUE(cap.contains("Processing Request GET /boom failed\nruntime_error: kaputt"));
  // Numbers start at 0 and failed requests use one up too: /a/1 is 0, /a/-1 is 1, /nowhere 2,
  // /missing 3, /body 4 and /boom 5.
  EXPECT_TRUE(eventually([&] { return cap.contains("Request 5 failed with exception\nruntime_error: kaputt"); }));

  // A packet that is no request at all: logged, nothing answered.
  link->inject(Bytes{1, 2, 3});
  // A short wait, because here the time-out is the expected outcome and the default would cost ten
  // seconds.
  EXPECT_EQ(next_answer(200ms).code, -1);
  bool garbage_logged = false;
  for (const auto& m : cap.messages("brivane.device.rest")) garbage_logged |= m.rfind("Parsing Request failed: ", 0) == 0;
  EXPECT_TRUE(garbage_logged);

  // Failed sends of the server's own responses.
  Bytes own = PacketRawTransfer::response("/a/1", 200, "{}").buffer;
  link->inject(own, Transmission::META_ERROR_NACK);
  link->inject(own, Transmission::META_ERROR_TO);
  link->inject(own, Transmission::META_ERROR_CLOSE);
  // A meta that matches none of the specific errors falls back to the general "Transmission error"
  // text.
  link->inject(own, "error:other");
  link->inject(Bytes{9}, Transmission::META_ERROR_NACK);
  // Waits for the last of the four reports on this response; the three before it can then be
  // checked without polling, as events are handled in order.
  EXPECT_TRUE(eventually([&] { return cap.contains("Sending response for \"/a/1\" failed: Transmission error"); }));
  EXPECT_TRUE(cap.contains("Sending response for \"/a/1\" failed: Nack"));
  EXPECT_TRUE(cap.contains("Sending response for \"/a/1\" failed: Timeout"));
  EXPECT_TRUE(cap.contains("Sending response for \"/a/1\" failed: Transmission is closed"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& m : cap.messages("brivane.device.rest")) {
      if (m.rfind("Buffer decoding error: InvalidValue: ", 0) == 0) return true;
    }
    return false;
  }));
  // Closing is an ordinary way for a send to fail and is logged as info, while a Nack is a
  // warning.
  for (const auto& r : cap.records()) {
    if (r.message == "Sending response for \"/a/1\" failed: Transmission is closed") {
      EXPECT_EQ(r.level, LogLevel::info);
    }
    if (r.message == "Sending response for \"/a/1\" failed: Nack") {
      EXPECT_EQ(r.level, LogLevel::warning);
    }
  }

  server->stop();
  EXPECT_TRUE(cap.contains("Shutting down RestServer ..."));
  EXPECT_TRUE(cap.contains("Shutting down transmission ..."));
  EXPECT_TRUE(cap.contains("Transmission shutdown"));
  EXPECT_TRUE(cap.contains("RestServer stopped"));
}

TEST_F(RestServerTest, StopCancelsRunningRequestsAndAnswersThem) {
  std::atomic<bool> entered{false};
  module->route_async("slow", "/slow", "R", [&](HandlerArgs) -> Awaitable<Json> {
    entered = true;
    co_await sleep_for(60s);
    co_return Json{{"late", true}};
  });
  LogCapture cap;
  serve();
  send(METHOD_RQ_GET, "/slow");
  // Without this wait, stop() could run before the handler has begun, and there would be no
  // running request to cancel.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  server->stop();  // returns only once the request has ended and the consumer thread is gone
  Answer answer = next_answer(1s);
  EXPECT_EQ(answer.code, 50);  // 502 "Cancelled" travels as the code 50
  EXPECT_EQ(answer.uri, "/slow");
  EXPECT_TRUE(cap.contains("Trying to cancel 1 requests that are being processed"));
  EXPECT_TRUE(cap.contains("Processing Request GET /slow cancelled"));
  EXPECT_TRUE(cap.contains("Request 0 cancelled"));
  EXPECT_FALSE(server->running());
  EXPECT_FALSE(server->accepting());
  EXPECT_EQ(server->request_counter(), 1u);
}

TEST_F(RestServerTest, LinkFailureEndsTheServerAndStopReturnsAtOnce) {
  module->route("get", "/x", "R", [](const HandlerArgs&) { return Json{{"ok", 1}}; });
  LogCapture cap;
  serve();
  EXPECT_EQ(request(METHOD_RQ_GET, "/x").code, 20);
  link->close();  // the link fails by itself
  ASSERT_TRUE(eventually([&] { return cap.contains("Transmission shutdown"); }));
  // The running flag may drop slightly after the shutdown line is logged, hence a second poll.
  EXPECT_TRUE(eventually([&] { return !server->running(); }));
  // Packets that still trickle in are ignored.
  server->stop();
  EXPECT_TRUE(cap.contains("RestServer stopped"));
}

TEST_F(RestServerTest, StartOnlyOnceAndScopedUse) {
  {
    RestServer::Scope scope(*server);
    EXPECT_TRUE(server->running());
    EXPECT_EQ(link->starts.load(), 1);
    EXPECT_THROW(server->start(), std::logic_error);
  }
  EXPECT_FALSE(server->running());
}

TEST_F(RestServerTest, ModuleRegistration) {
  serve();
  EXPECT_THROW(server->register_module(module), std::logic_error);
  auto extra = std::make_shared<RestModule>("tests.server", "Extra");
  extra->route("get", "/extra", "R", [](const HandlerArgs&) { return Json{{"extra", true}}; });
  {
    // Registers on a running server; leaving the block removes the module again, so the same
    // request changes from 20 to 44.
    RestServer::ModuleScope scope(server->register_module(extra));
    EXPECT_EQ(request(METHOD_RQ_GET, "/extra").code, 20);
  }
  EXPECT_EQ(request(METHOD_RQ_GET, "/extra").code, 44);
  // Registrations compare by server and module, so a handle built by hand equals the one returned.
  EXPECT_TRUE(registration == RestServer::ModuleRegistration(server.get(), module));
}

TEST_F(RestServerTest, AwaitedFromAnotherLoop) {
  module->route("get", "/x", "R", [](const HandlerArgs&) { return Json{{"ok", 1}}; });
  // Not serve(), which would also start the server from the test thread.
  registration = server->register_module(module);
  EventLoopThread other("other");
  // The closure is a named local because its coroutine reaches the captures through it and must
  // not outlive it.
  auto starting = [&]() -> Awaitable<void> {
    auto s = server->async_start();
    co_await std::move(s);
  };
  Task<void> started = create_task(other.loop(), starting());
  ASSERT_TRUE(eventually([&] { return started.done(); }));
  started.result();
  EXPECT_EQ(request(METHOD_RQ_GET, "/x").code, 20);
  auto stopping = [&]() -> Awaitable<void> {
    auto s = server->async_stop();
    co_await std::move(s);
  };
  Task<void> stopped = create_task(other.loop(), stopping());
  ASSERT_TRUE(eventually([&] { return stopped.done(); }));
  stopped.result();
  EXPECT_FALSE(server->running());
  // The server's loop may still be inside its last post to `other`: let it finish before `other` goes.
  detail::run_blocking_on(loop.loop(), []() -> Awaitable<void> { co_return; });
}

TEST(RestServerConstruction, NeedsATransmissionAndALoop) {
  EXPECT_THROW(JsonRestServer(nullptr), std::invalid_argument);
  // A fresh thread is sure to have no loop installed, whatever ran earlier on the test thread.
  std::thread worker([] {
    // No loop given and none installed on this thread.
    EXPECT_THROW(JsonRestServer(std::make_shared<FakeTransmission>()), std::logic_error);
  });
  worker.join();
}
