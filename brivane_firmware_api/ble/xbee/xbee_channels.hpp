#pragma once
// The channel over an XBee radio link: a REST client stacked on a TransmissionXBee to one remote
// radio, through the local radio of an entered XBeeClient.
//
//   auto radio = std::make_shared<XBeeClient>("/dev/ttyUSB0", 9600);
//   XBeeClient::Scope local(*radio);
//   auto client = xbee_device(radio, "0013A20040A1B2C3");   // unstarted
//   RestClient::Scope scope(*client);
//   client->read("/battery")->response();
//
// The radio link neither acknowledges nor re-sends, and answers are matched by their URI only, so
// the client sends one request at a time; it is marked one_packet_per_frame for its users.

#include <memory>
#include <string_view>

#include "brivane_firmware_api/ble/xbee/xbee.hpp"
#include "brivane_firmware_api/rest/channels.hpp"

namespace brivane_firmware_api {

// Throws the stacking's InvalidValue for an unknown kind, InvalidValue for an address that is no
// 64-bit address, and InvalidValue("the concurrent requests limit of an XBee channel is fixed at
// 1") when the options ask for another limit.
std::shared_ptr<RestClient> xbee_device(std::shared_ptr<XBeeClient> xbee_client,
                                        std::string_view remote_device_address,
                                        std::string_view client = "rest:pjt:json", RestClientOptions options = {});

}  // namespace brivane_firmware_api
