/*
 * Builds the client stack for one device from the bottom up, then hands back the top of it. The
 * client name is turned into an enum first, and that value picks both the client class and the
 * request serializer. serial_device supplies a framed serial transmission and leaves the rest to
 * stack_rest_client, which also accepts a transmission from elsewhere. One router object is shared
 * between the packet path and the returned client.
 */
#include "brivane_firmware_api/rest/channels.hpp"

#include <fmt/format.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/link/bucket_stream_router.hpp"
#include "brivane_firmware_api/link/packet.hpp"
#include "brivane_firmware_api/link/packet_filters.hpp"
#include "brivane_firmware_api/link/serial.hpp"

namespace brivane_firmware_api {

namespace {

enum class ClientKind { pjt_json, prt_json, prt_raw };

// Matching is exact: "rest:pjt" is a short form for its JSON variant, while "rest:prt" has none
// and throws InvalidValue.
ClientKind client_kind(std::string_view client) {
  if (client == "rest:pjt" || client == "rest:pjt:json") return ClientKind::pjt_json;
  if (client == "rest:prt:json") return ClientKind::prt_json;
  if (client == "rest:prt:raw") return ClientKind::prt_raw;
  throw InvalidValue(fmt::format("client type \"{}\" is not available", client));
}

}  // namespace

std::shared_ptr<RestClient> stack_rest_client(std::shared_ptr<Transmission> transmission, std::string_view client,
                                              RestClientOptions options) {
  // Refuse an unknown kind before anything is wrapped.
  ClientKind kind = client_kind(client);
  auto router = std::make_shared<PacketBucketStreamRouter>(std::move(transmission));
  auto log_filter = std::make_shared<PacketLogFilter>(router);
  std::shared_ptr<RestClient> rest;
  switch (kind) {
    case ClientKind::pjt_json:
      rest = std::make_shared<JsonRestClient>(log_filter, std::make_shared<PacketJsonTransferRequestSerializer>(),
                                              options);
      break;
    case ClientKind::prt_json:
      // Same client class as the case above; the serializer is what differs.
      rest = std::make_shared<JsonRestClient>(log_filter, std::make_shared<PacketRawTransferRequestSerializer>(),
                                              options);
      break;
    case ClientKind::prt_raw:
      rest = std::make_shared<RawRestClient>(log_filter, std::make_shared<PacketRawTransferRequestSerializer>(),
                                             options);
      break;
  }
  // Must be the router underneath log_filter, since that is the one the packets pass through.
  rest->bucket_stream_router = router;
  return rest;
}

std::shared_ptr<RestClient> serial_device(std::string port, int baudrate, bool flowcontrol,
                                          std::optional<TransmissionSettings> transmission_serial_settings,
                                          std::string_view client, RestClientOptions options) {
  // Called for its exception alone: stack_rest_client repeats the check, but by then the serial
  // stream would already exist.
  client_kind(client);
  auto stream = std::make_shared<SerialStream>(std::move(port), baudrate, flowcontrol);
  auto framing = std::make_shared<TransmissionSerial>(stream, std::move(transmission_serial_settings));
  return stack_rest_client(framing, client, options);
}

}  // namespace brivane_firmware_api
