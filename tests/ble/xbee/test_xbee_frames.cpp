// The XBee API-frame codec against frames built by hand from the documented layout (start
// delimiter, big-endian length, frame data, 0xFF minus the low byte of the data's sum, escaping
// after the delimiter), and what the decoder does after each kind of damage.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brivane_firmware_api/ble/xbee/xbee_frames.hpp"
#include "brivane_firmware_api/core/errors.hpp"

namespace {

using namespace brivane_firmware_api;
using Discard = XBeeFrameEvent::Discard;

constexpr std::uint64_t REMOTE = 0x00123456'78ABCDEFULL;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// 0x10, frame id 1, to REMOTE, 16-bit 0xFFFE, radius 0, options 0, data "Hi".
const Bytes REQUEST_LINE = {0x7E, 0x00, 0x10, 0x10, 0x01, 0x00, 0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD,
                            0xEF, 0xFF, 0xFE, 0x00, 0x00, 0x48, 0x69, 0xC5};
// 0x8B, frame id 1, 0xFFFE, no retries, delivered, no discovery.
const Bytes STATUS_LINE = {0x7E, 0x00, 0x07, 0x8B, 0x01, 0xFF, 0xFE, 0x00, 0x00, 0x00, 0x76};
// 0x90 from REMOTE, 0xFFFE, options 1, data "AB".
const Bytes RECEIVE_LINE = {0x7E, 0x00, 0x0E, 0x90, 0x00, 0x12, 0x34, 0x56, 0x78, 0xAB, 0xCD,
                            0xEF, 0xFF, 0xFE, 0x01, 0x41, 0x42, 0x73};
// 0x90 from REMOTE with data 7E 7D 11 13 59: its length (0x11), four data bytes and its checksum
// (0x7E) go escaped.
const Bytes ESCAPED_LINE = {0x7E, 0x00, 0x7D, 0x31, 0x90, 0x00, 0x12, 0x34, 0x56, 0x78, 0xAB,
                            0xCD, 0xEF, 0xFF, 0xFE, 0x01, 0x7D, 0x5E, 0x7D, 0x5D, 0x7D, 0x31,
                            0x7D, 0x33, 0x59, 0x7D, 0x5E};

struct KnownFrame {
  std::string name;
  XBeeApiFrame frame;
  Bytes line;
};

std::vector<KnownFrame> known_frames() {
  return {
      {"transmit_request", TransmitRequest{.frame_id = 1, .destination = REMOTE, .data = {0x48, 0x69}}, REQUEST_LINE},
      {"transmit_status", TransmitStatus{.frame_id = 1}, STATUS_LINE},
      {"receive_packet", ReceivePacket{.source = REMOTE, .options = 1, .data = {0x41, 0x42}}, RECEIVE_LINE},
      {"escaped", ReceivePacket{.source = REMOTE, .options = 1, .data = {0x7E, 0x7D, 0x11, 0x13, 0x59}},
       ESCAPED_LINE},
  };
}

TEST(XBeeFrames, EncodesAndDecodesHandBuiltFrames) {
  for (const auto& known : known_frames()) {
    SCOPED_TRACE(known.name);
    EXPECT_EQ(encode_api_frame(known.frame), known.line);

    XBeeFrameDecoder decoder;
    auto events = decoder.feed(known.line);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].kind, XBeeFrameEvent::Kind::frame);
    EXPECT_EQ(parse_api_frame(events[0].frame_data), known.frame);
    EXPECT_EQ(decoder.held(), 0u);
  }
}

TEST(XBeeFrames, ByteByByteGivesTheSameFrames) {
  Bytes line;
  for (const auto& known : known_frames()) line.insert(line.end(), known.line.begin(), known.line.end());
  XBeeFrameDecoder decoder;
  std::vector<XBeeFrameEvent> events;
  for (std::uint8_t b : line) decoder.feed(ByteView(&b, 1), events);
  ASSERT_EQ(events.size(), known_frames().size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    ASSERT_EQ(events[i].kind, XBeeFrameEvent::Kind::frame);
    EXPECT_EQ(parse_api_frame(events[i].frame_data), known_frames()[i].frame);
  }
}

// After each kind of damage the decoder reports the bytes it skipped and finds the good frame
// that follows.
TEST(XBeeFrames, DamageIsSkippedUpToTheNextStartDelimiter) {
  Bytes bad_checksum = STATUS_LINE;
  bad_checksum.back() ^= 0x01;
  Bytes truncated(RECEIVE_LINE.begin(), RECEIVE_LINE.begin() + 9);
  struct Case {
    std::string name;
    Bytes damaged;
    std::vector<std::pair<Discard, std::size_t>> discards;  // in order, before the good frame
  };
  const std::vector<Case> cases = {
      {"bad_checksum", bad_checksum, {{Discard::bad_checksum, STATUS_LINE.size()}}},
      // Length 0 and a length above the limit: the three bytes go, the rest up to the next
      // delimiter is garbage.
      {"zero_length", {0x7E, 0x00, 0x00, 0x8B, 0x01}, {{Discard::impossible_length, 3}, {Discard::garbage, 2}}},
      {"huge_length", {0x7E, 0xFF, 0xF0, 0x90, 0x00, 0x01}, {{Discard::impossible_length, 3}, {Discard::garbage, 3}}},
      {"garbage_before", {0x0D, 0x0A, 0x0D, 0x0A, 0x42}, {{Discard::garbage, 5}}},
      {"truncated", truncated, {{Discard::truncated, truncated.size()}}},
      // An escape followed by the next frame's delimiter: the frame was cut inside its escape.
      {"cut_escape", {0x7E, 0x00, 0x05, 0x7D}, {{Discard::truncated, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XBeeFrameDecoder decoder;
    auto events = decoder.feed(cat({c.damaged, RECEIVE_LINE}));
    ASSERT_EQ(events.size(), c.discards.size() + 1);
    std::size_t skipped = 0;
    for (std::size_t i = 0; i < c.discards.size(); ++i) {
      EXPECT_EQ(events[i].kind, XBeeFrameEvent::Kind::discarded);
      EXPECT_EQ(events[i].reason, c.discards[i].first) << i;
      EXPECT_EQ(events[i].count, c.discards[i].second) << i;
      skipped += events[i].count;
    }
    EXPECT_EQ(skipped, c.damaged.size());
    EXPECT_EQ(decoder.discarded_bytes(), c.damaged.size());
    EXPECT_EQ(decoder.discards(), c.discards.size());
    ASSERT_EQ(events.back().kind, XBeeFrameEvent::Kind::frame);
    EXPECT_EQ(parse_api_frame(events.back().frame_data),
              XBeeApiFrame(ReceivePacket{.source = REMOTE, .options = 1, .data = {0x41, 0x42}}));
  }
}

TEST(XBeeFrames, GarbageIsReportedOnceItsRunEnds) {
  XBeeFrameDecoder decoder;
  EXPECT_TRUE(decoder.feed(Bytes{0x01, 0x02}).empty());
  EXPECT_TRUE(decoder.feed(Bytes{0x03}).empty());
  EXPECT_EQ(decoder.held(), 3u);
  auto events = decoder.feed(STATUS_LINE);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].count, 3u);
  EXPECT_EQ(events[1].kind, XBeeFrameEvent::Kind::frame);
}

TEST(XBeeFrames, ShortFramesOfKnownTypesAreRefused) {
  EXPECT_THROW(parse_api_frame(Bytes{}), InvalidValue);
  EXPECT_THROW(parse_api_frame(Bytes{0x90, 0x00, 0x12}), InvalidValue);
  EXPECT_THROW(parse_api_frame(Bytes{0x8B, 0x01, 0xFF, 0xFE}), InvalidValue);
  EXPECT_THROW(parse_api_frame(Bytes(13, 0x10)), InvalidValue);
  // A receive packet without data is a frame, only an empty one.
  auto empty = parse_api_frame(Bytes{0x90, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFE, 0});
  EXPECT_TRUE(std::get<ReceivePacket>(empty).data.empty());
  // Unknown types are kept as they came.
  EXPECT_EQ(parse_api_frame(Bytes{0x88, 0x01, 0x02}), XBeeApiFrame(OtherFrame{0x88, {0x01, 0x02}}));
}

TEST(XBeeFrames, OversizedFrameDataIsRefused) {
  TransmitRequest request{.frame_id = 1, .destination = REMOTE};
  request.data.assign(XBeeFrameBytes::MAX_FRAME_DATA - 14, 0x7E);
  Bytes line = encode_api_frame(request);
  // Every data byte needs escaping: the line is twice as long, and decodes back.
  auto events = XBeeFrameDecoder().feed(line);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(parse_api_frame(events[0].frame_data), XBeeApiFrame(request));
  request.data.push_back(0);
  EXPECT_THROW(encode_api_frame(request), InvalidValue);
}

TEST(XBeeFrames, DeliveryStatusesHaveTheirMeaning) {
  EXPECT_EQ(delivery_status_text(0x24), "address not found");
  EXPECT_EQ(delivery_status_text(0x21), "network ACK failure");
  EXPECT_EQ(delivery_status_text(0xEE), "unknown delivery status 0xEE");
}

}  // namespace
