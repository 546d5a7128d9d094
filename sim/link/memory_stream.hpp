#pragma once
// Two connected in-memory byte streams ("a" and "b"): what one end writes, the other end reads.
// Each direction can damage the bytes it carries (a seeded fault injector) and the link can follow
// a BLE timing model. Every end records what it wrote (a wire tap), and a test that plays the far
// end by hand can read bytes with a deadline instead of using event_source().
//
//   MemoryLink link;                                  // plain, instant, lossless
//   TransmissionSerial host(link.a()); host.start();
//   Bytes primed = link.b()->read(48);                // what the host put on the wire
//   link.b()->write(answer);                          // script the device's reply
//
//   MemoryLinkOptions o;
//   o.ble = BleTiming{};                              // 20-byte chunks, 4 per 7.5 ms event
//   o.a_to_b.drop = 0.001; o.a_to_b.seed = 7;         // lossy host -> device direction
//   MemoryLink lossy(o);

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "brivane_firmware_api/core/events.hpp"

namespace sim {

using brivane_firmware_api::Bytes;
using brivane_firmware_api::ByteView;

// Damage done to the bytes going one way. Probabilities are per byte, except `garbage` (per chunk
// carried: a write without the BLE model, one radio chunk with it).
struct FaultSchedule {
  std::uint64_t seed = 1;
  double drop = 0;       // the byte vanishes
  double corrupt = 0;    // the byte is XORed with a random non-zero value
  double duplicate = 0;  // the byte arrives twice
  double garbage = 0;    // a burst of 1..garbage_max random bytes arrives before the chunk
  std::size_t garbage_max = 32;
  // Once this many bytes went this way the link is cut: both ends' read sequences end and every
  // later write throws IoError.
  std::optional<std::size_t> cut_after;
  // Latency added to every chunk.
  std::chrono::microseconds delay{0};
};

// BLE connection events: every `interval`, each direction carries at most `chunks_per_event`
// chunks of at most `chunk_size` bytes. A write accepts only what the sender's small output buffer
// can hold; once the buffer is full, a write blocks until it has drained to one event's worth (a
// low-water mark, so a steady sender is woken every few events rather than at each one). Bytes
// written during an event go out at the next one, so an answer to a chunk travels one event later.
// The air is played from the clock by whoever touches the link (no thread of its own): a reader
// sleeps until the event that brings its next chunk, a blocked writer until the event that drains
// its buffer, so a busy link costs a wake-up per delivery rather than one per event.
struct BleTiming {
  std::size_t chunk_size = 20;
  std::size_t chunks_per_event = 4;
  std::chrono::microseconds interval{7500};
  std::size_t output_buffer = 0;  // bytes a sender may have waiting; 0 = four events' worth

  std::size_t event_bytes() const { return chunk_size * chunks_per_event; }
  std::size_t buffer_limit() const { return output_buffer != 0 ? output_buffer : 4 * event_bytes(); }
  std::size_t low_water() const { return std::min(event_bytes(), buffer_limit() / 2); }
  // Raw capacity of one direction.
  double bytes_per_second() const {
    return static_cast<double>(chunk_size * chunks_per_event) / std::chrono::duration<double>(interval).count();
  }
};

struct MemoryLinkOptions {
  FaultSchedule a_to_b;
  FaultSchedule b_to_a;
  std::optional<BleTiming> ble;
  // Without the BLE model: the most bytes one write accepts (0 = all of them).
  std::size_t max_write = 0;
  // Closing one end also cuts the link (as a BLE disconnect would); by default the peer notices nothing.
  bool close_ends_peer = false;
};

namespace detail {
struct LinkCore;
}

// One end of a MemoryLink.
class MemoryStream : public brivane_firmware_api::ByteStream {
 public:
  MemoryStream(std::shared_ptr<detail::LinkCore> core, int index);
  ~MemoryStream() override;

  void start() override {}
  // Ends this end's read sequence and makes its writes throw. Idempotent.
  void close() override;
  brivane_firmware_api::EventSequence event_source() override;
  std::size_t write(ByteView buffer) override;

  bool is_closed() const;

  // Wire tap: every byte this end's writes accepted, in order, before any fault.
  Bytes written() const;
  std::size_t written_size() const;
  // Waits until this end has written at least `count` bytes in all; false on time-out.
  bool wait_written(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Reading by hand, for a test playing the far end (do not mix with event_source()).
  // Up to `count` received bytes; fewer when the deadline passes or the stream ends first.
  Bytes read(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything that arrives until nothing more came for `quiet`.
  Bytes read_until_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(100));

 private:
  std::optional<Bytes> _pop_chunk(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<detail::LinkCore> _core;
  int _index;
  Bytes _leftover;  // bytes read by hand but not yet returned
  bool _read_ended = false;
};

class MemoryLink {
 public:
  explicit MemoryLink(MemoryLinkOptions options = {});
  // Cuts the link, so no end can block on it any more.
  ~MemoryLink();
  MemoryLink(const MemoryLink&) = delete;
  MemoryLink& operator=(const MemoryLink&) = delete;

  std::shared_ptr<MemoryStream> a() const { return _a; }
  std::shared_ptr<MemoryStream> b() const { return _b; }

  // Breaks the link now: both read sequences end, every later write throws IoError.
  void cut();
  bool is_cut() const;
  // Bytes taken from the writer in each direction (before faults).
  std::size_t carried_a_to_b() const;
  std::size_t carried_b_to_a() const;

 private:
  std::shared_ptr<detail::LinkCore> _core;
  std::shared_ptr<MemoryStream> _a;
  std::shared_ptr<MemoryStream> _b;
};

}  // namespace sim
