#include "ptlib/thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/crashreport.h"
#include "ptlib/clockwait.h"
#include "ptlib/ptrace.h"

namespace {

// The stack size a thread asks for is what it commits at the start; it may grow to at least
// this much, as threads do on the platform the sizes were chosen for.
constexpr size_t MinimumStackReserve = 1024 * 1024;

thread_local PThread* t_current = nullptr;

// Owns the object made for a thread that was not started by PThread.
struct ExternalHolder {
  PThread* thread = nullptr;
  ~ExternalHolder();
};
thread_local ExternalHolder t_external;
thread_local bool t_externalGone = false;  // set once the holder has been destroyed

class PExternalThread : public PThread {
  PCLASSINFO(PExternalThread, PThread);

public:
  explicit PExternalThread(const PString& name) : PThread(ExternalTag(), name) {
    MakeCurrent(this);
  }
  void Main() override {}
};

ExternalHolder::~ExternalHolder() {
  t_externalGone = true;
  if (t_current == thread)
    t_current = nullptr;
  delete thread;
  thread = nullptr;
}

class PSimpleThread : public PThread {
  PCLASSINFO(PSimpleThread, PThread);

public:
  PSimpleThread(const PNotifier& notifier, INT parameter, AutoDeleteFlag deletion,
                Priority priority, const PString& name, PINDEX stackSize)
      : PThread(stackSize, deletion, priority, name), notifier_(notifier), parameter_(parameter) {}
  ~PSimpleThread() override {
    // The notifier is a member: it must outlive a call still running on the thread.
    if (!IsSuspended() && Current() != this)
      WaitForTermination();
  }
  void Main() override { notifier_(*this, parameter_); }

private:
  PNotifier notifier_;
  INT parameter_;
};

PString OsThreadName() {
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 || name[0] == '\0')
    return psprintf("Thread:%lx", static_cast<unsigned long>(pthread_self()));
  return PString(name);
}

// What a priority asks of the scheduler (see thread.h): a real-time round-robin priority (0:
// none) and the nice value taken when that is refused or not asked for.
struct Scheduling {
  int realTime;
  int nice;
};

Scheduling SchedulingOf(PThread::Priority priority) {
  switch (priority) {
    case PThread::LowestPriority: return {0, 10};
    case PThread::LowPriority: return {0, 5};
    case PThread::NormalPriority: break;
    case PThread::HighPriority: return {1, -5};
    case PThread::HighestPriority: return {2, -10};
  }
  return {0, 0};
}

// What a thread got: the real-time priority or the nice value, and why it got less than it
// asked for (empty when it got it).
struct Applied {
  int realTime = 0;
  int nice = 0;
  std::string refused;
};

// Sets the scheduling of the kernel thread `tid`. Called with the thread's state locked, so that
// a thread starting and a SetPriority meanwhile end with the last priority set; it traces
// nothing (the trace names the thread, which takes that lock).
Applied ApplyPriority(pid_t tid, PThread::Priority priority) {
  const Scheduling wanted = SchedulingOf(priority);
  Applied applied;
  sched_param param{};
  if (wanted.realTime > 0) {
    param.sched_priority = wanted.realTime;
    bool set = sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
    const int error = errno;
    // Above the process's RLIMIT_RTPRIO, the highest priority it allows: a lower limit never
    // puts a raised thread below one raised less.
    rlimit limit{};
    if (!set && error == EPERM && getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
        limit.rlim_cur < rlim_t(wanted.realTime)) {
      param.sched_priority = int(limit.rlim_cur);
      set = sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0;
    }
    if (set) {
      applied.realTime = param.sched_priority;
      return applied;
    }
    applied.refused = std::string("real-time scheduling: ") + std::strerror(error);
  }
  param.sched_priority = 0;
  sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &param);
  int nice = wanted.nice;
  if (setpriority(PRIO_PROCESS, id_t(tid), nice) != 0) {
    // Only a raised thread may be refused: any thread may lower itself.
    const int error = errno;
    // An unprivileged process may go down to 20 - RLIMIT_NICE.
    rlimit limit{};
    const int floor =
        getrlimit(RLIMIT_NICE, &limit) == 0 ? 20 - int(std::min<rlim_t>(limit.rlim_cur, 40)) : 0;
    nice = std::min(std::max(nice, floor), 0);
    if (setpriority(PRIO_PROCESS, id_t(tid), nice) != 0)
      nice = getpriority(PRIO_PROCESS, id_t(tid));
    if (wanted.nice < 0)
      applied.refused += std::string(applied.refused.empty() ? "" : "; ") + "nice " +
                         std::to_string(wanted.nice) + ": " + std::strerror(error);
  }
  applied.nice = nice;
  return applied;
}

// Traced on the thread whose priority was set, or by the caller of SetPriority.
void TraceApplied(const PString& name, PThread::Priority priority, const Applied& applied) {
  static std::atomic<bool> refusalTraced{false};
  if (!applied.refused.empty() && !refusalTraced.exchange(true))
    PTRACE(2, "PTLib\tThreads of high priority cannot have it (" << applied.refused
                                                                 << "): media may pause while "
                                                                    "the machine is busy");
  if (applied.realTime > 0)
    PTRACE(4, "PTLib\tThread \"" << name << "\" runs at real-time priority " << applied.realTime);
  else if (priority != PThread::NormalPriority)
    PTRACE(4, "PTLib\tThread \"" << name << "\" runs at nice " << applied.nice);
}

void SetOsThreadName(pthread_t handle, const PString& name) {
  // Linux keeps at most 15 characters; the object keeps the whole name.
  pthread_setname_np(handle, name.Left(15).c_str());
}

}  // namespace

struct PThread::State {
  enum Run { Suspended, Running, Terminated };
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  Run run = Suspended;
  bool external = false;
  bool autoDelete = false;
  bool joinable = false;
  pthread_t handle{};
  pid_t tid = 0;  // the kernel's number of the thread while it runs, 0 otherwise
  Priority priority = NormalPriority;
  PString name;
};

PThread::PThread(PINDEX stackSize, AutoDeleteFlag deletion, Priority priority,
                 const PString& threadName)
    : state_(new State), stackSize_(stackSize) {
  state_->autoDelete = deletion == AutoDeleteThread;
  state_->priority = priority;
  state_->name = FormatName(threadName);
}

PThread::PThread(ExternalTag, const PString& threadName) : state_(new State), stackSize_(0) {
  state_->external = true;
  state_->run = State::Running;
  state_->handle = pthread_self();
  state_->tid = gettid();  // made on the thread it stands for
  state_->name = threadName;
}

void PThread::MakeCurrent(PThread* thread) {
  t_current = thread;
}

PThread::~PThread() {
  pthread_t handle{};
  bool join = false;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->external && state_->joinable) {
      if (pthread_equal(state_->handle, pthread_self())) {
        pthread_detach(state_->handle);  // deleting ourselves from inside Main
      } else {
        join = true;
        handle = state_->handle;
      }
      state_->joinable = false;
    }
  }
  if (join)
    pthread_join(handle, nullptr);
  if (t_current == this)
    t_current = nullptr;
  delete state_;
}

PString PThread::FormatName(const PString& name) const {
  PINDEX pos = name.Find("%x");
  if (pos == P_MAX_INDEX)
    return name;
  PString result(name);
  char hex[32];
  std::snprintf(hex, sizeof(hex), "%lx",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  result.Splice(hex, pos, 2);
  return result;
}

PThread* PThread::Create(const PNotifier& notifier, INT parameter, AutoDeleteFlag deletion,
                         Priority priority, const PString& threadName, PINDEX stackSize,
                         BOOL startNow) {
  PThread* thread =
      new PSimpleThread(notifier, parameter, deletion, priority, threadName, stackSize);
  if (startNow)
    thread->Resume();
  return thread;
}

void PThread::StartLocked() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = std::max<size_t>(stackSize_ > 0 ? size_t(stackSize_) : 0, MinimumStackReserve);
  pthread_attr_setstacksize(&attr, stack);
  if (state_->autoDelete)
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  state_->run = State::Running;
  int err = pthread_create(&state_->handle, &attr, &PThread::ThreadFunction, this);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    state_->run = State::Terminated;
    state_->cv.notify_all();
    PAssertAlways2(GetClass(), POperatingSystemError);
    return;
  }
  state_->joinable = !state_->autoDelete;
}

void* PThread::ThreadFunction(void* arg) {
  PThread* thread = static_cast<PThread*>(arg);
  t_current = thread;
  bool autoDelete;
  Applied applied;
  PThread::Priority priority;
  {
    std::lock_guard<std::mutex> lock(thread->state_->mutex);
    SetOsThreadName(pthread_self(), thread->state_->name);
    thread->state_->tid = gettid();
    priority = thread->state_->priority;
    if (priority != NormalPriority)
      applied = ApplyPriority(thread->state_->tid, priority);
  }
  if (priority != NormalPriority)
    TraceApplied(thread->GetThreadName(), priority, applied);
  // Its own signal stack, so that even an overflow of this thread's stack gets a crash report.
  talvox::platform::CrashHandlerThreadStart();
  thread->Main();
  talvox::platform::CrashHandlerThreadEnd();
  {
    std::lock_guard<std::mutex> lock(thread->state_->mutex);
    autoDelete = thread->state_->autoDelete;
    thread->state_->run = State::Terminated;
    thread->state_->tid = 0;
    thread->state_->cv.notify_all();
  }
  // For a thread that does not delete itself, the owner may delete the object from here on.
  t_current = nullptr;
  if (autoDelete)
    delete thread;
  return nullptr;
}

void PThread::Resume() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->external || state_->run != State::Suspended)
    return;
  StartLocked();
}

void PThread::Restart() {
  pthread_t handle{};
  bool join = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->external || state_->run != State::Terminated)
      return;
    if (state_->joinable) {
      join = true;
      handle = state_->handle;
      state_->joinable = false;
    }
  }
  if (join)
    pthread_join(handle, nullptr);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->run == State::Terminated)
    StartLocked();
}

BOOL PThread::IsSuspended() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->run == State::Suspended;
}

BOOL PThread::IsTerminated() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->run == State::Terminated;
}

void PThread::WaitForTermination() const {
  WaitForTermination(PMaxTimeInterval);
}

BOOL PThread::WaitForTermination(const PTimeInterval& maxWait) const {
  if (Current() == this)
    return FALSE;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (state_->external)
    return FALSE;
  return ptlib_detail::ClockWait(state_->cv, lock, maxWait,
                                 [this] { return state_->run == State::Terminated; });
}

void PThread::SetThreadName(const PString& name) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->name = FormatName(name);
  if (state_->run == State::Running &&
      (state_->joinable || state_->external || pthread_equal(state_->handle, pthread_self())))
    SetOsThreadName(state_->handle, state_->name);
}

PString PThread::GetThreadName() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->name;
}

void PThread::SetPriority(Priority priority) {
  Applied applied;
  bool running;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->priority = priority;
    running = state_->run == State::Running && state_->tid != 0;
    if (running)
      applied = ApplyPriority(state_->tid, priority);
  }
  if (running)
    TraceApplied(GetThreadName(), priority, applied);
}

PThread::Priority PThread::GetPriority() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->priority;
}

BOOL PThread::SetAutoDelete(AutoDeleteFlag deletion) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->external || state_->run == State::Terminated)
    return FALSE;
  state_->autoDelete = deletion == AutoDeleteThread;
  if (state_->run == State::Running && state_->autoDelete && state_->joinable) {
    // nobody will join it now: the thread deletes itself when Main returns
    pthread_detach(state_->handle);
    state_->joinable = false;
  }
  return TRUE;
}

BOOL PThread::IsAutoDelete() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->autoDelete;
}

pthread_t PThread::GetThreadId() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->handle;
}

PThread* PThread::Current() {
  if (t_current != nullptr)
    return t_current;
  if (t_externalGone)
    return nullptr;  // the thread is ending
  t_external.thread = new PExternalThread(OsThreadName());
  return t_external.thread;
}

void PThread::Sleep(const PTimeInterval& delay) {
  if (!PClock::IsManual()) {
    if (delay > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(delay.GetMilliSeconds()));
    return;
  }
  const PInt64 deadline = PClock::TickMilliseconds() + delay.GetMilliSeconds();
  while (PClock::TickMilliseconds() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void PThread::Yield() {
  sched_yield();
}

PThreadStop::Result PThreadStop::Release(PThread*& thread) const {
  PThread* t = std::exchange(thread, nullptr);
  if (t == nullptr)
    return None;
  if (t == PThread::Current()) {
    // FALSE would mean it has ended, which it cannot have while running this.
    t->SetAutoDelete(PThread::AutoDeleteThread);
    return OwnThread;
  }
  if (t->IsSuspended() || t->WaitForTermination(wait)) {
    delete t;
    return Ended;
  }
  if (policy == WaitOn) {
    PTRACE(1, "PTLib\t" << what << " did not end within " << wait << ", still waiting for it");
    t->WaitForTermination();
    delete t;
    return Ended;
  }
  PTRACE(1, "PTLib\t" << what << " did not end within " << wait << "; it ends on its own");
  // An ended thread refuses the flag: it is still ours to delete.
  if (!t->SetAutoDelete(PThread::AutoDeleteThread)) {
    delete t;
    return Ended;
  }
  return LeftRunning;
}
