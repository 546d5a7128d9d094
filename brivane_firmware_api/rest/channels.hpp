#pragma once
// Channel factories: a ready, unstarted REST client for one device with its whole stack below
// it (byte stream -> framing -> bucket-stream router -> device log filter -> client).
//
// API in short:
//   auto client = serial_device("/dev/ttyUSB0", 115200);      // unstarted
//   RestClient::Scope scope(*client);                          // starts the stack
//   client->read("/version")->response();
//   client->bucket_stream_router->subscribe(queue);            // streamed readout packets
//   stack_rest_client(transmission, "rest:prt:raw", options)   // the stacking step alone
// Client kinds: "rest:pjt" (= "rest:pjt:json"), "rest:pjt:json", "rest:prt:json", "rest:prt:raw";
// any other is refused with InvalidValue('client type "x" is not available').

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brivane_firmware_api/rest/rest_client.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace brivane_firmware_api {

inline constexpr std::string_view DEFAULT_CLIENT_KIND = "rest:pjt";

// Wraps `transmission` in the router and the router in the log filter, and builds the client of
// the kind on top; the client carries the router as `bucket_stream_router`.
std::shared_ptr<RestClient> stack_rest_client(std::shared_ptr<Transmission> transmission,
                                              std::string_view client = DEFAULT_CLIENT_KIND,
                                              RestClientOptions options = {});

// REST client over a serial port (RTS/CTS flow control when `flowcontrol`).
std::shared_ptr<RestClient> serial_device(std::string port, int baudrate, bool flowcontrol = false,
                                          std::optional<TransmissionSettings> transmission_serial_settings = std::nullopt,
                                          std::string_view client = DEFAULT_CLIENT_KIND,
                                          RestClientOptions options = {});

}  // namespace brivane_firmware_api
