#pragma once
// The serial framing's frames without threads or clocks: the byte values, the encoders, the
// receiving decoder (bytes in, decisions out), the resync request rule, and the send window. The
// link's threads only move bytes and decisions between these and the byte stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "brivane_firmware_api/core/events.hpp"

namespace brivane_firmware_api {

// Byte values and sizes of the framing.
struct FrameBytes {
  static constexpr std::uint8_t TMS_HEAD_DATA = 0x5A;
  static constexpr std::uint8_t TMS_HEAD_DATA_NOACK = 0x55;
  static constexpr std::uint8_t TMS_HEAD_ACK = 0xA5;
  static constexpr std::uint8_t TMS_ACK = 0xDA;
  static constexpr std::uint8_t TMS_NACK = 0x93;
  static constexpr std::uint8_t TMS_NACK_OL = 0x26;
  static constexpr std::uint8_t TMS_SYNC_RQ_VALUE = 0xFF;
  static constexpr std::uint8_t TMS_SYNC_ANS_VALUE = 0x00;

  // Header (kind, length, number, header check) and the payload checksum.
  static constexpr std::size_t FRAME_OVERHEAD = 6;
  // The frame length must fit in one byte.
  static constexpr std::size_t MAX_FRAME_PAYLOAD = 255 - FRAME_OVERHEAD;
  static constexpr std::size_t ANSWER_FRAME_LENGTH = 4;
};

// A data frame (`kind` 0x5A or 0x55) as it goes on the wire. Throws
// InvalidValue("maximum payload size exceeded!") for a payload longer than 249 bytes.
Bytes encode_data_frame(std::uint8_t kind, std::uint8_t seq, ByteView payload);
// Appends the frame to `out` instead; same error.
void append_data_frame(Bytes& out, std::uint8_t kind, std::uint8_t seq, ByteView payload);
// An answer frame (`answer` 0xDA, 0x93 or 0x26) for sequence number `seq`.
Bytes encode_answer_frame(std::uint8_t answer, std::uint8_t seq);

// What the decoder made of the bytes it was fed, in the order of the bytes.
struct FrameEvent {
  enum class Kind {
    data,            // a data frame passed both checks: `head`, `seq`, `payload`, `fresh`
    crc_fail,        // a data frame failed its payload checksum: `head`, `seq`
    answer,          // an answer frame: `answer` (0xDA, 0x93 or 0x26), `seq`
    discarded,       // bytes dropped as unreadable (a framing error): `count`, `reason`
    resync_request,  // a run of `sync_threshold` request bytes (0xFF) came
    resync_answer,   // a run of `sync_threshold` answer bytes (0x00) came
  };
  // Why bytes were discarded; the number is the one the log line shows.
  enum class Discard { garbage = 1, header_check = 2, impossible_length = 3, unknown_answer = 4 };

  Kind kind = Kind::data;
  std::uint8_t head = 0;
  std::uint8_t seq = 0;
  std::uint8_t answer = 0;
  // The frame's number was not in the duplicate history: its payload is new.
  bool fresh = false;
  Bytes payload;
  std::size_t count = 0;
  Discard reason = Discard::garbage;

  bool operator==(const FrameEvent&) const = default;
};

// The receiving half of the framing as a pure decoder. It keeps the bytes that do not make a whole
// decision yet, the run of sync bytes seen, and the history of recently received sequence numbers,
// which marks repeated frames as not fresh. Each decision is taken on the bytes held at that
// moment, as a receiver that waits for more bytes only when it cannot decide would take it, so the
// frames found do not depend on how the bytes were cut into chunks.
class FrameDecoder : public FrameBytes {
 public:
  explicit FrameDecoder(int seq_num_history_length = 8, int sync_threshold = 237);

  // Takes the next received bytes and appends what they complete to `events`.
  void feed(ByteView bytes, std::vector<FrameEvent>& events);
  std::vector<FrameEvent> feed(ByteView bytes);

  // Bytes held that do not make a decision yet.
  std::size_t held() const { return _held.size(); }

 private:
  // Decides on `bytes` from the front while it can; returns how many bytes were used up.
  std::size_t _decode(ByteView bytes, std::vector<FrameEvent>& events);
  void _remember(std::uint8_t seq, bool& fresh);

  std::size_t _history_length;
  std::size_t _sync_threshold;
  Bytes _held;
  std::uint8_t _sync_byte = TMS_SYNC_ANS_VALUE;
  std::size_t _sync_count = 0;
  std::deque<std::uint8_t> _history;
};

// When to ask the far end to resynchronise: at once after a framing error, then at most once per
// `expiration` while framing errors keep coming and no answer arrives. While a request of its own
// is outstanding the link does not answer the far end's requests.
class ResyncRequester {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ResyncRequester(Clock::duration expiration) : _expiration(expiration) {}

  // A framing error was seen at `now`: true when a request is to be sent now.
  bool on_framing_error(Clock::time_point now);
  // The far end answered a request.
  void on_answer() { _pending = false; }
  // Whether a request of the far end is to be answered.
  bool may_answer() const { return !_pending; }

 private:
  Clock::duration _expiration;
  bool _pending = false;
  Clock::time_point _sent{};
};

// Which frames may be in flight: the sequence numbers handed out and the bytes and frames not yet
// settled (acknowledged or failed). The limits are passed in at every decision because a user of
// the link may change them while it runs.
class SendWindow : public FrameBytes {
 public:
  struct Limits {
    std::size_t max_pending_bytes;
    std::size_t max_pending_buffers;
    std::size_t seq_num_history_length;
  };

  // Whether a new frame of `payload_length` payload bytes may be sent now.
  bool fits(std::size_t payload_length, const Limits& limits) const;
  // Takes the next sequence number for a new frame of `frame_length` bytes.
  struct Opened {
    std::uint8_t seq;
    std::uint64_t order;  // framing order, unique for the life of the window
  };
  Opened open(std::size_t frame_length);
  // The frame with this number went out again (a re-send): frames framed after it may now reach
  // the far end before it.
  void resent(std::uint8_t seq);
  // The frame with this number is settled; unknown numbers are ignored.
  void close(std::uint8_t seq);
  void clear();

  bool contains(std::uint8_t seq) const { return _slots.contains(seq); }
  std::size_t frames() const { return _slots.size(); }
  std::size_t bytes() const { return _bytes; }
  std::uint8_t next_seq() const { return _next_seq; }

 private:
  struct Slot {
    std::size_t length = 0;
    std::uint64_t order = 0;
    std::uint64_t late_older = 0;  // re-sends of older frames written after this one's first send
  };
  std::map<std::uint8_t, Slot> _slots;
  std::size_t _bytes = 0;
  std::uint8_t _next_seq = 0;
  std::uint64_t _framed = 0;
};

}  // namespace brivane_firmware_api
