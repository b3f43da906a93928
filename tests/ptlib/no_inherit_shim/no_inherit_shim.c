// Loaded into a child of the mutex test (LD_PRELOAD): a system that refuses mutexes that lend
// their waiters' priority, as one without priority-inheriting futexes does (ENOTSUP). Every other
// protocol goes to the C library as it is.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

int pthread_mutexattr_setprotocol(pthread_mutexattr_t* attributes, int protocol) {
  if (protocol == PTHREAD_PRIO_INHERIT)
    return ENOTSUP;
  int (*real)(pthread_mutexattr_t*, int) =
      (int (*)(pthread_mutexattr_t*, int))dlsym(RTLD_NEXT, "pthread_mutexattr_setprotocol");
  return real != NULL ? real(attributes, protocol) : ENOSYS;
}
