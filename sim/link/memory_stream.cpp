#include "sim/link/memory_stream.hpp"

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>
#include <system_error>

#include "brivane_firmware_api/core/errors.hpp"

namespace sim {

using brivane_firmware_api::Event;
using brivane_firmware_api::EventSequence;
using brivane_firmware_api::IoError;
using Clock = std::chrono::steady_clock;

namespace detail {

// The link's state, advanced lazily: every operation first plays what the air has done up to now
// (connection events that are due, latency that has passed), then does its own work. Seen from the
// ends this is the same as a carrier running the schedule in real time, only nobody is woken for
// events that carry nothing anybody waits for.
struct LinkCore {
  struct Direction {
    FaultSchedule faults;
    std::mt19937_64 rng;
    Bytes pending;  // accepted, waiting for a connection event
    // The first connection event not yet played for this direction.
    Clock::time_point next_event;
    std::deque<std::pair<Clock::time_point, Bytes>> transit;  // carried, arriving after the delay
    std::size_t carried = 0;
  };
  struct End {
    std::deque<Bytes> inbox;  // arrived, not yet read
    bool ended = false;       // the read sequence ends once the inbox is empty
    bool closed = false;
    Bytes tap;
    // The reader sleeps on a timer of its own that anybody may move earlier: a sender whose bytes
    // are due before the reader would wake re-arms it, so the reader wakes once, when they arrive,
    // instead of being woken now only to go to sleep again until the next connection event.
    int timer = -1;
    // While the reader sleeps: until when (max = until woken); min while it is awake.
    Clock::time_point reader_until = Clock::time_point::min();

    // Makes the sleeping reader wake at `at` (at once when `at` has passed).
    void wake_at(Clock::time_point at) const {
      itimerspec spec{};
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
      if (ns <= 0) ns = 1;  // a zero time would disarm the timer
      spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
      spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
      ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &spec, nullptr);
    }
    void disarm() const {
      itimerspec spec{};
      ::timerfd_settime(timer, 0, &spec, nullptr);
    }
  };

  enum class Read { chunk, timeout, ended };

  explicit LinkCore(MemoryLinkOptions o) : options(std::move(o)) {
    // The steady clock is CLOCK_MONOTONIC, so its time points are the reader timers' absolute times.
    for (auto& end : ends) {
      end.timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
      if (end.timer < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    }
    dirs[0].faults = options.a_to_b;
    dirs[1].faults = options.b_to_a;
    dirs[0].rng.seed(options.a_to_b.seed * 2 + 0);
    dirs[1].rng.seed(options.b_to_a.seed * 2 + 1);
    if (options.ble) {
      first_event = Clock::now() + options.ble->interval;
      for (auto& dir : dirs) dir.next_event = first_event;
    }
  }

  ~LinkCore() {
    for (auto& end : ends) ::close(end.timer);
  }
  LinkCore(const LinkCore&) = delete;
  LinkCore& operator=(const LinkCore&) = delete;

  // Something for the reader of direction d becomes due at `due`. Caller holds the mutex.
  void due_at(int d, Clock::time_point due) {
    End& reader = ends[1 - d];
    if (reader.reader_until > due) {
      reader.reader_until = due;
      reader.wake_at(due);
    }
  }

  // Caller holds the mutex. The reader of direction d is end 1 - d.
  void deliver(int d, Bytes bytes, Clock::time_point at) {
    End& reader = ends[1 - d];
    if (bytes.empty() || reader.closed || is_cut) return;
    reader.inbox.push_back(std::move(bytes));
    due_at(d, at);
  }

  void cut_locked() {
    if (is_cut) return;
    is_cut = true;
    for (auto& end : ends) end.ended = true;
    notify_all();
  }

  void notify_all() {
    for (auto& cv : room_cv) cv.notify_all();
    for (auto& end : ends) end.wake_at(Clock::time_point{});
    tapped.notify_all();
  }

  // Takes `bytes` from the writer of direction d onto the line at time `at`: applies the cut limit
  // and faults. Caller holds the mutex.
  void carry(int d, ByteView bytes, Clock::time_point at) {
    Direction& dir = dirs[d];
    bool cut_now = false;
    if (dir.faults.cut_after) {
      std::size_t room = *dir.faults.cut_after > dir.carried ? *dir.faults.cut_after - dir.carried : 0;
      if (bytes.size() >= room) {
        bytes = bytes.first(room);
        cut_now = true;
      }
    }
    dir.carried += bytes.size();
    Bytes out = damage(dir, bytes);
    if (dir.faults.delay.count() > 0) {
      auto arrive = at + dir.faults.delay;
      if (!out.empty() && !is_cut) {
        dir.transit.emplace_back(arrive, std::move(out));
        due_at(d, arrive);
      }
    } else {
      deliver(d, std::move(out), at);
    }
    if (cut_now) cut_locked();
  }

  static Bytes damage(Direction& dir, ByteView bytes) {
    const FaultSchedule& f = dir.faults;
    if (f.drop <= 0 && f.corrupt <= 0 && f.duplicate <= 0 && f.garbage <= 0) return Bytes(bytes.begin(), bytes.end());
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::uniform_int_distribution<int> nonzero(1, 255);
    Bytes out;
    out.reserve(bytes.size() + 8);
    if (f.garbage > 0 && chance(dir.rng) < f.garbage) {
      std::uniform_int_distribution<std::size_t> burst(1, std::max<std::size_t>(f.garbage_max, 1));
      for (std::size_t n = burst(dir.rng); n > 0; --n) out.push_back(static_cast<std::uint8_t>(any_byte(dir.rng)));
    }
    for (std::uint8_t b : bytes) {
      if (f.drop > 0 && chance(dir.rng) < f.drop) continue;
      if (f.corrupt > 0 && chance(dir.rng) < f.corrupt) b = static_cast<std::uint8_t>(b ^ nonzero(dir.rng));
      out.push_back(b);
      if (f.duplicate > 0 && chance(dir.rng) < f.duplicate) out.push_back(b);
    }
    return out;
  }

  // The first connection event strictly after `t`.
  Clock::time_point event_after(Clock::time_point t) const {
    const auto interval = options.ble->interval;
    if (t < first_event) return first_event;
    auto passed = (t - first_event) / interval + 1;
    return first_event + passed * interval;
  }

  // Plays every connection event and arrival due by `now`. Caller holds the mutex.
  void advance(Clock::time_point now) {
    if (is_cut) return;
    for (int d = 0; d < 2; ++d) {
      Direction& dir = dirs[d];
      if (options.ble) {
        const BleTiming& ble = *options.ble;
        while (!dir.pending.empty() && dir.next_event <= now && !is_cut) {
          std::size_t offset = 0;
          for (std::size_t k = 0; k < ble.chunks_per_event && offset < dir.pending.size() && !is_cut; ++k) {
            std::size_t n = std::min(ble.chunk_size, dir.pending.size() - offset);
            carry(d, ByteView(dir.pending).subspan(offset, n), dir.next_event);
            offset += n;
          }
          dir.pending.erase(dir.pending.begin(), dir.pending.begin() + static_cast<std::ptrdiff_t>(offset));
          dir.next_event += ble.interval;
        }
        // Events that found nothing to carry are simply gone.
        if (dir.next_event <= now) dir.next_event = event_after(now);
      }
      while (!dir.transit.empty() && dir.transit.front().first <= now && !is_cut) {
        auto at = dir.transit.front().first;
        deliver(d, std::move(dir.transit.front().second), at);
        dir.transit.pop_front();
      }
    }
  }

  // When something next arrives for the reader of direction d, if anything is on its way.
  Clock::time_point next_due(int d) const {
    const Direction& dir = dirs[d];
    Clock::time_point due = Clock::time_point::max();
    if (!dir.transit.empty()) due = dir.transit.front().first;
    if (options.ble && !dir.pending.empty()) {
      auto arrive = dir.next_event + dir.faults.delay;
      due = std::min(due, arrive);
    }
    return due;
  }

  // Waits for the next chunk for end `index` until `deadline`.
  Read read(int index, Clock::time_point deadline, Bytes& out) {
    std::unique_lock lock(mutex);
    End& end = ends[index];
    const int d = 1 - index;
    for (;;) {
      auto now = Clock::now();
      advance(now);
      if (!end.inbox.empty()) {
        out = std::move(end.inbox.front());
        end.inbox.pop_front();
        return Read::chunk;
      }
      if (end.ended) return Read::ended;
      if (now >= deadline) return Read::timeout;
      auto until = std::min(next_due(d), deadline);
      end.reader_until = until;
      if (until == Clock::time_point::max()) {
        end.disarm();
      } else {
        end.wake_at(until);
      }
      lock.unlock();
      // Whoever moves the timer earlier does so under the mutex and before the reader could miss
      // it: a timer that expired while nobody polled stays readable.
      pollfd pfd{end.timer, POLLIN, 0};
      while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
      }
      std::uint64_t expirations = 0;
      [[maybe_unused]] auto got = ::read(end.timer, &expirations, sizeof expirations);
      lock.lock();
      end.reader_until = Clock::time_point::min();
    }
  }

  MemoryLinkOptions options;
  Clock::time_point first_event;
  mutable std::mutex mutex;
  // Each waiter is woken only by what it waits for (the benchmark runs the link for minutes, where
  // needless wake-ups would be most of the CPU time). Cuts and closes wake all.
  std::condition_variable room_cv[2];      // the writer of a direction, waiting for its buffer to drain
  mutable std::condition_variable tapped;  // wait_written(): bytes were written
  Direction dirs[2];
  End ends[2];
  bool is_cut = false;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------

MemoryStream::MemoryStream(std::shared_ptr<detail::LinkCore> core, int index) : _core(std::move(core)), _index(index) {}

MemoryStream::~MemoryStream() { close(); }

void MemoryStream::close() {
  std::lock_guard lock(_core->mutex);
  _core->advance(Clock::now());
  auto& end = _core->ends[_index];
  if (end.closed) return;
  end.closed = true;
  end.ended = true;
  _core->notify_all();
  if (_core->options.close_ends_peer) _core->cut_locked();
}

bool MemoryStream::is_closed() const {
  std::lock_guard lock(_core->mutex);
  return _core->ends[_index].closed;
}

EventSequence MemoryStream::event_source() {
  return EventSequence([core = _core, index = _index]() -> std::optional<Event> {
    Bytes chunk;
    if (core->read(index, Clock::time_point::max(), chunk) != detail::LinkCore::Read::chunk) return std::nullopt;
    return Event{std::move(chunk), {}};
  });
}

std::size_t MemoryStream::write(ByteView buffer) {
  auto& core = *_core;
  std::unique_lock lock(core.mutex);
  core.advance(Clock::now());
  auto& end = core.ends[_index];
  auto broken = [&] { return core.is_cut || end.closed; };
  if (broken()) throw IoError(end.closed ? "stream is closed" : "link is cut");
  if (buffer.empty()) return 0;
  std::size_t accepted = buffer.size();
  if (core.options.ble) {
    const BleTiming& ble = *core.options.ble;
    auto& dir = core.dirs[_index];
    std::size_t limit = ble.buffer_limit();
    if (dir.pending.size() >= limit) {
      // Sleep until the event that brings the buffer down to the low-water mark.
      std::size_t low_water = ble.low_water();
      std::size_t per_event = std::max<std::size_t>(ble.event_bytes(), 1);
      while (!broken() && dir.pending.size() > low_water) {
        std::size_t events = (dir.pending.size() - low_water + per_event - 1) / per_event;
        auto drained_at = dir.next_event + static_cast<Clock::rep>(events - 1) * ble.interval;
        core.room_cv[_index].wait_until(lock, drained_at);
        core.advance(Clock::now());
      }
    }
    if (broken()) throw IoError(end.closed ? "stream is closed" : "link is cut");
    accepted = std::min(accepted, limit - dir.pending.size());
    bool was_empty = dir.pending.empty();
    dir.pending.insert(dir.pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(accepted));
    if (was_empty && accepted != 0) core.due_at(_index, dir.next_event + dir.faults.delay);
  } else {
    if (core.options.max_write != 0) accepted = std::min(accepted, core.options.max_write);
    core.carry(_index, buffer.first(accepted), Clock::now());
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
  return _core->tapped.wait_for(lock, timeout, [&] { return _core->ends[_index].tap.size() >= count; });
}

std::optional<Bytes> MemoryStream::_pop_chunk(Clock::time_point deadline) {
  if (_read_ended) return std::nullopt;
  Bytes chunk;
  switch (_core->read(_index, deadline, chunk)) {
    case detail::LinkCore::Read::chunk:
      return chunk;
    case detail::LinkCore::Read::ended:
      _read_ended = true;
      return std::nullopt;
    case detail::LinkCore::Read::timeout:
      break;
  }
  return std::nullopt;
}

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
      _b(std::make_shared<MemoryStream>(_core, 1)) {}

MemoryLink::~MemoryLink() {
  std::lock_guard lock(_core->mutex);
  _core->cut_locked();
}

void MemoryLink::cut() {
  std::lock_guard lock(_core->mutex);
  _core->advance(Clock::now());
  _core->cut_locked();
}

bool MemoryLink::is_cut() const {
  std::lock_guard lock(_core->mutex);
  _core->advance(Clock::now());
  return _core->is_cut;
}

std::size_t MemoryLink::carried_a_to_b() const {
  std::lock_guard lock(_core->mutex);
  _core->advance(Clock::now());
  return _core->dirs[0].carried;
}

std::size_t MemoryLink::carried_b_to_a() const {
  std::lock_guard lock(_core->mutex);
  _core->advance(Clock::now());
  return _core->dirs[1].carried;
}

}  // namespace sim
