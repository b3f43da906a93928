// The process clock held still for a test and moved by hand (PClock's manual mode); real time
// again when the object goes.
#pragma once

#include "ptlib/ptime.h"

namespace talvox::test {

class ManualClock {
public:
  ManualClock() { PClock::SetManual(true); }
  ~ManualClock() { PClock::SetManual(false); }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void Advance(PInt64 ms) { PClock::Advance(PTimeInterval(ms)); }
};

}  // namespace talvox::test
