#include "support/real_time.h"

#include <pthread.h>
#include <sched.h>

#include <thread>

namespace talvox::test {

const std::vector<std::string>& RealTimeLauncher() {
  static const std::vector<std::string> launcher = [] {
    // Tried on a thread of its own, which ends with it.
    bool allowed = false;
    std::thread([&] {
      sched_param param{};
      param.sched_priority = 1;
      allowed = sched_setscheduler(0, SCHED_RR, &param) == 0;
    }).join();
    return allowed ? std::vector<std::string>{"chrt", "--rr", "1"} : std::vector<std::string>{};
  }();
  return launcher;
}

void RunInRealTime() {
  sched_param param{};
  param.sched_priority = 1;
  pthread_setschedparam(pthread_self(), SCHED_RR, &param);
}

}  // namespace talvox::test
