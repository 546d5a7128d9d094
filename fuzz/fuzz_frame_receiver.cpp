// Feeds arbitrary bytes to the framing's frame decoder and checks that it neither crashes nor
// hangs, that every payload it accepts was framed correctly somewhere in the input, that it never
// holds more than an unfinished frame, and that the frames it finds do not depend on how the input
// was cut into chunks.
//
// Input layout: byte 0 chooses the settings (bit 0: a small sync threshold, so that short inputs
// reach the resync paths; bits 1-4: the history length) and byte 1 the chunking of the rest; the
// rest is the line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "brivane_firmware_api/link/crc.hpp"
#include "brivane_firmware_api/link/frame_codec.hpp"

namespace {

using namespace brivane_firmware_api;

// Every payload of a data frame that passes both checks, at any offset of the input.
std::set<Bytes> valid_payloads(ByteView input) {
  std::set<Bytes> out;
  for (std::size_t p = 0; p + 6 <= input.size(); ++p) {
    if (input[p] != 0x5A && input[p] != 0x55) continue;
    std::size_t length = input[p + 1];
    if (length < 6 || p + length > input.size()) continue;
    if (input[p + 3] != crc7_calc(input, p, 3)) continue;
    auto payload = input.subspan(p + 4, length - 6);
    std::uint16_t crc = static_cast<std::uint16_t>(input[p + length - 2] | (input[p + length - 1] << 8));
    if (crc != crc16_calc(payload)) continue;
    out.insert(Bytes(payload.begin(), payload.end()));
  }
  return out;
}

bool is_frame(const FrameEvent& e) {
  return e.kind == FrameEvent::Kind::data || e.kind == FrameEvent::Kind::answer ||
         e.kind == FrameEvent::Kind::crc_fail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int sync_threshold = (data[0] & 1) != 0 ? 17 : 237;
  const int history = 1 + ((data[0] >> 1) & 0x0F);
  const std::size_t chunk = 1 + data[1] % 64;
  const ByteView line(data + 2, size - 2);

  FrameDecoder chunked(history, sync_threshold);
  std::vector<FrameEvent> events;
  for (std::size_t at = 0; at < line.size(); at += chunk) {
    chunked.feed(line.subspan(at, std::min(chunk, line.size() - at)), events);
    // Undecided bytes are at most one frame: the longest frame is 255 bytes.
    if (chunked.held() > 255) std::abort();
  }
  FrameDecoder whole(history, sync_threshold);
  std::vector<FrameEvent> at_once = whole.feed(line);

  const auto allowed = valid_payloads(line);
  std::vector<FrameEvent> frames, frames_at_once;
  for (const auto& e : events) {
    if (e.kind == FrameEvent::Kind::data && !allowed.contains(e.payload) && e.fresh) std::abort();
    if (e.kind == FrameEvent::Kind::discarded && (e.count == 0 || e.count > 255)) std::abort();
    if (is_frame(e)) frames.push_back(e);
  }
  for (const auto& e : at_once) {
    if (is_frame(e)) frames_at_once.push_back(e);
  }
  if (frames != frames_at_once) std::abort();
  return 0;
}
