// Loaded into a child of the thread-priority test (LD_PRELOAD) where the process may not lower
// and raise its own RLIMIT_RTPRIO for real: the scheduler's rule for a thread without
// CAP_SYS_NICE, as sched(7) gives it, on a limit taken from TALVOX_TEST_RTPRIO_LIMIT. The
// real-time class up to the limit is granted and remembered per thread (the kernel is not
// asked); above it, EPERM. The ordinary class and nice values go to the kernel as they are.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

enum { kThreads = 64 };

static struct {
  pid_t tid;
  int policy;  // with SCHED_RESET_ON_FORK as asked
  int priority;
} threads[kThreads];
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int Limit(void) {
  const char* limit = getenv("TALVOX_TEST_RTPRIO_LIMIT");
  return limit != NULL ? atoi(limit) : 0;
}

static pid_t Tid(pid_t pid) {
  return pid == 0 ? gettid() : pid;
}

// The thread's slot, taken when `make`; -1 when it has none.
static int Slot(pid_t tid, int make) {
  int unused = -1;
  for (int i = 0; i < kThreads; ++i) {
    if (threads[i].tid == tid)
      return i;
    if (threads[i].tid == 0 && unused < 0)
      unused = i;
  }
  if (make && unused >= 0)
    threads[unused].tid = tid;
  return make ? unused : -1;
}

int getrlimit(__rlimit_resource_t resource, struct rlimit* limit) {
  if (resource == RLIMIT_RTPRIO) {
    limit->rlim_cur = limit->rlim_max = (rlim_t)Limit();
    return 0;
  }
  int (*real)(__rlimit_resource_t, struct rlimit*) = dlsym(RTLD_NEXT, "getrlimit");
  return real(resource, limit);
}

int sched_setscheduler(pid_t pid, int policy, const struct sched_param* param) {
  const int base = policy & ~SCHED_RESET_ON_FORK;
  if (base == SCHED_RR || base == SCHED_FIFO) {
    if (param->sched_priority > Limit()) {
      errno = EPERM;
      return -1;
    }
    pthread_mutex_lock(&lock);
    const int slot = Slot(Tid(pid), 1);
    if (slot >= 0) {
      threads[slot].policy = policy;
      threads[slot].priority = param->sched_priority;
    }
    pthread_mutex_unlock(&lock);
    return 0;
  }
  pthread_mutex_lock(&lock);
  const int slot = Slot(Tid(pid), 0);
  if (slot >= 0)
    threads[slot].tid = 0;
  pthread_mutex_unlock(&lock);
  int (*real)(pid_t, int, const struct sched_param*) = dlsym(RTLD_NEXT, "sched_setscheduler");
  return real(pid, policy, param);
}

int sched_getscheduler(pid_t pid) {
  pthread_mutex_lock(&lock);
  const int slot = Slot(Tid(pid), 0);
  const int policy = slot >= 0 ? threads[slot].policy : -1;
  pthread_mutex_unlock(&lock);
  if (policy >= 0)
    return policy;
  int (*real)(pid_t) = dlsym(RTLD_NEXT, "sched_getscheduler");
  return real(pid);
}

int sched_getparam(pid_t pid, struct sched_param* param) {
  pthread_mutex_lock(&lock);
  const int slot = Slot(Tid(pid), 0);
  const int priority = slot >= 0 ? threads[slot].priority : -1;
  pthread_mutex_unlock(&lock);
  if (priority >= 0) {
    param->sched_priority = priority;
    return 0;
  }
  int (*real)(pid_t, struct sched_param*) = dlsym(RTLD_NEXT, "sched_getparam");
  return real(pid, param);
}
