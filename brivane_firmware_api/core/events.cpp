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

EventConsumerThread::EventConsumerThread(EventSource& source, Callback callback, std::shared_ptr<EventQueue> queue,
                                         ShutdownCallback shutdown_callback, bool put_end_marker)
    : _source(source),
      _callback(std::move(callback)),
      _queue(std::move(queue)),
      _shutdown_callback(std::move(shutdown_callback)),
      _put_end_marker(put_end_marker) {}

EventConsumerThread::~EventConsumerThread() { join(); }

void EventConsumerThread::start() {
  _thread = std::thread([this] {
    set_thread_name("event-consumer");
    _run();
  });
}

void EventConsumerThread::join() {
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

void EventConsumerThread::_run() {
  try {
    EventSequence sequence = _source.event_source();
    while (auto event = sequence.next()) {
      if (_callback) {
        try {
          _callback(*event);
        } catch (...) {
          log_exception(async_log(), LogLevel::error, "Exception in event consumer callback");
        }
      } else if (_queue) {
        _queue->push(std::move(*event));
      }
    }
  } catch (...) {
    async_log().error("event sequence failed: {}", exception_to_oneliner(std::current_exception()));
  }
  async_log().debug("consumer shutting down!");
  if (_put_end_marker && _queue) _queue->push(std::nullopt);
  if (_shutdown_callback) {
    try {
      _shutdown_callback();
    } catch (...) {
      async_log().error("Exception in consumer shutdown callback: {}",
                        exception_to_oneliner(std::current_exception()));
    }
  }
}

// ---------------------------------------------------------------------------------------------

TimeoutManager::~TimeoutManager() {
  shutdown();
  join();
}

void TimeoutManager::start() {
  _thread = std::thread([this] {
    set_thread_name("timeouts");
    _run();
  });
}

TimeoutManager::TimerId TimeoutManager::add(double delay_s, std::function<void()> callback) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay_s));
  bool earliest;
  std::uint64_t number;
  {
    std::lock_guard lock(_mutex);
    number = ++_arming_number;
    if (_stopping) return number;
    _callbacks.emplace(number, std::move(callback));
    _armed.push_back(Armed{deadline, number});
    std::push_heap(_armed.begin(), _armed.end(), std::greater<>());
    earliest = _armed.front().number == number;
  }
  // The thread already wakes for an earlier deadline and then looks at the rest; waking it for a
  // later one would cost a wake-up per timer (a busy link arms one per packet).
  if (earliest) _cv.notify_one();
  return number;
}

bool TimeoutManager::cancel(TimerId id) {
  std::function<void()> dropped;  // destroyed outside the lock: its captures may take locks
  std::lock_guard lock(_mutex);
  auto it = _callbacks.find(id);
  if (it == _callbacks.end()) return false;
  dropped = std::move(it->second);
  _callbacks.erase(it);
  return true;
}

void TimeoutManager::shutdown() {
  {
    std::lock_guard lock(_mutex);
    _stopping = true;
  }
  _cv.notify_all();
}

void TimeoutManager::join() {
  if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

void TimeoutManager::_run() {
  try {
    std::unique_lock lock(_mutex);
    while (!_stopping) {
      if (_armed.empty()) {
        _cv.wait(lock);
        continue;
      }
      auto deadline = _armed.front().deadline;
      auto found = _callbacks.find(_armed.front().number);
      if (found != _callbacks.end() && deadline > Clock::now()) {
        _cv.wait_until(lock, deadline);
        continue;
      }
      std::pop_heap(_armed.begin(), _armed.end(), std::greater<>());
      _armed.pop_back();
      if (found == _callbacks.end()) continue;  // cancelled
      auto callback = std::move(found->second);
      _callbacks.erase(found);
      lock.unlock();
      try {
        callback();
      } catch (...) {
        async_log().error("Exception in timer callback: {}", exception_to_oneliner(std::current_exception()));
      }
      callback = nullptr;  // whatever it holds goes before the lock is taken again
      lock.lock();
    }
  } catch (...) {
    async_log().error("timeout thread failed: {}", exception_to_oneliner(std::current_exception()));
  }
  // Armed timers are dropped outside the lock: their callbacks' captures may take locks of their own.
  std::unordered_map<TimerId, std::function<void()>> dropped;
  {
    std::lock_guard lock(_mutex);
    _armed.clear();
    dropped.swap(_callbacks);
  }
  dropped.clear();
  async_log().debug("timeout thread shutting down!");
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
