// The packet serializers' decoders and the data serializers behind them on arbitrary bytes:
// every failure must be an InvalidValue.
#include <cstdint>

#include "brivane_firmware_api/rest/rest.hpp"

using namespace brivane_firmware_api;

namespace {

// Nothing but InvalidValue is caught, so an exception of another type escapes the fuzz entry and
// ends the run. The two try blocks are separate so that bytes refused as a response are still
// tried as a request.
template <typename Serializer>
void decode(ByteView bytes) {
  Serializer serializer;
  try {
    DecodedResponse response = serializer.deserialize_response(bytes);
    JsonResponseDataSerializer json(response.uri, response.status_code, std::nullopt, WireOrData::wire(response.response));
    (void)dump_wire_json(json.response());
    RawResponseDataSerializer raw(response.uri, response.status_code, std::nullopt, WireOrData::wire(response.response));
    (void)raw.response();
  } catch (const InvalidValue&) {
  }
  try {
    DecodedRequest request = serializer.deserialize_request(bytes);
    JsonRequestDataSerializer json(request.uri, request.method, WireOrData::wire(request.body));
    // The decoded body goes back in as data, which runs the encoding side on values taken from the
    // input; the result is not compared with the original bytes.
    Json body = json.body();
    (void)serializer.serialize_request(JsonRequestDataSerializer(request.uri, request.method, WireOrData::data(body)));
  } catch (const InvalidValue&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  decode<PacketJsonTransferRequestSerializer>(bytes);
  decode<PacketRawTransferRequestSerializer>(bytes);
  return 0;
}
