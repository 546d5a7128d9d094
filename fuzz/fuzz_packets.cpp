// Every packet parser on arbitrary bytes: either a packet or InvalidValue, nothing else; a
// parsed transfer packet rebuilds to the same bytes.
#include <cstdint>
#include <cstdlib>

#include "brivane_firmware_api/link/packet.hpp"

using namespace brivane_firmware_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView bytes(data, size);
  try {
    PacketRawTransfer packet = PacketRawTransfer::parse(bytes);
    (void)packet.str();
    if (size > 6 && data[6] > 0) {
      Bytes rebuilt = PacketRawTransfer::make(packet.method, packet.uri, Json::binary(packet.raw_payload),
                                              packet.session_id)
                          .buffer;
      if (rebuilt != packet.buffer) std::abort();
    }
  } catch (const InvalidValue&) {
  }
  try {
    (void)PacketJsonTransfer::parse(bytes).str();
  } catch (const InvalidValue&) {
  }
  try {
    if (PacketLog::probe(bytes)) (void)PacketLog::parse(bytes).str();
  } catch (const InvalidValue&) {
  }
  try {
    if (PacketBucketStream::probe(bytes)) (void)PacketBucketStream::parse(bytes).str();
  } catch (const InvalidValue&) {
  }
  return 0;
}
