/*
 * Routes a received command packet to its handler through a switch generated from the message
 * catalogue, and logs commands that a handler leaves unmodelled.
 */
#include "sim/bled112/command_handler.hpp"

#include "brivane_firmware_api/core/log.hpp"

namespace sim {

void BgapiCommandHandler::report_unmodelled(const char* name, bool answered) {
  brivane_firmware_api::get_logger("sim.bled112")
      .error("Virtual dongle: command {} is not modelled; {}", name,
             answered ? "answered with result 0x0184 (Command Not Recognized)" : "not answered");
}

bool dispatch_command(std::uint8_t packet_class, std::uint8_t packet_id, ByteView payload, BgapiCommandHandler& handler) {
  // Class and id form one key: class 6 with id 3 gives 0x0603. Event entries expand to nothing, so
  // they add no cases.
  switch ((packet_class << 8) | packet_id) {
#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log) \
  case ((c) << 8) | (i):                                   \
    handler.ble_cmd_##name(bgapi::ble_cmd_##name##_t::decode(payload)); \
    return true;
#define BGAPI_EVT(c, i, name, fields, log)
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT
    default:
      return false;
  }
}

}  // namespace sim
