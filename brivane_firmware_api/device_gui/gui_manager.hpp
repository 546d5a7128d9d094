#pragma once
// Where worker threads meet the GUI thread. Widgets may only be touched on the thread that runs
// Qt's event loop, while device work runs on workers; workers hand the GUI thread work items
// through a GuiManager, which drains them every 100 ms.
//
//   GuiManager gui(window);                                       // on the GUI thread
//   auto future = executor_submit_fn_with_progress_notifier<double>(executor,
//       [](ProgressNotifier<double>& progress, int n) { progress.notify(0.5); return n; }, 7);
//   gui.future_then(future,
//       [](const int& n) { ... },                                  // all three run on the GUI thread,
//       [](std::exception_ptr error) { ... },                      // progress before completion
//       [](const double& fraction) { ... });
//
// A job reports progress through its notifier; updates reported before the screen attached its
// callback are kept and replayed in order, and every update reaches the GUI thread before the
// job's completion does.

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "brivane_firmware_api/core/job_future.hpp"
#include "brivane_firmware_api/device_gui/gui_work_queue.hpp"

class QObject;
class QTimer;

namespace brivane_firmware_api {

template <typename T, typename U>
class ProgressFuture;

class GuiManager {
 public:
  static constexpr std::chrono::milliseconds POLL_INTERVAL{100};

  // On the GUI thread. The first poll runs 100 ms later; polls stop when `root` goes.
  explicit GuiManager(QObject* root);
  ~GuiManager();
  GuiManager(const GuiManager&) = delete;
  GuiManager& operator=(const GuiManager&) = delete;

  // From any thread; `item` runs on the GUI thread at the next poll. The arguments are bound here,
  // as they are given.
  void enqueue_work_item(std::function<void()> item);
  template <typename F, typename... Args>
    requires(sizeof...(Args) > 0)
  void enqueue_work_item(F fn, Args... args) {
    enqueue_work_item([fn = std::move(fn), ... args = std::move(args)]() mutable { std::invoke(fn, args...); });
  }

  // Closes the manager, then runs every item still queued on the calling thread.
  void shutdown();
  bool is_open() const { return _queue->is_open(); }

  // Runs the queued items now (what a poll does). Items queued by a running item run too.
  void drain();

  // `done` gets the job's value, `fail` its error (dropped when absent), `progress` each update;
  // all on the GUI thread, progress before completion.
  template <typename T, typename Done, typename Fail = std::nullptr_t>
  void future_then(const JobFuture<T>& future, Done done, Fail fail = nullptr) {
    auto queue = _queue;
    future.add_done_callback([queue, done = std::move(done), fail = std::move(fail)](const JobFuture<T>& f) mutable {
      if (std::exception_ptr error = f.exception()) {
        if constexpr (!std::is_same_v<Fail, std::nullptr_t>) {
          queue->enqueue([fail, error]() mutable { fail(error); });
        }
        return;
      }
      if constexpr (std::is_void_v<T>) {
        queue->enqueue([done]() mutable { done(); });
      } else {
        queue->enqueue([done, value = f.result()]() mutable { done(value); });
      }
    });
  }

  template <typename T, typename U, typename Done, typename Fail, typename Progress>
  void future_then(const ProgressFuture<T, U>& future, Done done, Fail fail, Progress progress);

  const std::shared_ptr<GuiWorkQueue>& queue() const { return _queue; }

 private:
  void _poll();

  std::shared_ptr<GuiWorkQueue> _queue = std::make_shared<GuiWorkQueue>();
  QTimer* _timer = nullptr;  // a child of the root: it goes with the window
};

// Progress of one job. Collecting (updates kept) until a callback is attached, then forwarding,
// then finished (updates dropped) once the job's future is done.
template <typename U>
class ProgressNotifier : public std::enable_shared_from_this<ProgressNotifier<U>> {
 public:
  using Callback = std::function<void(const U&)>;

  // From any thread. Dropped once the job has finished.
  void notify(U update) {
    Callback callback;
    {
      std::lock_guard lock(_mutex);
      if (_finished) return;
      if (!_callback) {
        _buffer.push_back(std::move(update));
        return;
      }
      callback = _callback;
    }
    callback(update);
  }

  // Replays the kept updates in order, then forwards every later one; nothing once finished.
  void set_progress_callback(Callback callback) {
    std::lock_guard lock(_mutex);
    if (_finished) return;
    _callback = std::move(callback);
    for (const U& update : _buffer) _callback(update);
    _buffer.clear();
  }

  void finish() {
    std::lock_guard lock(_mutex);
    _finished = true;
    _buffer.clear();
  }

  // A callable that calls `fn` with this notifier first, then its own arguments.
  template <typename F>
  auto wrap_fn(F fn) {
    return [self = this->shared_from_this(), fn = std::move(fn)](auto&&... args) mutable {
      return std::invoke(fn, *self, std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::mutex _mutex;
  Callback _callback;
  std::vector<U> _buffer;
  bool _finished = false;
};

// A job's future with its notifier. The notifier's finish is the future's first done callback,
// so by the time a later callback sees the completion no update can slip in after it.
template <typename T, typename U>
class ProgressFuture {
 public:
  ProgressFuture(JobFuture<T> future, std::shared_ptr<ProgressNotifier<U>> notifier)
      : _future(std::move(future)), _notifier(std::move(notifier)) {
    _future.add_done_callback([n = _notifier](const JobFuture<T>&) { n->finish(); });
  }

  const JobFuture<T>& future() const { return _future; }
  void set_progress_callback(typename ProgressNotifier<U>::Callback callback) const {
    // A job that has returned is finished even while its future still runs the done callbacks
    // that say so: nothing it reported is replayed after its completion.
    if (_future.done()) _notifier->finish();
    _notifier->set_progress_callback(std::move(callback));
  }
  decltype(auto) result() const { return _future.result(); }
  bool done() const { return _future.done(); }
  void wait() const { _future.wait(); }

 private:
  JobFuture<T> _future;
  std::shared_ptr<ProgressNotifier<U>> _notifier;
};

template <typename T, typename U, typename Done, typename Fail, typename Progress>
void GuiManager::future_then(const ProgressFuture<T, U>& future, Done done, Fail fail, Progress progress) {
  // Attached before the completion callback: buffered updates are queued ahead of the completion.
  auto queue = _queue;
  future.set_progress_callback([queue, progress = std::move(progress)](const U& update) {
    queue->enqueue([progress, update]() mutable { progress(update); });
  });
  future_then(future.future(), std::move(done), std::move(fail));
}

// Submits `fn` to `executor` (anything with submit(callable, args...) returning a JobFuture) with
// a fresh notifier as its first argument, followed by `args`.
template <typename U, typename Executor, typename F, typename... Args>
auto executor_submit_fn_with_progress_notifier(Executor& executor, F fn, Args... args) {
  auto notifier = std::make_shared<ProgressNotifier<U>>();
  auto future = executor.submit(notifier->wrap_fn(std::move(fn)), std::move(args)...);
  using T = std::remove_cvref_t<decltype(future.result())>;
  return ProgressFuture<T, U>(std::move(future), std::move(notifier));
}

}  // namespace brivane_firmware_api
