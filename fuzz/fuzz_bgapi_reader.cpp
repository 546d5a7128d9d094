// Arbitrary bytes from a dongle never crash the BGAPI reader, never grow its buffer past one
// packet, and never stall it for good: once the line goes quiet the stale bytes are dropped and
// the next well-formed packet is dispatched again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "bgapi/callbacks.hpp"
#include "bgapi/reader.hpp"

namespace {

struct Sink : bgapi::BlueGigaCallbacks {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = [] {
    bgapi::bgapi_logger().set_level(brivane_firmware_api::LogLevel::critical);
    return true;
  }();
  (void)quiet;
  Sink sink;
  std::size_t hellos = 0;
  bgapi::BgapiPacketReader reader(bgapi::BgapiPacketReader::Direction::from_dongle, [&](bgapi::ByteView packet) {
    auto header = bgapi::PacketHeader::parse(packet);
    if (!header.event && header.packet_class == 0 && header.packet_id == 1) ++hellos;
    // Every packet goes through the real decoders and default handlers; their errors are the
    // reader's to log.
    if (header.event) {
      bgapi::dispatch_event(header.packet_class, header.packet_id, packet.subspan(4), sink);
    } else {
      bgapi::dispatch_response(header.packet_class, header.packet_id, packet.subspan(4), sink);
    }
  });
  // Feed in pieces of varying size, as reads would deliver them.
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t n = 1 + (data[pos] % 64);
    n = n < size - pos ? n : size - pos;
    reader.feed(bgapi::ByteView(data + pos, n));
    if (reader.buffered() > bgapi::MAX_BGAPI_PACKET_SIZE) std::abort();
    pos += n;
  }
  reader.idle();
  if (reader.buffered() != 0) std::abort();
  hellos = 0;
  const std::uint8_t hello[] = {0x00, 0x00, 0x00, 0x01};
  reader.feed(bgapi::ByteView(hello, sizeof hello));
  if (hellos != 1) std::abort();
  return 0;
}
