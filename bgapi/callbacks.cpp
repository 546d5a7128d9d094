/*
 * Turns the message catalogue into code by including it four times, each time with other
 * definitions of `BGAPI_CMD` and `BGAPI_EVT`. The first two passes produce the command encoders,
 * which end in `send_command`, and the default handlers, which log. The last two fill the switches
 * that decode an incoming payload and call its handler.
 */
#include "bgapi/callbacks.hpp"

namespace bgapi {

brivane_firmware_api::Logger& bgapi_logger() {
  static auto& logger = brivane_firmware_api::get_logger("bgapi");
  return logger;
}

namespace {

template <typename... Args>
void default_log(fmt::format_string<Args...> format, Args&&... args) {
  bgapi_logger().info(format, std::forward<Args>(args)...);
}

std::string rc(std::uint16_t code) { return result_text(code); }
std::string acr(std::uint8_t reason) { return attribute_change_reason_text(reason); }
std::string asf(std::uint8_t flags) { return attribute_status_flags_text(flags); }

}  // namespace

#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log)          \
  void BlueGigaCommands::ble_cmd_##name(BGAPI_PARAMS(cmd_fields)) { \
    Bytes out;                                                      \
    BGAPI_PUT(cmd_fields)                                           \
    send_command(c, i, out);                                        \
  }
// Events have no encoder, so their entries expand to nothing in this pass; both macros must still
// be defined for the catalogue to compile.
#define BGAPI_EVT(c, i, name, fields, log)
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT

// `default_log log;` becomes a call only because the `log` argument brings its own parentheses. A
// message whose log arguments use no field leaves `m` unused, hence `maybe_unused`.
#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log) \
  void BlueGigaCallbacks::ble_rsp_##name([[maybe_unused]] const ble_rsp_##name##_t& m) { default_log log; }
#define BGAPI_EVT(c, i, name, fields, log) \
  void BlueGigaCallbacks::ble_evt_##name([[maybe_unused]] const ble_evt_##name##_t& m) { default_log log; }
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT

void BlueGigaCallbacks::bgapi_port_failed(const std::string&) {}

bool dispatch_response(std::uint8_t packet_class, std::uint8_t packet_id, ByteView payload, BlueGigaCallbacks& callbacks) {
  // Class and id form one key with the class in the high byte: class 6, id 2 gives 0x0602. Two
  // catalogue commands with the same pair would be duplicate case labels and fail to compile.
  switch ((packet_class << 8) | packet_id) {
#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log)               \
  case ((c) << 8) | (i):                                                 \
    callbacks.ble_rsp_##name(ble_rsp_##name##_t::decode(payload));       \
    return true;
#define BGAPI_EVT(c, i, name, fields, log)
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT
    default:
      return false;
  }
}

bool dispatch_event(std::uint8_t packet_class, std::uint8_t packet_id, ByteView payload, BlueGigaCallbacks& callbacks) {
  switch ((packet_class << 8) | packet_id) {
#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log)
#define BGAPI_EVT(c, i, name, fields, log)                         \
  case ((c) << 8) | (i):                                           \
    callbacks.ble_evt_##name(ble_evt_##name##_t::decode(payload)); \
    return true;
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT
    default:
      return false;
  }
}

}  // namespace bgapi
