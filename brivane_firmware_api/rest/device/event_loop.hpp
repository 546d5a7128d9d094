#pragma once
// Event loops and the glue between them.
//
// An event loop is an `asio::io_context` run by one thread; asynchronous operations are
// `asio::awaitable<T>` coroutines. On top of that this module gives loop-bound futures and
// tasks, chaining of a future on one loop to a future on another, temporary loops for plain
// threads, a loop thread, a stack of asynchronous clean-up steps, and pinning of an object's
// asynchronous methods to the object's own loop.
//
// g++ 12 destroys some temporaries of a co_await expression twice. Never let an object with a
// destructor (std::function, shared_ptr, a lambda with captures, a Future) be a temporary of a
// co_await expression: build the awaitable in a statement of its own, then co_await it:
//   auto waiting = manager.enter_context(AsyncStep::sync(f), AsyncStep::sync(g));
//   co_await std::move(waiting);
//
// Rules: a future belongs to one loop and is completed only on it; every crossing from another
// thread goes through `asio::post`. Loops must be run through `run_forever`,
// `run_until_complete`, `EventLoopThread` or `TemporaryEventLoop` so that `running_loop()` can
// see them.

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brivane_firmware_api/core/worker_thread.hpp"

namespace asio {
class io_context;
}

namespace brivane_firmware_api {

class Logger;

using EventLoop = asio::io_context;

template <typename T = void>
using Awaitable = asio::awaitable<T>;

// The logger of this module ("brivane.async").
Logger& async_loop_log();

// A task or future that was cancelled, seen by whoever awaits it.
class CancelledError : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

// True for CancelledError and for Asio's "operation aborted" error, which an asynchronous
// operation of a cancelled coroutine ends with.
bool is_cancellation(const std::exception_ptr& error);

// Python-style exception context: the error that was being handled when `error` was raised.
// Only errors derived from std::exception can carry a context.
void set_exception_context(const std::exception_ptr& error, std::exception_ptr context);
std::exception_ptr exception_context(const std::exception_ptr& error);

// ---- loops -------------------------------------------------------------------------------------

// The loop running on this thread, or nullptr.
EventLoop* running_loop();
// The loop installed for this thread (by TemporaryEventLoop), or nullptr.
EventLoop* installed_loop();
// The loop that runs the calling coroutine.
Awaitable<EventLoop*> current_loop();
// True when the calling thread is the one running `loop` right now.
bool is_running_in(EventLoop& loop);

// Runs `loop` on this thread until `stop_loop` is called; handlers that throw are logged.
void run_forever(EventLoop& loop);
// Thread-safe: makes `run_forever` return.
void stop_loop(EventLoop& loop);
// Thread-safe: schedules `fn` on `loop`.
void call_soon_threadsafe(EventLoop& loop, std::function<void()> fn);
// Suspends the calling coroutine for `duration`.
Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// ---- futures and tasks -------------------------------------------------------------------------

namespace detail {

// The loop-bound part of a future that does not depend on its value type.
class FutureCore : public std::enable_shared_from_this<FutureCore> {
 public:
  explicit FutureCore(EventLoop& loop);
  virtual ~FutureCore();
  FutureCore(const FutureCore&) = delete;
  FutureCore& operator=(const FutureCore&) = delete;

  EventLoop& loop() const { return *_loop; }
  bool done() const;
  bool cancelled() const;
  // The error of a done, not cancelled future (nullptr for a result).
  std::exception_ptr exception() const;

  // Thread-safe; acts on the loop. A plain future becomes cancelled at once, a task is asked to
  // stop and becomes cancelled when its coroutine has ended that way.
  virtual void cancel();
  // On the loop only; throws std::logic_error("invalid state") when already done.
  void set_exception(std::exception_ptr error);
  // Called (on the loop) after the value has been stored.
  void finish_with_result();
  // Runs `fn` on the loop once the future is done (scheduled at once when it already is).
  void add_done_callback(std::function<void()> fn);
  // Awaits completion on the future's loop; rethrows its error, CancelledError when cancelled.
  // When the awaiting coroutine is cancelled, the future is cancelled too.
  Awaitable<void> wait();
  // Throws the outcome of a done future (error or CancelledError); nothing for a result.
  void check() const;

 protected:
  // Marks the future cancelled (on the loop); false when already done.
  bool _mark_cancelled();

 private:
  struct Impl;
  void _complete();
  EventLoop* _loop;
  std::unique_ptr<Impl> _impl;
};

template <typename T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T>
class FutureState : public FutureCore {
 public:
  using FutureCore::FutureCore;
  std::optional<Stored<T>> value;
};

// A task: a coroutine spawned on a loop with a cancellation signal.
class TaskCoreBase {
 public:
  TaskCoreBase();
  ~TaskCoreBase();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

template <typename T>
class TaskState : public FutureState<T> {
 public:
  using FutureState<T>::FutureState;
  void cancel() override;
  // Ends the task: stores the outcome of its coroutine.
  void end(std::exception_ptr error) {
    if (this->done()) return;
    if (error && is_cancellation(error)) {
      this->_mark_cancelled();
    } else if (error) {
      this->set_exception(error);
    } else {
      this->finish_with_result();
    }
  }
  TaskCoreBase task;
};

// Spawns `body` on `loop` bound to the task's cancellation signal; `body` stores the outcome.
void spawn_task(EventLoop& loop, Awaitable<void> body, std::shared_ptr<FutureCore> keep_alive,
                TaskCoreBase& task);
// Emits the terminal cancellation of a task (on the task's loop).
void cancel_task(EventLoop& loop, std::shared_ptr<FutureCore> keep_alive, TaskCoreBase& task);

template <typename T>
void TaskState<T>::cancel() {
  cancel_task(this->loop(), this->shared_from_this(), task);
}

// Runs `body` on `loop` and blocks the calling thread until it has ended; rethrows its error.
void run_blocking_on(EventLoop& loop, std::function<Awaitable<void>()> body);

}  // namespace detail

template <typename T>
class Future {
 public:
  Future() = default;
  explicit Future(EventLoop& loop) : _state(std::make_shared<detail::FutureState<T>>(loop)) {}
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : _state(std::move(state)) {}

  bool valid() const { return _state != nullptr; }
  EventLoop& loop() const { return _state->loop(); }
  bool done() const { return _state->done(); }
  bool cancelled() const { return _state->cancelled(); }
  std::exception_ptr exception() const { return _state->exception(); }
  void cancel() const { _state->cancel(); }
  void add_done_callback(std::function<void()> fn) const { _state->add_done_callback(std::move(fn)); }

  // On the future's loop only.
  template <typename U = T>
    requires(!std::is_void_v<U>)
  void set_result(U value) const {
    if (_state->done()) _state->set_exception(nullptr);  // throws "invalid state"
    _state->value.emplace(std::move(value));
    _state->finish_with_result();
  }
  template <typename U = T>
    requires std::is_void_v<U>
  void set_result() const {
    if (_state->done()) _state->set_exception(nullptr);
    _state->value.emplace();
    _state->finish_with_result();
  }
  void set_exception(std::exception_ptr error) const { _state->set_exception(std::move(error)); }

  // The outcome of a done future: its value, its error, or CancelledError.
  T result() const {
    _state->check();
    if constexpr (!std::is_void_v<T>) return *_state->value;
  }

  // co_await future.wait(): the outcome, without blocking the loop.
  Awaitable<T> wait() const {
    auto state = _state;
    co_await state->wait();
    if constexpr (!std::is_void_v<T>) co_return *state->value;
  }

  const std::shared_ptr<detail::FutureState<T>>& state() const { return _state; }

 protected:
  std::shared_ptr<detail::FutureState<T>> _state;
};

// A future whose outcome is that of a coroutine running on its loop. `cancel()` makes the
// coroutine's pending operation end with a cancellation; the task is cancelled once the
// coroutine ended that way (it may catch the cancellation and end otherwise).
template <typename T>
class Task : public Future<T> {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : Future<T>(state) {}
};

// A new pending future bound to `loop`.
template <typename T = void>
Future<T> create_future(EventLoop& loop) {
  return Future<T>(loop);
}

namespace detail {
template <typename T>
Awaitable<void> run_task_body(Awaitable<T> body, std::shared_ptr<TaskState<T>> state) {
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      if (!state->done()) state->value.emplace();
    } else {
      auto value = co_await std::move(body);
      if (!state->done()) state->value.emplace(std::move(value));
    }
  } catch (...) {
    error = std::current_exception();
  }
  state->end(error);
}
}  // namespace detail

// From any thread: starts `body` as a task on `loop`.
template <typename T>
Task<T> create_task(EventLoop& loop, Awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(loop);
  detail::spawn_task(loop, detail::run_task_body<T>(std::move(body), state), state, state->task);
  return Task<T>(state);
}

namespace detail {
void log_unretrieved_task_error(std::exception_ptr error);
}

// From any thread: schedules on `loop` the start of a task running `fn(args...)`. The result is
// dropped; an error is logged.
template <typename Fn, typename... Args>
void call_soon_coroutine(EventLoop& loop, Fn&& fn, Args&&... args) {
  auto task = create_task(loop, std::invoke(std::forward<Fn>(fn), std::forward<Args>(args)...));
  task.add_done_callback([state = task.state()] {
    if (!state->cancelled() && state->exception()) detail::log_unretrieved_task_error(state->exception());
  });
}

// ---- chaining ---------------------------------------------------------------------------------

namespace detail {
template <typename T>
void copy_outcome(const std::shared_ptr<FutureState<T>>& src, const std::shared_ptr<FutureState<T>>& dst) {
  if (dst->done()) return;
  if (src->cancelled()) {
    dst->cancel();
  } else if (src->exception()) {
    dst->set_exception(src->exception());
  } else {
    if constexpr (std::is_copy_constructible_v<Stored<T>>) {
      dst->value.emplace(*src->value);
    } else {
      dst->value.emplace(std::move(*src->value));
    }
    dst->finish_with_result();
  }
}

template <typename T>
void chain(const std::shared_ptr<FutureState<T>>& src, const std::shared_ptr<FutureState<T>>& dst,
           bool propagate_cancel) {
  src->add_done_callback([src, dst] {
    call_soon_threadsafe(dst->loop(), [src, dst] { copy_outcome(src, dst); });
  });
  if (propagate_cancel) {
    std::weak_ptr<FutureState<T>> weak_src = src;
    dst->add_done_callback([weak_src, dst] {
      if (!dst->cancelled()) return;
      if (auto s = weak_src.lock()) s->cancel();
    });
  }
}
}  // namespace detail

// Call on the loop that runs `src`. When `src` is done, `dst` receives its outcome on `dst`'s loop
// (nothing happens when `dst` was cancelled already); when `dst` is cancelled, `src` is
// cancelled on its own loop without waiting for that to finish. Returns `src`.
template <typename T>
Future<T> chain_future_threadsafe(Future<T> src, Future<T> dst) {
  detail::chain(src.state(), dst.state(), true);
  return src;
}
// The same for an asynchronous operation, started as a task on `src_loop`.
template <typename T>
Task<T> chain_future_threadsafe(EventLoop& src_loop, Awaitable<T> src, Future<T> dst) {
  Task<T> task = create_task(src_loop, std::move(src));
  detail::chain(task.state(), dst.state(), true);
  return task;
}

// Runs the task made by `start` on `src_loop` and gives its outcome to the calling coroutine.
// Cancelling the caller cancels the task and then waits until the task has really ended.
namespace detail {
template <typename T>
Awaitable<void> await_into(Future<T> future, std::optional<Stored<T>>& value) {
  if constexpr (std::is_void_v<T>) {
    co_await future.wait();
    value.emplace();
  } else {
    value.emplace(co_await future.wait());
  }
}
template <typename T>
Awaitable<void> await_into(Awaitable<T> body, std::optional<Stored<T>>& value) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    value.emplace();
  } else {
    value.emplace(co_await std::move(body));
  }
}
}  // namespace detail

// Runs the task made by `start` on `src_loop` and gives its outcome to the calling coroutine.
// Cancelling the caller cancels the task and then waits until the task has really ended.
// (g++ 12 may destroy the temporaries of a co_await expression twice: awaitables with
// arguments are built in a statement of their own first, here and wherever coroutines are used.)
template <typename T>
Awaitable<T> chain_coro_threadsafe(std::function<Future<T>()> start, EventLoop& src_loop) {
  EventLoop* caller = co_await current_loop();
  std::optional<detail::Stored<T>> value;
  std::exception_ptr error;
  Future<T> result;
  Future<T> completion;
  if (caller == &src_loop) {
    result = start();
  } else {
    result = Future<T>(*caller);
    completion = Future<T>(*caller);
    call_soon_threadsafe(src_loop, [start = std::move(start), result, completion] {
      try {
        Future<T> task = start();
        detail::chain(task.state(), result.state(), true);
        detail::chain(task.state(), completion.state(), false);  // a shielded view of the task
      } catch (...) {
        auto start_error = std::current_exception();
        call_soon_threadsafe(result.loop(), [start_error, result, completion] {
          for (const Future<T>* f : {&result, &completion}) {
            if (f->done()) continue;
            if (is_cancellation(start_error)) {
              f->cancel();
            } else {
              f->set_exception(start_error);
            }
          }
        });
      }
    });
  }

  bool caller_cancelled = false;
  try {
    auto waiting = detail::await_into<T>(result, value);
    co_await std::move(waiting);
  } catch (...) {
    error = std::current_exception();
    caller_cancelled = completion.valid() && is_cancellation(error) && !completion.done();
  }
  if (caller_cancelled) {
    // The far side may need a moment to clean up: end only once it has.
    co_await asio::this_coro::reset_cancellation_state();
    error = nullptr;
    try {
      auto waiting = detail::await_into<T>(completion, value);
      co_await std::move(waiting);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (completion.valid()) {
    result.cancel();
    completion.cancel();
  }
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// ---- loops for plain threads --------------------------------------------------------------------

// A loop for the current thread, to run asynchronous operations to completion from plain code.
// On the main thread: the installed loop (created and installed when there is none); it stays
// installed afterwards. On any other thread: a new loop, installed for the scope only.
class TemporaryEventLoop {
 public:
  // Throws std::logic_error("temporary event loops are not available when an event loop is
  // already running!").
  TemporaryEventLoop();
  ~TemporaryEventLoop();
  TemporaryEventLoop(const TemporaryEventLoop&) = delete;
  TemporaryEventLoop& operator=(const TemporaryEventLoop&) = delete;

  EventLoop& loop() { return *_loop; }

  // Runs the loop until `body` has ended; gives its result or raises its error.
  template <typename T>
  T run_until_complete(Awaitable<T> body) {
    Task<T> task = create_task(*_loop, std::move(body));
    _run_until_done(*task.state());
    return task.result();
  }

 private:
  void _run_until_done(detail::FutureCore& future);
  std::shared_ptr<EventLoop> _owned;
  EventLoop* _loop = nullptr;
  bool _uninstall = false;
};

inline TemporaryEventLoop temporary_event_loop() { return {}; }

// Runs `body` to completion on a temporary loop of the calling thread.
template <typename T>
T run_until_complete(Awaitable<T> body) {
  TemporaryEventLoop tmp;
  return tmp.run_until_complete(std::move(body));
}

// A thread running an event loop installed as that thread's loop. The constructor returns once
// the thread has it; the destructor stops the loop and joins the thread. A handler on the loop
// may stop or destroy its EventLoopThread: the loop then ends after that handler.
class EventLoopThread {
 public:
  explicit EventLoopThread(std::string name = "event-loop");
  ~EventLoopThread();
  EventLoopThread(const EventLoopThread&) = delete;
  EventLoopThread& operator=(const EventLoopThread&) = delete;

  // How long stop() waits for a handler still running before it leaves the thread running.
  static constexpr std::chrono::milliseconds STOP_TIMEOUT{std::chrono::seconds(5)};

  EventLoop& loop() { return *_loop; }
  std::thread::id thread_id() const { return _thread.id(); }
  // Stops the loop and joins the thread, waiting at most STOP_TIMEOUT; idempotent. From the loop's
  // own thread it only stops the loop.
  void stop();

 private:
  std::string _name;
  std::shared_ptr<EventLoop> _owned;  // shared with the thread, which may outlive this object
  EventLoop* _loop = nullptr;
  WorkerThread _thread;
};

inline EventLoopThread event_loop_thread(std::string name = "event-loop") { return EventLoopThread(std::move(name)); }

// ---- asynchronous clean-up stack ---------------------------------------------------------------

// One step of AsyncCleanupManager: an asynchronous operation with the names that its log line
// shows ("<>" when not known).
struct AsyncStep {
  std::function<Awaitable<void>()> run;
  std::string module_name = "<>";
  std::string function_name = "<>";

  static AsyncStep of(std::function<Awaitable<void>()> fn, std::string module_name = "<>",
                      std::string function_name = "<>");
  // A plain callable, called on the loop.
  static AsyncStep sync(std::function<void()> fn, std::string module_name = "<>",
                        std::string function_name = "<>");
  // An already started operation.
  static AsyncStep awaiting(Future<void> future, std::string module_name = "<>",
                            std::string function_name = "<>");
};

class AsyncCleanupManager {
 public:
  // Performs `enter`; pushes `cleanup` only when that succeeded.
  Awaitable<void> enter_context(AsyncStep enter, AsyncStep cleanup);
  void add_cleanup_callback(AsyncStep cleanup);
  // Pops and performs every step, last pushed first. A failing step is logged and the rest still
  // run; then the error of the last failing step performed is raised, with the earlier failure
  // as its context (exception_context).
  Awaitable<void> cleanup();
  std::size_t size() const { return _stack.size(); }

 private:
  std::vector<AsyncStep> _stack;
};

// ---- pinning -----------------------------------------------------------------------------------

// Base of objects that own an event loop and whose asynchronous methods must run on it.
// A pinned method comes in two forms: a blocking one for plain threads (`_intercept_blocking`)
// and an awaitable one for coroutines on any loop (`_intercept`).
class PinCoroutinesToLoopMixin {
 public:
  virtual ~PinCoroutinesToLoopMixin() = default;

 protected:
  // The object's loop; nullptr is a programming error ("object must define an event loop!").
  virtual EventLoop* _get_own_loop() = 0;

  // From a thread with no running loop: runs `method` on the own loop and blocks until it ended.
  template <typename T>
  T _intercept_blocking(std::string_view qualname, std::function<Awaitable<T>()> method) {
    EventLoop& own = _checked_loop();
    _log_blocking(own, qualname);
    std::optional<detail::Stored<T>> value;
    detail::run_blocking_on(own, [&value, method = std::move(method)]() -> Awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await method();
        value.emplace();
      } else {
        value.emplace(co_await method());
      }
    });
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  // From a coroutine: on the own loop the plain method; from another loop through
  // chain_coro_threadsafe (cancelling the caller cancels the method and waits for its end).
  template <typename T>
  Awaitable<T> _intercept(std::string qualname, std::function<Awaitable<T>()> method) {
    EventLoop& own = _checked_loop();
    EventLoop* caller = co_await current_loop();
    std::optional<detail::Stored<T>> value;
    if (caller == &own) {
      auto waiting = detail::await_into<T>(method(), value);
      co_await std::move(waiting);
    } else {
      _log_other_loop(qualname);
      std::function<Future<T>()> start = [&own, method = std::move(method)]() -> Future<T> {
        return create_task(own, method());
      };
      auto chained = chain_coro_threadsafe<T>(std::move(start), own);
      auto waiting = detail::await_into<T>(std::move(chained), value);
      co_await std::move(waiting);
    }
    if constexpr (!std::is_void_v<T>) co_return std::move(*value);
  }

 private:
  EventLoop& _checked_loop();
  void _log_blocking(EventLoop& own, std::string_view qualname);
  void _log_other_loop(std::string_view qualname);
};

}  // namespace brivane_firmware_api
