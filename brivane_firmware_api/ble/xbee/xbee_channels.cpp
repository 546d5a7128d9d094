/*
 * Checks the concurrency option, wraps the shared local radio and the remote address in a
 * transmission, and stacks the requested kind of REST client on it.
 */
#include "brivane_firmware_api/ble/xbee/xbee_channels.hpp"

#include "brivane_firmware_api/core/errors.hpp"

namespace brivane_firmware_api {

std::shared_ptr<RestClient> xbee_device(std::shared_ptr<XBeeClient> xbee_client,
                                        std::string_view remote_device_address, std::string_view client,
                                        RestClientOptions options) {
  if (options.concurrent_requests_limit && *options.concurrent_requests_limit != 1) {
    throw InvalidValue("the concurrent requests limit of an XBee channel is fixed at 1");
  }
  // An unset limit passes the check above, so 1 is filled in before the options reach the
  // stacking.
  options.concurrent_requests_limit = 1;
  auto transmission = std::make_shared<TransmissionXBee>(std::move(xbee_client), remote_device_address);
  auto rest = stack_rest_client(std::move(transmission), client, options);
  rest->one_packet_per_frame = true;
  return rest;
}

}  // namespace brivane_firmware_api
