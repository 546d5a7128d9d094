#pragma once
// SIGINT and SIGTERM for one command: the signal ends a stop source's stop request (on a thread
// of its own, never inside the handler), the command hands the stop token down to its work and
// ends with the exit code the shell expects for the signal (130, 143).
//
//   Interrupt interrupt;                       // handlers installed until it goes
//   std::stop_callback on_stop(interrupt.token(), [&] { ... });
//   work(interrupt.token());
//   if (interrupt.signal() != 0) return interrupt.exit_code();

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>

namespace tavo_cli {

class Interrupt {
 public:
  // One at a time per process; installs the handlers (the old ones come back on destruction).
  Interrupt();
  ~Interrupt();
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  std::stop_token token() const { return _source.get_token(); }
  std::stop_source& source() { return _source; }

  // The signal that came first (SIGINT or SIGTERM); 0 while none has.
  int signal() const { return _signal.load(); }
  // 128 + the signal: 130 for SIGINT, 143 for SIGTERM; 0 while none came.
  int exit_code() const;
  // "SIGINT" or "SIGTERM" (empty while none came).
  std::string signal_name() const;

 private:
  void _watch();

  std::stop_source _source;
  std::atomic<int> _signal{0};
  int _pipe[2] = {-1, -1};
  struct sigaction _old[2] = {};  // the handlers of SIGINT and SIGTERM before
  std::thread _watcher;
};

}  // namespace tavo_cli
