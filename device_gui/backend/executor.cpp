/*
 * Runs queued BLE jobs on a fixed set of pool threads, each with a client acquired from the back
 * end for that job. The constructor probes the adapters and sizes the pool from them. From then on
 * a job travels from the shared queue to one worker, runs under a lease, and reports to its future
 * after the lease is given back. An empty entry on the queue ends one worker, which is how the
 * destructor stops the pool.
 */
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

BleWorkExecutor::BleWorkExecutor(std::unique_ptr<BleBackend> backend)
    : _backend(backend ? std::move(backend) : std::make_unique<Bled112Backend>()),
      _jobs(std::make_shared<BlockingQueue<std::optional<Job>>>()) {
  _adapters = _backend->adapters();
  executor_log().debug("Usable {}: {}", _backend->display_name(), quoted_list(_adapters));
  if (_adapters.empty()) throw InvalidValue(_backend->unavailable_message());
  std::size_t size = _backend->max_concurrency(_adapters);
  // Adapters may be listed and still allow no job at all; a pool without threads would leave every
  // future waiting.
  if (size == 0) throw InvalidValue(_backend->unavailable_message());
  // The vector gets its full size before the first start, so no running thread object is moved by
  // growth.
  _threads.resize(size);
  for (std::size_t i = 0; i < size; ++i) {
    _threads[i].start(fmt::format("ble-work-{}", i), [this](std::stop_token) { _worker(); },
                      {.logger = &executor_log(), .stop_timeout = std::chrono::minutes(5)});
  }
  executor_log().info("Using {}: {} (max {} concurrent)", _backend->display_name(), quoted_list(_adapters), size);
}

BleWorkExecutor::~BleWorkExecutor() {
  // One empty entry per thread, since a worker returns at the first one it pops.
  for (std::size_t i = 0; i < _threads.size(); ++i) _jobs->push(std::nullopt);
  for (auto& thread : _threads) thread.join();
}

void BleWorkExecutor::_queue(Job job) { _jobs->push(std::move(job)); }

void BleWorkExecutor::_worker() {
  while (true) {
    auto job = _jobs->pop();
    if (!job) return;
    _run(*job);
  }
}

void BleWorkExecutor::_run(Job& job) {
  std::function<void()> complete;
  std::exception_ptr error;
  try {
    // An error from acquiring or labelling the client also becomes the job's error, without the
    // job having run.
    ClientLease lease = _backend->acquire();
    std::string adapter = _backend->label(*lease.client());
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
