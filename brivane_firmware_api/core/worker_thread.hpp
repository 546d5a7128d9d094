#pragma once
// The one thread type of the device library: a named std::jthread whose body cannot take the
// process down and whose stop is bounded.
//
// Ownership: the thread owns its body (and the body's captures) and a small shared state; the
// WorkerThread object only holds a handle. So a body may destroy the object that owns it (a
// callback that closes its owner), and a thread that did not stop in time can be left running
// without touching the freed owner, provided its body captures shared state rather than `this`.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "brivane_firmware_api/core/log.hpp"

namespace brivane_firmware_api {

// How a WorkerThread reports and ends. Defined outside the class: clang refuses a nested class
// with member initializers as the default argument of a member of the enclosing class.
struct WorkerOptions {
  // Where an escaping exception and a stop that timed out are logged; "brivane.async" when null.
  Logger* logger = nullptr;
  // Runs on the thread after an exception escaped the body was logged: the thread's own way of
  // ending on failure (close the link, put an end marker ...). What it throws is logged too.
  std::function<void(std::exception_ptr)> on_failure;
  // How long the destructor waits for the thread before leaving it running.
  std::chrono::milliseconds stop_timeout = std::chrono::seconds(5);
};

class WorkerThread {
 public:
  using Body = std::function<void(std::stop_token)>;

  WorkerThread() = default;
  // Starts at once.
  WorkerThread(std::string name, Body body, WorkerOptions options = {});
  // Stops the thread, waiting at most the options' stop_timeout. From the thread itself: asks it to
  // stop and lets it run to its end.
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  WorkerThread(WorkerThread&&) noexcept = default;
  // Stops the thread held now (as the destructor does) before taking the other one.
  WorkerThread& operator=(WorkerThread&& other) noexcept;

  // Runs `body` on a new thread named `name` (at most 15 bytes reach the OS). Throws
  // std::logic_error while an earlier thread of this object still runs.
  void start(std::string name, Body body, WorkerOptions options = {});

  // Asks the thread to stop (its stop token fires) and returns at once.
  void request_stop();
  // Asks the thread to stop and waits at most `timeout` for it to end. True when it ended (or never
  // ran). False when it did not: that is logged with the thread's name and the thread is left to
  // end on its own; also false, without waiting, when called from the thread itself.
  bool stop(std::chrono::milliseconds timeout);
  // Waits without limit for the body to return, without asking it to stop. Does nothing on the
  // thread itself.
  void join();
  // Waits at most `timeout` for the body to return, without asking it to stop; true when it has.
  bool wait_for(std::chrono::milliseconds timeout);

  // Started and the body has not returned yet.
  bool running() const;
  bool stop_requested() const;
  // True on the thread itself.
  bool is_current() const;
  // The id of the thread last started (also after it ended); a default id before that.
  std::thread::id id() const;
  const std::string& name() const;

 private:
  struct State;
  void _release();

  std::shared_ptr<State> _state;
  std::chrono::milliseconds _stop_timeout{0};
  std::jthread _thread;
};

// For tests of the owners of threads: while one lives, starting a WorkerThread whose name begins
// with `name_prefix` fails as the system does when it has no thread left to give
// (std::system_error, resource_unavailable_try_again), once `allowed` such starts have succeeded.
// One at a time.
class ThreadStartFault {
 public:
  explicit ThreadStartFault(std::string name_prefix, int allowed = 0);
  ~ThreadStartFault();
  ThreadStartFault(const ThreadStartFault&) = delete;
  ThreadStartFault& operator=(const ThreadStartFault&) = delete;
  // The starts refused so far.
  int refused() const;
};

}  // namespace brivane_firmware_api
