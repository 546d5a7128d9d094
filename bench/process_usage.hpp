#pragma once
// What the whole process (every thread) has used so far.

#include <sys/resource.h>

namespace brivane_bench {

struct ProcessUsage {
  double cpu_seconds;  // user and system
  long sleeps;         // voluntary context switches
};

inline ProcessUsage process_usage() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw};
}

}  // namespace brivane_bench
