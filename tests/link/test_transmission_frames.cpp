// Frame encoding, settings validation and the start-up priming on the wire.
#include "tests/link/test_transmission_fixture.hpp"

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_test {
namespace {

using brivane_firmware_api::InvalidValue;

// One expected encoding: the bytes the encoder produced beside the same frame written out as hex
// text.
struct GoldenFrame {
  const char* name;
  Bytes encoded;
  const char* wire;
};

// Pins the encoder to literal wire bytes. In 5A 07 08 6D 41 15 B9 the length 07 is one payload
// byte plus 6 bytes of framing, 08 is the sequence number, 6D the CRC-7 over the first three
// bytes, and 15 B9 the CRC-16 of the payload, low byte first.
TEST(TransmissionFrames, GoldenVectors) {
  const GoldenFrame cases[] = {
      {"empty payload, seq 0", TransmissionSerial::encode_data_frame(0x5A, 0, {}), "5A 06 00 6B FF FF"},
      {"'A', seq 8", TransmissionSerial::encode_data_frame(0x5A, 8, Bytes{0x41}), "5A 07 08 6D 41 15 B9"},
      {"ack 0", TransmissionSerial::encode_answer_frame(Settings::TMS_ACK, 0), "A5 DA 00 4B"},
      {"nack 0", TransmissionSerial::encode_answer_frame(Settings::TMS_NACK, 0), "A5 93 00 37"},
      {"overload 0", TransmissionSerial::encode_answer_frame(Settings::TMS_NACK_OL, 0), "A5 26 00 49"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.encoded, hex(c.wire));
  }
  // The test's own frame builders agree with the examples too.
  EXPECT_EQ(data_frame(8, Bytes{0x41}), hex("5A 07 08 6D 41 15 B9"));
  // The builders call the library's own CRC functions, so only literals like these can expose a
  // checksum error that encoder and builders would share.
  EXPECT_EQ(overload(0), hex("A5 26 00 49"));
}

// The length byte counts the whole frame: 249 + 6 = 255 just fits, while 250 would need 256 and
// must be refused, not wrapped to 0.
TEST(TransmissionFrames, FullSizeFrameCarriesLengthAndChecksums) {
  Bytes payload(249, 0xAB);
  Bytes frame = TransmissionSerial::encode_data_frame(0x5A, 200, payload);
  ASSERT_EQ(frame.size(), 255u);
  EXPECT_EQ(frame, data_frame(200, payload));
  EXPECT_THROW(TransmissionSerial::encode_data_frame(0x5A, 0, Bytes(250, 0)), InvalidValue);
}

// `change` edits default settings in place; `valid` tells whether the result must be accepted.
struct SettingsCase {
  const char* name;
  std::function<void(Settings&)> change;
  bool valid;
};

// The cases sit on both sides of each limit. With the default payload of 230 a frame takes 236
// bytes, so pending bytes may equal 236 but the sync threshold must be at least 237. Cases that
// alter max_payload move the sync values along, so that only the payload limit decides.
TEST(TransmissionSettingsValidation, RejectsUnusableCombinations) {
  const SettingsCase cases[] = {
      {"defaults", [](Settings&) {}, true},
      {"max_payload 249 with room", [](Settings& s) { s.max_payload = 249; s.sync_threshold = 256; s.sync_length = 256; }, true},
      {"max_payload 250", [](Settings& s) { s.max_payload = 250; s.sync_threshold = 257; s.sync_length = 257; }, false},
      {"pending bytes = payload + 6", [](Settings& s) { s.max_pending_bytes = 236; }, true},
      {"pending bytes < payload + 6", [](Settings& s) { s.max_pending_bytes = 235; }, false},
      {"history = buffers", [](Settings& s) { s.seq_num_history_length = 8; s.max_pending_buffers = 8; }, true},
      {"history < buffers", [](Settings& s) { s.seq_num_history_length = 7; }, false},
      {"sync_length = payload + 6", [](Settings& s) { s.sync_length = 236; s.sync_threshold = 236; }, false},
      {"sync_length < threshold", [](Settings& s) { s.sync_length = 240; s.sync_threshold = 241; }, false},
      {"threshold = payload + 6", [](Settings& s) { s.sync_threshold = 236; }, false},
      {"threshold = payload + 7", [](Settings& s) { s.sync_threshold = 237; s.sync_length = 237; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s;
    c.change(s);
    // Through the constructor of the settings ...
    auto build = [&] {
      // Assigning fields on `s` runs no check, so the values are passed through the checking
      // constructor here.
      Settings(s.max_payload, s.max_pending_buffers, s.max_pending_bytes, s.seq_num_history_length,
               s.max_transmit_retries, s.ack_timeout, s.sync_length, s.sync_threshold, s.sync_req_expiration_time);
    };
    // ... and through the link, which sees fields changed after construction.
    MemoryLink link;
    auto make_link = [&] { TransmissionSerial t(link.a(), s); };
    if (c.valid) {
      EXPECT_NO_THROW(build());
      EXPECT_NO_THROW(make_link());
    } else {
      // The two lambdas have different types; wrapping both in std::function lets one loop run
      // them.
      for (const auto& attempt : {std::function<void()>(build), std::function<void()>(make_link)}) {
        try {
          attempt();
          ADD_FAILURE() << "accepted";
        } catch (const InvalidValue& e) {
          EXPECT_STREQ(e.what(), "invalid TransmissionSerial parameters. please check them!");
        }
      }
    }
  }
}

// Uses make() because start_primed() would consume the priming frames examined here.
TEST_F(ScriptedFarEnd, PrimingPutsEightEmptyFramesOnTheWireThenNumberEight) {
  make();
  tx->start();
  Bytes expected;
  for (int n = 0; n < 8; ++n) expected = concat({expected, data_frame(static_cast<std::uint8_t>(n), {})});
  EXPECT_EQ(hex("5A 06 00 6B FF FF"), Bytes(expected.begin(), expected.begin() + 6));
  // All 48 bytes are read before any answer is sent, so priming must not wait for an
  // acknowledgement between frames.
  EXPECT_EQ(far->read(expected.size()), expected);
  for (int n = 0; n < 8; ++n) far->write(ack(static_cast<std::uint8_t>(n)));
  tx->push(Bytes{0x41});
  EXPECT_EQ(read_frame(), hex("5A 07 08 6D 41 15 B9"));
  // The wire tap saw the same bytes, in order.
  EXPECT_EQ(link->a()->written(), concat({expected, hex("5A 07 08 6D 41 15 B9")}));
}

TEST_F(ScriptedFarEnd, PushChecksThePayloadSize) {
  start_primed();
  Bytes largest(230, 0x11);
  tx->push(largest);
  try {
    // The refusal must reach the caller of push() itself, not arrive later as an event.
    tx->push(Bytes(231, 0x22));
    FAIL() << "accepted 231 bytes";
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "maximum payload size exceeded!");
  }
  EXPECT_EQ(read_frame(), data_frame(8, largest));
  far->write(ack(8));
  // Nothing of the refused packet was queued.
  EXPECT_TRUE(quiet_wire().empty());
}

}  // namespace
}  // namespace brivane_test
