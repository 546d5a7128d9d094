// The framing's pure parts: the frame decoder (bytes in, decisions out), the resync request rule
// and the send window, without threads or a byte stream.
#include <algorithm>

#include "brivane_firmware_api/link/frame_codec.hpp"
#include "tests/link/test_transmission_fixture.hpp"

namespace brivane_firmware_api {
inline void PrintTo(const FrameEvent& e, std::ostream* os) {
  static const char* const kinds[] = {"data", "crc_fail", "answer", "discarded", "resync_request", "resync_answer"};
  *os << "{" << kinds[static_cast<int>(e.kind)] << " head=" << int(e.head) << " seq=" << int(e.seq)
      << " answer=" << int(e.answer) << " fresh=" << e.fresh << " payload=" << e.payload.size()
      << " count=" << e.count << " reason=" << static_cast<int>(e.reason) << "}";
}
}  // namespace brivane_firmware_api

namespace brivane_test {
namespace {

using brivane_firmware_api::FrameDecoder;
using brivane_firmware_api::FrameEvent;
using brivane_firmware_api::ResyncRequester;
using brivane_firmware_api::SendWindow;
using Kind = FrameEvent::Kind;
using Discard = FrameEvent::Discard;

FrameEvent data(std::uint8_t seq, Bytes payload, std::uint8_t head = 0x5A, bool fresh = true) {
  FrameEvent e;
  e.kind = Kind::data;
  e.head = head;
  e.seq = seq;
  e.fresh = fresh;
  if (fresh) e.payload = std::move(payload);
  return e;
}
FrameEvent repeated(std::uint8_t seq, std::uint8_t head = 0x5A) { return data(seq, {}, head, false); }
FrameEvent crc_fail(std::uint8_t seq, std::uint8_t head = 0x5A) {
  FrameEvent e;
  e.kind = Kind::crc_fail;
  e.head = head;
  e.seq = seq;
  return e;
}
FrameEvent answer(std::uint8_t value, std::uint8_t seq) {
  FrameEvent e;
  e.kind = Kind::answer;
  e.answer = value;
  e.seq = seq;
  return e;
}
FrameEvent discarded(std::size_t count, Discard reason) {
  FrameEvent e;
  e.kind = Kind::discarded;
  e.count = count;
  e.reason = reason;
  return e;
}
FrameEvent resync(Kind kind) {
  FrameEvent e;
  e.kind = kind;
  return e;
}

Bytes repeat(std::size_t n, std::uint8_t value) { return Bytes(n, value); }

// Feeds `line` in chunks of `chunk` bytes (0: all at once) to a decoder with default settings.
std::vector<FrameEvent> decode(const Bytes& line, std::size_t chunk = 0, FrameDecoder decoder = FrameDecoder()) {
  std::vector<FrameEvent> events;
  if (chunk == 0) chunk = std::max<std::size_t>(line.size(), 1);
  for (std::size_t at = 0; at < line.size(); at += chunk) {
    decoder.feed(ByteView(line).subspan(at, std::min(chunk, line.size() - at)), events);
  }
  return events;
}

// The decisions that do not depend on how the line is cut: frames, answers, checksum failures.
std::vector<FrameEvent> frames_only(std::vector<FrameEvent> events) {
  std::erase_if(events, [](const FrameEvent& e) {
    return e.kind != Kind::data && e.kind != Kind::answer && e.kind != Kind::crc_fail;
  });
  return events;
}

struct DecodeCase {
  const char* name;
  Bytes line;
  std::vector<FrameEvent> expected;
};

std::vector<DecodeCase> decode_cases() {
  const Bytes good = data_frame(70, Bytes{70});
  Bytes bad_payload_crc = hex("5A 06 00 6B FF FF");
  bad_payload_crc[5] = 0xFE;
  Bytes bad_noack = data_frame(1, text_bytes("x"), 0x55);
  bad_noack[4] ^= 0x40;
  return {
      // The examples of the frame format.
      {"empty payload, seq 0", hex("5A 06 00 6B FF FF"), {data(0, {})}},
      {"'A', seq 8", hex("5A 07 08 6D 41 15 B9"), {data(8, Bytes{0x41})}},
      {"ack 0", hex("A5 DA 00 4B"), {answer(0xDA, 0)}},
      {"nack 0", hex("A5 93 00 37"), {answer(0x93, 0)}},
      {"overload 0", hex("A5 26 00 49"), {answer(0x26, 0)}},
      {"unacknowledged kind", data_frame(30, text_bytes("quiet"), 0x55), {data(30, text_bytes("quiet"), 0x55)}},
      {"longest frame", data_frame(50, repeat(249, 0x5A)), {data(50, repeat(249, 0x5A))}},
      {"frames back to back", concat({ack(3), data_frame(4, text_bytes("ab")), nack(5)}),
       {answer(0xDA, 3), data(4, text_bytes("ab")), answer(0x93, 5)}},
      // Checksum failures drop the frame but are no framing error.
      {"payload checksum", bad_payload_crc, {crc_fail(0)}},
      {"payload checksum, unacknowledged kind", bad_noack, {crc_fail(1, 0x55)}},
      // Bad bytes in front of a good frame: discarded with their reason, the frame comes through.
      {"garbage", concat({hex("11 22 33"), good}), {discarded(3, Discard::garbage), data(70, Bytes{70})}},
      {"stray head byte", concat({hex("5A"), good}), {discarded(1, Discard::header_check), data(70, Bytes{70})}},
      {"frame shorter than its header", concat({hex("5A 04 00 47"), good}),
       {discarded(4, Discard::impossible_length), data(70, Bytes{70})}},
      // One byte goes; the two zeros are sync bytes below the threshold (silent), the header check
      // byte is garbage.
      {"zero length", concat({hex("5A 00 00 1F"), good}),
       {discarded(1, Discard::impossible_length), discarded(1, Discard::garbage), data(70, Bytes{70})}},
      // A length of five names one byte more than the header: that byte goes too, however late
      // it arrives.
      {"length five", concat({hex("5A 05 00 51 EE"), good}),
       {discarded(5, Discard::impossible_length), data(70, Bytes{70})}},
      {"unknown answer", concat({hex("A5 77 01 65"), good}),
       {discarded(4, Discard::unknown_answer), data(70, Bytes{70})}},
      // Resynchronisation runs.
      {"resync request", repeat(245, 0xFF), {resync(Kind::resync_request)}},
      {"resync answer", repeat(245, 0x00), {resync(Kind::resync_answer)}},
      {"run below the threshold, then a frame", concat({repeat(236, 0xFF), data_frame(77, text_bytes("after sync"))}),
       {data(77, text_bytes("after sync"))}},
      {"runs of the two values do not add up", concat({repeat(200, 0xFF), repeat(200, 0x00), repeat(200, 0xFF)}), {}},
      {"a frame between two runs restarts the count", concat({repeat(200, 0xFF), ack(1), repeat(200, 0xFF)}),
       {answer(0xDA, 1)}},
      // Duplicates: the history of the last eight numbers, shared by both data kinds.
      {"same number twice", concat({data_frame(20, text_bytes("once")), data_frame(20, text_bytes("once"))}),
       {data(20, text_bytes("once")), repeated(20)}},
      {"both kinds share the history",
       concat({data_frame(30, text_bytes("q"), 0x55), data_frame(30, text_bytes("q")), data_frame(31, text_bytes("l"))}),
       {data(30, text_bytes("q"), 0x55), repeated(30), data(31, text_bytes("l"))}},
      // A failed checksum does not enter the history: the far end's re-send is fresh.
      {"re-send after a checksum failure", concat({bad_payload_crc, hex("5A 06 00 6B FF FF")}), {crc_fail(0), data(0, {})}},
  };
}

TEST(FrameDecoder, DecidesOnEveryKindOfInput) {
  for (const auto& c : decode_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.line), c.expected);
  }
}

TEST(FrameDecoder, FramesDoNotDependOnTheChunking) {
  for (const auto& c : decode_cases()) {
    for (std::size_t chunk : {1, 2, 3, 5, 20, 64}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      EXPECT_EQ(frames_only(decode(c.line, chunk)), frames_only(c.expected));
    }
  }
}

TEST(FrameDecoder, HoldsAnUnfinishedFrameUntilItsLastByte) {
  FrameDecoder decoder;
  const Bytes frame = data_frame(9, text_bytes("split"));
  EXPECT_TRUE(decoder.feed(ByteView(frame).first(3)).empty());
  EXPECT_TRUE(decoder.feed(ByteView(frame).subspan(3, frame.size() - 4)).empty());
  EXPECT_EQ(decoder.held(), frame.size() - 1);
  EXPECT_EQ(decoder.feed(ByteView(frame).last(1)), (std::vector<FrameEvent>{data(9, text_bytes("split"))}));
  EXPECT_EQ(decoder.held(), 0u);
}

TEST(FrameDecoder, HistoryForgetsTheOldestNumber) {
  Bytes line;
  std::vector<FrameEvent> expected;
  for (int s = 40; s < 49; ++s) {
    auto seq = static_cast<std::uint8_t>(s);
    line = concat({line, data_frame(seq, Bytes{seq})});
    expected.push_back(data(seq, Bytes{seq}));
  }
  line = concat({line, data_frame(40, Bytes{40}), data_frame(48, Bytes{48})});
  expected.push_back(data(40, Bytes{40}));  // nine newer numbers since: gone from the history
  expected.push_back(repeated(48));
  EXPECT_EQ(decode(line), expected);
  // A longer history still remembers 40.
  expected[9] = repeated(40);
  EXPECT_EQ(decode(line, 0, FrameDecoder(9)), expected);
}

TEST(FrameDecoder, SyncRunsCountAcrossChunksUpToTheThreshold) {
  // A request that arrives in 49 pieces of five bytes is one request.
  FrameDecoder decoder;
  std::vector<FrameEvent> events;
  for (int i = 0; i < 49; ++i) decoder.feed(repeat(5, 0xFF), events);
  EXPECT_EQ(events, (std::vector<FrameEvent>{resync(Kind::resync_request)}));
  // Reaching the threshold starts the count afresh; the rest of that run counts from zero.
  for (std::size_t chunk : {0, 10}) {
    SCOPED_TRACE(chunk);
    EXPECT_EQ(decode(repeat(30, 0xFF), chunk, FrameDecoder(8, 17)),
              (std::vector<FrameEvent>{resync(Kind::resync_request)}));
  }
}

struct ResyncStep {
  double at_s;
  enum { error, answer } what;
  bool sends;        // after a framing error: a request goes out
  bool may_answer;   // afterwards: the far end's requests are answered
};

TEST(ResyncRequester, RequestsAtOnceThenAtMostOncePerExpiration) {
  using Clock = ResyncRequester::Clock;
  ResyncRequester requester(std::chrono::milliseconds(500));
  EXPECT_TRUE(requester.may_answer());
  const ResyncStep steps[] = {
      {0.0, ResyncStep::error, true, false},   // first framing error: ask
      {0.3, ResyncStep::error, false, false},  // still outstanding
      {0.5, ResyncStep::error, false, false},  // not yet more than the expiration
      {0.6, ResyncStep::error, true, false},   // expired: ask again
      {0.7, ResyncStep::answer, false, true},  // answered: the far end's requests are answered again
      {0.8, ResyncStep::error, true, false},   // the next framing error asks at once
  };
  const Clock::time_point t0{};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at_s);
    auto now = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(step.at_s));
    if (step.what == ResyncStep::error) {
      EXPECT_EQ(requester.on_framing_error(now), step.sends);
    } else {
      requester.on_answer();
    }
    EXPECT_EQ(requester.may_answer(), step.may_answer);
  }
}

// ---------------------------------------------------------------------------------------------
// Send window

constexpr SendWindow::Limits DEFAULT_LIMITS{512, 8, 8};

TEST(SendWindow, HoldsTwoFullSizeFramesThenWaitsForAnAnswer) {
  SendWindow window;
  ASSERT_TRUE(window.fits(230, DEFAULT_LIMITS));
  auto first = window.open(236);
  ASSERT_TRUE(window.fits(230, DEFAULT_LIMITS));
  window.open(236);
  EXPECT_EQ(window.bytes(), 472u);
  EXPECT_FALSE(window.fits(230, DEFAULT_LIMITS));  // 472 + 236 would exceed 512
  EXPECT_TRUE(window.fits(33, DEFAULT_LIMITS));    // 472 + 39 = 511 is still below
  EXPECT_FALSE(window.fits(34, DEFAULT_LIMITS));   // 512 is not
  EXPECT_TRUE(window.fits(230, {1024, 8, 8}));     // a widened window takes it
  window.close(first.seq);
  EXPECT_TRUE(window.fits(230, DEFAULT_LIMITS));
  window.close(first.seq);  // settled twice: nothing changes
  EXPECT_EQ(window.bytes(), 236u);
  EXPECT_EQ(window.frames(), 1u);
}

TEST(SendWindow, AnEmptyWindowTakesTheLargestFrameTheSettingsAllow) {
  // The settings allow max_pending_bytes = max_payload + 6; a full-size frame then fills the
  // window exactly and must still go out, alone.
  SendWindow window;
  const SendWindow::Limits tight{236, 8, 8};
  EXPECT_TRUE(window.fits(230, tight));
  window.open(236);
  EXPECT_FALSE(window.fits(0, tight));
}

TEST(SendWindow, LimitsTheNumberOfFrames) {
  SendWindow window;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(window.fits(1, DEFAULT_LIMITS)) << i;
    window.open(7);
  }
  EXPECT_FALSE(window.fits(1, DEFAULT_LIMITS));
  EXPECT_TRUE(window.fits(1, {512, 9, 9}));
}

TEST(SendWindow, NumbersWrapAndSkipNumbersStillInFlight) {
  SendWindow window;
  auto held = window.open(6);  // number 0 stays in flight
  std::vector<int> seen;
  for (int i = 0; i < 256; ++i) {
    auto opened = window.open(6);
    seen.push_back(opened.seq);
    window.close(opened.seq);
  }
  EXPECT_EQ(held.seq, 0);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen[254], 255);
  EXPECT_EQ(seen[255], 1);  // 0 is skipped
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
  EXPECT_EQ(window.next_seq(), 2);
}

TEST(SendWindow, WaitsWhileAFrameCouldFallOutOfTheFarHistory) {
  SendWindow window;
  auto oldest = window.open(7);
  for (int i = 0; i < 7; ++i) window.close(window.open(7).seq);
  // Eight numbers went out since the oldest: a ninth could push it out of the far end's history.
  EXPECT_EQ(window.frames(), 1u);
  EXPECT_FALSE(window.fits(1, DEFAULT_LIMITS));
  EXPECT_TRUE(window.fits(1, {512, 8, 9}));
  window.close(oldest.seq);
  EXPECT_TRUE(window.fits(1, DEFAULT_LIMITS));
}

TEST(SendWindow, ALateResendOfAnOlderFrameCountsAgainstTheHistory) {
  SendWindow window;
  auto a = window.open(7);
  auto b = window.open(7);
  std::vector<std::uint8_t> others;
  for (int i = 0; i < 6; ++i) others.push_back(window.open(7).seq);
  window.resent(a.seq);  // A again, after B's first copy
  window.close(a.seq);
  for (auto seq : others) window.close(seq);
  // After B the far end may have taken six others and A: one more would push B out.
  EXPECT_FALSE(window.fits(1, DEFAULT_LIMITS));
  window.close(b.seq);
  EXPECT_TRUE(window.fits(1, DEFAULT_LIMITS));
}

}  // namespace
}  // namespace brivane_test
