// Feeds arbitrary bytes to the receiver of a TransmissionSerial and checks that it neither crashes
// nor hangs, and that every payload it delivers was framed correctly somewhere in the input.
//
// Input layout: byte 0 chooses the settings (bit 0: small frames and sync runs, so that short
// inputs reach the resync paths) and byte 1 the chunking of the rest; the rest is the line.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>

#include "brivane_firmware_api/link/crc.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace {

using namespace brivane_firmware_api;

// Delivers the input in chunks, then ends; accepts and forgets every write.
class ReplayStream : public ByteStream {
 public:
  ReplayStream(ByteView input, std::size_t chunk) {
    for (std::size_t at = 0; at < input.size(); at += chunk) {
      auto part = input.subspan(at, std::min(chunk, input.size() - at));
      _inbox->push(Event{Bytes(part.begin(), part.end()), {}});
    }
    _inbox->push(std::nullopt);
  }
  void start() override {}
  void close() override { _inbox->push(std::nullopt); }
  EventSequence event_source() override { return EventSequence::from_queue(_inbox); }
  std::size_t write(ByteView buffer) override { return buffer.size(); }

 private:
  std::shared_ptr<EventQueue> _inbox = std::make_shared<EventQueue>();
};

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  bool small = (data[0] & 1) != 0;
  std::size_t chunk = 1 + data[1] % 64;
  ByteView line(data + 2, size - 2);

  TransmissionSettings settings;
  if (small) {
    settings.max_payload = 10;
    settings.max_pending_bytes = 64;
    settings.sync_threshold = 17;
    settings.sync_length = 20;
  }
  settings.ack_timeout = 60;  // no re-send ever happens while a run lasts

  auto allowed = valid_payloads(line);
  auto stream = std::make_shared<ReplayStream>(line, chunk);
  TransmissionSerial link(stream, settings);
  auto events = link.event_source();
  link.start();
  // The end of the input ends the receiver, which shuts the link down and ends the events.
  while (auto event = events.next()) {
    if (event->meta == Transmission::META_INCOMING) {
      if (allowed.count(event->data) == 0) std::abort();  // a payload that failed its checks
    } else {
      // Only the empty priming packets were pushed, and events with empty data are never
      // delivered, so no error event may show up.
      std::abort();
    }
  }
  return 0;
}
