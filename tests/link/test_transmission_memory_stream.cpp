// The in-memory byte-stream pair the framing tests (and later layers) run on.
#include "tests/link/test_transmission_fixture.hpp"

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_test {
namespace {

using brivane_firmware_api::IoError;

// Checks the in-memory link by writing at one end and comparing what the other end reads, first on
// a plain link and then with one behaviour at a time switched on through MemoryLinkOptions. Each
// test sets its options before building the link from them, then works on the two ends a and b.
// The tests share no state. Threads appear only where a write can block until the link carries
// bytes or is cut.
Bytes counting_bytes(std::size_t n) {
  Bytes b(n);
  // The values run 1, 8, 15 and so on and repeat only after 256 bytes, so a lost or swapped byte
  // shows up. A shorter result is always a prefix of a longer one.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Writes everything, however the stream splits it.
void write_all(MemoryStream& s, ByteView data) {
  while (!data.empty()) data = data.subspan(s.write(data));
}

TEST(MemoryLink, CarriesBytesBothWaysAndTapsWhatEachEndWrote) {
  MemoryLink link;
  auto a = link.a(), b = link.b();
  EXPECT_EQ(a->write(text_bytes("ping")), 4u);
  EXPECT_EQ(b->write(text_bytes("pong!")), 5u);
  EXPECT_EQ(b->read(4), text_bytes("ping"));
  EXPECT_EQ(a->read(5), text_bytes("pong!"));
  EXPECT_EQ(a->written(), text_bytes("ping"));
  EXPECT_EQ(b->written(), text_bytes("pong!"));
  EXPECT_EQ(a->write(Bytes{}), 0u);
  EXPECT_EQ(link.carried_a_to_b(), 4u);
}

TEST(MemoryLink, ShortWritesAcceptAtMostTheLimit) {
  MemoryLinkOptions o;
  o.max_write = 3;
  MemoryLink link(o);
  EXPECT_EQ(link.a()->write(counting_bytes(10)), 3u);
  // Asking for 10 bytes proves that no more than 3 crossed: the read gives up after 100 ms and
  // returns what it has.
  EXPECT_EQ(link.b()->read(10, 100ms), Bytes(counting_bytes(3)));
}

TEST(MemoryLink, CloseEndsOnlyThatEndUnlessAskedOtherwise) {
  for (bool close_ends_peer : {false, true}) {
    SCOPED_TRACE(close_ends_peer);
    MemoryLinkOptions o;
    o.close_ends_peer = close_ends_peer;
    MemoryLink link(o);
    auto a = link.a(), b = link.b();
    // Taken before the close, so the check below covers a sequence that is already open.
    auto sequence = a->event_source();
    a->close();
    a->close();
    EXPECT_FALSE(sequence.next().has_value());
    EXPECT_THROW(a->write(text_bytes("x")), IoError);
    if (close_ends_peer) {
      EXPECT_THROW(b->write(text_bytes("x")), IoError);
      EXPECT_TRUE(b->read(1, 1s).empty());
    } else {
      EXPECT_EQ(b->write(text_bytes("x")), 1u);  // the bytes go nowhere, as on an unplugged line
    }
  }
}

TEST(MemoryLink, CutAfterLimitEndsBothSequencesAndFailsWrites) {
  MemoryLinkOptions o;
  o.a_to_b.cut_after = 10;
  MemoryLink link(o);
  auto a = link.a(), b = link.b();
  auto a_sequence = a->event_source();
  EXPECT_EQ(a->write(counting_bytes(6)), 6u);
  EXPECT_EQ(a->write(counting_bytes(6)), 6u);  // accepted, but only 4 of them reach the line
  EXPECT_TRUE(link.is_cut());
  EXPECT_THROW(a->write(counting_bytes(1)), IoError);
  EXPECT_THROW(b->write(counting_bytes(1)), IoError);
  // Bytes carried before the cut stay readable. The second write's pattern starts again at 1, so
  // the tail is 1, 8, 15, 22.
  EXPECT_EQ(b->read(100, 1s), concat({counting_bytes(6), counting_bytes(4)}));
  EXPECT_FALSE(a_sequence.next().has_value());
}

TEST(MemoryLink, FaultsFollowTheSeed) {
  auto run = [](std::uint64_t seed) {
    MemoryLinkOptions o;
    o.a_to_b.seed = seed;
    o.a_to_b.drop = 0.05;
    o.a_to_b.corrupt = 0.05;
    o.a_to_b.duplicate = 0.05;
    o.a_to_b.garbage = 0.5;
    MemoryLink link(o);
    for (int i = 0; i < 20; ++i) link.a()->write(counting_bytes(50));
    // Drops, duplicates and garbage make the final length unknown, so the read ends on silence
    // instead of a byte count.
    return link.b()->read_until_quiet(50ms);
  };
  Bytes clean;
  for (int i = 0; i < 20; ++i) clean = concat({clean, counting_bytes(50)});
  Bytes first = run(5);
  EXPECT_EQ(first, run(5));
  EXPECT_NE(first, run(6));
  EXPECT_NE(first, clean);
  // Roughly the asked-for damage: about 5 % fewer and 5 % more bytes, plus the garbage bursts.
  EXPECT_GT(first.size(), clean.size() / 2);
  EXPECT_LT(first.size(), clean.size() * 2);
}

TEST(MemoryLink, DelayedBytesKeepTheirOrder) {
  MemoryLinkOptions o;
  o.a_to_b.delay = std::chrono::microseconds(2000);
  MemoryLink link(o);
  Bytes all;
  for (int i = 0; i < 30; ++i) {
    // Sizes 1 to 30 add up to 465 bytes, and each chunk starts again at 1, so chunks that overtook
    // each other would change the result.
    Bytes chunk = counting_bytes(static_cast<std::size_t>(i + 1));
    link.a()->write(chunk);
    all = concat({all, chunk});
  }
  EXPECT_EQ(link.b()->read(all.size()), all);
}

TEST(MemoryLink, BleModelCarriesSmallChunksAndAcceptsWhatTheBufferHolds) {
  MemoryLinkOptions o;
  o.ble = BleTiming{};
  o.ble->interval = std::chrono::microseconds(1000);
  MemoryLink link(o);
  auto a = link.a(), b = link.b();
  // A write never takes more than the small output buffer holds.
  Bytes big = counting_bytes(500);
  EXPECT_LE(a->write(big), o.ble->buffer_limit());
  // A fresh link, because the bytes accepted above would otherwise precede the stream compared
  // below.
  MemoryLink link2(o);
  std::thread writer([&] { write_all(*link2.a(), big); });
  auto sequence = link2.b()->event_source();
  Bytes received;
  std::size_t largest_chunk = 0;
  while (received.size() < big.size()) {
    auto event = sequence.next();
    ASSERT_TRUE(event.has_value());
    largest_chunk = std::max(largest_chunk, event->data.size());
    received = concat({received, event->data});
  }
  writer.join();
  EXPECT_EQ(received, big);
  EXPECT_LE(largest_chunk, 20u);
  EXPECT_EQ(o.ble->bytes_per_second(), 80000.0);
}

TEST(MemoryLink, BlockedWriteEndsWithIoErrorWhenTheLinkGoes) {
  MemoryLinkOptions o;
  o.ble = BleTiming{};
  o.ble->interval = std::chrono::hours(1);  // nothing is ever carried
  MemoryLink link(o);
  auto a = link.a();
  // Fills the buffer to its limit, so the next write finds no room and has to wait.
  EXPECT_EQ(a->write(counting_bytes(400)), o.ble->buffer_limit());
  // The pause lets the main thread block first. Should the cut win the race, the write still
  // throws IoError.
  std::thread cutter([&] {
    std::this_thread::sleep_for(20ms);
    link.cut();
  });
  EXPECT_THROW(a->write(counting_bytes(10)), IoError);
  cutter.join();
}

}  // namespace
}  // namespace brivane_test
