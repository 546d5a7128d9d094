// The raw bucket layout, Base64 of payload slices, and the stream splitter.

#include <gtest/gtest.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/link/crc.hpp"
#include "brivane_firmware_api/storage/bucket.hpp"

using namespace brivane_firmware_api;

namespace {

// idh 0x0101, id "cbta:d\0\0", psz 5, type 0x0A01, seq 0x0102030405060708, prev 7.
Bytes example_head() {
  // The first two bytes are room for the CRC, filled in below. Multi-byte numbers are stored low
  // byte first, so 0x01, 0x0A is the type 0x0A01.
  Bytes head{0, 0, 0x01, 0x01, 'c', 'b', 't', 'a', ':', 'd', 0, 0, 0x05, 0x00, 0x01, 0x0A,
             0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0};
  // Starts at offset 2 because the CRC field cannot cover itself; it covers the other 30 bytes of
  // the head.
  std::uint16_t crc = crc16_calc(head, 2);
  head[0] = static_cast<std::uint8_t>(crc);
  head[1] = static_cast<std::uint8_t>(crc >> 8);
  return head;
}

// The defaults give a packet in the middle of a stream, with neither the end nor the error flag
// set.
PacketBucketStream packet(std::uint8_t id, std::uint16_t counter, Bytes data, std::uint8_t flags = 0) {
  PacketBucketStream p;
  p.stream_id = id;
  p.counter = counter;
  p.data = std::move(data);
  p.flags = flags;
  return p;
}

}  // namespace

TEST(BucketHead, UnpacksTheLittleEndianFieldsAndPacksThemBack) {
  Bytes head = example_head();
  BucketHead h = unpack_bucket_head(head);
  EXPECT_EQ(h.idh, 0x0101);
  EXPECT_EQ(h.psz, 5);
  EXPECT_EQ(h.type, PAYLOAD_TYPE_TIMESERIES);
  // Eight different byte values, so any swap of bytes within the field would show.
  EXPECT_EQ(h.seq, 0x0102030405060708u);
  EXPECT_EQ(h.prev, 7u);
  EXPECT_EQ(h.crc, crc16_calc(head, 2));
  EXPECT_EQ(pack_bucket_head(h), head);
  // One byte short of a whole head must be refused, not read past its end.
  EXPECT_THROW(unpack_bucket_head(ByteView(head).first(31)), InvalidValue);
}

TEST(BucketCheck, HeadAndPayloadChecksAndSizes) {
  BucketHead h = unpack_bucket_head(example_head());
  const Bytes payload{1, 2, 3, 4, 5};
  // A 64-byte bucket splits into a 32-byte head, a 30-byte payload area and a 2-byte payload CRC.
  const Bytes good = pack_bucket(h, payload, 64);
  ASSERT_EQ(good.size(), 64u);
  // The payload area past psz reads as erased flash, and the payload CRC covers all of it.
  EXPECT_EQ(good[BUCKET_HEAD_SIZE + 5], 0xFF);
  // The payload CRC sits in the last two bytes, low byte first, and covers bytes 32 to 61 whatever
  // psz says.
  EXPECT_EQ(good[62] | (good[63] << 8), crc16_calc(good, 32, 30));

  struct Case {
    const char* name;
    // SIZE_MAX stands for no flip.
    std::size_t byte;  // flipped
    // When set, the head is packed again with this size, so its CRC matches and the size itself is
    // what is tested.
    std::optional<std::uint16_t> psz;
    // The two results are independent: a damaged head leaves valid true as long as the payload
    // area matches its CRC and psz fits.
    bool head_ok;
    bool valid;
  };
  // Byte 20 lies inside seq (bytes 16 to 23), byte 33 is the second payload byte, and byte 60 is
  // fill beyond the five bytes in use. A psz of 30 is the largest that fits; 31 would reach into
  // the payload CRC.
  const Case cases[] = {
      {"intact", SIZE_MAX, std::nullopt, true, true},
      {"head CRC field", 0, std::nullopt, false, true},
      {"head field under the CRC", 20, std::nullopt, false, true},
      {"payload byte", 33, std::nullopt, true, false},
      {"unused payload area", 60, std::nullopt, true, false},
      {"payload CRC", 63, std::nullopt, true, false},
      {"psz fills the area", SIZE_MAX, 30, true, true},
      {"psz beyond the area", SIZE_MAX, 31, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes raw = good;
    if (c.psz) {
      BucketHead changed = h;
      changed.psz = *c.psz;
      Bytes head = pack_bucket_head(changed);
      std::copy(head.begin(), head.end(), raw.begin());
    }
    // Flipping a single bit is certain to change the byte, whatever it held.
    if (c.byte != SIZE_MAX) raw[c.byte] ^= 0x40;
    RawBucketCheck check = check_raw_bucket(raw);
    EXPECT_EQ(check.head_ok, c.head_ok);
    EXPECT_EQ(check.valid, c.valid);
    if (c.valid && !c.psz) {
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), check.payload.begin()));
    }
  }
  // The payload is one byte larger than the 30 that a 64-byte bucket can hold.
  EXPECT_THROW(pack_bucket(h, Bytes(31), 64), InvalidValue);
  // The smallest bucket is 34 bytes, a head and a payload CRC with no payload between them.
  EXPECT_THROW(check_raw_bucket(Bytes(33)), InvalidValue);
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  // Lengths of one, two and three bytes give two, one and no padding characters. The last case
  // starts with the six-bit values 62 and 63, the two that map to plus and slash.
  const Case cases[] = {{{}, ""},
                        {{'f'}, "Zg=="},
                        {{'f', 'o'}, "Zm8="},
                        {{'f', 'o', 'o'}, "Zm9v"},
                        {{0xFB, 0xFF, 0x00, 0x3E}, "+/8APg=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
  // In order: a length that is not a multiple of four, too much padding, a foreign character,
  // padding at the front, and padding followed by more text.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=m9v", "Zg==Zg=="}) {
    EXPECT_THROW(base64_decode(bad), InvalidValue) << bad;
  }
}

TEST(BucketStreamSplitter, CutsBucketsAcrossPacketsAndWrapsTheCounter) {
  BucketStreamSplitter s(9, 40);
  // Counters start where a long stream has got to: 65535 is followed by 0.
  for (int i = 0; i < 65535; ++i) ASSERT_EQ(s.feed(packet(9, static_cast<std::uint16_t>(i), {})), BucketStreamSplitter::Fed::taken);
  // These 30 bytes are less than one 40-byte bucket; the empty packets before them moved the
  // counter on but added no data.
  EXPECT_EQ(s.feed(packet(9, 65535, Bytes(30, 1))), BucketStreamSplitter::Fed::taken);
  EXPECT_FALSE(s.take_bucket());
  EXPECT_EQ(s.feed(packet(4, 0, Bytes(100, 7))), BucketStreamSplitter::Fed::other_stream);  // not counted
  // Now 30 + 45 = 75 bytes are held: one bucket of 40, made from both packets, and 35 left over.
  EXPECT_EQ(s.feed(packet(9, 0, Bytes(45, 2))), BucketStreamSplitter::Fed::taken);
  auto first = s.take_bucket();
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(first->begin(), first->begin() + 30), Bytes(30, 1));
  EXPECT_EQ(Bytes(first->begin() + 30, first->end()), Bytes(10, 2));
  EXPECT_FALSE(s.take_bucket());
  EXPECT_EQ(s.leftover(), 35u);
  // The 35 bytes left over and 45 new ones make exactly two buckets, so nothing remains at the end
  // flag.
  EXPECT_EQ(s.feed(packet(9, 1, Bytes(45, 3), PacketBucketStream::FLAG_END)), BucketStreamSplitter::Fed::taken);
  EXPECT_TRUE(s.take_bucket());
  EXPECT_TRUE(s.take_bucket());
  EXPECT_EQ(s.leftover(), 0u);
  EXPECT_TRUE(s.ended());
  EXPECT_FALSE(s.error_seen());
}

TEST(BucketStreamSplitter, ReportsAJumpOfTheCounterAndAnErrorFlag) {
  BucketStreamSplitter s(1, 34);
  EXPECT_EQ(s.feed(packet(1, 0, {})), BucketStreamSplitter::Fed::taken);
  // A lost packet does not move the expected counter, which stays at 1; that is why the packet
  // numbered 1 is still taken below.
  EXPECT_EQ(s.feed(packet(1, 2, {})), BucketStreamSplitter::Fed::lost);
  EXPECT_EQ(s.last_counter(), 2);
  EXPECT_EQ(s.expected_counter(), 1);
  EXPECT_EQ(s.feed(packet(1, 1, Bytes(10), PacketBucketStream::FLAG_END | PacketBucketStream::FLAG_ERROR)),
            BucketStreamSplitter::Fed::taken);
  EXPECT_TRUE(s.error_seen());
  EXPECT_EQ(s.leftover(), 10u);
  // A bucket size of 33 cannot hold a head and a payload CRC; 34, used above, is the least
  // allowed.
  EXPECT_THROW(BucketStreamSplitter(1, 33), InvalidValue);
}
