// Packets: golden bytes, builders, every parse error, and the two filters over a fake pipe.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "brivane_firmware_api/link/bucket_stream_router.hpp"
#include "brivane_firmware_api/link/packet.hpp"
#include "brivane_firmware_api/link/packet_filters.hpp"
#include "tests/rest/fake_transmission.hpp"
#include "tests/support/log_capture.hpp"

using namespace brivane_firmware_api;
using brivane_test::FakeTransmission;
using brivane_test::LogCapture;

namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 19 bytes in all, so the little-endian length is 0x13 0x00. The type is 50, the method 1, the
// session 0, and the URI size 9 counts the eight characters and their zero. The URI starts at
// offset 7, its terminator is at 15, the payload at 16 and the last zero at 18; the parse tests
// patch these offsets.
const Bytes GET_VERSION = cat({{0x13, 0x00, 0x32, 0x01, 0x00, 0x00, 0x09}, bytes_of("/version"), {0x00, 0x7B, 0x7D, 0x00}});

// Builds a log packet by hand, since PacketLog cannot pack one. Thirteen header bytes come first,
// with seconds at offsets 8 to 11, low byte first, and the fraction at 12; then the message and a
// zero. An empty message therefore gives 14 bytes, the shortest packet the parser takes.
Bytes log_packet(std::uint8_t level, std::uint32_t seconds, std::uint8_t fraction, std::string_view message) {
  Bytes out{0, 0, PacketLog::PACKET_TYPE, level, 0xAA, 0xBB, 0xCC, 0xDD,
            static_cast<std::uint8_t>(seconds), static_cast<std::uint8_t>(seconds >> 8),
            static_cast<std::uint8_t>(seconds >> 16), static_cast<std::uint8_t>(seconds >> 24), fraction};
  out.insert(out.end(), message.begin(), message.end());
  out.push_back(0);
  // The length covers the whole packet, so it can only be filled in once the message and its
  // terminator are appended.
  out[0] = static_cast<std::uint8_t>(out.size());
  out[1] = static_cast<std::uint8_t>(out.size() >> 8);
  return out;
}

// Seven header bytes followed by the data, with no terminator, so the length field alone marks
// where the data ends. The counter goes low byte first: 0x0102 is stored as 02 01.
Bytes bucket_packet(std::uint8_t id, std::uint8_t flags, std::uint16_t counter, Bytes data) {
  Bytes out{0, 0, PacketBucketStream::PACKET_TYPE, id, flags, static_cast<std::uint8_t>(counter),
            static_cast<std::uint8_t>(counter >> 8)};
  out.insert(out.end(), data.begin(), data.end());
  out[0] = static_cast<std::uint8_t>(out.size());
  out[1] = static_cast<std::uint8_t>(out.size() >> 8);
  return out;
}

// Returns the message of the InvalidValue that fn throws. Another exception type passes through
// and fails the test, and a call that does not throw yields a text that matches none of the
// expected messages.
template <typename Fn>
std::string error_of(Fn&& fn) {
  try {
    fn();
  } catch (const InvalidValue& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace

TEST(PacketTransfer, GetVersionGoldenBytes) {
  auto built = PacketJsonTransfer::get("/version");
  EXPECT_EQ(built.buffer, GET_VERSION);
  // The raw kind adds a zero to a text payload too, so "{}" gives the same bytes as the JSON
  // kind's default.
  EXPECT_EQ(PacketRawTransfer::get("/version", "{}").buffer, GET_VERSION);

  auto parsed = PacketJsonTransfer::parse(GET_VERSION);
  EXPECT_EQ(parsed.method, METHOD_RQ_GET);
  EXPECT_EQ(parsed.session_id, 0);
  EXPECT_EQ(parsed.uri, "/version");
  EXPECT_EQ(parsed.payload, "{}");
  EXPECT_EQ(parsed.json, Json::object());
  EXPECT_EQ(parsed.method_to_str(), "GET");
  EXPECT_EQ(parsed.str(), "GET /version {} s0000");

  auto raw = PacketRawTransfer::parse(GET_VERSION);
  EXPECT_EQ(raw.payload(), (Bytes{'{', '}', 0}));  // a received raw payload keeps its terminator
}

TEST(PacketTransfer, JsonPayloadEncoding) {
  struct Case {
    Json payload;
    std::string text;
  };
  const Case cases[] = {
      {nullptr, "{}"},
      {"", "{}"},
      {"[1, 2]", "[1, 2]"},  // text is sent as it is
      {Json::parse(R"({"a": 1, "b": [true, null]})"), R"({"a": 1, "b": [true, null]})"},
      {Json{{"name", "Zoë ☃"}}, R"({"name": "Zo\u00eb \u2603"})"},
      {Json{{"emoji", "\xF0\x9F\x98\x80"}}, R"({"emoji": "\ud83d\ude00"})"},
      {Json{{"q", "a\"b\\c\n\x01"}}, R"({"q": "a\"b\\c\n\u0001"})"},
      {Json(3.5), "3.5"},
  };
  for (const auto& c : cases) {
    auto packet = PacketJsonTransfer::put("/x", c.payload);
    EXPECT_EQ(packet.payload, c.text);
    EXPECT_EQ(packet.raw_payload, cat({bytes_of(c.text), {0}}));
    EXPECT_EQ(packet.method, METHOD_RQ_PUT);
  }
  // Text that is not JSON cannot make a JSON packet.
  EXPECT_THROW(PacketJsonTransfer::post("/x", "not json"), InvalidValue);
}

TEST(PacketTransfer, RawPayloadEncoding) {
  // A raw packet without payload, or with empty text, carries no payload bytes at all, not even a
  // terminator. Text gets one zero appended, while binary goes out unchanged, so its last byte may
  // be 0xFF.
  EXPECT_TRUE(PacketRawTransfer::get("/x").raw_payload.empty());
  EXPECT_TRUE(PacketRawTransfer::get("/x", "").raw_payload.empty());
  EXPECT_EQ(PacketRawTransfer::put("/x", "ab").raw_payload, (Bytes{'a', 'b', 0}));
  EXPECT_EQ(PacketRawTransfer::put("/x", Json::binary({1, 2, 0xFF})).raw_payload, (Bytes{1, 2, 0xFF}));
  auto packet = PacketRawTransfer::delete_("/x", Json::binary({1}), 0x1A2B);
  EXPECT_EQ(packet.str(), "DELETE /x b'\\x01' s1A2B");
  // The session number is stored low byte first at offsets 4 and 5.
  EXPECT_EQ(packet.buffer[4], 0x2B);
  EXPECT_EQ(packet.buffer[5], 0x1A);
}

TEST(PacketTransfer, ResponseStatusCodes) {
  // Most codes join the first and last digit of the status, as 404 gives 44. 502 is the exception:
  // it shares code 50 with 500.
  const std::pair<int, int> cases[] = {{200, 20}, {201, 21}, {202, 22}, {400, 40}, {401, 41}, {403, 43},
                                       {404, 44}, {500, 50}, {501, 51}, {502, 50}, {503, 53}};
  for (auto [status, code] : cases) {
    EXPECT_EQ(PacketJsonTransfer::response("/x", status).method, code) << status;
  }
  EXPECT_EQ(error_of([] { PacketJsonTransfer::response("/x", 504); }), "unknown status_code=504");
  EXPECT_EQ(error_of([] { PacketRawTransfer::response("/x", 302); }), "unknown status_code=302");
  EXPECT_EQ(PacketJsonTransfer::response("/x", 200).method_to_str(), "OK");
  PacketJsonTransfer odd = PacketJsonTransfer::response("/x", 200);
  // The method is a plain field, so a number outside the known codes can be set and must still
  // have a printable name.
  odd.method = 99;
  EXPECT_EQ(odd.method_to_str(), "UNKNOWN");
}

TEST(PacketTransfer, HostileJsonIsRefusedNotFatal) {
  Json deep = Json::array();
  Json* cursor = &deep;
  // Each step adds one array inside the previous one and moves the cursor into it. No array gets a
  // second element, so none reallocates under the pointer.
  for (int i = 0; i < 5000; ++i) cursor = &cursor->emplace_back(Json::array());
  EXPECT_THROW(dump_wire_json(deep), InvalidValue);
  // 0xC3 opens a two-byte UTF-8 sequence, but "(" is not a continuation byte.
  EXPECT_THROW(dump_wire_json(Json{{"k", "\xC3("}}), InvalidValue);  // not UTF-8
  // Binary values have no JSON text form, so the dump refuses them.
  EXPECT_THROW(dump_wire_json(Json::binary({1})), InvalidValue);
}

TEST(PacketTransfer, Limits) {
  // With its zero, a URI of 254 characters takes 255 bytes, the most the one-byte size field can
  // state.
  std::string uri_254(254, 'u');
  EXPECT_NO_THROW(PacketRawTransfer::get(uri_254));
  EXPECT_EQ(error_of([] { PacketRawTransfer::get(std::string(255, 'u')); }), "uri is too long! (256 > 254bytes)");
  // The 16-bit length field ends at 65535. Taking off 7 header bytes and 3 for "/a" with its zero
  // leaves 65525 bytes of data; one more no longer fits.
  Json big = Json::binary(Bytes(65535 - 7 - 3, 'x'));
  EXPECT_NO_THROW(PacketRawTransfer::put("/a", big));
  Json too_big = Json::binary(Bytes(65535 - 7 - 3 + 1, 'x'));
  EXPECT_EQ(error_of([&] { PacketRawTransfer::put("/a", too_big); }), "uri + data is too long! (65529 > 65526bytes)");
}

TEST(PacketTransfer, ParseErrors) {
  // Takes the packet by value, so each case patches its own copy and GET_VERSION stays intact for
  // the others.
  auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
  };
  Bytes longer = GET_VERSION;
  longer.push_back(0);
  Bytes unterminated_uri = GET_VERSION;
  unterminated_uri[15] = 'x';  // the URI terminator
  struct Case {
    Bytes data;
    std::string message;
  };
  // The packet cut to 18 bytes has also lost its last zero, yet the size mismatch is what gets
  // reported: the length is checked before the terminators. With a URI size of 12 the packet would
  // need 7 + 12 + 1 = 20 bytes but has 19.
  const Case cases[] = {
      {Bytes{8, 0, 50, 1, 0, 0, 1, 0}, "buffer too short (8, should be >= 9)"},
      {longer, "buffer size does not match (20, should be 19)"},
      {Bytes(GET_VERSION.begin(), GET_VERSION.end() - 1), "buffer size does not match (18, should be 19)"},
      {with(GET_VERSION, 2, 51), "wrong packet type (51, should be 50)"},
      {with(GET_VERSION, 6, 12), "size is too small for contained data (19, should be >= 20)"},
      {with(GET_VERSION, 18, '!'), "uri or payload is not zero terminated"},
      {unterminated_uri, "uri or payload is not zero terminated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { PacketJsonTransfer::parse(c.data); }), c.message);
    EXPECT_EQ(error_of([&] { PacketRawTransfer::parse(c.data); }), c.message);
  }
  // Bad UTF-8 in the URI; a payload that is not JSON fails only the JSON kind.
  EXPECT_EQ(error_of([&] { PacketRawTransfer::parse(with(GET_VERSION, 8, 0xFF)); }),
            "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte");
  // Offset 16 is the first payload byte, so "{}" turns into "x}": still terminated text, but not
  // JSON.
  Bytes not_json = with(GET_VERSION, 16, 'x');
  EXPECT_NO_THROW(PacketRawTransfer::parse(not_json));
  EXPECT_THROW(PacketJsonTransfer::parse(not_json), InvalidValue);
}

TEST(PacketLog, ParseAndString) {
  // 2024-01-02 03:04:05 UTC, fraction 128/256 s.
  auto packet = PacketLog::parse(log_packet(PacketLog::LOG_ERROR, 1704164645, 128, "battery low"));
  EXPECT_EQ(packet.level, "error");
  EXPECT_DOUBLE_EQ(packet.time, 1704164645.5);
  EXPECT_EQ(packet.message, "battery low");
  EXPECT_EQ(packet.str(), "LOG[error] 2024-01-02 03:04:05.500: battery low");
  // The fraction is truncated to milliseconds: 255/256 s = 996.09 ms.
  EXPECT_EQ(PacketLog::parse(log_packet(PacketLog::LOG_TIME, 0, 255, "")).str(), "LOG[time] 1970-01-01 00:00:00.996: ");
  // Log packets are only received here, so packing one is refused outright.
  EXPECT_EQ(error_of([] { PacketLog::pack(); }), "packing the buffer is not supported!");
}

TEST(PacketLog, ProbeAndParseErrors) {
  Bytes good = log_packet(PacketLog::LOG_DEBUG, 1, 0, "m");
  EXPECT_TRUE(PacketLog::probe(good));
  // The 13 bytes hold a full header but no room for a terminator, one short of the minimum.
  EXPECT_FALSE(PacketLog::probe(Bytes(good.begin(), good.begin() + 13)));
  EXPECT_FALSE(PacketLog::probe(GET_VERSION));

  Bytes bad_level = good;
  bad_level[3] = 7;
  Bytes unterminated = good;
  unterminated.back() = 'x';
  Bytes bad_utf8 = good;
  // Offset 13 is the first message byte. The error speaks of the end of the data because the
  // terminator is not part of the text being decoded.
  bad_utf8[13] = 0xC3;
  Bytes mismatch = good;
  mismatch[0] += 1;
  Bytes wrong_type = good;
  wrong_type[2] = 50;
  struct Case {
    Bytes data;
    std::string message;
  };
  // The 13 zero bytes also have a wrong length and type, but the minimum size is checked first.
  const Case cases[] = {
      {Bytes(13, 0), "buffer too short (13, should be >= 14)"},
      {mismatch, "buffer size does not match (15, should be 16)"},
      {wrong_type, "wrong packet type (50, should be 80)"},
      {unterminated, "payload is not zero terminated"},
      {bad_level, "level is not valid value! (7)"},
      {bad_utf8, "'utf-8' codec can't decode byte 0xc3 in position 0: unexpected end of data"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { PacketLog::parse(c.data); }), c.message);
}

TEST(PacketBucketStream, ParseProbeAndErrors) {
  // 0x0102 is 258 in decimal, which is how the string form prints the counter.
  auto packet = PacketBucketStream::parse(bucket_packet(3, PacketBucketStream::FLAG_END, 0x0102, {9, 8, 7}));
  EXPECT_EQ(packet.stream_id, 3);
  EXPECT_EQ(packet.counter, 0x0102);
  EXPECT_EQ(packet.data, (Bytes{9, 8, 7}));
  EXPECT_TRUE(packet.is_end());
  EXPECT_FALSE(packet.is_error());
  EXPECT_EQ(packet.str(), "BUCKETSTREAM[id=3 ctr=258 flags=0x01 len=3]");
  // A packet of just the seven header bytes is valid: empty data is allowed.
  EXPECT_TRUE(PacketBucketStream::probe(bucket_packet(0, 0, 0, {})));
  EXPECT_FALSE(PacketBucketStream::probe(GET_VERSION));

  Bytes mismatch = bucket_packet(0, 0, 0, {1});
  // The packet is 7 + 1 = 8 bytes long but now claims 9.
  mismatch[0] = 9;
  EXPECT_EQ(error_of([] { PacketBucketStream::parse(Bytes{6, 0, 51, 0, 0, 0}); }), "buffer too short (6, should be >= 7)");
  EXPECT_EQ(error_of([&] { PacketBucketStream::parse(mismatch); }), "buffer size does not match (8, should be 9)");
}

// ---- filters -------------------------------------------------------------------------------------

namespace {

// The filters as a chain: the fake pipe feeds the router, and the router feeds the log filter. The
// members must stay in this order, because each one is built from the one declared before it.
// Tests deliver at the fake end and read what is left from events.
struct FilterStack {
  std::shared_ptr<FakeTransmission> fake = std::make_shared<FakeTransmission>();
  std::shared_ptr<PacketBucketStreamRouter> router = std::make_shared<PacketBucketStreamRouter>(fake);
  std::shared_ptr<PacketLogFilter> log_filter = std::make_shared<PacketLogFilter>(router);
  EventSequence events;

  FilterStack() {
    // Only the outermost filter is started; it passes the start down to the fake pipe.
    log_filter->start();
    events = log_filter->event_source();
  }
};

}  // namespace

TEST(PacketFilters, PassOnWhatTheyDoNotTakeAndEndWithTheWrappedPipe) {
  FilterStack stack;
  EXPECT_TRUE(stack.fake->started());
  EXPECT_NE(stack.log_filter->settings(), nullptr);
  EXPECT_EQ(stack.log_filter->settings(), stack.fake->settings());

  stack.fake->deliver(GET_VERSION);
  stack.fake->deliver(GET_VERSION, Transmission::META_ERROR_NACK);
  // The router would take this packet if it came in as ordinary input; the error mark makes it
  // pass.
  stack.fake->deliver(bucket_packet(1, 0, 0, {}), Transmission::META_ERROR_CLOSE);  // error events always pass
  stack.log_filter->push(GET_VERSION);
  EXPECT_EQ(stack.fake->pushed().at(0), GET_VERSION);

  EXPECT_EQ(stack.events.next(), (Event{GET_VERSION, "incoming"}));
  EXPECT_EQ(stack.events.next(), (Event{GET_VERSION, "error:nack"}));
  EXPECT_EQ(stack.events.next()->meta, "error:close");
  // Closing the outer filter closes the wrapped pipe, and the event sequence then ends with an
  // absent event.
  stack.log_filter->close();
  EXPECT_TRUE(stack.fake->closed());
  EXPECT_EQ(stack.events.next(), std::nullopt);
}

TEST(PacketFilters, DeviceLogPacketsGoToTheLogAtTheirLevel) {
  LogCapture capture(LogLevel::debug);
  FilterStack stack;
  stack.fake->deliver(log_packet(PacketLog::LOG_ERROR, 1704164645, 0, "sensor fault"));
  stack.fake->deliver(log_packet(PacketLog::LOG_TIME, 1704164645, 0, "tick"));    // debug: held back
  stack.fake->deliver(log_packet(PacketLog::LOG_MESSAGE, 1704164645, 0, "hello"));  // info: held back
  stack.fake->deliver(log_packet(PacketLog::LOG_FATAL, 1704164645, 0, "dead"));
  Bytes bad = log_packet(PacketLog::LOG_ERROR, 0, 0, "x");
  // Level 9 is not valid. The packet is still recognised as a log packet, so it is not passed on;
  // the failure is logged as an error and the packets after it keep flowing.
  bad[3] = 9;  // passes the probe, fails the parse
  stack.fake->deliver(bad);
  stack.fake->deliver(GET_VERSION);
  EXPECT_EQ(stack.events.next()->data, GET_VERSION);  // log packets are not passed on

  const std::string fault = "device:LOG[error] 2024-01-02 03:04:05.000: sensor fault";
  EXPECT_EQ(capture.count(fault), 2u);  // once per device logger
  EXPECT_EQ(capture.count("device:LOG[fatal] 2024-01-02 03:04:05.000: dead"), 2u);
  EXPECT_FALSE(capture.contains("device:LOG[time] 2024-01-02 03:04:05.000: tick"));
  EXPECT_FALSE(capture.contains("device:LOG[message] 2024-01-02 03:04:05.000: hello"));
  bool logged_bad = false;
  for (const auto& r : capture.records()) {
    if (r.level == LogLevel::error && r.message.find("level is not valid value! (9)") != std::string::npos) {
      logged_bad = true;
    }
  }
  EXPECT_TRUE(logged_bad);

  // With the device loggers lowered, a "time" entry is written at debug level.
  get_logger("brivane.device.log").set_level(LogLevel::debug);
  stack.fake->deliver(log_packet(PacketLog::LOG_TIME, 0, 0, "tick"));
  // Works as a marker: once this packet comes out of the sequence, the log packet delivered before
  // it has been handled, and the records can be checked.
  stack.fake->deliver(GET_VERSION);
  stack.events.next();
  // Loggers are looked up by name and outlive the test, so the lowered level is raised to error
  // again.
  get_logger("brivane.device.log").set_level(LogLevel::error);
  bool at_debug = false;
  for (const auto& r : capture.records()) {
    // Stays false if no record has this message, so a missing entry fails just like one at the
    // wrong level.
    if (r.message == "device:LOG[time] 1970-01-01 00:00:00.000: tick") at_debug = r.level == LogLevel::debug;
  }
  EXPECT_TRUE(at_debug);
}

// Follows one subscriber through the router: packets before the subscription are lost, later ones
// reach the queue in place of the event sequence, and closing the link queues an end marker. The
// capture starts at warning level, so the final check shows that none of this logs a warning or
// worse.
TEST(PacketFilters, RouterHandsPacketsToTheSubscriberOnly) {
  LogCapture capture(LogLevel::warning);
  FilterStack stack;
  auto queue = std::make_shared<BucketStreamQueue>();
  auto other = std::make_shared<BucketStreamQueue>();

  stack.fake->deliver(bucket_packet(1, 0, 0, {1}));  // nobody subscribed: vanishes
  stack.fake->deliver(GET_VERSION);
  EXPECT_EQ(stack.events.next()->data, GET_VERSION);  // the router has handled the packet before
  stack.router->subscribe(queue);
  stack.router->unsubscribe(other);  // not the subscriber: changes nothing
  stack.fake->deliver(bucket_packet(1, 0, 1, {2}));
  Bytes malformed = bucket_packet(1, 0, 2, {3});
  malformed[2] = 51;
  malformed.push_back(0);  // length field no longer matches: fails the probe, passes on
  stack.fake->deliver(malformed);
  stack.fake->deliver(GET_VERSION);

  EXPECT_EQ(stack.events.next()->data, malformed);
  EXPECT_EQ(stack.events.next()->data, GET_VERSION);
  auto first = queue->pop_for(std::chrono::seconds(10));
  // The result has two levels: the outer one tells whether an item came within the ten seconds,
  // the inner one whether that item holds a packet or marks the end.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->counter, 1);
  EXPECT_EQ((*first)->data, Bytes{2});
  // One item was queued in all: the packet delivered before subscribing was not kept for later.
  EXPECT_TRUE(queue->empty());

  // The end of the link reaches the subscriber as an absent item.
  stack.log_filter->close();
  EXPECT_EQ(stack.events.next(), std::nullopt);
  auto end = queue->pop_for(std::chrono::seconds(10));
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_TRUE(capture.records().empty());
}

// After unsubscribing, the queue gets neither packets, even one flagged as an error, nor the end
// marker when the link closes.
TEST(PacketFilters, UnsubscribedRouterDropsAndNeverQueues) {
  FilterStack stack;
  auto queue = std::make_shared<BucketStreamQueue>();
  stack.router->subscribe(queue);
  stack.router->unsubscribe(queue);
  stack.fake->deliver(bucket_packet(2, PacketBucketStream::FLAG_ERROR, 0, {}));
  stack.fake->deliver(GET_VERSION);
  EXPECT_EQ(stack.events.next()->data, GET_VERSION);
  stack.log_filter->close();
  EXPECT_EQ(stack.events.next(), std::nullopt);
  EXPECT_TRUE(queue->empty());
}
