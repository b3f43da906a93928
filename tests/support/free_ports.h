// Ports of 127.0.0.1 for tests that need particular ones (ranges, pairs): other test programs
// run at the same time on this machine, so each process starts its search elsewhere.
#pragma once

#include "ptlib/object.h"

namespace talvox::test {

// A port of 127.0.0.1 that the system gave out as free a moment ago (bound and released).
WORD FreeUdpPort();

// A port p with p .. p+count-1 all free a moment ago, p even when asked; 0 when none was found.
WORD FreeUdpRange(unsigned count, bool even = false);

}  // namespace talvox::test
