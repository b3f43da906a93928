#include "ptlib/tracethread.h"

#include <cstdio>
#include <pthread.h>

std::string PTraceCurrentThreadName() {
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 || name[0] == '\0')
    std::snprintf(name, sizeof(name), "%lx", static_cast<unsigned long>(pthread_self()));
  return name;
}

const void* PTraceCurrentThreadAddress() { return reinterpret_cast<const void*>(pthread_self()); }
