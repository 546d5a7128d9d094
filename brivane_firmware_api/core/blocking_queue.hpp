/*
 * Passes items between threads through a deque guarded by one mutex, with a condition variable for
 * consumers that wait. Emptiness check and removal share one lock hold, so two consumers cannot
 * take the same item.
 */
#pragma once
// A FIFO shared between threads: any number of producers, blocking consumers.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace brivane_firmware_api {

template <typename T>
class BlockingQueue {
 public:
  void push(T item) {
    {
      std::lock_guard lock(_mutex);
      _items.push_back(std::move(item));
    }
    // Notifying after the lock is released spares the woken consumer from blocking on a mutex the
    // producer still holds.
    _cv.notify_one();
  }

  T pop() {
    std::unique_lock lock(_mutex);
    _cv.wait(lock, [&] { return !_items.empty(); });
    return _take();
  }

  std::optional<T> try_pop() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) return std::nullopt;
    return _take();
  }

  template <typename Rep, typename Period>
  std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(_mutex);
    if (!_cv.wait_for(lock, timeout, [&] { return !_items.empty(); })) return std::nullopt;
    return _take();
  }

  std::size_t size() const {
    std::lock_guard lock(_mutex);
    return _items.size();
  }
  bool empty() const { return size() == 0; }

 private:
  // The caller must hold the mutex and have seen an item, because front() on an empty deque is
  // undefined.
  T _take() {
    T item = std::move(_items.front());
    _items.pop_front();
    return item;
  }

  mutable std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<T> _items;
};

}  // namespace brivane_firmware_api
