#pragma once
// The dongle's side of the BGAPI catalogue, for the virtual dongle: one overridable handler per
// command and the dispatch of a received command packet to it.

#include <cstdint>

#include "bgapi/protocol.hpp"

namespace sim {

using bgapi::Bytes;
using bgapi::ByteView;

// The dongle's side of the catalogue: one overridable handler per command. A command that the
// handler does not model must fail whoever sent it, never pass for done: the default answers
// with result 0x0184 "Command Not Recognized" when the response has a result field, and not at
// all when it has none (the host then runs into its time-out); either way it logs an error.
// Used by the virtual dongle.
class BgapiCommandHandler {
 public:
  virtual ~BgapiCommandHandler() = default;
  // Sends one framed response or event packet to the host.
  virtual void send_to_host(Bytes packet) = 0;

#define BGAPI_CMD(c, i, name, cmd_fields, rsp_fields, log) \
  virtual void ble_cmd_##name([[maybe_unused]] const bgapi::ble_cmd_##name##_t& cmd) { \
    answer_unmodelled<bgapi::ble_rsp_##name##_t>(#name);                                \
  }
#define BGAPI_EVT(c, i, name, fields, log)
#include "bgapi/catalogue.def"
#undef BGAPI_CMD
#undef BGAPI_EVT

 protected:
  template <typename Response>
  void answer_unmodelled(const char* name) {
    if constexpr (requires(Response r) { r.result = bgapi::RESULT_COMMAND_NOT_RECOGNIZED; }) {
      Response response{};
      response.result = bgapi::RESULT_COMMAND_NOT_RECOGNIZED;
      report_unmodelled(name, true);
      send_to_host(bgapi::message_packet(response));
    } else {
      report_unmodelled(name, false);
    }
  }

 private:
  static void report_unmodelled(const char* name, bool answered);
};

// Decodes a command payload and calls its handler; false when (class, id) is not a command.
// Throws DecodeError for a payload shorter than the command's fixed fields.
bool dispatch_command(std::uint8_t packet_class, std::uint8_t packet_id, ByteView payload, BgapiCommandHandler& handler);

}  // namespace sim
