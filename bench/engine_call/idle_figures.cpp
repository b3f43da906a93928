/*
 * Measures one program at a time and hands the pairs to TurnAbout, which runs ours and the
 * reference in turn. Each measuring function builds its own setup, waits out fixed times, and
 * returns a figure of zero or more, or -1 with the reason in error. Wake-ups are measured by the
 * same steps on both sides: register two parties, make and end a call, wait, then count over a
 * window. The timings are shared constants, so both sides of a pair are measured under equal
 * conditions.
 */
#include "idle_figures.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/peer_process.h"
#include "interop/support/tone_check.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"
#include "wakeups.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSettle = 5s;  // from the start to the resident memory reading
constexpr auto kCallLength = 2s;
// Counted from the moment the end of the call was seen. With the call and the window, one wake-up
// figure takes at least 2 + 30 + 20 = 52 s, a pair at least 104 s.
constexpr auto kAfterCall = 30s;
constexpr auto kWindow = 20s;

// ---------------------------------------------------------------------------------------------
// Resident memory beside the minimal Qt program

double QtMinimalResident(std::string& error) {
  talvox::test::TempDir dir("rss-qt");
  talvox::test::ScopedEnv offscreen("QT_QPA_PLATFORM", "offscreen");
  interop::PeerProcess qt;
  const Clock::time_point started = Clock::now();
  if (!qt.Start({QT_MINIMAL}, dir.File("qt.log"), error))
    return -1;
  // The deadline counts from before Start, so a start that takes 0.4 s leaves 4.6 s of sleep.
  std::this_thread::sleep_until(started + kSettle);
  const long kb = ResidentKb(qt.GetPid());
  // Checked after the reading, so a program that ended during the wait gives an error and not a
  // figure. ResidentKb gives -1 when it finds no VmRSS line.
  if (!qt.IsRunning() || kb < 0) {
    error = "the minimal Qt program ended: " + qt.ReadLog();
    return -1;
  }
  return double(kb);
}

// ---------------------------------------------------------------------------------------------
// Wake-ups

// Wake-ups a second of the process over the window; prints each thread that woke.
double WakeupsPerSecond(const char* who, int pid) {
  const ThreadSwitches before = ThreadSwitches::Read(pid);
  std::this_thread::sleep_for(kWindow);
  const ThreadSwitches after = ThreadSwitches::Read(pid);
  std::printf("  %s: %s\n", who, after.Describe(before).c_str());
  return after.RatePerSecond(before);
}

// Measures our program as the caller, with baresip as bob answering. Locals are destroyed in
// reverse order, so the registrar and the folder with bob's tone outlast both programs, on the
// early returns too.
double OurWakeups(std::string& error) {
  interop::KamailioRegistrar registrar;
  if (!registrar.Start({}, error)) {
    error = "kamailio: " + error;
    return -1;
  }
  talvox::test::TempDir dir("wakeups-ours");
  interop::BaresipPeer bob;
  interop::BaresipPeer::Options options;
  options.registrarPort = registrar.GetPort();
  options.source = dir.File("bob.wav");
  if (!interop::WriteTone(options.source, 440, 60)) {
    error = "cannot write " + options.source;
    return -1;
  }
  systest::TalvoxInstance talvox("wakeups");
  talvox.SetAccount(registrar.HostPort(), "alice", "secret");
  // The order matters: the tests stop at the first failure, and the call is placed only once both
  // parties are registered.
  if (!bob.Start(options, error) || !talvox.Start(error) || !talvox.WaitOnline() ||
      !talvox::test::WaitUntil([&] { return registrar.IsBound("bob"); }, 15s, 20ms)) {
    error = "talvox or bob did not start or register: " + error + talvox.Log();
    return -1;
  }
  talvox.Send("CALL bob");
  if (!talvox::test::WaitUntil(
          [&] { return bob.Log().find("Call established") != std::string::npos; }, 15s, 20ms)) {
    error = "the call was not established: " + bob.Log();
    return -1;
  }
  std::this_thread::sleep_for(kCallLength);
  talvox.Send("HANGUP 0");
  if (!talvox.WaitTraced("Cleared call with")) {
    error = "the call did not end";
    return -1;
  }
  std::this_thread::sleep_for(kAfterCall);
  const double rate = WakeupsPerSecond("ours", talvox.Pid());
  // Looked at after the window: a program that lost its registration was not in the state to be
  // measured, so its rate is dropped.
  if (!registrar.IsBound("alice")) {
    error = "talvox is not registered";
    return -1;
  }
  talvox.Close();
  return rate;
}

// The counterpart of OurWakeups: alice, the baresip that dials, is the one measured, and bob only
// takes the call.
double TheirWakeups(std::string& error) {
  interop::KamailioRegistrar registrar;
  if (!registrar.Start({}, error)) {
    error = "kamailio: " + error;
    return -1;
  }
  talvox::test::TempDir dir("wakeups-baresip");
  interop::BaresipPeer alice, bob;
  interop::BaresipPeer::Options aliceOptions, bobOptions;
  aliceOptions.user = "alice";
  aliceOptions.password = "secret";
  aliceOptions.registrarPort = registrar.GetPort();
  aliceOptions.autoAnswer = false;
  aliceOptions.source = bobOptions.source = dir.File("tone.wav");
  bobOptions.registrarPort = registrar.GetPort();
  if (!interop::WriteTone(aliceOptions.source, 440, 60)) {
    error = "cannot write " + aliceOptions.source;
    return -1;
  }
  if (!alice.Start(aliceOptions, error) || !bob.Start(bobOptions, error) ||
      !talvox::test::WaitUntil(
          [&] { return registrar.IsBound("alice") && registrar.IsBound("bob"); }, 15s, 20ms)) {
    error = "baresip did not start or register: " + error;
    return -1;
  }
  alice.Command("dial", "sip:bob@" + registrar.HostPort());
  if (!talvox::test::WaitUntil(
          [&] { return alice.Log().find("Call established") != std::string::npos; }, 15s, 20ms)) {
    error = "the call was not established: " + alice.Log();
    return -1;
  }
  std::this_thread::sleep_for(kCallLength);
  alice.Command("hangup");
  // Waits for the end to show in alice's own log, so that kAfterCall does not start while the call
  // is still being cleared.
  if (!talvox::test::WaitUntil([&] { return alice.Log().find("terminated") != std::string::npos; },
                               15s, 20ms)) {
    error = "the call did not end: " + alice.Log();
    return -1;
  }
  std::this_thread::sleep_for(kAfterCall);
  const double rate = WakeupsPerSecond("baresip", alice.GetPid());
  if (!registrar.IsBound("alice")) {
    error = "baresip is not registered";
    return -1;
  }
  return rate;
}

}  // namespace

// The last argument names the reference in error texts. A failure ends the series: if the second
// of three runs fails, the figures hold one pair and the error.
PairFigures QtResidentKb(int runs) {
  return TurnAbout(runs, OurIdleResidentKb, QtMinimalResident, "qt_minimal");
}

PairFigures IdleWakeupsPerSecond(int runs) {
  return TurnAbout(runs, OurWakeups, TheirWakeups);
}

}  // namespace bench
