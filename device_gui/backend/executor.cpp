#include "device_gui/backend/executor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace device_gui {

using namespace brivane_firmware_api;

namespace {

Logger& executor_log() { return get_logger("brivane.ble"); }

// The list form of the log lines: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& labels) {
  std::vector<std::string> quoted;
  for (const auto& label : labels) quoted.push_back("'" + label + "'");
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

}  // namespace

BleWorkExecutor::BleWorkExecutor(std::unique_ptr<BleBackend> backend, std::chrono::milliseconds stop_timeout)
    : _backend(backend ? std::move(backend) : std::make_unique<Bled112Backend>()),
      _stop_timeout(stop_timeout),
      _pool(std::make_shared<Pool>()) {
  _pool->backend = _backend;
  _adapters = _backend->adapters();
  executor_log().debug("Usable {}: {}", _backend->display_name(), quoted_list(_adapters));
  if (_adapters.empty()) throw InvalidValue(_backend->unavailable_message());
  std::size_t size = _backend->max_concurrency(_adapters);
  if (size == 0) throw InvalidValue(_backend->unavailable_message());
  _threads.resize(size);
  try {
    for (std::size_t i = 0; i < size; ++i) {
      _threads[i].start(fmt::format("ble-work-{}", i), [pool = _pool](std::stop_token) { _work(*pool); },
                        {.logger = &executor_log(), .stop_timeout = _stop_timeout});
    }
  } catch (...) {
    // No destructor runs for a constructor that fails: the threads already started end here.
    shutdown();
    throw;
  }
  executor_log().info("Using {}: {} (max {} concurrent)", _backend->display_name(), quoted_list(_adapters), size);
}

BleWorkExecutor::~BleWorkExecutor() { shutdown(); }

bool BleWorkExecutor::shutdown() {
  std::lock_guard once(_shutdown_mutex);
  if (_shut_down) return _all_stopped;
  _shut_down = true;
  {
    std::lock_guard lock(_pool->mutex);
    _pool->closed = true;
    // Behind the queued jobs: those still run.
    for (std::size_t i = 0; i < _threads.size(); ++i) _pool->jobs.push(std::nullopt);
  }
  const auto deadline = std::chrono::steady_clock::now() + _stop_timeout;
  for (auto& thread : _threads) {
    if (thread.is_current()) {
      // Shut down by one of its own jobs: this thread takes its end marker once the job returns.
      _all_stopped = false;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!thread.stop(std::max(left, std::chrono::milliseconds(0)))) _all_stopped = false;
  }
  return _all_stopped;
}

void BleWorkExecutor::_queue(Job job) {
  {
    std::lock_guard lock(_pool->mutex);
    if (!_pool->closed) {
      _pool->jobs.push(std::move(job));
      return;
    }
  }
  job.fail(std::make_exception_ptr(BleError(EXECUTOR_SHUT_DOWN)));
}

void BleWorkExecutor::_work(Pool& pool) {
  while (true) {
    auto job = pool.jobs.pop();
    if (!job) return;
    _run(*pool.backend, *job);
  }
}

void BleWorkExecutor::_run(BleBackend& backend, Job& job) {
  std::function<void()> complete;
  std::exception_ptr error;
  try {
    ClientLease lease = backend.acquire();
    std::string adapter = backend.label(*lease.client());
    if (job.device) {
      executor_log().debug("BLE: {}() for {} using {}", job.name, *job.device, adapter);
    } else {
      executor_log().debug("BLE: {}() using {}", job.name, adapter);
    }
    complete = job.run(lease.client());
  } catch (...) {
    error = std::current_exception();
  }
  // The lease is gone: the client is released before anyone learns the outcome.
  try {
    if (error) {
      job.fail(error);
    } else {
      complete();
    }
  } catch (...) {
    log_exception(executor_log(), LogLevel::error, fmt::format("BLE job {}() could not report its outcome", job.name));
  }
}

}  // namespace device_gui
