#pragma once
// The outcome of work running on another thread: a value or an error, waited for from any
// thread, with done callbacks run in the order they were registered. The BLE work executor hands
// these out for its jobs; progress reporting of the GUI toolkit hangs on the same callbacks.
//
//   JobFuture<int> future;                          // pending
//   future.add_done_callback([](const JobFuture<int>& f) { ... });
//   future.set_result(42);                          // runs the callbacks on this thread
//   int v = future.result();                        // waits; rethrows the job's error
//
// Unlike std::future it can be copied (all copies share one outcome) and tells its callbacks,
// which a pool thread must be able to run without waiting for a consumer.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

template <typename T>
class JobFuture {
 public:
  using Callback = std::function<void(const JobFuture&)>;

  JobFuture() : _state(std::make_shared<State>()) {}

  bool done() const {
    std::lock_guard lock(_state->mutex);
    return _state->done;
  }

  // Waits until done.
  void wait() const {
    std::unique_lock lock(_state->mutex);
    _state->cv.wait(lock, [&] { return _state->done; });
  }
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(_state->mutex);
    return _state->cv.wait_for(lock, timeout, [&] { return _state->done; });
  }

  // Waits; the job's value, or its error rethrown.
  decltype(auto) result() const {
    wait();
    if (_state->error) std::rethrow_exception(_state->error);
    if constexpr (std::is_void_v<T>) {
      return;
    } else {
      return static_cast<const T&>(*_state->value);
    }
  }

  // Waits; the job's error, nullptr for a value.
  std::exception_ptr exception() const {
    wait();
    return _state->error;
  }

  // Runs `callback` once the future is done: on the thread that completes it, or at once on the
  // calling thread when it already is. Callbacks run in registration order; one that throws does
  // not keep the others from running (what it threw is logged: the outcome is already set).
  void add_done_callback(Callback callback) const {
    {
      std::lock_guard lock(_state->mutex);
      // While the completing thread still runs earlier callbacks, this one queues behind them.
      if (!_state->done || _state->dispatching) {
        _state->callbacks.push_back(std::move(callback));
        return;
      }
    }
    _run(callback);
  }

  template <typename U = T>
    requires(!std::is_void_v<U>)
  void set_result(U value) const {
    _finish([&] { _state->value.emplace(std::move(value)); });
  }
  template <typename U = T>
    requires std::is_void_v<U>
  void set_result() const {
    _finish([] {});
  }
  void set_exception(std::exception_ptr error) const {
    if (!error) throw std::invalid_argument("JobFuture::set_exception needs an error");
    _finish([&] { _state->error = std::move(error); });
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<Callback> callbacks;
    bool dispatching = false;  // the completing thread runs the callbacks
  };

  template <typename Store>
  void _finish(Store&& store) const {
    {
      std::lock_guard lock(_state->mutex);
      if (_state->done) throw std::logic_error("JobFuture: outcome already set");
      store();
      _state->done = true;
      _state->dispatching = true;
    }
    _state->cv.notify_all();
    while (true) {
      std::vector<Callback> callbacks;
      {
        std::lock_guard lock(_state->mutex);
        if (_state->callbacks.empty()) {
          _state->dispatching = false;
          return;
        }
        callbacks.swap(_state->callbacks);
      }
      for (auto& callback : callbacks) _run(callback);
    }
  }

  void _run(const Callback& callback) const {
    try {
      callback(*this);
    } catch (...) {
      log_exception(get_logger("brivane.async"), LogLevel::error, "exception calling a future's done callback");
    }
  }

  std::shared_ptr<State> _state;
};

}  // namespace brivane_firmware_api
