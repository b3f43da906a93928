#include "ptlib/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

void PRandom::Fill(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      // Without the system generator there is nothing safe to fall back on.
      std::fprintf(stderr, "getrandom failed (errno %d)\n", errno);
      std::abort();
    }
    p += n;
    size -= size_t(n);
  }
}

unsigned PRandom::Generate() {
  return Number();
}

unsigned PRandom::Number() {
  unsigned value;
  Fill(&value, sizeof(value));
  return value;
}

unsigned PRandom::Number(unsigned max) {
  return Number(0, max);
}

unsigned PRandom::Number(unsigned min, unsigned max) {
  if (max <= min)
    return min;
  PUInt64 range = PUInt64(max) - min + 1;
  // Rejection sampling keeps every value equally likely.
  PUInt64 limit = (PUInt64(1) << 32) - ((PUInt64(1) << 32) % range);
  for (;;) {
    PUInt64 v = Number();
    if (v < limit)
      return min + unsigned(v % range);
  }
}
