// The framing's protocol against a far end scripted byte by byte.
#include "tests/link/test_transmission_fixture.hpp"

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_test {
namespace {

Bytes filled(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

std::vector<Event> events_with_meta(const std::vector<Event>& events, const std::string& meta) {
  std::vector<Event> out;
  for (const auto& e : events) {
    if (e.meta == meta) out.push_back(e);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sending: answers, re-sends, time-outs, overload

TEST_F(ScriptedFarEnd, AcknowledgedPacketEndsSilently) {
  start_primed();
  tx->push(text_bytes("hello"));
  EXPECT_EQ(read_frame(), data_frame(8, text_bytes("hello")));
  far->write(ack(8));
  tx->push(text_bytes("next"));
  EXPECT_EQ(read_frame(), data_frame(9, text_bytes("next")));
  far->write(ack(9));
  sync_with_transmitter();
  tx->close();
  ASSERT_TRUE(collector->wait_ended());
  EXPECT_TRUE(collector->events().empty());
}

TEST_F(ScriptedFarEnd, RefusedThreeTimesEndsInNack) {
  start_primed();
  Bytes payload = text_bytes("refused");
  tx->push(payload);
  for (int send = 0; send < 3; ++send) {
    SCOPED_TRACE(send);
    // Re-sends repeat the frame unchanged, sequence number included.
    ASSERT_EQ(read_frame(), data_frame(8, payload));
    far->write(nack(8));
  }
  ASSERT_TRUE(collector->wait_for_count(1));
  EXPECT_EQ(collector->events()[0], (Event{payload, "error:nack"}));
  EXPECT_TRUE(quiet_wire().empty());
}

TEST_F(ScriptedFarEnd, RefusalThenTwoTimeoutsEndInTimeout) {
  start_primed(settings_with_timeout(0.05));
  // On a slow machine the short time-out may also catch a priming frame before its answer arrived;
  // its re-sends are answered and passed over.
  auto read_data_frame = [&] {
    for (;;) {
      Bytes f = read_frame();
      if (f.size() != 6) return f;
      far->write(ack(f[2]));
    }
  };
  Bytes payload = text_bytes("lost");
  tx->push(payload);
  ASSERT_EQ(read_data_frame(), data_frame(8, payload));
  far->write(nack(8));
  ASSERT_EQ(read_data_frame(), data_frame(8, payload));  // after the refusal
  ASSERT_EQ(read_data_frame(), data_frame(8, payload));  // after the first time-out
  ASSERT_TRUE(collector->wait_for_count(1));
  EXPECT_EQ(collector->events()[0], (Event{payload, "error:timeout"}));
  EXPECT_EQ(log.count("timeout for packet (8)!"), 2u);
}

TEST_F(ScriptedFarEnd, OverloadAnswersNeverCountAsTries) {
  start_primed();
  Bytes payload = text_bytes("busy device");
  tx->push(payload);
  for (int send = 0; send < 10; ++send) {
    ASSERT_EQ(read_frame(), data_frame(8, payload)) << send;
    far->write(overload(8));
  }
  ASSERT_EQ(read_frame(), data_frame(8, payload));
  far->write(ack(8));
  tx->push(text_bytes("after"));
  EXPECT_EQ(read_frame(), data_frame(9, text_bytes("after")));
  far->write(ack(9));
  sync_with_transmitter();
  tx->close();
  ASSERT_TRUE(collector->wait_ended());
  EXPECT_TRUE(collector->events().empty());
  // 8 priming frames + 11 sends + 1 + the answers to the two synchronising frames = 22 buffers
  // written, 10 of them answered "overloaded".
  EXPECT_TRUE(log.contains("While transmitting packets 45.5 % overloaded the device (10 / 22)"));
}

TEST_F(ScriptedFarEnd, UnmatchedAnswerIsLoggedAndChangesNothing) {
  start_primed();
  tx->push(text_bytes("p"));
  ASSERT_EQ(read_frame(), data_frame(8, text_bytes("p")));
  far->write(ack(99));
  far->write(nack(100));
  far->write(ack(8));
  tx->push(text_bytes("q"));
  ASSERT_EQ(read_frame(), data_frame(9, text_bytes("q")));
  // A late answer for a packet already acknowledged is unmatched too.
  far->write(ack(8));
  far->write(ack(9));
  sync_with_transmitter();
  EXPECT_TRUE(log.contains("received unmatched ACK! (99)"));
  EXPECT_TRUE(log.contains("received unmatched ACK! (100)"));
  EXPECT_EQ(log.count("received unmatched ACK! (8)"), 1u);
  tx->close();
  ASSERT_TRUE(collector->wait_ended());
  EXPECT_TRUE(collector->events().empty());
}

TEST_F(ScriptedFarEnd, WindowHoldsTwoFullSizeFramesAndAdmitsTheThirdOnAck) {
  start_primed();
  Bytes p1 = filled(230, 1), p2 = filled(230, 2), p3 = filled(230, 3);
  tx->push(p1);
  tx->push(p2);
  tx->push(p3);
  EXPECT_EQ(read_frame(), data_frame(8, p1));
  EXPECT_EQ(read_frame(), data_frame(9, p2));
  EXPECT_TRUE(quiet_wire().empty());  // the third waits: 472 + 236 bytes would exceed 512
  far->write(ack(8));
  EXPECT_EQ(read_frame(), data_frame(10, p3));
}

TEST_F(ScriptedFarEnd, WidenedWindowTakesEffectWhileRunning) {
  start_primed();
  tx->settings()->max_pending_bytes = 1024;
  Bytes p = filled(230, 7);
  for (int i = 0; i < 4; ++i) tx->push(p);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(read_frame(), data_frame(static_cast<std::uint8_t>(8 + i), p)) << i;
}

// The settings allow a byte bound of exactly one full-size frame; such a frame must still go out,
// alone, rather than wait for ever.
TEST_F(ScriptedFarEnd, WindowOfOneFullSizeFrameSendsOneAtATime) {
  Settings s = settings_with_timeout(30);
  s.max_pending_bytes = 236;
  start_primed(s);
  Bytes p1 = filled(230, 1), p2 = filled(230, 2);
  tx->push(p1);
  tx->push(p2);
  EXPECT_EQ(read_frame(), data_frame(8, p1));
  EXPECT_TRUE(quiet_wire().empty());
  far->write(ack(8));
  EXPECT_EQ(read_frame(), data_frame(9, p2));
}

TEST_F(ScriptedFarEnd, SmallPacketsAreLimitedByTheBufferCount) {
  start_primed();
  for (int i = 0; i < 9; ++i) tx->push(Bytes{static_cast<std::uint8_t>(i)});
  for (int i = 0; i < 8; ++i) EXPECT_EQ(read_frame()[2], 8 + i);
  EXPECT_TRUE(quiet_wire().empty());
  far->write(ack(8));
  EXPECT_EQ(read_frame(), data_frame(16, Bytes{8}));
}

TEST_F(ScriptedFarEnd, SequenceNumbersWrapFrom255ToZero) {
  start_primed();
  std::vector<int> seen;
  for (int i = 0; i < 251; ++i) {
    tx->push(Bytes{static_cast<std::uint8_t>(i)});
    Bytes f = read_frame();
    ASSERT_EQ(f.size(), 7u);
    seen.push_back(f[2]);
    far->write(ack(f[2]));
  }
  EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 2), (std::vector<int>{8, 9}));
  EXPECT_EQ(std::vector<int>(seen.end() - 4, seen.end()), (std::vector<int>{255, 0, 1, 2}));
}

TEST_F(ScriptedFarEnd, NumbersStillInFlightAreSkippedAfterTheWrap) {
  // A long duplicate history lets a packet stay in flight while the numbers come round again.
  Settings s = settings_with_timeout(30);
  s.seq_num_history_length = 300;
  make(s);
  tx->start();
  // 300 priming frames: number 0..255, then 0..43 again as the earlier ones are answered.
  for (int n = 0; n < 300; ++n) {
    Bytes f = read_frame();
    ASSERT_EQ(f.size(), 6u) << n;
    ASSERT_EQ(f[2], n % 256) << n;
    far->write(ack(f[2]));
  }
  tx->push(text_bytes("held"));  // number 44, never answered
  ASSERT_EQ(read_frame()[2], 44);
  std::vector<int> seen;
  for (int i = 0; i < 256; ++i) {
    tx->push(Bytes{static_cast<std::uint8_t>(i)});
    Bytes f = read_frame();
    ASSERT_EQ(f.size(), 7u);
    seen.push_back(f[2]);
    far->write(ack(f[2]));
  }
  // 45 ... 255, 0 ... 43, then 45 again: 44 is skipped.
  EXPECT_EQ(seen[210], 255);
  EXPECT_EQ(seen[211], 0);
  EXPECT_EQ(seen[254], 43);
  EXPECT_EQ(seen[255], 45);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 44), 0);
}

// A packet whose acknowledgement got lost is re-sent under its old number; the far end drops it as
// a duplicate only while that number is still in its history of the last eight numbers. So while
// the oldest packet in flight is that far back, new packets wait.
TEST_F(ScriptedFarEnd, NewPacketsWaitWhileAnOldOneCouldFallOutOfTheFarHistory) {
  start_primed();
  Bytes held = text_bytes("answer lost");
  tx->push(held);
  for (int i = 0; i < 8; ++i) tx->push(Bytes{static_cast<std::uint8_t>(i)});
  ASSERT_EQ(read_frame(), data_frame(8, held));  // the far end takes it; its answer "gets lost"
  for (int i = 0; i < 7; ++i) {
    Bytes f = read_frame();
    ASSERT_EQ(f[2], 9 + i);
    far->write(ack(f[2]));
  }
  // Only one packet is in flight now, but number 16 would push 8 out of the far history, where a
  // re-send of 8 would then be taken for a new packet. So 16 waits until 8 is settled.
  EXPECT_TRUE(quiet_wire().empty());
  far->write(ack(8));
  EXPECT_EQ(read_frame(), data_frame(16, Bytes{7}));
}

// An older packet re-sent after a newer one went out may reach the far end after it and take a
// place in the far history too; the newer packet's margin shrinks by one.
TEST_F(ScriptedFarEnd, LateResendOfAnOlderPacketCountsAgainstTheHistory) {
  start_primed();
  Bytes a = text_bytes("A"), b = text_bytes("B");
  tx->push(a);
  tx->push(b);
  for (int i = 0; i < 7; ++i) tx->push(Bytes{static_cast<std::uint8_t>(i)});
  for (int n = 8; n < 16; ++n) ASSERT_EQ(read_frame()[2], n);  // A, B and six more
  far->write(nack(8));
  ASSERT_EQ(read_frame(), data_frame(8, a));  // A again, after B's first copy
  far->write(ack(8));
  for (int n = 10; n < 16; ++n) far->write(ack(static_cast<std::uint8_t>(n)));
  // In flight: B alone. After B the far end may have taken 10..15 and A: one more would push B out.
  EXPECT_TRUE(quiet_wire().empty());
  far->write(ack(9));
  EXPECT_EQ(read_frame(), data_frame(16, Bytes{6}));
}

// ---------------------------------------------------------------------------------------------
// Receiving: acknowledgements, duplicates, checksums

TEST_F(ScriptedFarEnd, ReceivedFramesAreAcknowledgedAndDeliveredOnce) {
  start_primed();
  far->write(data_frame(20, text_bytes("once")));
  far->write(data_frame(20, text_bytes("once")));
  EXPECT_EQ(far->read(8), concat({ack(20), ack(20)}));
  far->write(data_frame(21, text_bytes("twice")));
  EXPECT_EQ(far->read(4), ack(21));
  ASSERT_TRUE(collector->wait_for_count(2));
  auto events = collector->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{text_bytes("once"), "incoming"}));
  EXPECT_EQ(events[1], (Event{text_bytes("twice"), "incoming"}));
}

TEST_F(ScriptedFarEnd, AcknowledgementOfNumberZeroIsTheGoldenOne) {
  start_primed();
  far->write(data_frame(0, {}));
  EXPECT_EQ(far->read(4), hex("A5 DA 00 4B"));
  EXPECT_TRUE(quiet_wire().empty());
  EXPECT_TRUE(collector->events().empty());  // empty payloads are never delivered
}

TEST_F(ScriptedFarEnd, UnacknowledgedFramesShareTheHistoryAndGetNoAnswer) {
  start_primed();
  far->write(data_frame(30, text_bytes("quiet"), 0x55));
  far->write(data_frame(30, text_bytes("quiet")));  // same number: a duplicate, acknowledged only
  far->write(data_frame(31, text_bytes("loud")));
  EXPECT_EQ(far->read(8), concat({ack(30), ack(31)}));
  ASSERT_TRUE(collector->wait_for_count(2));
  auto events = collector->events();
  EXPECT_EQ(events[0].data, text_bytes("quiet"));
  EXPECT_EQ(events[1].data, text_bytes("loud"));
}

TEST_F(ScriptedFarEnd, HistoryForgetsTheOldestNumber) {
  start_primed();
  for (int s = 40; s < 49; ++s) far->write(data_frame(static_cast<std::uint8_t>(s), Bytes{static_cast<std::uint8_t>(s)}));
  far->write(data_frame(40, Bytes{40}));  // nine newer numbers since: 40 is gone from the history
  far->write(data_frame(48, Bytes{48}));  // still remembered
  ASSERT_EQ(far->read(11 * 4).size(), 44u);
  ASSERT_TRUE(collector->wait_for_count(10));
  auto events = collector->events();
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events.back().data, Bytes{40});
}

TEST_F(ScriptedFarEnd, PayloadChecksumFailureIsRefused) {
  start_primed();
  Bytes bad = data_frame(0, {});
  bad[5] ^= 0x01;
  far->write(bad);
  Bytes bad_noack = data_frame(1, text_bytes("x"), 0x55);
  bad_noack[4] ^= 0x40;
  far->write(bad_noack);
  Bytes bad_payload = data_frame(2, text_bytes("abc"));
  bad_payload[5] ^= 0x10;
  far->write(bad_payload);
  EXPECT_EQ(far->read(8), concat({hex("A5 93 00 37"), nack(2)}));
  // The far end re-sends and it goes through.
  far->write(data_frame(2, text_bytes("abc")));
  EXPECT_EQ(far->read(4), ack(2));
  EXPECT_EQ(log.count("data CRC fail (0)"), 1u);
  EXPECT_EQ(log.count("data CRC fail (1)"), 1u);
  EXPECT_EQ(log.count("data CRC fail (2)"), 1u);
  // A checksum failure is no framing error: no resync request.
  EXPECT_FALSE(log.contains("sent resync rq"));
  ASSERT_TRUE(collector->wait_for_count(1));
  EXPECT_EQ(collector->events()[0].data, text_bytes("abc"));
}

TEST_F(ScriptedFarEnd, LongestFrameIsAcceptedWhateverTheOwnMaximum) {
  start_primed();
  Bytes big(249, 0x5A);
  far->write(data_frame(50, big));
  EXPECT_EQ(far->read(4), ack(50));
  ASSERT_TRUE(collector->wait_for_count(1));
  EXPECT_EQ(collector->events()[0].data, big);
}

// ---------------------------------------------------------------------------------------------
// Bad input and resynchronisation

struct BadInput {
  const char* name;
  Bytes bytes;
  const char* log_line;
};

Bytes with_header_check(Bytes header) {
  header.push_back(brivane_firmware_api::crc7_calc(header));
  return header;
}

// Each case is followed by a good frame, which must come through: bad bytes never block the link.
TEST_F(ScriptedFarEnd, BadInputIsDiscardedWithItsLogLineAndAResyncRequest) {
  Settings s = settings_with_timeout(30);
  s.sync_req_expiration_time = 0;  // a new request for every framing error
  start_primed(s);
  const BadInput cases[] = {
      {"garbage", hex("11 22 33"), "discarding 3 bytes! [1]"},
      {"stray head byte", hex("5A"), "discarding 1 bytes! [2]"},
      {"frame shorter than its header", with_header_check(hex("5A 04 00")), "discarding 4 bytes! [3]"},
      {"zero length", with_header_check(hex("5A 00 00")), "discarding 1 bytes! [3]"},
      {"unknown answer", with_header_check(hex("A5 77 01")), "discarding 4 bytes! [4]"},
  };
  std::uint8_t seq = 70;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = log.count(c.log_line);
    std::size_t requests = log.count("sent resync rq");
    Bytes good = data_frame(seq, Bytes{seq});
    far->write(concat({c.bytes, good}));
    // Whatever the bad bytes cost, the good frame behind them comes through and is answered.
    Bytes answer;
    for (;;) {
      Bytes f = far->read(1, 5s);
      ASSERT_EQ(f.size(), 1u) << "no answer";
      if (f[0] == 0xFF) continue;  // resync requests
      answer = concat({f, far->read(3)});
      break;
    }
    EXPECT_EQ(answer, ack(seq));
    ASSERT_TRUE(collector->wait_for_count(static_cast<std::size_t>(seq - 69)));
    EXPECT_EQ(collector->events().back().data, Bytes{seq});
    EXPECT_EQ(log.count(c.log_line), before + 1);
    EXPECT_GT(log.count("sent resync rq"), requests);
    ++seq;
  }
}

TEST_F(ScriptedFarEnd, WrongHeaderCheckDropsExactlyOneByte) {
  start_primed();
  // A stray head byte in front of a good frame: the first four bytes fail the header check, one
  // byte goes, and scanning resumes at the good frame.
  Bytes good = data_frame(90, text_bytes("hi"));
  ASSERT_NE(brivane_firmware_api::crc7_calc(Bytes{0x5A, good[0], good[1]}), good[2]);
  far->write(concat({Bytes{0x5A}, good}));
  Bytes request = far->read(245);
  EXPECT_EQ(request, filled(245, 0xFF));
  EXPECT_EQ(far->read(4), ack(90));
  ASSERT_TRUE(collector->wait_for_count(1));
  EXPECT_EQ(collector->events()[0].data, text_bytes("hi"));
  EXPECT_EQ(log.count("discarding 1 bytes! [2]"), 1u);
  EXPECT_TRUE(log.contains("sent resync rq"));
}

TEST_F(ScriptedFarEnd, ResyncRequestIsAnswered) {
  start_primed();
  far->write(filled(245, 0xFF));
  EXPECT_EQ(far->read(245), filled(245, 0x00));
  sync_with_transmitter();  // the receiver has moved on past its log lines
  EXPECT_TRUE(log.contains("received resync req"));
  EXPECT_TRUE(log.contains("sent resync ans"));
  // The link goes on as before: numbers are not reset.
  tx->push(text_bytes("go on"));
  EXPECT_EQ(read_frame(), data_frame(8, text_bytes("go on")));
}

TEST_F(ScriptedFarEnd, RequestSplitOverManyWritesCountsAsOneRun) {
  start_primed();
  for (int i = 0; i < 49; ++i) far->write(filled(5, 0xFF));
  EXPECT_EQ(far->read(245), filled(245, 0x00));
  EXPECT_EQ(log.count("received resync req"), 1u);
}

TEST_F(ScriptedFarEnd, SyncRunBelowThresholdIsDroppedSilently) {
  start_primed();
  far->write(concat({filled(236, 0xFF), data_frame(77, text_bytes("after sync"))}));
  EXPECT_EQ(far->read(4), ack(77));
  ASSERT_TRUE(collector->wait_for_count(1));
  EXPECT_EQ(collector->events()[0].data, text_bytes("after sync"));
  EXPECT_TRUE(quiet_wire().empty());
  EXPECT_FALSE(log.contains("received resync req"));
  EXPECT_FALSE(log.contains("sent resync rq"));
  // Runs of the two sync values do not add up.
  far->write(concat({filled(200, 0xFF), filled(200, 0x00), filled(200, 0xFF)}));
  EXPECT_TRUE(quiet_wire().empty());
  EXPECT_FALSE(log.contains("received resync req"));
  EXPECT_FALSE(log.contains("received resync ans"));
}

TEST_F(ScriptedFarEnd, OwnOutstandingRequestSuppressesAnswersUntilAnswered) {
  Settings s = settings_with_timeout(30);
  s.sync_req_expiration_time = 30;
  start_primed(s);
  far->write(concat({hex("11"), data_frame(80, {}), hex("22"), data_frame(81, {})}));
  EXPECT_EQ(far->read(245), filled(245, 0xFF));
  EXPECT_EQ(far->read(8), concat({ack(80), ack(81)}));
  EXPECT_EQ(log.count("discarding 1 bytes! [1]"), 2u);
  EXPECT_EQ(log.count("sent resync rq"), 1u);  // the second framing error asks no more
  // The device's own request is not answered while ours is outstanding.
  far->write(concat({filled(245, 0xFF), data_frame(82, {})}));
  EXPECT_EQ(far->read(4), ack(82));
  EXPECT_TRUE(log.contains("received resync req"));
  EXPECT_FALSE(log.contains("sent resync ans"));
  // The device answers ours; the next framing error asks again.
  far->write(concat({filled(245, 0x00), hex("33"), data_frame(83, {})}));
  EXPECT_EQ(far->read(245), filled(245, 0xFF));
  EXPECT_EQ(far->read(4), ack(83));
  EXPECT_TRUE(log.contains("received resync ans"));
  EXPECT_EQ(log.count("sent resync rq"), 2u);
}

TEST_F(ScriptedFarEnd, ExpiredRequestIsRepeatedOnTheNextFramingError) {
  Settings s = settings_with_timeout(30);
  s.sync_req_expiration_time = 0.05;
  start_primed(s);
  far->write(concat({hex("11"), data_frame(85, {})}));
  EXPECT_EQ(far->read(245), filled(245, 0xFF));
  EXPECT_EQ(far->read(4), ack(85));
  std::this_thread::sleep_for(100ms);  // waits past the expiry; being late changes nothing
  far->write(concat({hex("11"), data_frame(86, {})}));
  EXPECT_EQ(far->read(245), filled(245, 0xFF));
  EXPECT_EQ(far->read(4), ack(86));
  EXPECT_EQ(log.count("sent resync rq"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Shutdown

TEST_F(ScriptedFarEnd, CloseReportsEveryUnfinishedPacket) {
  start_primed();
  std::vector<Bytes> packets;
  for (int i = 0; i < 5; ++i) packets.push_back(filled(230, static_cast<std::uint8_t>(i + 1)));
  for (const auto& p : packets) tx->push(p);
  ASSERT_EQ(read_frame(), data_frame(8, packets[0]));
  ASSERT_EQ(read_frame(), data_frame(9, packets[1]));
  sync_with_transmitter();  // the last three are surely waiting now
  tx->close();
  tx->close();
  ASSERT_TRUE(collector->wait_ended());
  auto events = collector->events();
  // In flight, most recently framed first; then the waiting ones in order.
  std::vector<Event> expected{{packets[1], "error:close"},
                              {packets[0], "error:close"},
                              {packets[2], "error:close"},
                              {packets[3], "error:close"},
                              {packets[4], "error:close"}};
  EXPECT_EQ(events, expected);
  collector.reset();
  tx.reset();  // joins the threads
  EXPECT_TRUE(log.contains("transmitter shutting down!"));
  EXPECT_TRUE(log.contains("receiver shutting down!"));
}

TEST_F(ScriptedFarEnd, PushAfterCloseStartedIsReportedAsClosed) {
  start_primed();
  tx->close();
  tx->push(text_bytes("too late"));  // may reach the transmitter before it ends, or be dropped
  ASSERT_TRUE(collector->wait_ended());
  for (const auto& e : collector->events()) EXPECT_EQ(e, (Event{text_bytes("too late"), "error:close"}));
}

TEST_F(ScriptedFarEnd, VanishingStreamEndsTheLinkWithErrorClose) {
  start_primed();
  Bytes a = filled(230, 0xA), b = filled(230, 0xB), c = filled(230, 0xC);
  tx->push(a);
  tx->push(b);
  tx->push(c);
  ASSERT_EQ(read_frame().size(), 236u);
  link->cut();  // the port was unplugged
  ASSERT_TRUE(collector->wait_ended());
  auto errors = events_with_meta(collector->events(), "error:close");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(collector->events().size(), 3u);
  collector.reset();
  tx.reset();
  EXPECT_EQ(log.count("receiver shutting down!"), 1u);
}

// A byte stream whose reads go on but whose writes fail: the write error alone must end the link.
class FailingWriteStream : public brivane_firmware_api::ByteStream {
 public:
  void start() override {}
  void close() override { _inbox->push(std::nullopt); }
  brivane_firmware_api::EventSequence event_source() override {
    return brivane_firmware_api::EventSequence::from_queue(_inbox);
  }
  std::size_t write(ByteView) override { throw brivane_firmware_api::IoError("device unplugged"); }

 private:
  std::shared_ptr<brivane_firmware_api::EventQueue> _inbox = std::make_shared<brivane_firmware_api::EventQueue>();
};

TEST(TransmissionShutdown, WriteErrorEndsTheLink) {
  LogCapture log;
  auto stream = std::make_shared<FailingWriteStream>();
  {
    TransmissionSerial tx(stream, settings_with_timeout(30));
    EventCollector collector(tx);
    tx.push(text_bytes("never sent"));  // queued before the threads run, so it meets the failure
    tx.start();
    ASSERT_TRUE(collector.wait_ended());
    EXPECT_EQ(collector.events(), (std::vector<Event>{{text_bytes("never sent"), "error:close"}}));
  }
  EXPECT_TRUE(log.contains("receiver shutting down!"));
}

TEST(TransmissionShutdown, CloseBeforeStartEndsTheSequence) {
  MemoryLink link;
  TransmissionSerial tx(link.a());
  EventCollector collector(tx);
  tx.close();
  EXPECT_TRUE(collector.wait_ended());
  tx.start();  // a closed link is not started again
  EXPECT_EQ(link.a()->written_size(), 0u);
}

TEST(TransmissionShutdown, StartErrorOfTheStreamPropagates) {
  class BrokenStream : public FailingWriteStream {
   public:
    void start() override { throw brivane_firmware_api::IoError("no such port"); }
  };
  TransmissionSerial tx(std::make_shared<BrokenStream>());
  EventCollector collector(tx);
  EXPECT_THROW(tx.start(), brivane_firmware_api::IoError);
  EXPECT_TRUE(collector.wait_ended());
}

TEST(TransmissionShutdown, CloseFromManyThreadsAndDestructionLeaveNoThreads) {
  int before = baseline_thread_count();
  {
    MemoryLink link;
    TransmissionSerial tx(link.a(), settings_with_timeout(30));
    EventCollector collector(tx);
    tx.start();
    tx.push(text_bytes("pending"));
    std::vector<std::thread> closers;
    for (int i = 0; i < 4; ++i) closers.emplace_back([&] { tx.close(); });
    for (auto& t : closers) t.join();
    ASSERT_TRUE(collector.wait_ended());
    auto events = collector.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].meta, "error:close");
  }
  EXPECT_TRUE(wait_thread_count(before));
}

}  // namespace
}  // namespace brivane_test
