#pragma once
// XBee API frames in escaped mode, without threads or ports: the encoder, the frame types the
// transport uses, and a decoder that takes the radio's bytes as they come and resynchronises on
// the next start delimiter after anything it cannot read.
//
// On the line a frame is: 0x7E, the length of the frame data (16 bits, big-endian), the frame
// data (frame type first), and a checksum (0xFF minus the low byte of the sum of the frame data).
// Every byte after the start delimiter that is 0x7E, 0x7D, 0x11 or 0x13 goes as 0x7D followed by
// the byte XOR 0x20; the length counts the frame data before escaping.
//
//   Bytes line = encode_api_frame(TransmitRequest{.frame_id = 1, .destination = addr, .data = packet});
//   XBeeFrameDecoder decoder;
//   for (auto& event : decoder.feed(chunk))
//     if (event.kind == XBeeFrameEvent::Kind::frame) handle(parse_api_frame(event.frame_data));

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "brivane_firmware_api/core/bytes.hpp"

namespace brivane_firmware_api {

struct XBeeFrameBytes {
  static constexpr std::uint8_t START_DELIMITER = 0x7E;
  static constexpr std::uint8_t ESCAPE = 0x7D;
  static constexpr std::uint8_t XON = 0x11;
  static constexpr std::uint8_t XOFF = 0x13;
  static constexpr std::uint8_t ESCAPE_XOR = 0x20;

  static constexpr std::uint8_t TRANSMIT_REQUEST = 0x10;
  static constexpr std::uint8_t TRANSMIT_STATUS = 0x8B;
  static constexpr std::uint8_t RECEIVE_PACKET = 0x90;

  // No frame of a radio holds more frame data than this; a longer length is a damaged one.
  static constexpr std::size_t MAX_FRAME_DATA = 1024;
  static constexpr std::uint16_t UNKNOWN_16BIT_ADDRESS = 0xFFFE;
  static constexpr std::uint64_t BROADCAST_64BIT_ADDRESS = 0x000000000000FFFFULL;

  // Transmit status: delivered, and the status the simulated radio gives for a destination
  // nobody answers to.
  static constexpr std::uint8_t DELIVERY_SUCCESS = 0x00;
  static constexpr std::uint8_t DELIVERY_ADDRESS_NOT_FOUND = 0x24;
};

// 0x10: data for one remote radio.
struct TransmitRequest {
  std::uint8_t frame_id = 0;  // 0: the radio sends no transmit status
  std::uint64_t destination = 0;
  std::uint16_t destination_16 = XBeeFrameBytes::UNKNOWN_16BIT_ADDRESS;
  std::uint8_t broadcast_radius = 0;
  std::uint8_t options = 0;
  Bytes data;

  bool operator==(const TransmitRequest&) const = default;
};

// 0x8B: what became of the transmit request with that frame id.
struct TransmitStatus {
  std::uint8_t frame_id = 0;
  std::uint16_t destination_16 = XBeeFrameBytes::UNKNOWN_16BIT_ADDRESS;
  std::uint8_t retry_count = 0;
  std::uint8_t delivery_status = XBeeFrameBytes::DELIVERY_SUCCESS;
  std::uint8_t discovery_status = 0;

  bool operator==(const TransmitStatus&) const = default;
};

// 0x90: data a remote radio sent.
struct ReceivePacket {
  std::uint64_t source = 0;
  std::uint16_t source_16 = XBeeFrameBytes::UNKNOWN_16BIT_ADDRESS;
  std::uint8_t options = 0;
  Bytes data;

  bool operator==(const ReceivePacket&) const = default;
};

// Any other frame type, kept as it came.
struct OtherFrame {
  std::uint8_t frame_type = 0;
  Bytes body;  // the frame data after the type

  bool operator==(const OtherFrame&) const = default;
};

using XBeeApiFrame = std::variant<TransmitRequest, TransmitStatus, ReceivePacket, OtherFrame>;

// The frame data (type first) of a frame.
Bytes frame_data(const XBeeApiFrame& frame);
// The whole escaped frame as it goes on the line. Throws InvalidValue("XBee frame data of N bytes
// exceeds M") when the frame data is longer than MAX_FRAME_DATA.
Bytes encode_api_frame(const XBeeApiFrame& frame);
// Frames raw frame data (type first) the same way.
Bytes encode_frame_data(ByteView frame_data);
// The checksum of the frame data.
std::uint8_t api_frame_checksum(ByteView frame_data);

// Reads frame data whose checksum was verified. Throws InvalidValue naming the frame type when the
// frame is too short for its type.
XBeeApiFrame parse_api_frame(ByteView frame_data);

// The meaning of a transmit status's delivery status ("address not found"), or "unknown delivery
// status 0xNN".
std::string delivery_status_text(std::uint8_t delivery_status);

struct XBeeFrameEvent {
  enum class Kind {
    frame,      // a frame whose checksum held: `frame_data`
    discarded,  // line bytes that make no frame: `count`, `reason`
  };
  enum class Discard {
    garbage,            // bytes before a start delimiter
    bad_checksum,       // a whole frame whose checksum does not match
    impossible_length,  // a length of 0 or above MAX_FRAME_DATA
    truncated,          // a start delimiter came before the frame was complete
  };

  Kind kind = Kind::frame;
  Bytes frame_data;
  std::size_t count = 0;  // line bytes, as they came (escaped)
  Discard reason = Discard::garbage;

  bool operator==(const XBeeFrameEvent&) const = default;
};

std::string_view discard_reason_text(XBeeFrameEvent::Discard reason);

// The receiving decoder. It keeps only the frame it is in, so what it finds does not depend on how
// the bytes were cut into chunks. Bytes before a start delimiter are reported once the delimiter
// comes (the run may go on in the next chunk).
class XBeeFrameDecoder : public XBeeFrameBytes {
 public:
  void feed(ByteView bytes, std::vector<XBeeFrameEvent>& events);
  std::vector<XBeeFrameEvent> feed(ByteView bytes);

  // Line bytes discarded so far, and the discard events among them.
  std::size_t discarded_bytes() const { return _discarded_bytes; }
  std::size_t discards() const { return _discards; }
  // Line bytes held that make no decision yet (a frame being received, garbage not yet reported).
  std::size_t held() const { return _raw; }

 private:
  enum class State { hunting, length_high, length_low, data, checksum };

  void _discard(std::vector<XBeeFrameEvent>& events, XBeeFrameEvent::Discard reason);
  void _take(std::uint8_t byte, std::vector<XBeeFrameEvent>& events);

  State _state = State::hunting;
  bool _escaped = false;
  std::size_t _raw = 0;  // line bytes of the frame (or garbage run) so far
  std::size_t _length = 0;
  Bytes _data;
  std::size_t _discarded_bytes = 0;
  std::size_t _discards = 0;
};

}  // namespace brivane_firmware_api
