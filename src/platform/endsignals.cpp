#include "platform/endsignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace talvox::platform {

namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written once before the handlers are installed, only read by them afterwards.
int g_writeEnd = -1;
int g_readEnd = -1;
// A SIGTERM or SIGINT has come: the next one does not wait. Lock-free, so the handler may use it.
std::atomic<bool> g_stopAsked{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void SetAction(int number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  // The other threads' calls go on instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  ::sigaction(number, &action, nullptr);
}

// Only async-signal-safe calls here (write, sigaction, raise).
void OnEndSignal(int number) {
  const int savedErrno = errno;
  if (number != SIGHUP && g_stopAsked.exchange(true)) {
    // The signal is blocked in this thread while its handler runs: raised again it ends the
    // process as soon as the handler returns.
    SetAction(number, SIG_DFL);
    ::raise(number);
  } else {
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds enough to end the program.
    (void)!::write(g_writeEnd, &byte, 1);
  }
  errno = savedErrno;
}

int Install() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
    return -1;
  g_readEnd = ends[0];
  g_writeEnd = ends[1];
  for (int number : kEndSignals) {
    struct sigaction current {};
    // Ignored by whoever started the program (nohup, a script's background job): it stays so.
    if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    SetAction(number, OnEndSignal);
  }
  return g_readEnd;
}

}  // namespace

int WatchEndSignals() {
  static const int readEnd = Install();
  return readEnd;
}

std::vector<int> TakeEndSignals() {
  std::vector<int> taken;
  if (g_readEnd < 0)
    return taken;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t n = ::read(g_readEnd, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return taken;
    taken.insert(taken.end(), bytes, bytes + n);
  }
}

const char* EndSignalName(int number) {
  switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "another signal";
  }
}

}  // namespace talvox::platform
