// Loaded into our runner when it runs under valgrind. libhwy (which libavcodec brings in through
// libjxl) measures its timer with RDTSCP while it loads; this machine's processor does not
// announce RDTSCP, so valgrind refuses the instruction and the process dies of SIGILL before
// main. This stands in for that one function (called through the dynamic linker, so a
// preloaded definition wins); nothing of ours uses libhwy's timer.
#include <stdint.h>

uint64_t _ZN3hwy8platform15TimerResolutionEv(void);

uint64_t _ZN3hwy8platform15TimerResolutionEv(void) {
  return 1;
}
