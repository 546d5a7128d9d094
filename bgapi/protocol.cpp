/*
 * Converts between BGAPI packets and their parts, and turns numeric codes into text. The message
 * structs call the field put and get functions in catalogue order, so that order is the wire
 * order. Decoding moves one PayloadReader through the payload, each field starting where the last
 * one stopped. Encoding appends to one buffer, which frame_packet then puts behind a header.
 * Oversized values raise EncodeError, short payloads DecodeError.
 */
#include "bgapi/protocol.hpp"

#include <array>
#include <fmt/format.h>

#include "brivane_firmware_api/core/ble_address.hpp"

namespace bgapi {

// The first two bytes are a big-endian word of event bit, technology and length. For example 80 0B
// 06 00 gives the word 0x800B: event true, technology 0, length 11, class 6, id 0.
PacketHeader PacketHeader::parse(ByteView bytes) {
  PacketHeader h;
  auto word = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  h.event = (word & 0x8000) != 0;
  h.technology = static_cast<std::uint8_t>((word >> 11) & 0x0F);
  h.length = static_cast<std::uint16_t>(word & 0x07FF);
  h.packet_class = bytes[2];
  h.packet_id = bytes[3];
  return h;
}

Bytes frame_packet(bool event, std::uint8_t packet_class, std::uint8_t packet_id, ByteView payload) {
  // The length field has 11 bits. A size of 2048 (0x0800) would spill into the lowest technology
  // bit and read back as length 0.
  if (payload.size() > MAX_BGAPI_PAYLOAD_SIZE) {
    throw EncodeError(fmt::format("BGAPI payload of {} bytes is longer than {}", payload.size(), MAX_BGAPI_PAYLOAD_SIZE));
  }
  auto word = static_cast<std::uint16_t>(payload.size() | (event ? 0x8000 : 0));
  Bytes packet;
  packet.reserve(BGAPI_HEADER_SIZE + payload.size());
  packet.push_back(static_cast<std::uint8_t>(word >> 8));
  packet.push_back(static_cast<std::uint8_t>(word & 0xFF));
  packet.push_back(packet_class);
  packet.push_back(packet_id);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

namespace {

// A command entry becomes two rows, command and response, under the same class and id. The sizes
// come from the structs generated from the same list, so table and codecs stay in step.
#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log)                                                  \
  MessageInfo{MessageKind::command, c, i, #name, ble_cmd_##name##_t::FIXED_SIZE, ble_cmd_##name##_t::VARIABLE}, \
      MessageInfo{MessageKind::response, c, i, #name, ble_rsp_##name##_t::FIXED_SIZE, ble_rsp_##name##_t::VARIABLE},
#define BGAPI_EVT(c, i, name, fields, log) \
  MessageInfo{MessageKind::event, c, i, #name, ble_evt_##name##_t::FIXED_SIZE, ble_evt_##name##_t::VARIABLE},
constexpr MessageInfo CATALOGUE[] = {
#include "bgapi/catalogue.def"
};
#undef BGAPI_CMD
#undef BGAPI_EVT

// The row count is written out and must change with the rows: one row too many fails to compile,
// one too few leaves a zero code with empty text at the end.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 56> RESULT_CODE = {{
    {0x0000, "OK"},
    {0x0180, "Invalid Parameter"},
    {0x0181, "Device in Wrong State"},
    {0x0182, "Out Of Memory"},
    {0x0183, "Feature Not Implemented"},
    {0x0184, "Command Not Recognized"},
    {0x0185, "Timeout"},
    {0x0186, "Not Connected"},
    {0x0187, "Flow"},
    {0x0188, "User Attribute"},
    {0x018A, "Command Too Long"},
    {0x018B, "Out of Bounds"},
    {0x0205, "Authentication Failure"},
    {0x0206, "Pin Or Key Missing"},
    {0x0207, "Memory Capacity Exceeded"},
    {0x0208, "Connection Timeout"},
    {0x0209, "Connection Limit Exceeded"},
    {0x020C, "Command Disallowed"},
    {0x0212, "Invalid Command Parameters"},
    {0x0213, "Remote User Terminated Connection"},
    {0x0216, "Connection Terminated by Local Host"},
    {0x0222, "Link Layer Timeout"},
    {0x0228, "Link Layer Instant Passed"},
    {0x023A, "Controller Busy"},
    {0x023B, "Unacceptable Connection Interval"},
    {0x023C, "Directed Advertising Timeout"},
    {0x023D, "Message Integrity Check Failure"},
    {0x023E, "Connection Failed to be Established"},
    {0x0301, "Passkey Entry Failed"},
    {0x0302, "Out of Band Data is Not Available"},
    {0x0303, "Authentication Requirements"},
    {0x0304, "Confirm Value Failed"},
    {0x0305, "Pairing Not Supported"},
    {0x0306, "Encryption Key Size"},
    {0x0307, "Command Not Supported"},
    {0x0308, "Unspecified Pairing Failure"},
    {0x0309, "Repeated Attempts"},
    {0x030A, "Invalid Parameters"},
    {0x0401, "Invalid Handle"},
    {0x0402, "Read Not Permitted"},
    {0x0403, "Write Not Permitted"},
    {0x0404, "Invalid PDU"},
    {0x0405, "Insufficient Authentication"},
    {0x0406, "Request Not Supported"},
    {0x0407, "Invalid Offset"},
    {0x0408, "Insufficient Authorization"},
    {0x0409, "Prepare Queue Full"},
    {0x040A, "Attribute Not Found"},
    {0x040B, "Attribute Not Long"},
    {0x040C, "Insufficient Encryption Key Size"},
    {0x040D, "Invalid Attribute Value Length"},
    {0x040E, "Unlikely Error"},
    {0x040F, "Insufficient Encryption"},
    {0x0410, "Unsupported Group Type"},
    {0x0411, "Insufficient Resources"},
    {0x0480, "Application Error Codes"},
}};

// In this table and the next two the wire value is the index, so the order of the texts matters.
constexpr std::string_view ATTRIBUTE_CHANGE_REASON[] = {"Write Request", "Write Command", "Write Request User"};
constexpr std::string_view ATTRIBUTE_STATUS_FLAGS[] = {"No Notifications or Indications", "Notification", "Indication",
                                                       "Notification and Indication"};
constexpr std::string_view ATTRIBUTE_VALUE_TYPE[] = {"Read", "Notification", "Indication", "Read By Type", "Read Blob",
                                                     "Indication Response Requested"};

// N is deduced from the array, so the bound follows the table. With six value types, 6 gives
// "Unknown (6)".
template <std::size_t N>
std::string table_text(const std::string_view (&table)[N], std::uint8_t value) {
  if (value < N) return std::string(table[value]);
  return fmt::format("Unknown ({})", value);
}

}  // namespace

// Kind is part of the key because a command and its response share class and id. The result points
// into the static table and stays valid; an unlisted combination gives nullptr.
const MessageInfo* find_message(MessageKind kind, std::uint8_t packet_class, std::uint8_t packet_id) {
  for (const auto& info : CATALOGUE) {
    if (info.kind == kind && info.packet_class == packet_class && info.packet_id == packet_id) return &info;
  }
  return nullptr;
}


std::string sender_text(ByteView address) {
  return brivane_firmware_api::format_ble_address(address, brivane_firmware_api::HexLetters::lower);
}

// The view refers to a string literal, so it outlives the call. Gaps such as 0x0189 give nullopt.
std::optional<std::string_view> find_result_text(std::uint16_t code) {
  for (const auto& [value, text] : RESULT_CODE) {
    if (value == code) return text;
  }
  return std::nullopt;
}

std::string result_text(std::uint16_t code) {
  if (auto text = find_result_text(code)) return std::string(*text);
  return fmt::format("Unknown result 0x{:04X}", code);
}

std::string attribute_change_reason_text(std::uint8_t reason) { return table_text(ATTRIBUTE_CHANGE_REASON, reason); }
std::string attribute_status_flags_text(std::uint8_t flags) { return table_text(ATTRIBUTE_STATUS_FLAGS, flags); }
std::string attribute_value_type_text(std::uint8_t type) { return table_text(ATTRIBUTE_VALUE_TYPE, type); }

ByteView PayloadReader::take(std::size_t n) {
  // Comparing with the bytes left avoids an overflow in _pos + n, and _pos never passes the end,
  // so the subtraction cannot wrap. With 5 bytes and _pos 4, take(2) throws and _pos stays 4.
  if (_data.size() - _pos < n) {
    throw DecodeError(fmt::format("BGAPI payload too short: needs {} more byte(s) at offset {}, has {}", n, _pos,
                                  _data.size() - _pos));
  }
  ByteView out = _data.subspan(_pos, n);
  _pos += n;
  return out;
}

ByteView PayloadReader::rest() {
  ByteView out = _data.subspan(_pos);
  _pos = _data.size();
  return out;
}

namespace field {

void ADDR::put(Bytes& out, ByteView value) {
  for (std::size_t i = 0; i < 6; ++i) out.push_back(i < value.size() ? value[i] : 0);
}
void ADDR::get(PayloadReader& in, Bytes& value) {
  ByteView b = in.take(6);
  value.assign(b.begin(), b.end());
}

void LB::put(Bytes& out, ByteView value) {
  // Checked before out is touched and before the cast below, which would turn 256 into 0.
  if (value.size() > 255) {
    throw EncodeError(fmt::format("a value of {} bytes does not fit a BGAPI length field", value.size()));
  }
  out.push_back(static_cast<std::uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}
// Since rest() consumes everything, this has to be a message's last field: one after it would find
// no bytes left.
void LB::get(PayloadReader& in, Bytes& value) {
  in.take(1);  // the length byte; the value is the rest of the payload
  ByteView b = in.rest();
  value.assign(b.begin(), b.end());
}

void U8LIST::put(Bytes& out, ByteView value) { LB::put(out, value); }
// Unlike LB, this obeys the count: 02 05 06 07 yields 05 06 and leaves 07 unread. A count beyond
// the remaining bytes throws DecodeError.
void U8LIST::get(PayloadReader& in, Bytes& value) {
  std::size_t count = in.take(1)[0];
  ByteView b = in.take(count);
  value.assign(b.begin(), b.end());
}

}  // namespace field

}  // namespace bgapi
