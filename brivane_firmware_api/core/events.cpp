#include "brivane_firmware_api/core/events.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

namespace {
Logger& async_log() { return get_logger("brivane.async"); }
}  // namespace

EventSequence EventSequence::from_queue(std::shared_ptr<EventQueue> queue) {
  return EventSequence([queue = std::move(queue)]() { return queue->pop(); });
}

std::optional<Event> EventSequence::next() {
  if (_ended || !_next) return std::nullopt;
  auto item = _next();
  if (!item) _ended = true;
  return item;
}

// ---------------------------------------------------------------------------------------------

// What the consumer thread uses; shared, so that a thread left running never reaches a freed consumer.
struct EventConsumerThread::Shared {
  Callback callback;
  std::shared_ptr<EventQueue> queue;
  ShutdownCallback shutdown_callback;
  bool put_end_marker;

  void run(EventSequence sequence) {
    try {
      while (auto event = sequence.next()) {
        if (callback) {
          try {
            callback(*event);
          } catch (...) {
            log_exception(async_log(), LogLevel::error, "Exception in event consumer callback");
          }
        } else if (queue) {
          queue->push(std::move(*event));
        }
      }
    } catch (...) {
      async_log().error("event sequence failed: {}", exception_to_oneliner(std::current_exception()));
    }
    end();
  }

  void end() {
    async_log().debug("consumer shutting down!");
    if (put_end_marker && queue) queue->push(std::nullopt);
    if (shutdown_callback) {
      try {
        shutdown_callback();
      } catch (...) {
        async_log().error("Exception in consumer shutdown callback: {}",
                          exception_to_oneliner(std::current_exception()));
      }
    }
  }
};

EventConsumerThread::EventConsumerThread(EventSource& source, Callback callback, std::shared_ptr<EventQueue> queue,
                                         ShutdownCallback shutdown_callback, bool put_end_marker)
    : _source(source),
      _shared(std::make_shared<Shared>(
          Shared{std::move(callback), std::move(queue), std::move(shutdown_callback), put_end_marker})) {}

// The thread's own bounded stop: it waits for the sequence's end at most STOP_TIMEOUT.
EventConsumerThread::~EventConsumerThread() = default;

void EventConsumerThread::start() {
  EventSequence sequence = _source.event_source();
  // A failure that escapes the loop (the logging itself) still ends the consumer its normal way:
  // the end marker and the shutdown callback, so that nobody waits for events that never come.
  _thread.start(
      "event-consumer",
      [shared = _shared, sequence = std::move(sequence)](std::stop_token) mutable { shared->run(std::move(sequence)); },
      {.on_failure = [shared = _shared](std::exception_ptr) { shared->end(); }, .stop_timeout = STOP_TIMEOUT});
}

void EventConsumerThread::join() { _thread.join(); }

bool EventConsumerThread::join_for(std::chrono::milliseconds timeout) { return _thread.wait_for(timeout); }

// ---------------------------------------------------------------------------------------------

// What the timer thread uses; shared, so that a timer callback may destroy the manager.
struct TimeoutManager::Shared {
  using Clock = std::chrono::steady_clock;
  struct Armed {
    Clock::time_point deadline;
    std::uint64_t number;
    // Heap order: the earliest deadline, then the first armed, on top.
    bool operator>(const Armed& o) const {
      return deadline != o.deadline ? deadline > o.deadline : number > o.number;
    }
  };

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Armed> armed;  // a heap, see Armed::operator>; may hold cancelled timers
  std::unordered_map<TimerId, std::function<void()>> callbacks;  // the timers still armed
  std::uint64_t arming_number = 0;
  bool stopping = false;

  void run();
  void drop_all();
};

TimeoutManager::TimeoutManager() : _shared(std::make_shared<Shared>()) {}

// The thread's bounded stop follows: it waits at most STOP_TIMEOUT for a callback still running.
TimeoutManager::~TimeoutManager() { shutdown(); }

void TimeoutManager::start() {
  // A failure of the thread itself drops every armed timer, as a shutdown does.
  _thread.start(
      "timeouts", [shared = _shared](std::stop_token) { shared->run(); },
      {.on_failure = [shared = _shared](std::exception_ptr) { shared->drop_all(); },
       .stop_timeout = STOP_TIMEOUT});
}

TimeoutManager::TimerId TimeoutManager::add(double delay_s, std::function<void()> callback) {
  using Clock = Shared::Clock;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay_s));
  auto& s = *_shared;
  bool earliest;
  std::uint64_t number;
  {
    std::lock_guard lock(s.mutex);
    number = ++s.arming_number;
    if (s.stopping) return number;
    s.callbacks.emplace(number, std::move(callback));
    s.armed.push_back(Shared::Armed{deadline, number});
    std::push_heap(s.armed.begin(), s.armed.end(), std::greater<>());
    earliest = s.armed.front().number == number;
  }
  // The thread already wakes for an earlier deadline and then looks at the rest; waking it for a
  // later one would cost a wake-up per timer (a busy link arms one per packet).
  if (earliest) s.cv.notify_one();
  return number;
}

bool TimeoutManager::cancel(TimerId id) {
  auto& s = *_shared;
  std::function<void()> dropped;  // destroyed outside the lock: its captures may take locks
  std::lock_guard lock(s.mutex);
  auto it = s.callbacks.find(id);
  if (it == s.callbacks.end()) return false;
  dropped = std::move(it->second);
  s.callbacks.erase(it);
  return true;
}

void TimeoutManager::shutdown() {
  {
    std::lock_guard lock(_shared->mutex);
    _shared->stopping = true;
  }
  _shared->cv.notify_all();
}

void TimeoutManager::join() { _thread.join(); }

void TimeoutManager::Shared::run() {
  std::unique_lock lock(mutex);
  while (!stopping) {
    if (armed.empty()) {
      cv.wait(lock);
      continue;
    }
    auto deadline = armed.front().deadline;
    auto found = callbacks.find(armed.front().number);
    if (found != callbacks.end() && deadline > Clock::now()) {
      cv.wait_until(lock, deadline);
      continue;
    }
    std::pop_heap(armed.begin(), armed.end(), std::greater<>());
    armed.pop_back();
    if (found == callbacks.end()) continue;  // cancelled
    auto callback = std::move(found->second);
    callbacks.erase(found);
    lock.unlock();
    try {
      callback();
    } catch (...) {
      async_log().error("Exception in timer callback: {}", exception_to_oneliner(std::current_exception()));
    }
    callback = nullptr;  // whatever it holds goes before the lock is taken again
    lock.lock();
  }
  lock.unlock();
  drop_all();
  async_log().debug("timeout thread shutting down!");
}

void TimeoutManager::Shared::drop_all() {
  // Armed timers are dropped outside the lock: their callbacks' captures may take locks of their own.
  std::unordered_map<TimerId, std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex);
    stopping = true;
    armed.clear();
    dropped.swap(callbacks);
  }
  dropped.clear();
}

// ---------------------------------------------------------------------------------------------

ByteStreamAccumulator::ByteStreamAccumulator(EventSequence& sequence)
    : _sequence(sequence), _buffer(INITIAL_CAPACITY) {}

void ByteStreamAccumulator::wait(std::size_t n) {
  while (_count < n) {
    auto event = _sequence.next();
    if (!event) throw EndOfStream();
    _append(event->data);
  }
}

void ByteStreamAccumulator::discard(std::size_t count) {
  count = std::min(count, _count);
  _offset += count;
  _count -= count;
  if (_count == 0) _offset = 0;
}

void ByteStreamAccumulator::_append(ByteView chunk) {
  if (chunk.empty()) return;
  if (_offset != 0) {
    std::memmove(_buffer.data(), _buffer.data() + _offset, _count);
    _offset = 0;
  }
  std::size_t capacity = _buffer.size();
  while (_count + chunk.size() > capacity) capacity *= 2;
  if (capacity != _buffer.size()) _buffer.resize(capacity);
  std::memcpy(_buffer.data() + _count, chunk.data(), chunk.size());
  _count += chunk.size();
}

}  // namespace brivane_firmware_api
