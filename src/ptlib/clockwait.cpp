#include "ptlib/clockwait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace ptlib_detail {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

void TimedCondition::SleepOn(uint32_t seen, PInt64 ms) {
  timespec limit{};
  if (ms >= 0) {
    limit.tv_sec = time_t(ms / 1000);
    limit.tv_nsec = long(ms % 1000) * 1000000L;
  }
  // Returns at once when a notification has moved the word since `seen` was read; an
  // interruption or a time-out just ends this sleep, and the caller looks again.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence), FUTEX_WAIT_PRIVATE, seen,
          ms >= 0 ? &limit : nullptr, nullptr, 0);
}

void TimedCondition::Wake(int count) {
  sequence.fetch_add(1);
  if (sleepers.load() > 0)
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&sequence), FUTEX_WAKE_PRIVATE,
            count < 0 ? INT_MAX : count, nullptr, nullptr, 0);
}

}  // namespace ptlib_detail
