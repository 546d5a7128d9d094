/*
 * Models a two-ended byte link in memory, with optional faults, delay and connection events.
 * Without `ble`, write() passes bytes to carry() on the writer's thread; with it they wait in
 * `pending` until the carrier thread's next event. carry() applies the cut limit and damage, then
 * either delivers to the peer's inbox or parks the bytes in `transit` for the carrier. One mutex
 * guards the state of both ends and directions, and a nullopt in an inbox marks the end of the
 * stream.
 */
#include "tests/support/memory_stream.hpp"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <random>

#include "brivane_firmware_api/errors.hpp"

namespace brivane_test {

using brivane_firmware_api::Event;
using brivane_firmware_api::EventQueue;
using brivane_firmware_api::EventSequence;
using brivane_firmware_api::IoError;
using Clock = std::chrono::steady_clock;

namespace detail {

// Shared by the link and both streams, so a stream may outlive its MemoryLink. Direction d is
// written by end d and read by end 1 - d.
struct LinkCore {
  struct Direction {
    FaultSchedule faults;
    std::mt19937_64 rng;
    Bytes pending;                                   // accepted, waiting for a connection event
    std::deque<std::pair<Clock::time_point, Bytes>> transit;  // carried, arriving after the delay
    // Counted before damage: dropped bytes are included, garbage and duplicates are not.
    std::size_t carried = 0;
  };
  struct End {
    std::shared_ptr<EventQueue> inbox = std::make_shared<EventQueue>();
    bool closed = false;
    // What write() accepted, recorded before any fault touches it.
    Bytes tap;
  };

  explicit LinkCore(MemoryLinkOptions o) : options(std::move(o)) {
    dirs[0].faults = options.a_to_b;
    dirs[1].faults = options.b_to_a;
    // Equal seeds still give the directions different, repeatable sequences: seed 7 becomes 14 and
    // 15.
    dirs[0].rng.seed(options.a_to_b.seed * 2 + 0);
    dirs[1].rng.seed(options.b_to_a.seed * 2 + 1);
  }

  // When this is false no thread runs, and a write has reached the peer's inbox by the time it
  // returns.
  bool needs_carrier() const {
    return options.ble.has_value() || dirs[0].faults.delay.count() > 0 || dirs[1].faults.delay.count() > 0;
  }

  // Caller holds the mutex. The reader of direction d is end 1 - d.
  void deliver(int d, Bytes bytes) {
    End& reader = ends[1 - d];
    // Checked on arrival, so delayed bytes still in transit when the link is cut are lost.
    if (bytes.empty() || reader.closed || is_cut) return;
    reader.inbox->push(Event{std::move(bytes), {}});
  }

  // Caller holds the mutex. The early return keeps repeated cuts from pushing further end marks.
  void cut_locked() {
    if (is_cut) return;
    is_cut = true;
    for (auto& end : ends) end.inbox->push(std::nullopt);
    notify_all();
  }

  void notify_all() {
    room_cv.notify_all();
    tapped.notify_all();
    carrier_wake.notify_all();
  }

  // Takes `bytes` from the writer of direction d onto the line: applies the cut limit and faults.
  // Caller holds the mutex.
  void carry(int d, ByteView bytes) {
    Direction& dir = dirs[d];
    bool cut_now = false;
    if (dir.faults.cut_after) {
      std::size_t room = *dir.faults.cut_after > dir.carried ? *dir.faults.cut_after - dir.carried : 0;
      // Reaching the limit exactly also cuts. With cut_after 100 and 90 bytes carried, a chunk of
      // 16 is shortened to 10 and the link is cut. The writer still gets its full count back, and
      // its next write throws.
      if (bytes.size() >= room) {
        bytes = bytes.first(room);
        cut_now = true;
      }
    }
    dir.carried += bytes.size();
    Bytes out = damage(dir, bytes);
    if (dir.faults.delay.count() > 0) {
      dir.transit.emplace_back(Clock::now() + dir.faults.delay, std::move(out));
      carrier_wake.notify_all();
    } else {
      deliver(d, std::move(out));
    }
    // Cutting comes last because deliver() discards everything once is_cut is set; the final bytes
    // would otherwise never arrive.
    if (cut_now) cut_locked();
  }

  // The garbage chance is drawn once per chunk and puts the burst in front of it; the other faults
  // are drawn for each byte. Chunk sizes therefore influence where faults fall for a given seed.
  static Bytes damage(Direction& dir, ByteView bytes) {
    const FaultSchedule& f = dir.faults;
    if (f.drop <= 0 && f.corrupt <= 0 && f.duplicate <= 0 && f.garbage <= 0) return Bytes(bytes.begin(), bytes.end());
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<int> nonzero(1, 255);
    Bytes out;
    out.reserve(bytes.size() + 8);
    if (f.garbage > 0 && chance(dir.rng) < f.garbage) {
      // The lower bound of 1 keeps the range valid when garbage_max is 0.
      std::uniform_int_distribution<std::size_t> burst(1, std::max<std::size_t>(f.garbage_max, 1));
      for (std::size_t n = burst(dir.rng); n > 0; --n) out.push_back(static_cast<std::uint8_t>(any_byte(dir.rng)));
    }
    for (std::uint8_t b : bytes) {
      if (f.drop > 0 && chance(dir.rng) < f.drop) continue;
      // XOR with a nonzero value guarantees a changed byte, for example 0x41 ^ 0x01 = 0x40. A
      // duplicate then repeats the changed value.
      if (f.corrupt > 0 && chance(dir.rng) < f.corrupt) b = static_cast<std::uint8_t>(b ^ nonzero(dir.rng));
      out.push_back(b);
      if (f.duplicate > 0 && chance(dir.rng) < f.duplicate) out.push_back(b);
    }
    return out;
  }

  MemoryLinkOptions options;
  mutable std::mutex mutex;
  // Each waiter is woken only by what it waits for (the model runs for minutes in the benchmark,
  // where needless wake-ups would be most of the CPU time). Cuts, closes and the stop wake all.
  std::condition_variable room_cv;        // a writer waiting for space in its output buffer
  mutable std::condition_variable tapped;  // wait_written(): bytes were written
  std::condition_variable carrier_wake;   // the carrier: new bytes in transit, or stop
  Direction dirs[2];
  End ends[2];
  bool is_cut = false;
  bool stopping = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------

MemoryStream::MemoryStream(std::shared_ptr<detail::LinkCore> core, int index) : _core(std::move(core)), _index(index) {}

MemoryStream::~MemoryStream() { close(); }

// Puts an end mark in this end's own inbox, which wakes its reader. The peer only notices when
// close_ends_peer turns the close into a cut.
void MemoryStream::close() {
  std::lock_guard lock(_core->mutex);
  auto& end = _core->ends[_index];
  if (end.closed) return;
  end.closed = true;
  end.inbox->push(std::nullopt);
  _core->notify_all();
  if (_core->options.close_ends_peer) _core->cut_locked();
}

bool MemoryStream::is_closed() const {
  std::lock_guard lock(_core->mutex);
  return _core->ends[_index].closed;
}

EventSequence MemoryStream::event_source() { return EventSequence::from_queue(_core->ends[_index].inbox); }

// May accept only part of the buffer, so the caller has to send the rest itself using the returned
// count. Blocks only with `ble`, while the output buffer is full, and throws IoError once the link
// is cut or this end is closed.
std::size_t MemoryStream::write(ByteView buffer) {
  auto& core = *_core;
  std::unique_lock lock(core.mutex);
  auto& end = core.ends[_index];
  auto broken = [&] { return core.is_cut || end.closed; };
  if (broken()) throw IoError(end.closed ? "stream is closed" : "link is cut");
  if (buffer.empty()) return 0;
  std::size_t accepted = buffer.size();
  if (core.options.ble) {
    auto& pending = core.dirs[_index].pending;
    std::size_t limit = core.options.ble->buffer_limit();
    if (pending.size() >= limit) {
      std::size_t low_water = core.options.ble->low_water();
      // A writer that met a full buffer waits for the low-water mark, not for the first free byte.
      // With a limit of 100 and a low-water mark of 20 it resumes at 20 pending bytes and can add
      // up to 80.
      core.room_cv.wait(lock, [&] { return broken() || pending.size() <= low_water; });
    }
    // The wait releases the mutex and also ends on a cut or close, so the state must be checked
    // again.
    if (broken()) throw IoError(end.closed ? "stream is closed" : "link is cut");
    accepted = std::min(accepted, limit - pending.size());
    pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(accepted));
  } else {
    // A max_write of 0 means no limit.
    if (core.options.max_write != 0) accepted = std::min(accepted, core.options.max_write);
    core.carry(_index, buffer.first(accepted));
  }
  end.tap.insert(end.tap.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(accepted));
  core.tapped.notify_all();
  return accepted;
}

Bytes MemoryStream::written() const {
  std::lock_guard lock(_core->mutex);
  return _core->ends[_index].tap;
}

std::size_t MemoryStream::written_size() const {
  std::lock_guard lock(_core->mutex);
  return _core->ends[_index].tap.size();
}

bool MemoryStream::wait_written(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_core->mutex);
  // Only the byte count satisfies the wait; a cut wakes it but does not end it before the timeout.
  return _core->tapped.wait_for(lock, timeout, [&] { return _core->ends[_index].tap.size() >= count; });
}

// Returns nothing both at the deadline and at the end of the stream. _read_ended remembers the
// latter, so later reads return at once instead of waiting for an event.
std::optional<Bytes> MemoryStream::_pop_chunk(Clock::time_point deadline) {
  if (_read_ended) return std::nullopt;
  auto now = Clock::now();
  auto item = _core->ends[_index].inbox->pop_for(deadline > now ? deadline - now : Clock::duration::zero());
  if (!item) return std::nullopt;  // deadline
  if (!*item) {
    _read_ended = true;
    return std::nullopt;
  }
  return std::move((*item)->data);
}

// The timeout covers the whole call, and a short result means it expired or the stream ended.
// Surplus bytes stay for the next read: asking for 4 with chunks of 3 and 5 returns 4 and keeps 4.
Bytes MemoryStream::read(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (_leftover.size() < count) {
    auto chunk = _pop_chunk(deadline);
    if (!chunk) break;
    _leftover.insert(_leftover.end(), chunk->begin(), chunk->end());
  }
  std::size_t n = std::min(count, _leftover.size());
  Bytes out(_leftover.begin(), _leftover.begin() + static_cast<std::ptrdiff_t>(n));
  _leftover.erase(_leftover.begin(), _leftover.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

// Starts with what read() left over; the quiet period begins anew after each chunk.
Bytes MemoryStream::read_until_quiet(std::chrono::milliseconds quiet) {
  Bytes out;
  out.swap(_leftover);
  while (auto chunk = _pop_chunk(Clock::now() + quiet)) out.insert(out.end(), chunk->begin(), chunk->end());
  return out;
}

// ---------------------------------------------------------------------------------------------

MemoryLink::MemoryLink(MemoryLinkOptions options)
    : _core(std::make_shared<detail::LinkCore>(std::move(options))),
      _a(std::make_shared<MemoryStream>(_core, 0)),
      _b(std::make_shared<MemoryStream>(_core, 1)) {
  if (_core->needs_carrier()) {
    _carrier = std::thread([this] {
      pthread_setname_np(pthread_self(), CARRIER_THREAD_NAME);
      _carrier_run();
    });
  }
}

MemoryLink::~MemoryLink() {
  {
    std::lock_guard lock(_core->mutex);
    // Set under the mutex so the carrier cannot miss it between checking `stopping` and going to
    // sleep.
    _core->stopping = true;
    _core->cut_locked();
    _core->notify_all();  // the carrier, even when the link was cut before
  }
  // Joined after the lock is released, because the carrier needs the mutex to wake up and leave
  // its loop.
  if (_carrier.joinable()) _carrier.join();
}

void MemoryLink::cut() {
  std::lock_guard lock(_core->mutex);
  _core->cut_locked();
}

bool MemoryLink::is_cut() const {
  std::lock_guard lock(_core->mutex);
  return _core->is_cut;
}

std::size_t MemoryLink::carried_a_to_b() const {
  std::lock_guard lock(_core->mutex);
  return _core->dirs[0].carried;
}

std::size_t MemoryLink::carried_b_to_a() const {
  std::lock_guard lock(_core->mutex);
  return _core->dirs[1].carried;
}

// Holds the mutex except while waiting, which is why it may call deliver() and carry() directly.
void MemoryLink::_carrier_run() {
  auto& core = *_core;
  std::unique_lock lock(core.mutex);
  const auto& ble = core.options.ble;
  auto next_event = Clock::now() + (ble ? ble->interval : Clock::duration::zero());
  while (!core.stopping) {
    auto now = Clock::now();
    // Hand over what has travelled long enough.
    Clock::time_point wake = Clock::time_point::max();
    for (int d = 0; d < 2; ++d) {
      auto& transit = core.dirs[d].transit;
      // The delay is the same for a whole direction, so the front entry is the earliest one due.
      while (!transit.empty() && transit.front().first <= now) {
        core.deliver(d, std::move(transit.front().second));
        transit.pop_front();
      }
      if (!transit.empty()) wake = std::min(wake, transit.front().first);
    }
    if (ble) {
      if (now >= next_event) {
        for (int d = 0; d < 2; ++d) {
          auto& pending = core.dirs[d].pending;
          std::size_t offset = 0;
          // Each chunk is carried separately and so gets its own faults. With 50 bytes pending, a
          // chunk_size of 20 and 4 chunks per event, it carries 20, 20 and 10.
          for (std::size_t k = 0; k < ble->chunks_per_event && offset < pending.size(); ++k) {
            std::size_t n = std::min(ble->chunk_size, pending.size() - offset);
            core.carry(d, ByteView(pending).subspan(offset, n));
            offset += n;
          }
          pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
          // Uses the same threshold as the wait in write(); waking a writer earlier would only
          // send it back to sleep.
          if (offset != 0 && pending.size() <= ble->low_water()) core.room_cv.notify_all();
        }
        // Counts from the planned time rather than from `now`, so small delays do not add up.
        next_event += ble->interval;
        // A model that fell far behind (a stalled machine) skips the missed events instead of
        // bursting them out at once.
        if (now - next_event > 2 * ble->interval) next_event = now + ble->interval;
        // carry() may have put new bytes in transit that `wake` does not include, so start over
        // before sleeping.
        continue;
      }
      wake = std::min(wake, next_event);
    }
    // Nothing is in transit and there are no connection events, so only new bytes or the stop can
    // give the carrier work.
    if (wake == Clock::time_point::max()) {
      core.carrier_wake.wait(lock);
    } else {
      core.carrier_wake.wait_until(lock, wake);
    }
  }
}

}  // namespace brivane_test
