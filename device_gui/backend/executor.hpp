#pragma once
// The BLE work executor: runs jobs (one scan pass, or all the work on one sensor) on a pool of
// threads sized by the back end, handing each job a client acquired for it.
//
//   BleWorkExecutor executor(make_backend("bled112"));     // probes; InvalidValue when none works
//   auto f = executor.submit("scan_pass", [](const BleClientPtr& client) { ... return n; });
//   int n = f.result();
//   for (auto& text : executor.map("read_battery", read_battery, devices)) ...  // element order
//
// A job is called with the client first, then its arguments. Its result or error becomes its
// future's; nothing a job throws reaches the pool thread, which goes on with the next job.
//
// The pool threads share the queue and the back end with the executor, never the executor itself:
// a pool thread that does not end within the stop bound is left running without anything freed
// under it, and a job may shut down or destroy the executor it runs on.

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "brivane_firmware_api/core/blocking_queue.hpp"
#include "brivane_firmware_api/core/job_future.hpp"
#include "brivane_firmware_api/core/worker_thread.hpp"
#include "device_gui/backend/backend.hpp"
#include "device_gui/model/device.hpp"

namespace device_gui {

using brivane_firmware_api::JobFuture;

// The job name of the debug log line when the caller gives none.
inline constexpr const char* UNKNOWN_JOB_NAME = "<unknown_func>";

// How long shutting the pool down waits for the queued jobs and the threads, all together. Jobs
// work with sensors for minutes (a download), so the bound is generous; past it the threads are
// left to end on their own.
inline constexpr std::chrono::milliseconds BLE_EXECUTOR_STOP_TIMEOUT = std::chrono::minutes(5);

// The error of a job submitted after the pool was shut down.
inline constexpr const char* EXECUTOR_SHUT_DOWN = "The BLE work executor has been shut down";

// The address of a job's last argument when it is a device.
template <typename T>
std::optional<std::string> device_address_of(const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (requires(const U& v) { { v.address() } -> std::convertible_to<std::string>; }) {
    return std::string(value.address());
  } else if constexpr (requires(const U& v) { { v->address() } -> std::convertible_to<std::string>; }) {
    if (!value) return std::nullopt;
    return std::string(value->address());
  } else {
    return std::nullopt;
  }
}

// The results of `map` in the order of the elements. Reaching the result of a job that failed
// raises its error; the other jobs run to their end regardless.
template <typename R>
class MapResults {
 public:
  explicit MapResults(std::vector<JobFuture<R>> futures) : _futures(std::move(futures)) {}

  class iterator {
   public:
    using difference_type = std::ptrdiff_t;
    using value_type = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
    iterator(const std::vector<JobFuture<R>>* futures, std::size_t index) : _futures(futures), _index(index) {}
    decltype(auto) operator*() const { return (*_futures)[_index].result(); }
    iterator& operator++() {
      ++_index;
      return *this;
    }
    bool operator==(const iterator& other) const { return _index == other._index; }

   private:
    const std::vector<JobFuture<R>>* _futures;
    std::size_t _index;
  };

  iterator begin() const { return {&_futures, 0}; }
  iterator end() const { return {&_futures, _futures.size()}; }
  std::size_t size() const { return _futures.size(); }
  const std::vector<JobFuture<R>>& futures() const { return _futures; }
  // Waits for every job, whatever its outcome.
  void wait_all() const {
    for (const auto& f : _futures) f.wait();
  }

 private:
  std::vector<JobFuture<R>> _futures;
};

class BleWorkExecutor {
 public:
  // Probes the back end's adapters and starts the pool; a new Bled112Backend when absent.
  // InvalidValue with the back end's unavailable message when no adapter is usable.
  // When a pool thread cannot be started the error propagates and the threads already started end.
  explicit BleWorkExecutor(std::unique_ptr<BleBackend> backend = nullptr,
                           std::chrono::milliseconds stop_timeout = BLE_EXECUTOR_STOP_TIMEOUT);
  // shutdown().
  ~BleWorkExecutor();
  BleWorkExecutor(const BleWorkExecutor&) = delete;
  BleWorkExecutor& operator=(const BleWorkExecutor&) = delete;

  // Lets the jobs queued so far finish, then ends the pool, waiting at most the stop bound in all.
  // True when every pool thread ended; the ones that did not are logged and left to end on their
  // own. Later jobs fail with EXECUTOR_SHUT_DOWN. Idempotent (later calls return at once); from a
  // job it waits for the other threads only.
  bool shutdown();

  BleBackend& backend() const { return *_backend; }
  // The labels found when the executor was built.
  const std::vector<std::string>& adapters() const { return _adapters; }
  std::size_t pool_size() const { return _threads.size(); }

  // Queues one job; `name` goes into the debug log line.
  template <typename F, typename... Args>
  auto submit(std::string name, F fn, Args... args) {
    using R = std::invoke_result_t<F&, const BleClientPtr&, Args&...>;
    JobFuture<R> future;
    if (name.empty()) name = UNKNOWN_JOB_NAME;
    std::optional<std::string> device;
    if constexpr (sizeof...(Args) > 0) device = device_address_of(std::get<sizeof...(Args) - 1>(std::tie(args...)));
    auto call = [fn = std::move(fn), ... args = std::move(args)](const BleClientPtr& client) mutable -> R {
      return std::invoke(fn, client, args...);
    };
    // The outcome is set only once the client is released, so a consumer woken by it finds the
    // adapter free again.
    _queue(Job{std::move(name), std::move(device),
               [future, call = std::move(call)](const BleClientPtr& client) mutable -> std::function<void()> {
                 if constexpr (std::is_void_v<R>) {
                   call(client);
                   return [future] { future.set_result(); };
                 } else {
                   return [future, value = std::make_shared<R>(call(client))] { future.set_result(std::move(*value)); };
                 }
               },
               [future](std::exception_ptr error) { future.set_exception(error); }});
    return future;
  }

  // One job per element, all queued at once.
  template <typename F, typename Range>
  auto map(std::string name, F fn, const Range& elements) {
    using Element = std::remove_cvref_t<decltype(*std::begin(elements))>;
    using R = std::invoke_result_t<F&, const BleClientPtr&, Element&>;
    std::vector<JobFuture<R>> futures;
    for (const auto& element : elements) futures.push_back(submit(name, fn, element));
    return MapResults<R>(std::move(futures));
  }

 private:
  struct Job {
    std::string name;
    std::optional<std::string> device;
    // Runs the job; what it returns sets the future's result.
    std::function<std::function<void()>(const BleClientPtr&)> run;
    std::function<void(std::exception_ptr)> fail;     // sets the future's error
  };

  // What the pool threads use; they hold it, so it lives as long as the last of them.
  struct Pool {
    std::shared_ptr<BleBackend> backend;
    brivane_firmware_api::BlockingQueue<std::optional<Job>> jobs;
    std::mutex mutex;
    bool closed = false;  // guarded by mutex: no job is taken any more
  };

  void _queue(Job job);
  static void _work(Pool& pool);
  static void _run(BleBackend& backend, Job& job);

  std::shared_ptr<BleBackend> _backend;
  std::vector<std::string> _adapters;
  std::chrono::milliseconds _stop_timeout;
  std::shared_ptr<Pool> _pool;
  std::vector<brivane_firmware_api::WorkerThread> _threads;
  std::mutex _shutdown_mutex;
  bool _shut_down = false;    // guarded by _shutdown_mutex
  bool _all_stopped = true;   // guarded by _shutdown_mutex
};

}  // namespace device_gui
