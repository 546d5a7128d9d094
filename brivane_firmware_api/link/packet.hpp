#pragma once
// Packets carried in the frames of the serial framing. The filters that peel log and bucket-stream
// packets out of a packet pipe are in packet_filters.hpp and bucket_stream_router.hpp.
//
// API in short:
//   Json                        ordered JSON value used for every body in the REST layer.
//                               Payload arguments use it as a tagged value: null = absent,
//                               string = text, binary (Json::binary(bytes)) = bytes, other = data.
//   dump_wire_json(value)       the device's JSON text: ", " / ": " separators, non-ASCII as \u.
//   PacketJsonTransfer / PacketRawTransfer
//       ::parse(buffer)         -> packet, or InvalidValue with the exact message
//       ::get/put/post/delete_/response(uri, payload, session_id = 0) -> packet
//       .method .session_id .uri .raw_payload .buffer .payload (.json); method_to_str(); str()
//   PacketLog::probe/parse, .level .time .message .buffer, str()
//   PacketBucketStream::probe/parse, .stream_id .flags .counter .data, is_end/is_error, str()

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brivane_firmware_api/core/bytes.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/json.hpp"

namespace brivane_firmware_api {

// JSON text as the device writes and reads it: ", " between items, ": " after keys, every
// non-ASCII character as a \u escape (surrogate pairs above U+FFFF). Binary values are refused.
// Throws InvalidValue for a text that is not valid UTF-8.
std::string dump_wire_json(const Json& value);


// Method and answer codes of transfer packets.
inline constexpr std::uint8_t METHOD_RQ_GET = 1;
inline constexpr std::uint8_t METHOD_RQ_POST = 2;
inline constexpr std::uint8_t METHOD_RQ_PUT = 3;
inline constexpr std::uint8_t METHOD_RQ_DELETE = 4;
inline constexpr std::uint8_t METHOD_UPDATE = 29;
inline constexpr std::uint8_t METHOD_AN_OK = 20;
inline constexpr std::uint8_t METHOD_AN_CREATED = 21;
inline constexpr std::uint8_t METHOD_AN_ACCEPTED = 22;
inline constexpr std::uint8_t METHOD_AN_BADREQ = 40;
inline constexpr std::uint8_t METHOD_AN_UNAUTH = 41;
inline constexpr std::uint8_t METHOD_AN_FORBIDDEN = 43;
inline constexpr std::uint8_t METHOD_AN_NOTFOUND = 44;
inline constexpr std::uint8_t METHOD_AN_INTERR = 50;
inline constexpr std::uint8_t METHOD_AN_NOTIMPL = 51;
inline constexpr std::uint8_t METHOD_AN_NOTREADY = 53;

// Code -> name ("GET", "OK", ...).
const std::map<int, std::string>& METHOD_STRS();
// Status code -> answer code, for building responses.
const std::map<int, std::uint8_t>& STATUS_CODE_MAP();

// Common part of both transfer kinds.
class PacketTransfer {
 public:
  static constexpr std::uint8_t PACKET_TYPE = 50;
  static constexpr std::size_t HEADER_SIZE = 7;

  std::uint8_t method = 0;
  std::uint16_t session_id = 0;
  std::string uri;
  Bytes raw_payload;
  Bytes buffer;

  // The code's name, "UNKNOWN" for a code without one.
  std::string method_to_str() const;
  // "GET /version {} s0000": method, URI, payload, session id in hex.
  virtual std::string str() const = 0;
  virtual ~PacketTransfer() = default;

 protected:
  PacketTransfer() = default;
  PacketTransfer(const PacketTransfer&) = default;
  PacketTransfer& operator=(const PacketTransfer&) = default;
  // Fills the common fields from a buffer; throws InvalidValue.
  void _parse_common(ByteView data);
  // Builds `buffer` from the fields; throws InvalidValue when the limits are exceeded.
  void _pack();
  // Sets the fields of a packet to build and packs it.
  void _build(std::uint8_t method_, std::string_view uri_, Bytes raw_payload_, std::uint16_t session_id_);
};

// Answer code for a status code; throws InvalidValue("unknown status_code=N") for a status without one.
std::uint8_t answer_code(int status_code);

// The request and answer builders of a transfer kind, each a call of the kind's make().
template <typename Packet>
struct TransferBuilders {
  static Packet get(std::string_view uri, const Json& payload = nullptr, std::uint16_t session_id = 0) {
    return Packet::make(METHOD_RQ_GET, uri, payload, session_id);
  }
  static Packet put(std::string_view uri, const Json& payload, std::uint16_t session_id = 0) {
    return Packet::make(METHOD_RQ_PUT, uri, payload, session_id);
  }
  static Packet post(std::string_view uri, const Json& payload, std::uint16_t session_id = 0) {
    return Packet::make(METHOD_RQ_POST, uri, payload, session_id);
  }
  static Packet delete_(std::string_view uri, const Json& payload = nullptr, std::uint16_t session_id = 0) {
    return Packet::make(METHOD_RQ_DELETE, uri, payload, session_id);
  }
  // Throws InvalidValue("unknown status_code=N") for a status without an answer code.
  static Packet response(std::string_view uri, int status_code, const Json& payload = nullptr,
                         std::uint16_t session_id = 0) {
    return Packet::make(answer_code(status_code), uri, payload, session_id);
  }
};

// Transfer packet whose payload is JSON text terminated by one 0x00.
class PacketJsonTransfer : public PacketTransfer, public TransferBuilders<PacketJsonTransfer> {
 public:
  std::string payload;  // the payload text without its terminator
  Json json;            // the payload parsed

  static PacketJsonTransfer parse(ByteView data);
  static PacketJsonTransfer make(std::uint8_t method, std::string_view uri, const Json& payload = nullptr,
                                 std::uint16_t session_id = 0);
  std::string str() const override;

 private:
  void _take_payload();
};

// Transfer packet whose payload is taken unchanged (a received one keeps its trailing 0x00).
class PacketRawTransfer : public PacketTransfer, public TransferBuilders<PacketRawTransfer> {
 public:
  const Bytes& payload() const { return raw_payload; }

  static PacketRawTransfer parse(ByteView data);
  static PacketRawTransfer make(std::uint8_t method, std::string_view uri, const Json& payload = nullptr,
                                std::uint16_t session_id = 0);
  std::string str() const override;
};

// A log entry of the device. Only ever parsed.
class PacketLog {
 public:
  static constexpr std::uint8_t PACKET_TYPE = 80;
  static constexpr std::size_t MIN_SIZE = 14;
  static constexpr int LOG_FATAL = 0;
  static constexpr int LOG_ERROR = 1;
  static constexpr int LOG_WARNING = 2;
  static constexpr int LOG_MESSAGE = 16;
  static constexpr int LOG_VERBOSE = 17;
  static constexpr int LOG_DEBUG = 18;
  static constexpr int LOG_TIME = 32;
  static const std::map<int, std::string>& LEVEL_MAPPING();

  std::string level;  // level name
  double time = 0;    // seconds since 1970 UTC with the fraction
  std::string message;
  Bytes buffer;

  static bool probe(ByteView data);
  static PacketLog parse(ByteView data);
  // Building a log packet from fields is refused ("packing the buffer is not supported!").
  [[noreturn]] static void pack();
  // "LOG[error] 2024-01-02 03:04:05.500: text" (UTC).
  std::string str() const;
};

// A slice of a streamed signal-storage readout.
class PacketBucketStream {
 public:
  static constexpr std::uint8_t PACKET_TYPE = 51;
  static constexpr std::size_t HEADER_SIZE = 7;
  static constexpr std::uint8_t FLAG_END = 1;
  static constexpr std::uint8_t FLAG_ERROR = 2;

  std::uint8_t stream_id = 0;
  std::uint8_t flags = 0;
  std::uint16_t counter = 0;
  Bytes data;

  bool is_end() const { return (flags & FLAG_END) != 0; }
  bool is_error() const { return (flags & FLAG_ERROR) != 0; }

  static bool probe(ByteView data);
  static PacketBucketStream parse(ByteView data);
  std::string str() const;
};

}  // namespace brivane_firmware_api
