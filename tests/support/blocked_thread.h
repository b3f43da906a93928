// Seeing from outside that a thread of this process is blocked in the kernel, for tests of what
// wakes a blocked caller (a close, a stop): they wait until the caller really waits, instead of
// sleeping and hoping it got there.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/wait.h"

namespace talvox::test {

// The kernel's id of the calling thread.
inline pid_t CurrentThreadId() {
  return pid_t(::syscall(SYS_gettid));
}

// The system calls that wait for a descriptor to become ready.
inline const std::vector<long>& PollCalls() {
  static const std::vector<long> calls = {
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_select
      SYS_select,
#endif
      SYS_ppoll,      SYS_pselect6, SYS_epoll_pwait,
#ifdef SYS_epoll_wait
      SYS_epoll_wait,
#endif
  };
  return calls;
}

// The system calls of a sleep for a time (std::this_thread::sleep_for, a pause on the process
// clock).
inline const std::vector<long>& SleepCalls() {
  static const std::vector<long> calls = {
#ifdef SYS_nanosleep
      SYS_nanosleep,
#endif
      SYS_clock_nanosleep,
  };
  return calls;
}

// True while thread `tid` of this process sleeps inside one of `calls`.
inline bool IsBlockedIn(pid_t tid, const std::vector<long>& calls) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(in >> number))
    return false;  // running ("running" is no number) or gone
  for (long c : calls)
    if (c == number)
      return true;
  return false;
}

// Waits until thread `tid` sleeps inside one of `calls`; false when it did not within `limit`.
inline bool WaitUntilBlockedIn(pid_t tid, const std::vector<long>& calls,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return WaitUntil([&] { return IsBlockedIn(tid, calls); }, limit);
}

}  // namespace talvox::test
