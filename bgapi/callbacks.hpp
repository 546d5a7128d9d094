#pragma once
// The host's side of the catalogue: `BlueGigaCommands` has one encoder per command
// (`ble_cmd_gap_discover(mode)` ...), `BlueGigaCallbacks` one overridable handler per response
// and event (`ble_rsp_gap_discover`, `ble_evt_gap_scan_response` ...). The default handlers
// write the message's line to the "bgapi" logger at info level and do nothing else; a subclass
// that overrides a handler calls the default first.

#include <string>

#include "bgapi/protocol.hpp"
#include "brivane_firmware_api/core/log.hpp"

namespace bgapi {

// The driver's logger, "bgapi".
brivane_firmware_api::Logger& bgapi_logger();

class BlueGigaCommands {
 public:
  virtual ~BlueGigaCommands() = default;
  // Frames and writes one command packet.
  virtual void send_command(std::uint8_t packet_class, std::uint8_t packet_command, ByteView payload = {}) = 0;

  // Encoders: the payload in the catalogue's field order, then `send_command`. A length-prefixed
  // value above 255 bytes throws EncodeError before anything is sent.
#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log) void ble_cmd_##name(BGAPI_PARAMS(cmd_fields));
#define BGAPI_EVT(c, i, name, fields, log)
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT
};

class BlueGigaCallbacks {
 public:
  virtual ~BlueGigaCallbacks() = default;

#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log) virtual void ble_rsp_##name(const ble_rsp_##name##_t& m);
#define BGAPI_EVT(c, i, name, fields, log) virtual void ble_evt_##name(const ble_evt_##name##_t& m);
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT

  // The serial port failed for good (the dongle was unplugged); called once, on the reader
  // thread, just before it ends. The default does nothing.
  virtual void bgapi_port_failed(const std::string& reason);
};

// Decode one response or event payload and call its handler. False (and no handler called) when
// the catalogue has no such (class, id). Throws DecodeError for a payload shorter than its fixed fields.
bool dispatch_response(std::uint8_t packet_class, std::uint8_t packet_id, ByteView payload, BlueGigaCallbacks& callbacks);
bool dispatch_event(std::uint8_t packet_class, std::uint8_t packet_id, ByteView payload, BlueGigaCallbacks& callbacks);

}  // namespace bgapi
