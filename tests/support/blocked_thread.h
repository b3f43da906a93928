// Seeing threads of this process from outside: that one is blocked in the kernel, for tests of
// what wakes a blocked caller (a close, a stop), which wait until the caller really waits instead
// of sleeping and hoping it got there; and the threads of a name and the processor time they
// used, for tests of threads that must sleep rather than spin.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The threads of this process whose name starts with `prefix` (the kernel keeps 15 characters).
inline std::vector<pid_t> ThreadsNamed(const std::string& prefix) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name) && name.compare(0, prefix.size(), prefix) == 0)
      found.push_back(pid_t(std::stol(task.path().filename().string())));
  }
  return found;
}

// The processor time (user and system) thread `tid` of this process has used so far, to the
// kernel's tick (usually 10 ms); 0 once it has gone.
inline std::chrono::milliseconds CpuTimeOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // After the name (which may hold spaces, in parentheses) come the state, then utime and stime
  // as the 12th and 13th fields.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos)
    return std::chrono::milliseconds(0);
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  long long user = 0, system = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i)
    if (i == 12)
      user = std::stoll(field);
    else if (i == 13)
      system = std::stoll(field);
  return std::chrono::milliseconds((user + system) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The processor time all threads whose name starts with `prefix` have used so far.
inline std::chrono::milliseconds CpuTimeOfThreadsNamed(const std::string& prefix) {
  std::chrono::milliseconds sum(0);
  for (pid_t tid : ThreadsNamed(prefix))
    sum += CpuTimeOf(tid);
  return sum;
}

}  // namespace talvox::test
