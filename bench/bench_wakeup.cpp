// What one sleep and wake-up of a thread costs on this machine, in process CPU time: the unit in
// which the framing benchmarks spend nearly all their CPU.
//
//   bench_wakeup [--rounds N] [--gap-us G]     (defaults 1000 rounds, 7500 µs)
//
// A thread sleeps on a condition variable; another wakes it every G microseconds (by default one
// connection interval of the BLE model, so the processors go idle in between as they do on a slow
// link), and it goes back to sleep. Prints
//   handoff_cpu_us=<process CPU microseconds per wake-up of the sleeper, the waker's share included>
//   timed_sleep_cpu_us=<process CPU microseconds per timed sleep of G microseconds of one thread>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench/process_usage.hpp"

int main(int argc, char** argv) {
  int rounds = 1000;
  long gap_us = 7500;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--gap-us") == 0 && i + 1 < argc) {
      gap_us = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--gap-us G]\n", argv[0]);
      return 2;
    }
  }
  if (rounds <= 0) rounds = 1;
  if (gap_us < 0) gap_us = 0;
  const auto gap = std::chrono::microseconds(gap_us);

  // One thread's timed sleeps alone: the cost of the sleeper's own side.
  double start = brivane_bench::process_usage().cpu_seconds;
  for (int i = 0; i < rounds; ++i) std::this_thread::sleep_for(gap);
  double timed = brivane_bench::process_usage().cpu_seconds - start;

  // Wake-ups handed from one thread to another. The waker's own sleeps are counted separately
  // above and taken off, so what remains is the handoff.
  std::mutex mutex;
  std::condition_variable cv;
  int posted = 0;
  int taken = 0;
  start = brivane_bench::process_usage().cpu_seconds;
  std::thread sleeper([&] {
    std::unique_lock lock(mutex);
    while (taken < rounds) {
      cv.wait(lock, [&] { return posted > taken; });
      taken = posted;
    }
  });
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(gap);
    {
      std::lock_guard lock(mutex);
      ++posted;
    }
    cv.notify_one();
  }
  sleeper.join();
  double handoff = brivane_bench::process_usage().cpu_seconds - start - timed;

  std::printf("handoff_cpu_us=%.2f\n", handoff / rounds * 1e6);
  std::printf("timed_sleep_cpu_us=%.2f\n", timed / rounds * 1e6);
  return 0;
}
