// The end signals: each is handed to the window's loop through the pipe and the process goes on;
// a second SIGTERM or SIGINT ends it at once by that signal, a SIGHUP never does; a signal that
// was ignored when the program started stays ignored. Each case runs in a child process of its
// own, since the handlers belong to the whole process and a case may end it.
#include "platform/endsignals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

using talvox::platform::TakeEndSignals;
using talvox::platform::WatchEndSignals;

// What ended the child: its exit code, or 128 + the signal that killed it.
int RunChild(const std::vector<int>& ignored, const std::vector<int>& raised,
             const std::vector<int>& expectedInPipe) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (int number : ignored)
      ::signal(number, SIG_IGN);
    const int fd = WatchEndSignals();
    if (fd < 0 || WatchEndSignals() != fd)
      ::_exit(2);
    for (int number : raised)
      ::raise(number);
    ::_exit(TakeEndSignals() == expectedInPipe ? 0 : 1);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EndSignals, OneGoesToTheLoopAndOnlyARepeatedStopEndsAtOnce) {
  const struct {
    const char* name;
    std::vector<int> ignored;  // before the handlers are installed
    std::vector<int> raised;
    std::vector<int> inPipe;  // when the process lives on
    int ending;               // 0: lives on; 128 + n: ended by signal n
  } rows[] = {
      {"SIGTERM", {}, {SIGTERM}, {SIGTERM}, 0},
      {"SIGINT", {}, {SIGINT}, {SIGINT}, 0},
      {"SIGHUP", {}, {SIGHUP}, {SIGHUP}, 0},
      {"SIGTERM twice", {}, {SIGTERM, SIGTERM}, {}, 128 + SIGTERM},
      {"SIGINT after SIGTERM", {}, {SIGTERM, SIGINT}, {}, 128 + SIGINT},
      {"SIGTERM after SIGINT", {}, {SIGINT, SIGTERM}, {}, 128 + SIGTERM},
      // A closed terminal and a session's stop send SIGHUP again by themselves.
      {"SIGHUP twice", {}, {SIGHUP, SIGHUP}, {SIGHUP, SIGHUP}, 0},
      {"SIGHUP after SIGTERM", {}, {SIGTERM, SIGHUP}, {SIGTERM, SIGHUP}, 0},
      {"SIGTERM after SIGHUP", {}, {SIGHUP, SIGTERM}, {SIGHUP, SIGTERM}, 0},
      // nohup's SIGHUP, a script's background job's SIGINT.
      {"ignored SIGHUP", {SIGHUP}, {SIGHUP, SIGTERM}, {SIGTERM}, 0},
      {"ignored SIGINT", {SIGINT}, {SIGINT, SIGINT}, {}, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RunChild(row.ignored, row.raised, row.inPipe), row.ending);
  }
}

}  // namespace
