#include "brivane_firmware_api/link/packet.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

namespace {

// Copies first and checks the copy, so the returned string is known to be valid UTF-8 and does not
// depend on the life of `data`.
std::string decode_utf8(ByteView data) {
  std::string text(data.begin(), data.end());
  check_utf8(text);
  return text;
}

void append_escaped_string(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const char* reason = nullptr;
    std::size_t n = utf8_next(text, i, cp, reason);
    if (n == 0) throw_utf8_error(text, i, reason);
    i += n;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          char32_t v = cp - 0x10000;
          out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                             static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        }
    }
  }
  out += '"';
}

// Deeper values are refused rather than risking the stack on hostile input.
constexpr int MAX_JSON_DEPTH = 1000;

// Recurses once per nesting level. The top value has depth 0, so a value at depth 1000 is still
// written and one at 1001 throws. Objects keep the insertion order of their keys, because Json is
// the ordered variant.
void append_wire_json(std::string& out, const Json& value, int depth = 0) {
  if (depth > MAX_JSON_DEPTH) throw InvalidValue("JSON value is nested too deeply");
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_escaped_string(out, key);
        out += ": ";
        append_wire_json(out, item, depth + 1);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_wire_json(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      append_escaped_string(out, value.get_ref<const std::string&>());
      return;
    // Refused here because JSON has no form for bytes. Binary is accepted only as a whole payload,
    // which the payload helpers handle before any dump.
    case Json::value_t::binary:
      throw InvalidValue("Object of type bytes is not JSON serializable");
    default:
      out += value.dump();  // null, booleans and numbers are plain ASCII already
  }
}

// ---------------------------------------------------------------------------------------------
// Little-endian fields

std::uint16_t read_u16(ByteView d, std::size_t at) {
  // Low byte first: the bytes 13 01 give 0x0113 = 275. Nothing checks the range here, so callers
  // must have made sure that `at + 1` lies inside the view.
  return static_cast<std::uint16_t>(d[at] | (d[at + 1] << 8));
}
std::uint32_t read_u32(ByteView d, std::size_t at) {
  // Each byte is widened before its shift. Without that, a top byte of 0x80 or more would be
  // shifted into the sign bit of an int.
  return static_cast<std::uint32_t>(d[at]) | (static_cast<std::uint32_t>(d[at + 1]) << 8) |
         (static_cast<std::uint32_t>(d[at + 2]) << 16) | (static_cast<std::uint32_t>(d[at + 3]) << 24);
}

// Needs at least three bytes, which each parse function ensures with its own size check first. The
// declared length counts the whole packet, including the two length bytes themselves.
void check_length_and_type(ByteView data, std::uint8_t type) {
  std::size_t declared = read_u16(data, 0);
  if (declared != data.size()) {
    throw InvalidValue(fmt::format("buffer size does not match ({}, should be {})", data.size(), declared));
  }
  if (data[2] != type) throw InvalidValue(fmt::format("wrong packet type ({}, should be {})", data[2], type));
}

// Printable rendering of bytes, non-printable ones as escapes: b'{}\x00'.
std::string bytes_repr(const Bytes& data) {
  std::string out = "b'";
  for (auto b : data) {
    // Tested before the printable range, which also contains both characters. Unescaped, a quote
    // would look like the end of the literal.
    if (b == '\\' || b == '\'') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      out += fmt::format("\\x{:02x}", b);
    }
  }
  out += '\'';
  return out;
}

// Turns a payload argument into JSON text plus one 0x00. A string is taken as finished JSON text
// and is not quoted again, so {"a":1} given as a string goes out unchanged. Null and the empty
// string both become {}, since empty text would not parse.
Bytes json_kind_payload(const Json& payload) {
  std::string text;
  if (payload.is_null()) {
    text = "{}";
  } else if (payload.is_string()) {
    text = payload.get<std::string>();
    if (text.empty()) text = "{}";
  } else if (payload.is_binary()) {
    const auto& bin = payload.get_binary();
    text.assign(bin.begin(), bin.end());
  } else {
    text = dump_wire_json(payload);
  }
  Bytes out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// Bytes go out exactly as given, with no terminator added, while non-empty text gets one 0x00.
// Null and empty text give no payload bytes at all. Numbers, booleans, arrays and objects are
// refused rather than turned into JSON.
Bytes raw_kind_payload(const Json& payload) {
  if (payload.is_null()) return {};
  if (payload.is_binary()) return Bytes(payload.get_binary().begin(), payload.get_binary().end());
  if (payload.is_string()) {
    const auto& text = payload.get_ref<const std::string&>();
    if (text.empty()) return {};
    Bytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
  }
  throw InvalidValue("a raw payload must be text or bytes");
}

}  // namespace

std::string dump_wire_json(const Json& value) {
  std::string out;
  append_wire_json(out, value);
  return out;
}

const std::map<int, std::string>& METHOD_STRS() {
  static const std::map<int, std::string> table{
      {METHOD_RQ_GET, "GET"},          {METHOD_RQ_POST, "POST"},           {METHOD_RQ_PUT, "PUT"},
      {METHOD_RQ_DELETE, "DELETE"},    {METHOD_UPDATE, "UPDATE"},          {METHOD_AN_OK, "OK"},
      {METHOD_AN_CREATED, "CREATED"},  {METHOD_AN_ACCEPTED, "ACCEPTED"},   {METHOD_AN_BADREQ, "BADREQ"},
      {METHOD_AN_UNAUTH, "UNAUTH"},    {METHOD_AN_FORBIDDEN, "FORBIDDEN"}, {METHOD_AN_NOTFOUND, "NOTFOUND"},
      {METHOD_AN_INTERR, "INTERR"},    {METHOD_AN_NOTIMPL, "NOTIMPL"},     {METHOD_AN_NOTREADY, "NOTREADY"},
  };
  return table;
}

// Several statuses may share one answer code: 500 and 502 both map to METHOD_AN_INTERR, so the
// status cannot be recovered from the code.
const std::map<int, std::uint8_t>& STATUS_CODE_MAP() {
  static const std::map<int, std::uint8_t> table{
      {200, METHOD_AN_OK},       {201, METHOD_AN_CREATED},  {202, METHOD_AN_ACCEPTED}, {400, METHOD_AN_BADREQ},
      {401, METHOD_AN_UNAUTH},   {403, METHOD_AN_FORBIDDEN}, {404, METHOD_AN_NOTFOUND}, {500, METHOD_AN_INTERR},
      {501, METHOD_AN_NOTIMPL},  {502, METHOD_AN_INTERR},   {503, METHOD_AN_NOTREADY},
  };
  return table;
}

// ---------------------------------------------------------------------------------------------
// Transfer packets

std::string PacketTransfer::method_to_str() const {
  auto it = METHOD_STRS().find(method);
  return it == METHOD_STRS().end() ? "UNKNOWN" : it->second;
}

// Assigns the fields as it goes and may throw halfway. The parse functions call it on a local
// packet, so a half-filled one never reaches a caller.
void PacketTransfer::_parse_common(ByteView data) {
  // Nine bytes are the seven header bytes, a URI of just its terminator and a payload of just its
  // terminator. The check also makes the fixed header reads below valid.
  if (data.size() < 9) throw InvalidValue(fmt::format("buffer too short ({}, should be >= 9)", data.size()));
  check_length_and_type(data, PACKET_TYPE);
  std::size_t length = data.size();
  method = data[3];
  session_id = read_u16(data, 4);
  std::size_t uri_size = data[6];
  // uri_size is set by the sender and must be checked before it is used as an offset. The extra 1
  // leaves room for at least one payload byte, which _take_payload relies on when it strips the
  // terminator.
  if (length < HEADER_SIZE + uri_size + 1) {
    throw InvalidValue(
        fmt::format("size is too small for contained data ({}, should be >= {})", length, HEADER_SIZE + uri_size + 1));
  }
  // With a URI size of 0 the "terminator" is the size byte itself, which is 0: an empty URI.
  if (data[HEADER_SIZE + uri_size - 1] != 0 || data[length - 1] != 0) {
    throw InvalidValue("uri or payload is not zero terminated");
  }
  // The stored size includes the URI's terminator, which is dropped here. For /version the size
  // byte is 9 and 8 bytes are decoded.
  uri = uri_size > 0 ? decode_utf8(data.subspan(HEADER_SIZE, uri_size - 1)) : std::string();
  // The payload keeps its trailing 0x00, so raw_payload has at least one byte after a successful
  // parse.
  raw_payload.assign(data.begin() + static_cast<std::ptrdiff_t>(HEADER_SIZE + uri_size), data.end());
  buffer.assign(data.begin(), data.end());
}

// Lays out length, type, method, session id, URI size, URI with terminator, then payload. GET
// /version with {} has uri_size 9 and 3 payload bytes: 7 + 9 + 3 = 19, so the buffer starts 13 00
// 32 01.
void PacketTransfer::_pack() {
  std::size_t uri_size = uri.size() + 1;
  // The URI size travels in one byte and includes the terminator, which leaves 254 bytes for the
  // URI itself. A larger size would be cut by the cast below.
  if (uri_size > 255) throw InvalidValue(fmt::format("uri is too long! ({} > 254bytes)", uri_size));
  std::size_t total = HEADER_SIZE + uri_size + raw_payload.size();
  // The total has to fit the 16-bit length field at the front of the packet.
  if (total > 65535) {
    throw InvalidValue(fmt::format("uri + data is too long! ({} > 65526bytes)", uri_size + raw_payload.size()));
  }
  buffer.clear();
  buffer.reserve(total);
  buffer.push_back(static_cast<std::uint8_t>(total & 0xFF));
  buffer.push_back(static_cast<std::uint8_t>(total >> 8));
  buffer.push_back(PACKET_TYPE);
  buffer.push_back(method);
  buffer.push_back(static_cast<std::uint8_t>(session_id & 0xFF));
  buffer.push_back(static_cast<std::uint8_t>(session_id >> 8));
  buffer.push_back(static_cast<std::uint8_t>(uri_size));
  buffer.insert(buffer.end(), uri.begin(), uri.end());
  buffer.push_back(0);
  // Appended as it stands. Any terminator must already be part of raw_payload, because only the
  // payload helpers know whether one belongs there.
  buffer.insert(buffer.end(), raw_payload.begin(), raw_payload.end());
}

// The fields must all be set before _pack runs, as it reads them from the object and not from
// arguments. Changing a field later does not update `buffer`.
void PacketTransfer::_build(std::uint8_t method_, std::string_view uri_, Bytes raw_payload_,
                            std::uint16_t session_id_) {
  method = method_;
  session_id = session_id_;
  uri = std::string(uri_);
  raw_payload = std::move(raw_payload_);
  _pack();
}

void PacketJsonTransfer::_take_payload() {
  // At least one payload byte exists here: the parse and the builder both ensure it.
  payload = decode_utf8(ByteView(raw_payload).first(raw_payload.size() - 1));
  try {
    // A payload made up of the terminator alone arrives here as empty text, which is not valid
    // JSON and so ends in InvalidValue. Library exceptions are converted so that callers have one
    // error type to catch.
    json = Json::parse(payload);
  } catch (const Json::exception& e) {
    throw InvalidValue(e.what());
  }
}

std::uint8_t answer_code(int status_code) {
  auto it = STATUS_CODE_MAP().find(status_code);
  if (it == STATUS_CODE_MAP().end()) throw InvalidValue(fmt::format("unknown status_code={}", status_code));
  return it->second;
}

// The order matters: _take_payload works on the raw_payload that _parse_common fills.
PacketJsonTransfer PacketJsonTransfer::parse(ByteView data) {
  PacketJsonTransfer packet;
  packet._parse_common(data);
  packet._take_payload();
  return packet;
}

PacketJsonTransfer PacketJsonTransfer::make(std::uint8_t method, std::string_view uri, const Json& payload,
                                            std::uint16_t session_id) {
  PacketJsonTransfer packet;
  // The packed payload is then read back as a received one would be. Payload text that is not
  // valid JSON therefore fails while building, and `payload` and `json` match the bytes to be
  // sent.
  packet._build(method, uri, json_kind_payload(payload), session_id);
  packet._take_payload();
  return packet;
}

std::string PacketJsonTransfer::str() const {
  // The session id is printed as at least four uppercase hex digits, so 31 appears as s001F.
  return fmt::format("{} {} {} s{:04X}", method_to_str(), uri, payload, session_id);
}

PacketRawTransfer PacketRawTransfer::parse(ByteView data) {
  PacketRawTransfer packet;
  packet._parse_common(data);
  return packet;
}

PacketRawTransfer PacketRawTransfer::make(std::uint8_t method, std::string_view uri, const Json& payload,
                                          std::uint16_t session_id) {
  PacketRawTransfer packet;
  packet._build(method, uri, raw_kind_payload(payload), session_id);
  return packet;
}

std::string PacketRawTransfer::str() const {
  return fmt::format("{} {} {} s{:04X}", method_to_str(), uri, bytes_repr(raw_payload), session_id);
}

// ---------------------------------------------------------------------------------------------
// Log packets

const std::map<int, std::string>& PacketLog::LEVEL_MAPPING() {
  static const std::map<int, std::string> table{
      {LOG_FATAL, "fatal"},     {LOG_ERROR, "error"}, {LOG_WARNING, "warning"}, {LOG_MESSAGE, "message"},
      {LOG_VERBOSE, "verbose"}, {LOG_DEBUG, "debug"}, {LOG_TIME, "time"},
  };
  return table;
}

// The size test comes first because the other two read the first three bytes. A match does not
// promise that parse succeeds: the terminator, the level and the message text are checked only
// there.
bool PacketLog::probe(ByteView data) {
  return data.size() >= MIN_SIZE && data[2] == PACKET_TYPE && read_u16(data, 0) == data.size();
}

PacketLog PacketLog::parse(ByteView data) {
  if (data.size() < MIN_SIZE) {
    throw InvalidValue(fmt::format("buffer too short ({}, should be >= {})", data.size(), MIN_SIZE));
  }
  check_length_and_type(data, PACKET_TYPE);
  if (data.back() != 0) throw InvalidValue("payload is not zero terminated");
  auto level = LEVEL_MAPPING().find(data[3]);
  if (level == LEVEL_MAPPING().end()) throw InvalidValue(fmt::format("level is not valid value! ({})", data[3]));
  PacketLog packet;
  packet.level = level->second;
  // Bytes 8 to 11 are whole seconds and byte 12 counts 1/256 s, so a value of 128 there adds 0.5.
  packet.time = static_cast<double>(read_u32(data, 8)) + static_cast<double>(data[12]) / 256.0;
  // The message runs from byte 13 up to the terminator. The 14 taken off are the 13 bytes before
  // it and the terminator, so a packet of the minimum size has an empty message.
  packet.message = decode_utf8(data.subspan(13, data.size() - 14));
  packet.buffer.assign(data.begin(), data.end());
  return packet;
}

void PacketLog::pack() { throw InvalidValue("packing the buffer is not supported!"); }

std::string PacketLog::str() const {
  // Splits the time so that the calendar part gets whole seconds only. A fraction of 255/256
  // becomes 996 ms, so truncating cannot reach 1000 and need a carry.
  double whole = std::floor(time);
  auto seconds = static_cast<std::time_t>(whole);
  // The fraction comes in 1/256 s; truncate it to whole milliseconds.
  auto millis = static_cast<int>(std::floor((time - whole) * 1000.0));
  std::tm tm{};
  // The _r form fills a local tm instead of the shared static one, which matters because log
  // packets are formatted on consumer threads.
  gmtime_r(&seconds, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("LOG[{}] {}.{:03d}: {}", level, stamp, millis, message);
}

// ---------------------------------------------------------------------------------------------
// Bucket-stream packets

bool PacketBucketStream::probe(ByteView data) {
  return data.size() >= HEADER_SIZE && data[2] == PACKET_TYPE && read_u16(data, 0) == data.size();
}

PacketBucketStream PacketBucketStream::parse(ByteView data) {
  if (data.size() < HEADER_SIZE) {
    throw InvalidValue(fmt::format("buffer too short ({}, should be >= {})", data.size(), HEADER_SIZE));
  }
  check_length_and_type(data, PACKET_TYPE);
  PacketBucketStream packet;
  packet.stream_id = data[3];
  packet.flags = data[4];
  packet.counter = read_u16(data, 5);
  // A packet of just the header is valid and leaves `data` empty, which lets a slice carry flags
  // alone.
  packet.data.assign(data.begin() + HEADER_SIZE, data.end());
  return packet;
}

std::string PacketBucketStream::str() const {
  return fmt::format("BUCKETSTREAM[id={} ctr={} flags=0x{:02X} len={}]", stream_id, counter, flags, data.size());
}

}  // namespace brivane_firmware_api
