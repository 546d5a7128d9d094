#pragma once
// The concurrency vocabulary of the device link: event sources and their
// sequences, the consumer thread, the timer thread, the acquire-once flag, and
// the byte-stream interface with its receive accumulator.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "brivane_firmware_api/core/blocking_queue.hpp"
#include "brivane_firmware_api/core/bytes.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"

namespace brivane_firmware_api {

// One event of a source: data and meta-data. An empty meta stands for "absent".
struct Event {
  Bytes data;
  std::string meta;

  bool operator==(const Event&) const = default;
};

// A queue of events; std::nullopt is the end marker.
using EventQueue = BlockingQueue<std::optional<Event>>;

// The blocking sequence of a source's events. `next()` blocks until the next event and
// returns std::nullopt once the source has ended (and on every call after that).
class EventSequence {
 public:
  using NextFn = std::function<std::optional<Event>()>;

  EventSequence() = default;
  explicit EventSequence(NextFn next) : _next(std::move(next)) {}

  // A sequence that takes events off `queue` until the end marker.
  static EventSequence from_queue(std::shared_ptr<EventQueue> queue);

  std::optional<Event> next();

  class iterator {
   public:
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(EventSequence* seq) : _seq(seq) { ++*this; }
    const Event& operator*() const { return *_current; }
    const Event* operator->() const { return &*_current; }
    iterator& operator++() {
      _current = _seq->next();
      if (!_current) _seq = nullptr;
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& other) const { return _seq == other._seq; }

   private:
    EventSequence* _seq = nullptr;
    std::optional<Event> _current;
  };
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  NextFn _next;
  bool _ended = false;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual void start() = 0;
  // Shuts the source down; its sequence then ends. Safe to call several times, from any thread.
  virtual void close() = 0;
  // The source's event sequence. A source has one consumer; call this once.
  virtual EventSequence event_source() = 0;
};

// Lets exactly one caller through, across threads.
class OneShotSemaphore {
 public:
  bool acquire() { return !_taken.exchange(true); }

 private:
  std::atomic<bool> _taken{false};
};

// Drains one event source into a callback or a queue, on a thread of its own. The callbacks may
// destroy the consumer (or what owns it); the thread then runs to the sequence's end on its own.
class EventConsumerThread {
 public:
  using Callback = std::function<void(const Event&)>;
  using ShutdownCallback = std::function<void()>;

  // `put_end_marker`: put the end marker (std::nullopt) on `queue` when the sequence ends.
  EventConsumerThread(EventSource& source, Callback callback, std::shared_ptr<EventQueue> queue = nullptr,
                      ShutdownCallback shutdown_callback = nullptr, bool put_end_marker = false);
  // Waits for the sequence's end at most STOP_TIMEOUT (the source should be closed by then), then
  // leaves the thread to end on its own.
  ~EventConsumerThread();
  EventConsumerThread(const EventConsumerThread&) = delete;
  EventConsumerThread& operator=(const EventConsumerThread&) = delete;

  static constexpr std::chrono::milliseconds STOP_TIMEOUT{std::chrono::seconds(5)};

  // Takes the source's sequence and starts draining it.
  void start();
  // Waits for the thread to end (the source's sequence must end for that). Does nothing on the
  // thread itself.
  void join();
  // Waits at most `timeout` for the sequence's end (and the shutdown callback); true when it came.
  // False at once on the thread itself.
  bool join_for(std::chrono::milliseconds timeout);

 private:
  struct Shared;

  EventSource& _source;
  std::shared_ptr<Shared> _shared;
  WorkerThread _thread;
};

// Calls callbacks after a delay, on one timer thread. Timers with equal deadlines fire in the
// order they were armed. Callbacks must only hand work to other threads; an error they raise is
// logged and swallowed.
class TimeoutManager {
 public:
  using TimerId = std::uint64_t;

  TimeoutManager();
  // Stops the thread (waiting at most STOP_TIMEOUT for a callback that is running). A timer callback
  // may destroy the manager; its thread then ends after that callback.
  ~TimeoutManager();
  TimeoutManager(const TimeoutManager&) = delete;
  TimeoutManager& operator=(const TimeoutManager&) = delete;

  static constexpr std::chrono::milliseconds STOP_TIMEOUT{std::chrono::seconds(5)};

  void start();
  // Arms a timer; the delay counts from this call. Timers with equal deadlines fire in arming order.
  TimerId add(double delay_s, std::function<void()> callback);
  // Disarms a timer that has not fired yet and drops its callback; false when it already fired (or
  // is firing), was cancelled, or never existed. The thread is not woken for this: it skips the
  // timer when its deadline comes, so a busy link that cancels nearly every timer it arms costs the
  // thread a wake-up only when a timer really fires or the earliest deadline passes.
  bool cancel(TimerId id);
  // Asks the thread to stop and returns at once; no armed timer fires any more.
  void shutdown();
  // Waits for the thread to end. Does nothing from a timer callback.
  void join();

 private:
  struct Shared;  // what the thread uses: it may outlive the manager

  std::shared_ptr<Shared> _shared;
  WorkerThread _thread;
};

// A source of received byte chunks (events with non-empty data and absent meta) with a paced write.
class ByteStream : public EventSource {
 public:
  // Accepts as much of `buffer` as the stream can take without piling up too many bytes in the
  // device's output buffer; may block briefly; may accept fewer bytes than offered. Throws IoError
  // when the stream has failed or is closed.
  virtual std::size_t write(ByteView buffer) = 0;
};

// Receive buffer over a byte stream's event sequence. Indexing is relative to the first held byte.
class ByteStreamAccumulator {
 public:
  static constexpr std::size_t INITIAL_CAPACITY = 1024;

  explicit ByteStreamAccumulator(EventSequence& sequence);

  // Blocks until at least `n` bytes are held; throws EndOfStream when the sequence ends first.
  void wait(std::size_t n);
  std::size_t size() const { return _count; }
  std::size_t capacity() const { return _buffer.size(); }
  void discard(std::size_t count);
  std::uint8_t operator[](std::size_t index) const { return _buffer[_offset + index]; }
  // The held bytes from `from` up to (not including) `to`.
  ByteView slice(std::size_t from, std::size_t to) const { return ByteView(_buffer).subspan(_offset + from, to - from); }

 private:
  void _append(ByteView chunk);

  EventSequence& _sequence;
  Bytes _buffer;
  std::size_t _count = 0;
  std::size_t _offset = 0;
};

}  // namespace brivane_firmware_api
