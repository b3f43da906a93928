#include "ptlib/timer.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

namespace {

std::atomic<bool> g_timerListGone{false};

// All timers, and the one thread that runs their notifiers.
class TimerList {
public:
  struct Entry {
    PTimer* timer = nullptr;
    bool running = false;
    bool oneShot = true;
    bool paused = false;
    bool firing = false;
    PInt64 interval = 0;
    PInt64 deadline = 0;
    PInt64 remainingWhenPaused = 0;
  };

  static TimerList& Instance() {
    static TimerList list;
    return list;
  }

  ~TimerList() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop_ = true;
      cv.notify_all();
    }
    if (thread_.joinable())
      thread_.join();
    g_timerListGone = true;
  }

  // Called with the mutex held.
  void Wake() {
    if (!thread_.joinable() && !stop_)
      thread_ = std::thread(&TimerList::Run, this);
    cv.notify_all();
  }

  bool OnTimerThread() const { return std::this_thread::get_id() == threadId_; }

  std::mutex mutex;
  std::condition_variable cv;  // timer thread wake-ups and the end of notifier calls
  std::map<unsigned, Entry> entries;
  unsigned nextId = 1;

private:
  TimerList() = default;

  void Run() {
    pthread_setname_np(pthread_self(), "PTLib Timer");
    std::unique_lock<std::mutex> lock(mutex);
    threadId_ = std::this_thread::get_id();
    while (!stop_) {
      PInt64 now = PClock::TickMilliseconds();
      Entry* next = nullptr;
      unsigned nextIdToFire = 0;
      for (auto& [id, entry] : entries) {
        if (entry.running && !entry.paused &&
            (next == nullptr || entry.deadline < next->deadline)) {
          next = &entry;
          nextIdToFire = id;
        }
      }
      if (next != nullptr && next->deadline <= now) {
        next->firing = true;
        if (next->oneShot) {
          next->running = false;
        } else {
          next->deadline += next->interval;
          if (next->deadline <= now)
            next->deadline = now + next->interval;
        }
        PTimer* timer = next->timer;
        lock.unlock();
        timer->OnTimeout();  // the timer may have been stopped, restarted or deleted in there
        lock.lock();
        auto it = entries.find(nextIdToFire);
        if (it != entries.end())
          it->second.firing = false;
        cv.notify_all();
        continue;
      }
      if (next == nullptr) {
        cv.wait(lock);
      } else {
        PInt64 wait = next->deadline - now;
        if (PClock::IsManual() && wait > 2)
          wait = 2;  // a manual clock moves without notice
        cv.wait_for(lock, std::chrono::milliseconds(wait));
      }
    }
  }

  std::thread thread_;
  std::thread::id threadId_;
  bool stop_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

PTimer::PTimer(PInt64 millisecs, long seconds, long minutes, long hours, int days)
    : PTimeInterval(millisecs, seconds, minutes, hours, days) {
  TimerList& list = TimerList::Instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  id_ = list.nextId++;
  list.entries[id_].timer = this;
  if (ms_ != 0) {
    TimerList::Entry& e = list.entries[id_];
    e.running = true;
    e.oneShot = true;
    e.interval = ms_;
    e.deadline = PClock::TickMilliseconds() + ms_;
    list.Wake();
  }
}

PTimer::PTimer(const PTimer& timer) : PTimer(timer.GetMilliSeconds()) {
  SetNotifier(timer.GetNotifier());
}

PTimer& PTimer::operator=(const PTimer& timer) {
  if (this != &timer) {
    SetNotifier(timer.GetNotifier());
    SetInterval(timer.GetMilliSeconds());
  }
  return *this;
}

PTimer& PTimer::operator=(PInt64 millisecs) {
  SetInterval(millisecs);
  return *this;
}

PTimer& PTimer::operator=(const PTimeInterval& interval) {
  SetInterval(interval.GetMilliSeconds());
  return *this;
}

PTimer::~PTimer() {
  if (g_timerListGone)
    return;
  TimerList& list = TimerList::Instance();
  std::unique_lock<std::mutex> lock(list.mutex);
  auto it = list.entries.find(id_);
  if (it == list.entries.end())
    return;
  it->second.running = false;
  if (!list.OnTimerThread())
    list.cv.wait(lock, [&] { return !list.entries[id_].firing; });
  list.entries.erase(id_);
}

void PTimer::SetInterval(PInt64 millisecs, long seconds, long minutes, long hours, int days) {
  PTimeInterval::SetInterval(millisecs, seconds, minutes, hours, days);
  StartRunning(TRUE);
}

void PTimer::RunContinuous(const PTimeInterval& interval) {
  ms_ = interval.GetMilliSeconds();
  StartRunning(FALSE);
}

void PTimer::StartRunning(BOOL once) {
  TimerList& list = TimerList::Instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  TimerList::Entry& e = list.entries[id_];
  e.timer = this;
  e.oneShot = once != FALSE;
  e.interval = ms_ > 0 ? ms_ : 0;
  e.paused = false;
  // A zero (or negative) interval leaves the timer stopped.
  e.running = ms_ > 0;
  if (e.running)
    e.deadline = PClock::TickMilliseconds() + ms_;
  list.Wake();
}

void PTimer::Stop(BOOL wait) {
  TimerList& list = TimerList::Instance();
  std::unique_lock<std::mutex> lock(list.mutex);
  TimerList::Entry& e = list.entries[id_];
  e.running = false;
  e.paused = false;
  if (wait && !list.OnTimerThread())
    list.cv.wait(lock, [&] { return !list.entries[id_].firing; });
}

BOOL PTimer::IsRunning() const {
  TimerList& list = TimerList::Instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  auto it = list.entries.find(id_);
  return it != list.entries.end() && it->second.running && !it->second.paused;
}

void PTimer::Pause() {
  TimerList& list = TimerList::Instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  TimerList::Entry& e = list.entries[id_];
  if (e.running && !e.paused) {
    e.paused = true;
    e.remainingWhenPaused = std::max<PInt64>(0, e.deadline - PClock::TickMilliseconds());
  }
}

void PTimer::Resume() {
  TimerList& list = TimerList::Instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  TimerList::Entry& e = list.entries[id_];
  if (e.running && e.paused) {
    e.paused = false;
    e.deadline = PClock::TickMilliseconds() + e.remainingWhenPaused;
    list.Wake();
  }
}

BOOL PTimer::IsPaused() const {
  TimerList& list = TimerList::Instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  auto it = list.entries.find(id_);
  return it != list.entries.end() && it->second.running && it->second.paused;
}

void PTimer::Reset() {
  bool once;
  {
    TimerList& list = TimerList::Instance();
    std::lock_guard<std::mutex> lock(list.mutex);
    once = list.entries[id_].oneShot;
  }
  StartRunning(once);
}

PTimeInterval PTimer::GetRemaining() const {
  TimerList& list = TimerList::Instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  auto it = list.entries.find(id_);
  if (it == list.entries.end() || !it->second.running)
    return PTimeInterval(0);
  if (it->second.paused)
    return PTimeInterval(it->second.remainingWhenPaused);
  return PTimeInterval(std::max<PInt64>(0, it->second.deadline - PClock::TickMilliseconds()));
}

void PTimer::SetNotifier(const PNotifier& notifier) {
  TimerList& list = TimerList::Instance();
  std::lock_guard<std::mutex> lock(list.mutex);
  callback_ = notifier;
}

void PTimer::OnTimeout() {
  PNotifier callback;
  {
    TimerList& list = TimerList::Instance();
    std::lock_guard<std::mutex> lock(list.mutex);
    callback = callback_;
  }
  if (!callback.IsNULL())
    callback(*this, 0);
}

PTimeInterval PTimer::Tick() {
  return PTimeInterval(PClock::TickMilliseconds());
}

// ---------------------------------------------------------------------------------------------

PAdaptiveDelay::PAdaptiveDelay(unsigned maximumSlip, unsigned minimumDelay)
    : maximumSlip_(-PInt64(maximumSlip)), minimumDelay_(PInt64(minimumDelay)) {}

void PAdaptiveDelay::Restart() {
  firstTime_ = true;
}

BOOL PAdaptiveDelay::Delay(int time) {
  BOOL onTime;
  PTimeInterval wait = NextWait(time, &onTime);
  if (wait > 0)
    PThread::Sleep(wait);
  return onTime;
}

PTimeInterval PAdaptiveDelay::NextWait(int time, BOOL* onTime) {
  PInt64 now = PClock::TickMilliseconds();
  if (firstTime_) {
    firstTime_ = false;
    targetTime_ = now;
  }
  targetTime_ += time;
  PInt64 delay = targetTime_ - now;
  if (onTime != nullptr)
    *onTime = TRUE;
  if (maximumSlip_ < 0 && delay < maximumSlip_.GetMilliSeconds()) {
    targetTime_ = now;  // too far behind: start over from here
    if (onTime != nullptr)
      *onTime = FALSE;
    return PTimeInterval(0);
  }
  return PTimeInterval(delay > minimumDelay_.GetMilliSeconds() ? delay : 0);
}

// ---------------------------------------------------------------------------------------------

PMediaPace::PMediaPace(const PTimeInterval& lead) : leadUs(lead.GetMilliSeconds() * 1000) {}

void PMediaPace::StartRound() {
  roundStart = PClock::TickMicroseconds();
}

PTimeInterval PMediaPace::EndRound(PInt64 mediaMicroseconds) {
  const PInt64 media = std::max(mediaMicroseconds, ShortestRound);
  const PInt64 now = PClock::TickMicroseconds();
  const PInt64 took = std::max<PInt64>(now - roundStart, 0);
  const PInt64 since = lastEnd < 0 ? took : std::max<PInt64>(now - lastEnd, 0);
  lastEnd = now;
  if (took * 2 >= media) {
    ahead = 0;
    return PTimeInterval(0);
  }
  ahead = std::max<PInt64>(ahead - since, 0) + media;
  if (ahead <= leadUs)
    return PTimeInterval(0);
  // Whole milliseconds of the clock, rounded up: never short of the lead.
  return PTimeInterval((ahead - leadUs + 999) / 1000);
}
