#include "brivane_firmware_api/core/worker_thread.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

// Shared by the handle and the thread, so it outlives whichever goes first.
struct WorkerThread::State {
  std::string name;
  Logger* logger = nullptr;
  std::thread::id id;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;

  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return ended_cv.wait_for(lock, timeout, [&] { return ended; });
  }
};

namespace {

const std::string& empty_name() {
  static const std::string empty;
  return empty;
}

// Where a log line could not be written, the error stream gets it.
void report_unlogged(std::string_view message) {
  std::fprintf(stderr, "could not log: %.*s\n", static_cast<int>(message.size()), message.data());
}

// Logging must not be what takes the thread down either.
void log_quietly(Logger& logger, std::string_view message, std::exception_ptr error) {
  try {
    log_exception(logger, LogLevel::error, message, error);
  } catch (...) {
    report_unlogged(message);
  }
}

struct StartFault {
  std::mutex mutex;
  bool active = false;
  std::string prefix;
  int allowed = 0;
  int refused = 0;
};

StartFault& start_fault() {
  static StartFault fault;
  return fault;
}

void check_start_fault(const std::string& name) {
  StartFault& fault = start_fault();
  std::lock_guard lock(fault.mutex);
  if (!fault.active || !name.starts_with(fault.prefix)) return;
  if (fault.allowed > 0) {
    --fault.allowed;
    return;
  }
  ++fault.refused;
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "cannot start thread " + name);
}

}  // namespace

ThreadStartFault::ThreadStartFault(std::string name_prefix, int allowed) {
  StartFault& fault = start_fault();
  std::lock_guard lock(fault.mutex);
  if (fault.active) throw std::logic_error("a thread start fault is already set");
  fault.active = true;
  fault.prefix = std::move(name_prefix);
  fault.allowed = allowed;
  fault.refused = 0;
}

ThreadStartFault::~ThreadStartFault() {
  StartFault& fault = start_fault();
  std::lock_guard lock(fault.mutex);
  fault.active = false;
}

int ThreadStartFault::refused() const {
  StartFault& fault = start_fault();
  std::lock_guard lock(fault.mutex);
  return fault.refused;
}

WorkerThread::WorkerThread(std::string name, Body body, WorkerOptions options) {
  start(std::move(name), std::move(body), std::move(options));
}

WorkerThread::~WorkerThread() { _release(); }

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    _release();
    _state = std::move(other._state);
    _stop_timeout = other._stop_timeout;
    _thread = std::move(other._thread);
  }
  return *this;
}

void WorkerThread::_release() {
  if (!_thread.joinable()) return;
  if (is_current()) {
    // Destroyed by its own body: nobody can wait for it here, and a jthread joining itself would
    // terminate the process. It keeps what it needs and ends when its body returns.
    _thread.request_stop();
    _thread.detach();
    return;
  }
  stop(_stop_timeout);
}

void WorkerThread::start(std::string name, Body body, WorkerOptions options) {
  if (_thread.joinable()) {
    if (running()) throw std::logic_error("thread " + _state->name + " is already running");
    _thread.join();  // its body has returned; only the thread's exit is left
  }
  check_start_fault(name);
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  state->logger = options.logger ? options.logger : &get_logger("brivane.async");
  const auto stop_timeout = options.stop_timeout;
  // The id is set before the body runs and before start() returns, so is_current() holds on the
  // thread from its first line and elsewhere from start() on.
  std::unique_lock starting(state->mutex);
  _thread = std::jthread([state, body = std::move(body),
                          on_failure = std::move(options.on_failure)](std::stop_token token) mutable {
    { std::lock_guard wait_for_start(state->mutex); }
    set_thread_name(state->name.c_str());
    try {
      body(std::move(token));
    } catch (...) {
      auto error = std::current_exception();
      log_quietly(*state->logger, "Exception in thread " + state->name, error);
      if (on_failure) {
        try {
          on_failure(error);
        } catch (...) {
          log_quietly(*state->logger, "Exception while ending thread " + state->name, std::current_exception());
        }
      }
    }
    // The captures go before the end is announced: whoever waited for the end may free what they
    // point to.
    body = nullptr;
    on_failure = nullptr;
    state->mark_ended();
  });
  // Taken only once the thread exists: a start that failed leaves the object as it was.
  state->id = _thread.get_id();
  _state = state;
  _stop_timeout = stop_timeout;
}  // `starting` lets the thread go

void WorkerThread::request_stop() {
  if (_thread.joinable()) _thread.request_stop();
}

bool WorkerThread::stop(std::chrono::milliseconds timeout) {
  if (!_thread.joinable()) return true;
  _thread.request_stop();
  if (is_current()) return false;
  if (_state->wait_for(timeout)) {
    _thread.join();  // the body has returned; this only waits for the thread's exit
    return true;
  }
  try {
    _state->logger->error("Thread {} did not stop within {} ms; left running", _state->name, timeout.count());
  } catch (...) {
    report_unlogged("Thread " + _state->name + " did not stop in time; left running");
  }
  _thread.detach();
  return false;
}

void WorkerThread::join() {
  if (!_thread.joinable() || is_current()) return;
  _thread.join();
}

bool WorkerThread::wait_for(std::chrono::milliseconds timeout) {
  if (!_state) return true;
  if (is_current()) return false;
  return _state->wait_for(timeout);
}

bool WorkerThread::running() const {
  if (!_state) return false;
  std::lock_guard lock(_state->mutex);
  return !_state->ended;
}

bool WorkerThread::stop_requested() const { return _thread.get_stop_token().stop_requested(); }

bool WorkerThread::is_current() const { return _state && _state->id == std::this_thread::get_id(); }

std::thread::id WorkerThread::id() const { return _state ? _state->id : std::thread::id(); }

const std::string& WorkerThread::name() const { return _state ? _state->name : empty_name(); }

}  // namespace brivane_firmware_api
