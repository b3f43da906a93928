// Wake-ups of another process, the same way for ours and for baresip: the context switches
// (voluntary and not) of each of its threads, read from /proc/<pid>/task/*/status (and each
// thread's processor time from .../schedstat, in nanoseconds). A thread
// switches out once for each time it sleeps and is woken (or is pre-empted), so the sum over a
// window, divided by its length, is how often the process woke a second. A thread that ended
// within the window takes its count with it; one that started counts from 0.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace bench {

// The counts of every thread of a process at one moment, by thread id.
class ThreadSwitches {
public:
  ThreadSwitches() = default;
  // Reads them now; none when the process is gone.
  static ThreadSwitches Read(int pid);

  // Switches a second of the whole process from `earlier` to this reading.
  double RatePerSecond(const ThreadSwitches& earlier) const;
  // "load average <1 5 15 min>; threads <n>; woke <name>/<tid> <rate>/s ...", busiest first,
  // only the threads that woke.
  std::string Describe(const ThreadSwitches& earlier) const;
  // The processor seconds and the switches a second, from `earlier` to this reading, of the
  // threads of that name (as the system shows it); false when none lived through both.
  bool Named(const std::string& name, const ThreadSwitches& earlier, double& cpuSeconds,
             double& perSecond) const;

private:
  struct Thread {
    std::string name;
    long long switches = 0;
    long long cpuNs = 0;  // on a processor, from its schedstat
  };
  double Seconds(const ThreadSwitches& earlier) const;
  long long Since(int tid, const Thread& thread, const ThreadSwitches& earlier) const;

  std::chrono::steady_clock::time_point when;
  std::map<int, Thread> threads;
};

// The machine's load averages, "<1> <5> <15>".
std::string LoadAverage();

}  // namespace bench
