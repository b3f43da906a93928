// What the idle program costs beside a minimal Qt program and baresip 1.0.0: its resident memory
// against a Qt 6 Widgets program of the bench's own, and how often it wakes with nothing to do.
#pragma once

#include "program_pair.h"

namespace bench {

// Resident memory in KiB 5 s after the start: ours idle and registered (as IdleResidentKb), the
// minimal Qt program (bench_qt_minimal: one window, three buttons) idle, both offscreen. What Qt
// alone costs is the floor no Qt program goes under.
PairFigures QtResidentKb(int runs);

// Wake-ups a second of a program idle and registered, 30 s after a call ended: the context
// switches (voluntary and not) of all its threads over a 20 s window, read from
// /proc/<pid>/task/*/status. The call (2 s to a baresip that answers at once) brings up every
// thread a call needs, so that what is left running after it shows. Each run prints the load
// average and the threads that woke, with their rate.
PairFigures IdleWakeupsPerSecond(int runs);

}  // namespace bench
