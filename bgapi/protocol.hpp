#pragma once
// BGAPI wire format: packet header, field codecs and one struct per command, response and
// event of the catalogue (bgapi/catalogue.def), named after the vendor's messages:
// `ble_cmd_gap_discover_t`, `ble_rsp_gap_discover_t`, `ble_evt_gap_scan_response_t` ...
// Each struct knows its class and id, encodes itself into a payload and decodes itself from one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "brivane_firmware_api/core/bytes.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/events.hpp"

namespace bgapi {

using brivane_firmware_api::ByteView;
using brivane_firmware_api::Bytes;
using brivane_firmware_api::hex;
using brivane_firmware_api::hexlify_nice;
using brivane_firmware_api::hexrev;
using brivane_firmware_api::printable;
using brivane_firmware_api::unhexlify;

inline constexpr std::size_t BGAPI_HEADER_SIZE = 4;
inline constexpr std::size_t MAX_BGAPI_PAYLOAD_SIZE = 2047;
inline constexpr std::size_t MAX_BGAPI_PACKET_SIZE = BGAPI_HEADER_SIZE + MAX_BGAPI_PAYLOAD_SIZE;

// A value that cannot be put on the wire (a length field above 255, a payload above 2047 bytes).
class EncodeError : public brivane_firmware_api::InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// A payload shorter than its message's fixed fields, or malformed advertising data.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name or number that a table does not list.
class LookupError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

enum class MessageKind { command, response, event };

struct PacketHeader {
  bool event = false;           // bit 15
  std::uint8_t technology = 0;  // bits 14-11
  std::uint16_t length = 0;     // bits 10-0
  std::uint8_t packet_class = 0;
  std::uint8_t packet_id = 0;

  // The first four bytes of `bytes` (which must hold at least four).
  static PacketHeader parse(ByteView bytes);
  std::size_t packet_size() const { return BGAPI_HEADER_SIZE + length; }
};

// A whole packet: header (message type bit set for events, technology 0) and payload.
Bytes frame_packet(bool event, std::uint8_t packet_class, std::uint8_t packet_id, ByteView payload);

// What the catalogue knows of one (kind, class, id): its name and payload size bounds.
struct MessageInfo {
  MessageKind kind;
  std::uint8_t packet_class;
  std::uint8_t packet_id;
  std::string_view name;
  std::size_t fixed_size;  // bytes of the fixed fields (a trailing length byte included)
  bool variable;           // a variable-length field follows the fixed ones
};
const MessageInfo* find_message(MessageKind kind, std::uint8_t packet_class, std::uint8_t packet_id);

// A Bluetooth address (least significant octet first) as "aa:bb:cc:dd:ee:ff", most significant first.
std::string sender_text(ByteView address);

// Result-code text ("OK", "Not Connected" ...); codes without a row give "Unknown result 0xNNNN".
std::string result_text(std::uint16_t code);
std::optional<std::string_view> find_result_text(std::uint16_t code);
std::string attribute_change_reason_text(std::uint8_t reason);
std::string attribute_status_flags_text(std::uint8_t flags);
std::string attribute_value_type_text(std::uint8_t type);

inline constexpr std::uint16_t RESULT_OK = 0x0000;
inline constexpr std::uint16_t RESULT_DEVICE_IN_WRONG_STATE = 0x0181;
inline constexpr std::uint16_t RESULT_OUT_OF_MEMORY = 0x0182;
inline constexpr std::uint16_t RESULT_COMMAND_NOT_RECOGNIZED = 0x0184;
inline constexpr std::uint16_t RESULT_NOT_CONNECTED = 0x0186;
inline constexpr std::uint16_t RESULT_CONNECTION_TIMEOUT = 0x0208;
inline constexpr std::uint16_t RESULT_REMOTE_USER_TERMINATED = 0x0213;
inline constexpr std::uint16_t RESULT_LOCAL_HOST_TERMINATED = 0x0216;
inline constexpr std::uint16_t RESULT_ATT_INVALID_HANDLE = 0x0401;
inline constexpr std::uint16_t RESULT_ATT_READ_NOT_PERMITTED = 0x0402;
inline constexpr std::uint16_t RESULT_ATT_WRITE_NOT_PERMITTED = 0x0403;
inline constexpr std::uint16_t RESULT_ATT_ATTRIBUTE_NOT_FOUND = 0x040A;

// Other constant tables.
enum attribute_value_type : std::uint8_t {
  attclient_attribute_value_type_read = 0,
  attclient_attribute_value_type_notify = 1,
  attclient_attribute_value_type_indicate = 2,
  attclient_attribute_value_type_read_by_type = 3,
  attclient_attribute_value_type_read_blob = 4,
  attclient_attribute_value_type_indicate_rsp_req = 5,
};
enum system_endpoints : std::uint8_t {
  system_endpoint_api = 0, system_endpoint_test = 1, system_endpoint_script = 2, system_endpoint_usb = 3,
  system_endpoint_uart0 = 4, system_endpoint_uart1 = 5, system_endpoints_max = 6,
};
enum connection_status_mask : std::uint8_t {
  connection_connected = 1, connection_encrypted = 2, connection_completed = 4, connection_parameters_change = 8,
};
enum sm_bonding_key : std::uint8_t {
  sm_bonding_key_ltk = 1, sm_bonding_key_addr_public = 2, sm_bonding_key_addr_static = 4, sm_bonding_key_irk = 8,
  sm_bonding_key_edivrand = 16, sm_bonding_key_csrk = 32, sm_bonding_key_masterid = 64, sm_bonding_key_max = 65,
};
enum sm_io_capability : std::uint8_t {
  sm_io_capability_displayonly = 0, sm_io_capability_displayyesno = 1, sm_io_capability_keyboardonly = 2,
  sm_io_capability_noinputnooutput = 3, sm_io_capability_keyboarddisplay = 4, sm_io_capability_max = 5,
};
enum gap_scan_header : std::uint8_t {
  GAP_SCAN_HEADER_ADV_IND = 0, GAP_SCAN_HEADER_ADV_DIRECT_IND = 1, GAP_SCAN_HEADER_ADV_NONCONN_IND = 2,
  GAP_SCAN_HEADER_SCAN_REQ = 3, GAP_SCAN_HEADER_SCAN_RSP = 4, GAP_SCAN_HEADER_CONNECT_REQ = 5,
  GAP_SCAN_HEADER_ADV_DISCOVER_IND = 6,
};
enum gap_ad_flag : std::uint8_t {
  GAP_AD_FLAG_LIMITED_DISCOVERABLE = 1, GAP_AD_FLAG_GENERAL_DISCOVERABLE = 2, GAP_AD_FLAG_BREDR_NOT_SUPPORTED = 4,
  GAP_AD_FLAG_SIMULTANEOUS_LEBREDR_CTRL = 16, GAP_AD_FLAG_SIMULTANEOUS_LEBREDR_HOST = 32, GAP_AD_FLAG_MASK = 31,
};
enum gap_address_type : std::uint8_t { gap_address_type_public = 0, gap_address_type_random = 1, gap_address_type_max = 2 };
enum gap_discoverable_mode : std::uint8_t {
  gap_non_discoverable = 0, gap_limited_discoverable = 1, gap_general_discoverable = 2, gap_broadcast = 3,
  gap_user_data = 4, gap_discoverable_mode_max = 5,
};
enum gap_connectable_mode : std::uint8_t {
  gap_non_connectable = 0, gap_directed_connectable = 1, gap_undirected_connectable = 2,
  gap_scannable_connectable = 3, gap_connectable_mode_max = 4,
};
enum gap_discover_mode : std::uint8_t {
  gap_discover_limited = 0, gap_discover_generic = 1, gap_discover_observation = 2, gap_discover_mode_max = 3,
};
enum gap_ad_types : std::uint8_t {
  gap_ad_type_none = 0, gap_ad_type_flags = 1, gap_ad_type_services_16bit_more = 2, gap_ad_type_services_16bit_all = 3,
  gap_ad_type_services_32bit_more = 4, gap_ad_type_services_32bit_all = 5, gap_ad_type_services_128bit_more = 6,
  gap_ad_type_services_128bit_all = 7, gap_ad_type_localname_short = 8, gap_ad_type_localname_complete = 9,
  gap_ad_type_txpower = 10, gap_ad_types_max = 11,
};
enum gap_advertising_policy : std::uint8_t {
  gap_adv_policy_all = 0, gap_adv_policy_whitelist_scan = 1, gap_adv_policy_whitelist_connect = 2,
  gap_adv_policy_whitelist_all = 3, gap_advertising_policy_max = 4,
};
enum gap_scan_policy : std::uint8_t { gap_scan_policy_all = 0, gap_scan_policy_whitelist = 1, gap_scan_policy_max = 2 };

// ---- field codecs -------------------------------------------------------------------------

class PayloadReader {
 public:
  explicit PayloadReader(ByteView payload) : _data(payload) {}
  ByteView take(std::size_t n);
  ByteView rest();

 private:
  ByteView _data;
  std::size_t _pos = 0;
};

namespace field {

template <typename T>
struct Integer {
  using type = T;
  using arg = T;
  static constexpr std::size_t fixed = sizeof(T);
  static constexpr bool variable = false;
  static void put(Bytes& out, T value) {
    auto u = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
  static void get(PayloadReader& in, T& value) {
    ByteView b = in.take(sizeof(T));
    std::make_unsigned_t<T> u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<decltype(u)>(u | (static_cast<decltype(u)>(b[i]) << (8 * i)));
    value = static_cast<T>(u);
  }
};
using U8 = Integer<std::uint8_t>;
using U16 = Integer<std::uint16_t>;
using U32 = Integer<std::uint32_t>;
using S8 = Integer<std::int8_t>;
using S16 = Integer<std::int16_t>;

// Six address octets; shorter values are filled up with zero bytes, longer ones cut.
struct ADDR {
  using type = Bytes;
  using arg = ByteView;
  static constexpr std::size_t fixed = 6;
  static constexpr bool variable = false;
  static void put(Bytes& out, ByteView value);
  static void get(PayloadReader& in, Bytes& value);
};

// u8 length + bytes; the decoder hands over the whole rest of the payload.
struct LB {
  using type = Bytes;
  using arg = ByteView;
  static constexpr std::size_t fixed = 1;
  static constexpr bool variable = true;
  static void put(Bytes& out, ByteView value);
  static void get(PayloadReader& in, Bytes& value);
};

// u8 count + that many u8 values.
struct U8LIST {
  using type = Bytes;
  using arg = ByteView;
  static constexpr std::size_t fixed = 1;
  static constexpr bool variable = true;
  static void put(Bytes& out, ByteView value);
  static void get(PayloadReader& in, Bytes& value);
};

}  // namespace field

// ---- sequence machinery over the catalogue's field lists ----------------------------------

#define BGAPI_CAT(a, b) BGAPI_CAT_I(a, b)
#define BGAPI_CAT_I(a, b) a##b
#define BGAPI_REST(...) BGAPI_REST_I(__VA_ARGS__)
#define BGAPI_REST_I(first, ...) __VA_ARGS__

// struct members
#define BGAPI_MEMBERS(seq) BGAPI_CAT(BGAPI_MEMBERS_A seq, _END)
#define BGAPI_MEMBERS_A(t, n) ::bgapi::field::t::type n{}; BGAPI_MEMBERS_B
#define BGAPI_MEMBERS_B(t, n) ::bgapi::field::t::type n{}; BGAPI_MEMBERS_A
#define BGAPI_MEMBERS_A_END
#define BGAPI_MEMBERS_B_END
// parameter list "type a, type b" (a trailing empty element ends the walk, so no pasting is
// needed and the commas survive)
#define BGAPI_PARAMS(seq) BGAPI_REST(BGAPI_PARAMS_A seq ())
#define BGAPI_PARAMS_A(...) __VA_OPT__(BGAPI_PARAM(__VA_ARGS__) BGAPI_PARAMS_B)
#define BGAPI_PARAMS_B(...) __VA_OPT__(BGAPI_PARAM(__VA_ARGS__) BGAPI_PARAMS_A)
#define BGAPI_PARAM(t, n) , ::bgapi::field::t::arg n
// encode from variables of the fields' names, into `out`
#define BGAPI_PUT(seq) BGAPI_CAT(BGAPI_PUT_A seq, _END)
#define BGAPI_PUT_A(t, n) ::bgapi::field::t::put(out, n); BGAPI_PUT_B
#define BGAPI_PUT_B(t, n) ::bgapi::field::t::put(out, n); BGAPI_PUT_A
#define BGAPI_PUT_A_END
#define BGAPI_PUT_B_END
// encode from the members of `m`
#define BGAPI_PUTM(seq) BGAPI_CAT(BGAPI_PUTM_A seq, _END)
#define BGAPI_PUTM_A(t, n) ::bgapi::field::t::put(out, m.n); BGAPI_PUTM_B
#define BGAPI_PUTM_B(t, n) ::bgapi::field::t::put(out, m.n); BGAPI_PUTM_A
#define BGAPI_PUTM_A_END
#define BGAPI_PUTM_B_END
// decode into the members of `m` from `in`
#define BGAPI_GET(seq) BGAPI_CAT(BGAPI_GET_A seq, _END)
#define BGAPI_GET_A(t, n) ::bgapi::field::t::get(in, m.n); BGAPI_GET_B
#define BGAPI_GET_B(t, n) ::bgapi::field::t::get(in, m.n); BGAPI_GET_A
#define BGAPI_GET_A_END
#define BGAPI_GET_B_END
// "+ fixed + fixed ..."
#define BGAPI_FIXED(seq) BGAPI_CAT(BGAPI_FIXED_A seq, _END)
#define BGAPI_FIXED_A(t, n) + ::bgapi::field::t::fixed BGAPI_FIXED_B
#define BGAPI_FIXED_B(t, n) + ::bgapi::field::t::fixed BGAPI_FIXED_A
#define BGAPI_FIXED_A_END
#define BGAPI_FIXED_B_END
// "|| variable || variable ..."
#define BGAPI_VARIABLE(seq) BGAPI_CAT(BGAPI_VARIABLE_A seq, _END)
#define BGAPI_VARIABLE_A(t, n) || ::bgapi::field::t::variable BGAPI_VARIABLE_B
#define BGAPI_VARIABLE_B(t, n) || ::bgapi::field::t::variable BGAPI_VARIABLE_A
#define BGAPI_VARIABLE_A_END
#define BGAPI_VARIABLE_B_END

#define BGAPI_MESSAGE_STRUCT(prefix, message_kind, c, i, name, seq)                  \
  struct prefix##name##_t {                                                           \
    static constexpr ::bgapi::MessageKind KIND = ::bgapi::MessageKind::message_kind;  \
    static constexpr std::uint8_t CLASS = c;                                          \
    static constexpr std::uint8_t ID = i;                                             \
    static constexpr std::string_view NAME = #name;                                   \
    static constexpr std::size_t FIXED_SIZE = 0 BGAPI_FIXED(seq);                     \
    static constexpr bool VARIABLE = false BGAPI_VARIABLE(seq);                       \
    BGAPI_MEMBERS(seq)                                                                \
    void encode([[maybe_unused]] ::bgapi::Bytes& out) const {                         \
      [[maybe_unused]] const auto& m = *this;                                         \
      BGAPI_PUTM(seq)                                                                 \
    }                                                                                 \
    static prefix##name##_t decode([[maybe_unused]] ::bgapi::ByteView payload) {      \
      prefix##name##_t m;                                                             \
      [[maybe_unused]] ::bgapi::PayloadReader in(payload);                            \
      BGAPI_GET(seq)                                                                  \
      return m;                                                                       \
    }                                                                                 \
  };

#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log)                 \
  BGAPI_MESSAGE_STRUCT(ble_cmd_, command, c, i, name, cmd_fields)          \
  BGAPI_MESSAGE_STRUCT(ble_rsp_, response, c, i, name, rsp_fields)
#define BGAPI_EVT(c, i, name, fields, log) BGAPI_MESSAGE_STRUCT(ble_evt_, event, c, i, name, fields)
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT

// The whole packet of a message struct (a command, response or event).
template <typename Message>
Bytes message_packet(const Message& message) {
  Bytes payload;
  message.encode(payload);
  return frame_packet(Message::KIND == MessageKind::event, Message::CLASS, Message::ID, payload);
}

}  // namespace bgapi
