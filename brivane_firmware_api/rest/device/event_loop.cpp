/*
 * Provides loop-bound futures, cancellable tasks and several ways of running a loop, on top of
 * asio::io_context. Thread-local pointers record which loop a thread is running and which is
 * installed for it, and blocking entry points use the former to refuse calls that would stall a
 * loop. A future is settled once, by a result, an error or a cancellation; waiting coroutines and
 * callbacks are then posted, not called in place. Cancelling a task emits an Asio signal into its
 * coroutine, and the future settles when that coroutine ends. The clean-up stack and the pinning
 * checks at the end build on these coroutines and loop pointers.
 */
#include "brivane_firmware_api/rest/device/event_loop.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>

#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

Logger& async_loop_log() {
  static Logger& log = get_logger("brivane.async");
  return log;
}

// A task cancelled during sleep_for fails with a system_error carrying operation_aborted, not with
// CancelledError; accepting both lets TaskState::end mark that task cancelled instead of failed.
bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const CancelledError&) {
    return true;
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// ---- exception context --------------------------------------------------------------------------

namespace {

// Gives an exception object an identity for lookups. The address is compared, not dereferenced,
// after the catch block ends, and the caller's exception_ptr keeps the object alive meanwhile.
const std::exception* exception_address(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// Bounded: contexts are only looked at right after the error was raised.
struct ContextTable {
  static constexpr std::size_t CAPACITY = 64;
  std::mutex mutex;
  // Pairs of error and context. Holding the error itself keeps its address from being reused by a
  // new exception while the entry exists, which would otherwise give a false match.
  std::deque<std::pair<std::exception_ptr, std::exception_ptr>> entries;
};

ContextTable& context_table() {
  static ContextTable table;
  return table;
}

}  // namespace

void set_exception_context(const std::exception_ptr& error, std::exception_ptr context) {
  // Null errors and those not derived from std::exception have no address to search by, so they
  // are not recorded.
  if (exception_address(error) == nullptr) return;
  auto& table = context_table();
  std::lock_guard lock(table.mutex);
  table.entries.emplace_back(error, std::move(context));
  // The 65th entry pushes out the oldest, whose context can then no longer be found.
  if (table.entries.size() > ContextTable::CAPACITY) table.entries.pop_front();
}

std::exception_ptr exception_context(const std::exception_ptr& error) {
  const std::exception* address = exception_address(error);
  if (address == nullptr) return nullptr;
  auto& table = context_table();
  std::lock_guard lock(table.mutex);
  // Newest first, so when an error was given a context twice the later one wins.
  for (auto it = table.entries.rbegin(); it != table.entries.rend(); ++it) {
    if (exception_address(it->first) == address) return it->second;
  }
  return nullptr;
}

// ---- loops -------------------------------------------------------------------------------------

namespace {

thread_local EventLoop* t_running_loop = nullptr;
thread_local EventLoop* t_installed_loop = nullptr;

// The main thread is the one that loads the program.
const std::thread::id g_main_thread_id = std::this_thread::get_id();
std::shared_ptr<EventLoop> g_main_loop;  // the main thread's installed loop, kept for good

// Marks a loop as running on this thread for the lifetime of the object. Restoring the previous
// value, not nullptr, keeps running_loop() right for an outer loop after a nested run.
class RunningMark {
 public:
  explicit RunningMark(EventLoop& loop) : _previous(t_running_loop) { t_running_loop = &loop; }
  ~RunningMark() { t_running_loop = _previous; }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  EventLoop* _previous;
};

// Runs one handler at a time so that `finished` is tested between handlers. A throwing handler is
// logged and the loop carries on, so one bad callback does not end it.
void run_logged(EventLoop& loop, const std::function<bool()>& finished) {
  while (!finished()) {
    try {
      // Zero means the loop was stopped or has no work left; callers hold a work guard, so for
      // them it means stopped.
      if (loop.run_one() == 0) return;
    } catch (...) {
      log_exception(async_loop_log(), LogLevel::error, "Exception in event loop callback");
    }
  }
}

}  // namespace

EventLoop* running_loop() { return t_running_loop; }
EventLoop* installed_loop() { return t_installed_loop; }

Awaitable<EventLoop*> current_loop() {
  auto executor = co_await asio::this_coro::executor;
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  // Unchecked cast: the calling coroutine must run on an executor whose context is an io_context.
  co_return static_cast<EventLoop*>(&context);
}

// Asks Asio instead of t_running_loop, so it also recognises a loop that was run without a
// RunningMark.
bool is_running_in(EventLoop& loop) { return loop.get_executor().running_in_this_thread(); }

void run_forever(EventLoop& loop) {
  RunningMark mark(loop);
  // Without the guard run_one would return 0 as soon as the queue was empty, and an idle loop
  // would end.
  auto guard = asio::make_work_guard(loop);
  loop.restart();
  run_logged(loop, [] { return false; });
}

void stop_loop(EventLoop& loop) { loop.stop(); }

// Posts even from the loop's own thread, so `fn` does not run inside this call.
void call_soon_threadsafe(EventLoop& loop, std::function<void()> fn) { asio::post(loop, std::move(fn)); }

Awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// ---- futures ----------------------------------------------------------------------------------

namespace detail {

namespace {

enum class FutureStatus : int { pending, result, error, cancelled };

// Hides the handler's type so that differently typed handlers can share one list.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(std::error_code ec) = 0;
};

template <typename Handler>
class HandlerWaiter : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler) : _handler(std::move(handler)) {}
  asio::cancellation_slot slot() { return asio::get_associated_cancellation_slot(_handler); }
  void complete(std::error_code ec) override {
    auto slot = asio::get_associated_cancellation_slot(_handler);
    // The coroutine uses the same slot for its next operation; clearing it first removes the
    // cancellation handler tied to this waiter.
    if (slot.is_connected()) slot.clear();
    auto executor = asio::get_associated_executor(_handler);
    // Posted so that the coroutine does not resume inside whoever settles the future. The handler
    // is moved out, so a waiter can be completed once.
    asio::post(executor, [handler = std::move(_handler), ec]() mutable { std::move(handler)(ec); });
  }

 private:
  Handler _handler;
};

}  // namespace

struct FutureCore::Impl {
  std::mutex mutex;
  // Atomic so that done() needs no lock; the setters call it while already holding the mutex,
  // which is not recursive.
  std::atomic<FutureStatus> status{FutureStatus::pending};
  std::exception_ptr error;
  std::vector<std::function<void()>> callbacks;
  std::list<std::shared_ptr<Waiter>> waiters;
};

FutureCore::FutureCore(EventLoop& loop) : _loop(&loop), _impl(std::make_unique<Impl>()) {}
FutureCore::~FutureCore() = default;

bool FutureCore::done() const { return _impl->status.load() != FutureStatus::pending; }
bool FutureCore::cancelled() const { return _impl->status.load() == FutureStatus::cancelled; }

std::exception_ptr FutureCore::exception() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->error;
}

// Turns the stored status into control flow for wait() and Future::result(): returning normally
// means a result is present.
void FutureCore::check() const {
  switch (_impl->status.load()) {
    case FutureStatus::pending:
      throw std::logic_error("future is not done");
    case FutureStatus::cancelled:
      throw CancelledError();
    case FutureStatus::error:
      std::rethrow_exception(exception());
    case FutureStatus::result:
      return;
  }
}

void FutureCore::cancel() {
  if (is_running_in(*_loop)) {
    _mark_cancelled();
    return;
  }
  // The posted handler owns a reference, so the future survives until the loop gets to it.
  auto self = shared_from_this();
  asio::post(*_loop, [self] { self->_mark_cancelled(); });
}

// Unlike set_exception, losing the race to another outcome is not an error here: the call returns
// false and changes nothing.
bool FutureCore::_mark_cancelled() {
  {
    std::lock_guard lock(_impl->mutex);
    if (done()) return false;
    _impl->status = FutureStatus::cancelled;
  }
  _complete();
  return true;
}

void FutureCore::set_exception(std::exception_ptr error) {
  {
    std::lock_guard lock(_impl->mutex);
    if (done()) throw std::logic_error("invalid state");
    // Stored before the status changes, so a reader that sees `error` also finds the exception.
    _impl->error = std::move(error);
    _impl->status = FutureStatus::error;
  }
  _complete();
}

// The value must already be in place: once the status reads `result`, other code may fetch it.
void FutureCore::finish_with_result() {
  {
    std::lock_guard lock(_impl->mutex);
    if (done()) throw std::logic_error("invalid state");
    _impl->status = FutureStatus::result;
  }
  _complete();
}

// Called after the status is set and the lock released. Swapping the lists out means that each
// waiter and callback is taken once, and that nothing is completed with the mutex held.
void FutureCore::_complete() {
  std::vector<std::function<void()>> callbacks;
  std::list<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(_impl->mutex);
    callbacks.swap(_impl->callbacks);
    waiters.swap(_impl->waiters);
  }
  for (auto& waiter : waiters) waiter->complete({});
  for (auto& callback : callbacks) asio::post(*_loop, std::move(callback));
}

void FutureCore::add_done_callback(std::function<void()> fn) {
  {
    std::lock_guard lock(_impl->mutex);
    // Tested under the lock: either the callback is queued before the status changes and
    // _complete() takes it, or the future is seen as done and the callback is posted below.
    if (!done()) {
      _impl->callbacks.push_back(std::move(fn));
      return;
    }
  }
  asio::post(*_loop, std::move(fn));
}

Awaitable<void> FutureCore::wait() {
  // Keeps the future alive across the suspension, because the initiation below works with a raw
  // pointer.
  auto self = shared_from_this();
  if (!done()) {
    bool aborted = false;
    try {
      // Nothing with a destructor may be a temporary of the co_await expression (g++ 12).
      FutureCore* core = self.get();
      auto initiation = [core](auto handler) {
            using H = decltype(handler);
            auto waiter = std::make_shared<HandlerWaiter<H>>(std::move(handler));
            std::unique_lock lock(core->_impl->mutex);
            // The future may have been settled since the first check. Testing again under the lock
            // keeps a waiter from joining a list that _complete() has already emptied.
            if (core->done()) {
              lock.unlock();
              waiter->complete({});
              return;
            }
            core->_impl->waiters.push_back(waiter);
            auto slot = waiter->slot();
            if (slot.is_connected()) {
              // A weak reference, so a pending cancellation handler does not keep the future
              // alive.
              std::weak_ptr<FutureCore> weak = core->weak_from_this();
              Waiter* raw = waiter.get();
              slot.assign([weak, raw](asio::cancellation_type) {
                auto owner = weak.lock();
                if (!owner) return;
                std::shared_ptr<Waiter> found;
                {
                  std::lock_guard guard(owner->_impl->mutex);
                  for (auto it = owner->_impl->waiters.begin(); it != owner->_impl->waiters.end(); ++it) {
                    // The raw pointer is just a search key. Whoever takes the waiter off the list
                    // completes it: if _complete() came first, nothing is found and the
                    // cancellation has no effect here.
                    if (it->get() == raw) {
                      found = *it;
                      owner->_impl->waiters.erase(it);
                      break;
                    }
                  }
                }
                if (found) found->complete(asio::error::operation_aborted);
              });
            }
      };
      auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
          std::move(initiation), asio::use_awaitable);
      co_await std::move(waiting);
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    if (aborted) {
      // The awaiting coroutine was cancelled: the future goes with it.
      cancel();
      throw CancelledError();
    }
  }
  check();
}

// ---- tasks ------------------------------------------------------------------------------------

struct TaskCoreBase::Impl {
  asio::cancellation_signal signal;
};

TaskCoreBase::TaskCoreBase() : impl(std::make_unique<Impl>()) {}
TaskCoreBase::~TaskCoreBase() = default;

// `body` is expected to store its own outcome, so an error that reaches the completion handler
// escaped it and is just logged. That handler's keep_alive holds the task state, and with it the
// signal, until the coroutine has ended.
void spawn_task(EventLoop& loop, Awaitable<void> body, std::shared_ptr<FutureCore> keep_alive, TaskCoreBase& task) {
  asio::co_spawn(loop, std::move(body),
                 asio::bind_cancellation_slot(task.impl->signal.slot(), [keep_alive](std::exception_ptr error) {
                   if (error) log_exception(async_loop_log(), LogLevel::error, "Task body failed", error);
                 }));
}

void cancel_task(EventLoop& loop, std::shared_ptr<FutureCore> keep_alive, TaskCoreBase& task) {
  // `task` is captured by reference; it is a member of the state that keep_alive owns, so it lasts
  // as long as this lambda.
  auto emit = [keep_alive, &task] {
    // Emitted on the loop's thread because a cancellation signal is not thread-safe. It requests
    // an end; the status changes when the coroutine finishes.
    if (!keep_alive->done()) task.impl->signal.emit(asio::cancellation_type::terminal);
  };
  if (is_running_in(loop)) {
    emit();
  } else {
    asio::post(loop, emit);
  }
}

void log_unretrieved_task_error(std::exception_ptr error) {
  log_exception(async_loop_log(), LogLevel::error, "Task exception was never retrieved", error);
}

void run_blocking_on(EventLoop& loop, std::function<Awaitable<void>()> body) {
  if (is_running_in(loop)) {
    throw std::logic_error("blocking call from the loop's own thread would never return");
  }
  std::promise<void> done;
  auto finished = done.get_future();
  // The callable is passed as a parameter, so it lives in the coroutine frame. A capture would die
  // with the temporary lambda while the coroutine was still running.
  auto task = create_task(loop, [](std::function<Awaitable<void>()> fn) -> Awaitable<void> {
    co_await fn();
  }(std::move(body)));
  // Refers to the promise on this stack, so this function must not return before the callback has
  // set it; the get() below does that waiting.
  task.add_done_callback([state = task.state(), &done] {
    if (state->cancelled()) {
      done.set_exception(std::make_exception_ptr(CancelledError()));
    } else if (state->exception()) {
      done.set_exception(state->exception());
    } else {
      done.set_value();
    }
  });
  finished.get();
}

}  // namespace detail

// ---- temporary loops ----------------------------------------------------------------------------

TemporaryEventLoop::TemporaryEventLoop() {
  if (t_running_loop != nullptr) {
    throw std::logic_error("temporary event loops are not available when an event loop is already running!");
  }
  if (std::this_thread::get_id() == g_main_thread_id) {
    // The main thread's loop is created once and reused by later TemporaryEventLoop objects, so
    // work left on it is still there for the next run.
    if (t_installed_loop == nullptr) {
      g_main_loop = std::make_shared<EventLoop>();
      t_installed_loop = g_main_loop.get();
    }
    _loop = t_installed_loop;
    return;
  }
  _owned = std::make_shared<EventLoop>();
  _loop = _owned.get();
  // Tells the destructor to uninstall and drain this loop; the main thread's loop leaves it false.
  _uninstall = true;
  t_installed_loop = _loop;
}

TemporaryEventLoop::~TemporaryEventLoop() {
  if (!_uninstall) return;
  t_installed_loop = nullptr;
  // Closing: let handlers still queued run once (they may release coroutines), then drop the loop.
  try {
    // Handlers run during closing still see this loop through running_loop().
    RunningMark mark(*_loop);
    // A stopped loop would make poll() return without running anything.
    _loop->restart();
    _loop->poll();
  } catch (...) {
    log_exception(async_loop_log(), LogLevel::error, "Exception while closing a temporary event loop");
  }
}

// Returns when the future is done or the loop is stopped. In the second case the future is still
// pending, and the result() call in run_until_complete throws std::logic_error.
void TemporaryEventLoop::_run_until_done(detail::FutureCore& future) {
  RunningMark mark(*_loop);
  auto guard = asio::make_work_guard(*_loop);
  _loop->restart();
  run_logged(*_loop, [&future] { return future.done(); });
}

// ---- loop thread ------------------------------------------------------------------------------

EventLoopThread::EventLoopThread(std::string name) : _name(std::move(name)) {
  // The loop outlives the thread: stop() may still be signalling it while the thread winds down,
  // and the thread may outlive this object.
  _owned = std::make_shared<EventLoop>();
  _loop = _owned.get();
  auto ready = std::make_shared<std::promise<void>>();
  auto ready_future = ready->get_future();
  _thread.start(
      _name,
      [loop = _owned, ready](std::stop_token) {
        // Ties the installed pointer to the thread function's scope, so it is cleared even when
        // run_forever throws.
        struct Installed {
          explicit Installed(EventLoop* loop) { t_installed_loop = loop; }
          ~Installed() { t_installed_loop = nullptr; }
        } installed(loop.get());
        // Ready once the loop runs: a stop() that came earlier would be undone by the loop's restart.
        call_soon_threadsafe(*loop, [ready] { ready->set_value(); });
        run_forever(*loop);
      },
      {.logger = &async_loop_log(),
       .on_failure =
           [ready](std::exception_ptr error) {
             // A failure after start-up finds the promise already satisfied; set_exception then
             // throws future_error, which is dropped because the constructor has stopped waiting.
             try {
               ready->set_exception(error);  // the constructor raises it when it is still waiting
             } catch (const std::future_error&) {
             }
           },
       .stop_timeout = STOP_TIMEOUT});
  // Blocks until the loop has run its first posted handler, or rethrows the error that kept it
  // from starting.
  ready_future.get();
}

EventLoopThread::~EventLoopThread() { stop(); }

void EventLoopThread::stop() {
  if (!_loop) return;
  stop_loop(*_loop);
  // From the loop's own handler: the loop ends when that handler returns, and the thread with it.
  if (_thread.is_current()) return;
  _thread.stop(STOP_TIMEOUT);
}

// ---- clean-up stack ---------------------------------------------------------------------------

AsyncStep AsyncStep::of(std::function<Awaitable<void>()> fn, std::string module_name, std::string function_name) {
  return AsyncStep{std::move(fn), std::move(module_name), std::move(function_name)};
}

AsyncStep AsyncStep::sync(std::function<void()> fn, std::string module_name, std::string function_name) {
  // The coroutine reads `fn` from the lambda object, not from its own frame, so the AsyncStep must
  // outlive the awaitable. enter_context and cleanup both hold the step in their own frames while
  // awaiting it.
  return AsyncStep{[fn = std::move(fn)]() -> Awaitable<void> {
                     fn();
                     co_return;
                   },
                   std::move(module_name), std::move(function_name)};
}

AsyncStep AsyncStep::awaiting(Future<void> future, std::string module_name, std::string function_name) {
  // Cancelling the coroutine that awaits this step also cancels the future, as FutureCore::wait()
  // does.
  return AsyncStep{[future]() -> Awaitable<void> { co_await future.wait(); }, std::move(module_name),
                   std::move(function_name)};
}

Awaitable<void> AsyncCleanupManager::enter_context(AsyncStep enter, AsyncStep cleanup) {
  // An exception here leaves the function before the push, so a failed enter has no clean-up
  // registered.
  co_await enter.run();
  _stack.push_back(std::move(cleanup));
}

void AsyncCleanupManager::add_cleanup_callback(AsyncStep cleanup) { _stack.push_back(std::move(cleanup)); }

Awaitable<void> AsyncCleanupManager::cleanup() {
  std::exception_ptr raised;
  while (!_stack.empty()) {
    // Taken off the stack before it runs, so a failing step is not retried. A step that itself
    // adds a callback has that one run next.
    AsyncStep step = std::move(_stack.back());
    _stack.pop_back();
    std::exception_ptr error;
    try {
      co_await step.run();
    } catch (...) {
      error = std::current_exception();
    }
    // The error is handled after the try block because co_await is not allowed inside a catch
    // handler.
    if (!error) continue;
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
      text = "<unknown>";
    }
    // The size after the pop equals the step's own position: with three steps pushed, the first
    // one performed is logged as index=2.
    async_loop_log().warning("While calling cleanup function {}.{} (index={}) an exception occurred ({})",
                             step.module_name.empty() ? "<>" : step.module_name,
                             step.function_name.empty() ? "<>" : step.function_name, _stack.size(), text);
    // With steps A, B and C pushed, if C fails and then A fails, A's error is raised and C's is
    // its context.
    if (raised) set_exception_context(error, raised);
    raised = error;
  }
  if (raised) std::rethrow_exception(raised);
}

// ---- pinning ----------------------------------------------------------------------------------

EventLoop& PinCoroutinesToLoopMixin::_checked_loop() {
  EventLoop* loop = _get_own_loop();
  if (loop == nullptr) throw std::logic_error("object must define an event loop!");
  return *loop;
}

// Also the guard for blocking calls, despite its name: it throws when this thread is running any
// marked loop, since waiting here would stall that loop, or when it is the thread running the
// object's own loop, where the wait could not end.
void PinCoroutinesToLoopMixin::_log_blocking(EventLoop& own, std::string_view qualname) {
  if (t_running_loop != nullptr || is_running_in(own)) {
    throw std::logic_error(fmt::format("\"{}\" must be awaited from a running event loop", qualname));
  }
  async_loop_log().debug("Calling coroutine \"{}\" in blocking mode", qualname);
}

void PinCoroutinesToLoopMixin::_log_other_loop(std::string_view qualname) {
  async_loop_log().debug("Calling coroutine \"{}\" from different loop", qualname);
}

}  // namespace brivane_firmware_api
