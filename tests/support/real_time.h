// A peer that must keep time under load: the command prefix that runs it in the real-time
// round-robin class at priority 1, as the program's own media threads run (ptlib/thread.h), when
// this process may ask for that (root, or an RLIMIT_RTPRIO of at least 1); none otherwise. A far
// end whose sender the scheduler holds back sends its audio late, which the program's speaker
// cannot play in time: an audio check would then measure the peer, not the program.
#pragma once

#include <string>
#include <vector>

namespace talvox::test {

const std::vector<std::string>& RealTimeLauncher();

// The same for a thread of the test's own that stands in for a peer on the media path (a relay):
// the calling thread asks for the real-time round-robin class at priority 1 where the process
// may; it stays as it was otherwise.
void RunInRealTime();

}  // namespace talvox::test
