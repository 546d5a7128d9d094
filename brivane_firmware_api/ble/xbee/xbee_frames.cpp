/*
 * Converts XBee API frames between typed values and the escaped bytes on the serial line. Outgoing
 * frames are first flattened to frame data, then given a delimiter, length and checksum, with
 * escaping applied last. Incoming bytes go one at a time through a state machine that keeps its
 * place between calls and emits either checked frame data or a discard event. Frame data from an
 * event still has to be parsed into a typed frame, which is where lengths per type are checked.
 */
#include "brivane_firmware_api/ble/xbee/xbee_frames.hpp"

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_firmware_api {

namespace {

using B = XBeeFrameBytes;

// XON and XOFF are in the set because a line with software flow control would take them as pause
// and resume signals.
bool needs_escape(std::uint8_t b) { return b == B::START_DELIMITER || b == B::ESCAPE || b == B::XON || b == B::XOFF; }

void put_escaped(Bytes& out, std::uint8_t b) {
  if (needs_escape(b)) {
    out.push_back(B::ESCAPE);
    // XOR undoes itself, so the decoder applies the same constant: 0x7E goes out as 0x7D 0x5E, and
    // 0x5E XOR 0x20 gives 0x7E again.
    out.push_back(static_cast<std::uint8_t>(b ^ B::ESCAPE_XOR));
  } else {
    out.push_back(b);
  }
}

void put_u64(Bytes& out, std::uint64_t value) {
  // The shift must be signed: it ends the loop by reaching -8, after the lowest byte went out at
  // shift 0.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void put_u16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
// Does no bounds check of its own; the parser calls require_length first, so that at + 8 stays
// within the data.
std::uint64_t get_u64(ByteView data, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | data[at + i];
  return value;
}
std::uint16_t get_u16(ByteView data, std::size_t at) {
  return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

void require_length(ByteView data, std::size_t minimum, std::string_view what) {
  if (data.size() < minimum) {
    throw InvalidValue(fmt::format("XBee {} frame of {} bytes is shorter than {}", what, data.size(), minimum));
  }
}

// One overload for each alternative of XBeeApiFrame, as std::visit needs; a new frame type won't
// compile until it is added here. The field order must mirror the offsets read in parse_api_frame.
struct FrameDataWriter {
  Bytes operator()(const TransmitRequest& f) const {
    Bytes out{B::TRANSMIT_REQUEST, f.frame_id};
    put_u64(out, f.destination);
    put_u16(out, f.destination_16);
    out.push_back(f.broadcast_radius);
    out.push_back(f.options);
    out.insert(out.end(), f.data.begin(), f.data.end());
    return out;
  }
  Bytes operator()(const TransmitStatus& f) const {
    Bytes out{B::TRANSMIT_STATUS, f.frame_id};
    put_u16(out, f.destination_16);
    out.push_back(f.retry_count);
    out.push_back(f.delivery_status);
    out.push_back(f.discovery_status);
    return out;
  }
  Bytes operator()(const ReceivePacket& f) const {
    Bytes out{B::RECEIVE_PACKET};
    put_u64(out, f.source);
    put_u16(out, f.source_16);
    out.push_back(f.options);
    out.insert(out.end(), f.data.begin(), f.data.end());
    return out;
  }
  Bytes operator()(const OtherFrame& f) const {
    Bytes out{f.frame_type};
    out.insert(out.end(), f.body.begin(), f.body.end());
    return out;
  }
};

}  // namespace

std::uint8_t api_frame_checksum(ByteView frame_data) {
  unsigned sum = 0;
  for (std::uint8_t b : frame_data) sum += b;
  // Makes the frame data and its checksum add up to 0xFF in the low byte. Frame data 0x10 0x01
  // sums to 0x11, so the checksum is 0xEE.
  return static_cast<std::uint8_t>(0xFF - (sum & 0xFF));
}

Bytes frame_data(const XBeeApiFrame& frame) { return std::visit(FrameDataWriter{}, frame); }

// Length and checksum are taken from the unescaped data, and escaping happens only as bytes are
// written. The single byte 0x11 becomes 7E 00 01 7D 31 EE.
Bytes encode_frame_data(ByteView data) {
  if (data.size() > B::MAX_FRAME_DATA) {
    throw InvalidValue(fmt::format("XBee frame data of {} bytes exceeds {}", data.size(), B::MAX_FRAME_DATA));
  }
  Bytes out;
  // An estimate, not a limit: 8 covers the delimiter plus an escaped length and checksum (at most
  // 7 bytes), and an eighth more allows for some escapes in the data. Denser escapes just make the
  // vector grow.
  out.reserve(data.size() + data.size() / 8 + 8);
  out.push_back(B::START_DELIMITER);
  // Length bytes need escaping too: 17 bytes of data have the low length byte 0x11, sent as 7D 31.
  put_escaped(out, static_cast<std::uint8_t>(data.size() >> 8));
  put_escaped(out, static_cast<std::uint8_t>(data.size()));
  for (std::uint8_t b : data) put_escaped(out, b);
  put_escaped(out, api_frame_checksum(data));
  return out;
}

Bytes encode_api_frame(const XBeeApiFrame& frame) { return encode_frame_data(frame_data(frame)); }

XBeeApiFrame parse_api_frame(ByteView data) {
  if (data.empty()) throw InvalidValue("XBee frame without a frame type");
  switch (data[0]) {
    case B::TRANSMIT_REQUEST: {
      // The fixed part is type 1, frame id 1, destination 8, short address 2, radius 1 and options
      // 1, 14 bytes in all. Exactly 14 is valid and leaves the data empty.
      require_length(data, 14, "transmit request");
      TransmitRequest f;
      f.frame_id = data[1];
      f.destination = get_u64(data, 2);
      f.destination_16 = get_u16(data, 10);
      f.broadcast_radius = data[12];
      f.options = data[13];
      f.data.assign(data.begin() + 14, data.end());
      return f;
    }
    case B::TRANSMIT_STATUS: {
      // Bytes beyond the seventh are ignored, so a longer status still parses.
      require_length(data, 7, "transmit status");
      TransmitStatus f;
      f.frame_id = data[1];
      f.destination_16 = get_u16(data, 2);
      f.retry_count = data[4];
      f.delivery_status = data[5];
      f.discovery_status = data[6];
      return f;
    }
    case B::RECEIVE_PACKET: {
      // Type 1, source 8, short address 2 and options 1 make 12; what follows is the payload,
      // possibly empty.
      require_length(data, 12, "receive packet");
      ReceivePacket f;
      f.source = get_u64(data, 1);
      f.source_16 = get_u16(data, 9);
      f.options = data[11];
      f.data.assign(data.begin() + 12, data.end());
      return f;
    }
    default:
      // The empty check above makes data[0] and begin() + 1 valid here; a frame of the type byte
      // alone gets an empty body.
      return OtherFrame{data[0], Bytes(data.begin() + 1, data.end())};
  }
}

std::string delivery_status_text(std::uint8_t status) {
  switch (status) {
    case 0x00: return "success";
    case 0x01: return "MAC ACK failure";
    case 0x02: return "CCA failure";
    case 0x15: return "invalid destination endpoint";
    case 0x21: return "network ACK failure";
    case 0x22: return "not joined to network";
    case 0x23: return "self-addressed";
    case 0x24: return "address not found";
    case 0x25: return "route not found";
    case 0x26: return "broadcast source failed to hear a neighbor relay the message";
    case 0x2B: return "invalid binding table index";
    case 0x2C: return "resource error: lack of free buffers, timers, etc.";
    case 0x2D: return "attempted broadcast with APS transmission";
    case 0x2E: return "attempted unicast with APS transmission, but EE=0";
    case 0x32: return "resource error: lack of free buffers";
    case 0x74: return "data payload too large";
    case 0x75: return "indirect message unrequested";
    default: return fmt::format("unknown delivery status 0x{:02X}", status);
  }
}

std::string_view discard_reason_text(XBeeFrameEvent::Discard reason) {
  switch (reason) {
    case XBeeFrameEvent::Discard::garbage: return "no start delimiter";
    case XBeeFrameEvent::Discard::bad_checksum: return "bad checksum";
    case XBeeFrameEvent::Discard::impossible_length: return "impossible length";
    case XBeeFrameEvent::Discard::truncated: return "truncated frame";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new reason is left out.
  return "unknown";
}

// ---------------------------------------------------------------------------------------------
// Decoder

std::vector<XBeeFrameEvent> XBeeFrameDecoder::feed(ByteView bytes) {
  std::vector<XBeeFrameEvent> events;
  feed(bytes, events);
  return events;
}

void XBeeFrameDecoder::feed(ByteView bytes, std::vector<XBeeFrameEvent>& events) {
  for (std::uint8_t b : bytes) _take(b, events);
}

// Reports all line bytes counted since the last event or delimiter, then goes back to hunting.
// _data and _escaped keep stale contents here; the next start delimiter resets both before they
// are used.
void XBeeFrameDecoder::_discard(std::vector<XBeeFrameEvent>& events, XBeeFrameEvent::Discard reason) {
  XBeeFrameEvent e;
  e.kind = XBeeFrameEvent::Kind::discarded;
  e.count = _raw;
  e.reason = reason;
  events.push_back(std::move(e));
  _discarded_bytes += _raw;
  ++_discards;
  _raw = 0;
  _state = State::hunting;
}

void XBeeFrameDecoder::_take(std::uint8_t b, std::vector<XBeeFrameEvent>& events) {
  if (b == START_DELIMITER) {
    // A start delimiter never appears inside a frame (it is escaped there), so whatever was being
    // received ends here, and a new frame begins.
    if (_state == State::hunting) {
      // Back-to-back frames arrive here with _raw at 0 and report nothing; only stray bytes
      // between them make an event.
      if (_raw > 0) _discard(events, XBeeFrameEvent::Discard::garbage);
    } else {
      // Two delimiters in a row end up here: the first is reported as a truncated frame of 1 byte,
      // and the second opens a new frame.
      _discard(events, XBeeFrameEvent::Discard::truncated);
    }
    _state = State::length_high;
    // The broken-off frame may have ended on an escape byte; left set, the flag would corrupt the
    // new frame's first length byte.
    _escaped = false;
    _raw = 1;
    _data.clear();
    return;
  }
  // Counted before unescaping, so an escaped pair counts as 2, and while hunting as well, so
  // garbage gets its size.
  ++_raw;
  if (_state == State::hunting) return;
  // The pending escape is tested first, so 7D 5D yields the data byte 0x7D instead of starting
  // another escape.
  if (_escaped) {
    b = static_cast<std::uint8_t>(b ^ ESCAPE_XOR);
    _escaped = false;
  } else if (b == ESCAPE) {
    _escaped = true;
    return;
  }
  switch (_state) {
    case State::hunting:
      return;
    case State::length_high:
      _length = static_cast<std::size_t>(b) << 8;
      _state = State::length_low;
      return;
    case State::length_low:
      _length |= b;
      // Checked before the reserve, so a damaged length cannot ask for more than 1024 bytes. 04 00
      // passes, 04 01 is discarded, and the bytes after it count as garbage until the next
      // delimiter.
      if (_length == 0 || _length > MAX_FRAME_DATA) {
        _discard(events, XBeeFrameEvent::Discard::impossible_length);
        return;
      }
      _data.reserve(_length);
      _state = State::data;
      return;
    case State::data:
      _data.push_back(b);
      if (_data.size() == _length) _state = State::checksum;
      return;
    case State::checksum:
      if (api_frame_checksum(_data) != b) {
        _discard(events, XBeeFrameEvent::Discard::bad_checksum);
        return;
      }
      XBeeFrameEvent e;
      e.kind = XBeeFrameEvent::Kind::frame;
      e.frame_data = std::move(_data);
      events.push_back(std::move(e));
      // The buffer was moved into the event, so the member is given a known empty state again.
      _data = Bytes();
      _raw = 0;
      _state = State::hunting;
      return;
  }
}

}  // namespace brivane_firmware_api
