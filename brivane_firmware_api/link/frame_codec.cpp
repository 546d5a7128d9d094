#include "brivane_firmware_api/link/frame_codec.hpp"

#include <algorithm>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/link/crc.hpp"

namespace brivane_firmware_api {

namespace {

constexpr std::size_t SEQ_SPACE = 256;
// A header is read once this many bytes are held.
constexpr std::size_t HEADER_LENGTH = 4;

bool is_head(std::uint8_t b) {
  return b == FrameBytes::TMS_HEAD_DATA || b == FrameBytes::TMS_HEAD_DATA_NOACK || b == FrameBytes::TMS_HEAD_ACK;
}
bool is_sync(std::uint8_t b) { return b == FrameBytes::TMS_SYNC_RQ_VALUE || b == FrameBytes::TMS_SYNC_ANS_VALUE; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoders

void append_data_frame(Bytes& out, std::uint8_t kind, std::uint8_t seq, ByteView payload) {
  if (payload.size() > FrameBytes::MAX_FRAME_PAYLOAD) throw InvalidValue("maximum payload size exceeded!");
  const std::size_t length = payload.size() + FrameBytes::FRAME_OVERHEAD;
  const std::size_t at = out.size();
  out.resize(at + length);
  std::uint8_t* frame = out.data() + at;
  frame[0] = kind;
  frame[1] = static_cast<std::uint8_t>(length);
  frame[2] = seq;
  frame[3] = crc7_calc(ByteView(frame, 3));
  std::copy(payload.begin(), payload.end(), frame + 4);
  const std::uint16_t crc = crc16_calc(payload);
  frame[length - 2] = static_cast<std::uint8_t>(crc & 0xFFU);
  frame[length - 1] = static_cast<std::uint8_t>(crc >> 8);
}

Bytes encode_data_frame(std::uint8_t kind, std::uint8_t seq, ByteView payload) {
  Bytes frame;
  frame.reserve(payload.size() + FrameBytes::FRAME_OVERHEAD);
  append_data_frame(frame, kind, seq, payload);
  return frame;
}

Bytes encode_answer_frame(std::uint8_t answer, std::uint8_t seq) {
  Bytes frame{FrameBytes::TMS_HEAD_ACK, answer, seq, 0};
  frame[3] = crc7_calc(frame, 0, 3);
  return frame;
}

// ---------------------------------------------------------------------------------------------
// Decoder

FrameDecoder::FrameDecoder(int seq_num_history_length, int sync_threshold)
    : _history_length(static_cast<std::size_t>(std::max(seq_num_history_length, 0))),
      _sync_threshold(static_cast<std::size_t>(std::max(sync_threshold, 0))) {}

std::vector<FrameEvent> FrameDecoder::feed(ByteView bytes) {
  std::vector<FrameEvent> events;
  feed(bytes, events);
  return events;
}

void FrameDecoder::feed(ByteView bytes, std::vector<FrameEvent>& events) {
  if (bytes.empty()) return;
  if (_held.empty()) {
    // Nothing held: decide on the caller's bytes directly and keep only the undecided tail.
    std::size_t used = _decode(bytes, events);
    _held.assign(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end());
    return;
  }
  _held.insert(_held.end(), bytes.begin(), bytes.end());
  std::size_t used = _decode(_held, events);
  _held.erase(_held.begin(), _held.begin() + static_cast<std::ptrdiff_t>(used));
}

void FrameDecoder::_remember(std::uint8_t seq, bool& fresh) {
  fresh = std::find(_history.begin(), _history.end(), seq) == _history.end();
  if (!fresh) return;
  while (!_history.empty() && _history.size() >= _history_length) _history.pop_front();
  _history.push_back(seq);
}

std::size_t FrameDecoder::_decode(ByteView bytes, std::vector<FrameEvent>& events) {
  std::size_t at = 0;
  auto discard = [&](std::size_t count, FrameEvent::Discard reason) {
    FrameEvent e;
    e.kind = FrameEvent::Kind::discarded;
    e.count = count;
    e.reason = reason;
    events.push_back(std::move(e));
    at += count;
  };
  while (bytes.size() - at >= HEADER_LENGTH) {
    const ByteView held = bytes.subspan(at);
    const std::uint8_t head = held[0];

    if (!is_head(head)) {
      if (is_sync(head)) {
        if (head != _sync_byte) {
          _sync_byte = head;
          _sync_count = 0;
        }
        std::size_t run = 1;
        while (run < held.size() && held[run] == head) ++run;
        _sync_count += run;
        at += run;
        if (_sync_count >= _sync_threshold) {
          FrameEvent e;
          e.kind = head == TMS_SYNC_RQ_VALUE ? FrameEvent::Kind::resync_request : FrameEvent::Kind::resync_answer;
          events.push_back(std::move(e));
          _sync_count = 0;
        }
      } else {
        _sync_count = 0;
        std::size_t skip = 1;
        while (skip < held.size() && !is_head(held[skip]) && !is_sync(held[skip])) ++skip;
        discard(skip, FrameEvent::Discard::garbage);
      }
      continue;
    }

    _sync_count = 0;
    if (held[3] != crc7_calc(held.first(3))) {
      discard(1, FrameEvent::Discard::header_check);
      continue;
    }

    if (head == TMS_HEAD_ACK) {
      const std::uint8_t answer = held[1];
      if (answer != TMS_ACK && answer != TMS_NACK && answer != TMS_NACK_OL) {
        discard(ANSWER_FRAME_LENGTH, FrameEvent::Discard::unknown_answer);
        continue;
      }
      FrameEvent e;
      e.kind = FrameEvent::Kind::answer;
      e.answer = answer;
      e.seq = held[2];
      events.push_back(std::move(e));
      at += ANSWER_FRAME_LENGTH;
      continue;
    }

    const std::size_t length = held[1];
    if (length < FRAME_OVERHEAD) {
      // The length byte says how much goes; a fifth byte still on its way is waited for, so the
      // outcome does not depend on how the bytes were cut into chunks.
      const std::size_t count = std::max<std::size_t>(length, 1);
      if (held.size() < count) break;
      discard(count, FrameEvent::Discard::impossible_length);
      continue;
    }
    if (held.size() < length) break;  // the rest of the frame is still on its way
    FrameEvent e;
    e.head = head;
    e.seq = held[2];
    const ByteView payload = held.subspan(4, length - FRAME_OVERHEAD);
    const auto received_crc = static_cast<std::uint16_t>(held[length - 2] | (held[length - 1] << 8));
    if (received_crc == crc16_calc(payload)) {
      e.kind = FrameEvent::Kind::data;
      _remember(e.seq, e.fresh);
      if (e.fresh) e.payload.assign(payload.begin(), payload.end());
    } else {
      e.kind = FrameEvent::Kind::crc_fail;
    }
    events.push_back(std::move(e));
    at += length;
  }
  return at;
}

// ---------------------------------------------------------------------------------------------
// Resync requests

bool ResyncRequester::on_framing_error(Clock::time_point now) {
  if (_pending && now - _sent > _expiration) _pending = false;
  if (_pending) return false;
  _pending = true;
  _sent = now;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Send window

bool SendWindow::fits(std::size_t payload_length, const Limits& limits) const {
  // Strictly below the byte bound, except that an empty window takes any one frame: the settings
  // allow a bound of exactly one full-size frame, which must not wait for ever.
  if (!_slots.empty() && _bytes + payload_length + FRAME_OVERHEAD >= limits.max_pending_bytes) return false;
  // A free sequence number must exist whatever the window is widened to.
  if (_slots.size() >= limits.max_pending_buffers || _slots.size() >= SEQ_SPACE) return false;
  // The far end drops a frame as a duplicate only while its number is among the last
  // `seq_num_history_length` numbers it took in. A frame whose acknowledgement got lost is re-sent
  // under its old number; had more new numbers reached the far end after it than that history
  // holds, the re-send would be delivered a second time. Numbers that may reach the far end after a
  // frame in flight: every frame framed after it, and older frames re-sent after it went out
  // (their earlier copies may have been lost). A new frame waits while that could exceed the
  // history for any frame in flight.
  const std::uint64_t history = std::max<std::uint64_t>(limits.seq_num_history_length, 1);
  return std::none_of(_slots.begin(), _slots.end(), [&](const auto& entry) {
    return _framed - entry.second.order + entry.second.late_older >= history;
  });
}

SendWindow::Opened SendWindow::open(std::size_t frame_length) {
  const Opened opened{_next_seq, _framed++};
  _slots[opened.seq] = Slot{frame_length, opened.order, 0};
  _bytes += frame_length;
  // Numbers count up, wrap from 255 to 0, and skip numbers still in flight.
  for (std::size_t i = 0; i < SEQ_SPACE; ++i) {
    _next_seq = static_cast<std::uint8_t>(_next_seq + 1);
    if (!_slots.contains(_next_seq)) break;
  }
  return opened;
}

void SendWindow::resent(std::uint8_t seq) {
  auto it = _slots.find(seq);
  if (it == _slots.end()) return;
  for (auto& [other_seq, other] : _slots) {
    if (other.order > it->second.order) ++other.late_older;
  }
}

void SendWindow::close(std::uint8_t seq) {
  auto it = _slots.find(seq);
  if (it == _slots.end()) return;
  _bytes -= std::min(_bytes, it->second.length);
  _slots.erase(it);
}

void SendWindow::clear() {
  _slots.clear();
  _bytes = 0;
}

}  // namespace brivane_firmware_api
