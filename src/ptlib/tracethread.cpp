#include "ptlib/tracethread.h"

#include <cstdio>
#include <pthread.h>

#include "ptlib/thread.h"

std::string PTraceCurrentThreadName() {
  PThread* thread = PThread::Current();
  if (thread != nullptr)
    return thread->GetThreadName().str();
  char name[32];
  std::snprintf(name, sizeof(name), "Thread:%lx", static_cast<unsigned long>(pthread_self()));
  return name;
}

const void* PTraceCurrentThreadAddress() {
  PThread* thread = PThread::Current();
  return thread != nullptr ? static_cast<const void*>(thread)
                           : reinterpret_cast<const void*>(pthread_self());
}
