// Feeds arbitrary bytes to the XBee API-frame decoder and parser, as a local radio's line might
// carry them: nothing may crash or hang, every frame found must have a matching checksum and a
// possible length, every byte is either in a frame, skipped or held, the frames found must not
// depend on how the line was cut into chunks, and a parsed frame must encode back to its frame
// data (a transmit status to the start of it: bytes after its fixed fields are left out).
//
// Input layout: byte 0 chooses the chunk size; the rest is the line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>
#include <vector>

#include "brivane_firmware_api/ble/xbee/xbee_frames.hpp"
#include "brivane_firmware_api/core/errors.hpp"

namespace {

using namespace brivane_firmware_api;

std::vector<Bytes> frames_of(const std::vector<XBeeFrameEvent>& events) {
  std::vector<Bytes> out;
  for (const auto& e : events) {
    if (e.kind == XBeeFrameEvent::Kind::frame) out.push_back(e.frame_data);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const ByteView line(data + 1, size - 1);

  XBeeFrameDecoder chunked;
  std::vector<XBeeFrameEvent> events;
  for (std::size_t at = 0; at < line.size(); at += chunk) {
    chunked.feed(line.subspan(at, std::min(chunk, line.size() - at)), events);
  }
  XBeeFrameDecoder whole;
  auto at_once = whole.feed(line);
  if (frames_of(events) != frames_of(at_once)) std::abort();

  std::size_t accounted = chunked.held();
  for (const auto& e : events) {
    if (e.kind == XBeeFrameEvent::Kind::discarded) {
      if (e.count == 0) std::abort();
      accounted += e.count;
      continue;
    }
    if (e.frame_data.empty() || e.frame_data.size() > XBeeFrameBytes::MAX_FRAME_DATA) std::abort();
    // The line form of the frame is at least as long as its unescaped form.
    accounted += 4 + e.frame_data.size();
    Bytes reencoded = encode_frame_data(e.frame_data);
    XBeeFrameDecoder again;
    auto back = again.feed(reencoded);
    if (back.size() != 1 || back[0].frame_data != e.frame_data) std::abort();
    try {
      XBeeApiFrame frame = parse_api_frame(e.frame_data);
      // A transmit status has fixed fields: bytes a radio appends after them are left out, so its
      // frame encodes back to the start of what arrived. Every other frame encodes back whole.
      const Bytes encoded = frame_data(frame);
      if (std::holds_alternative<TransmitStatus>(frame)) {
        if (encoded.size() > e.frame_data.size() || !std::equal(encoded.begin(), encoded.end(), e.frame_data.begin())) {
          std::abort();
        }
      } else if (encoded != e.frame_data) {
        std::abort();
      }
    } catch (const InvalidValue&) {
      // a frame too short for its type: refused, as the radio's reader logs and skips it
    }
  }
  if (accounted > line.size()) std::abort();
  return 0;
}
