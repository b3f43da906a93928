// A hundred calls in a row: sipp calls the registered phone through kamailio, each call straight
// after the one before (no rest after the BYE), each three seconds long with its RTP echoed back;
// the phone answers each by itself. Then the phone makes calls of its own, one after the other,
// each answered by a sipp callee that talks for half a second and hangs up: twenty straight to
// the callee's address (no registrar in the path, each call on a transport of its own), and
// twenty to a user of the registrar, through it. Every call is answered and ended cleanly, and
// the phone gives back what the calls took: after each kind of calls as many open descriptors
// and threads as before them (after a first call of each kind; each count taken once the calls
// so far have ended completely), and resident memory after the hundred incoming calls within
// 10 % of what it was after their first ten.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "interop/support/kamailio_registrar.h"
#include "interop/support/sipp_peer.h"
#include "interop/support/tone_check.h"
#include "support/free_ports.h"
#include "support/wait.h"
#include "system/support/sipp_calls.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

constexpr unsigned kCalls = 100;
// Outgoing calls of each kind, and how long the callee talks in each.
constexpr unsigned kOutgoingCalls = 20;
constexpr unsigned kOutgoingTalkMs = 500;

size_t Entries(const std::string& folder) {
  size_t n = 0;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.')
        ++n;
    ::closedir(dir);
  }
  return n;
}

// What each open descriptor of the process is, for the failure message.
std::string Descriptors(int pid) {
  std::string list;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      char target[512] = {};
      const ssize_t size =
          ::readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
      list += std::string(entry->d_name) + " -> " + (size > 0 ? target : "?") + "\n";
    }
    ::closedir(dir);
  }
  return list;
}

long ResidentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word)
    if (word == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  return 0;
}

// The process's threads, as "id name" each.
std::vector<std::string> ThreadList(int pid) {
  std::vector<std::string> threads;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.')
        continue;
      std::ifstream comm(folder + "/" + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      threads.push_back(std::string(entry->d_name) + " " + name);
    }
    ::closedir(dir);
  }
  return threads;
}

// The names of the process's threads, for the failure message.
std::string Threads(int pid) {
  std::string list;
  for (const std::string& thread : ThreadList(pid))
    list += thread + "\n";
  return list;
}

// Open descriptors and threads, without those of Qt's global thread pool: a pooled thread (with
// its event descriptor) stays until it has been idle for 30 s, and any late task of the program
// starts that time again.
struct Usage {
  size_t descriptors = 0;
  size_t threads = 0;
  bool operator==(const Usage& other) const = default;
};

Usage UsageOf(int pid) {
  const std::vector<std::string> threads = ThreadList(pid);
  const auto pooled = size_t(std::count_if(threads.begin(), threads.end(), [](const auto& t) {
    return t.ends_with(" Thread (pooled)");
  }));
  const size_t descriptors = Entries("/proc/" + std::to_string(pid) + "/fd");
  return {descriptors - std::min(pooled, descriptors), threads.size() - pooled};
}

// Threads that live only while a call or a sound does: its media patches, RTP receivers, the
// handlers and releasers of its SIP connection, and a sound channel's device and watchdog.
constexpr const char* kPassingThreads[] = {"Media Patch", "RTP Jitter",     "SIP Handler",
                                           "OnRelease",   "DSoundWatchDog", "Fake speaker"};

// Whether the calls so far have ended completely: each call destroyed with its connections, the
// call-drop tone that the end of the last one started played out and its sound channel closed
// (the tone player traces "Released" once it has let the device go), and none of the threads
// that a call or a sound runs left. A count taken in any other state holds what is still on its
// way out.
bool CallsOver(const systest::TalvoxInstance& talvox, int pid, size_t calls) {
  const std::string trace = talvox.Trace();
  if (systest::TalvoxInstance::Occurrences(trace, "Destroyed Call[") < calls)
    return false;
  const size_t drop = trace.rfind("calldrop.wav' (");
  if (drop == std::string::npos)
    return false;
  // The player that plays it, as its trace lines name it: "(0x...)".
  const size_t open = trace.find('(', drop), close = trace.find(')', open);
  const std::string player = trace.substr(open, close + 1 - open);
  bool released = false;
  for (size_t at = trace.find("\tReleased \"", drop); at != std::string::npos && !released;
       at = trace.find("\tReleased \"", at + 1))
    released = trace.substr(at, trace.find('\n', at) - at).find(player) != std::string::npos;
  if (!released)
    return false;
  for (const std::string& thread : ThreadList(pid))
    for (const char* passing : kPassingThreads)
      if (thread.find(std::string(" ") + passing) != std::string::npos)
        return false;
  return true;
}

std::string UsageChange(const Usage& before, const Usage& after) {
  return "descriptors " + std::to_string(before.descriptors) + " -> " +
         std::to_string(after.descriptors) + ", threads " + std::to_string(before.threads) +
         " -> " + std::to_string(after.threads) + "\n";
}

TEST(CallLoad, AHundredCallsInARowAreAnsweredAndGiveBackWhatTheyTook) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  // The callee of the phone's own calls, straight by its address or as bob through the
  // registrar.
  interop::SippPeer callee;
  callee.SetCalls(2 * (kOutgoingCalls + 1), 10);
  const unsigned calleeMedia = talvox::test::FreeUdpRange(4, true);
  ASSERT_NE(calleeMedia, 0u);
  ASSERT_TRUE(callee.StartText(systest::AnswerTalkAndHangUpScenario(kOutgoingTalkMs),
                               {"-rtp_echo", "-mp", std::to_string(calleeMedia)}, error))
      << error;
  const std::string direct = "sip:bob@" + callee.HostPort();
  // bob's binding lasts a minute at most: it is made again before each call to him.
  auto bindBob = [&] {
    interop::SippPeer registering;
    std::string why;
    return registering.StartCaller(
               systest::kRegisterUser,
               {{"user", "bob"}, {"password", "bobsecret"}, {"contact", callee.HostPort()}},
               registrar.HostPort(), why) &&
           registering.WaitForEnd(15s) == 0;
  };
  systest::TalvoxInstance talvox("callload");
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  talvox.SetBoolean("Main", "AutoAnswer", true);
  ASSERT_TRUE(interop::WriteTone(talvox.File("microphone.wav"), 697, 2));
  talvox.SetSoundFiles(talvox.File("microphone.wav"), "");
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  const int pid = talvox.Pid();
  const unsigned echoPort = talvox::test::FreeUdpRange(4, true);
  ASSERT_NE(echoPort, 0u);
  const std::string proxy = registrar.HostPort();
  auto cleared = [&] { return talvox.Count("Cleared call with"); };
  size_t calls = 0;  // made and received so far
  // One call of the phone's own to `target`, answered and hung up by the callee.
  auto callOut = [&](const std::string& target) {
    const size_t established = talvox.Count("Established call with");
    ++calls;
    if (talvox.Send("CALL " + target) != "0")
      return testing::AssertionFailure() << "CALL " << target << " refused";
    if (!WaitUntil([&] { return cleared() >= calls; }, 20s, 50ms))
      return testing::AssertionFailure() << "call " << calls << " to " << target << " not cleared\n"
                                         << callee.Errors();
    if (talvox.Count("Established call with") != established + 1)
      return testing::AssertionFailure() << "call " << calls << " to " << target << " not answered";
    return testing::AssertionSuccess();
  };

  // One call of each kind first: what the phone sets up at its first call and keeps (the tone
  // player's sound channel starts playing with the first call-drop tone) is no part of the count.
  {
    interop::SippPeer first;
    ASSERT_TRUE(first.StartText(systest::ProxiedCallScenario(1000),
                                {"-rtp_echo", "-mp", std::to_string(echoPort), proxy}, error,
                                false))
        << error;
    EXPECT_EQ(first.WaitForEnd(30s), 0) << first.Errors();
    ASSERT_TRUE(WaitUntil([&] { return cleared() == 1; }, 15s));
    calls = 1;
  }
  ASSERT_TRUE(callOut(direct));
  ASSERT_TRUE(bindBob());
  ASSERT_TRUE(callOut("bob"));
  ASSERT_TRUE(WaitUntil([&] { return CallsOver(talvox, pid, calls); }, 30s))
      << Threads(pid) << talvox.Trace();
  // What the phone holds before each kind of calls, and what it is.
  Usage before = UsageOf(pid);
  std::string descriptorsBefore = Descriptors(pid), threadsBefore = Threads(pid);

  interop::SippPeer sipp;
  sipp.SetCalls(kCalls, 10);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(sipp.StartText(
      systest::ProxiedCallScenario(3000),
      {"-l", "1", "-rtp_echo", "-mp", std::to_string(echoPort), "-recv_timeout", "10000", proxy},
      error, false))
      << error;

  // The trace grows with every call: look at it four times a second.
  ASSERT_TRUE(WaitUntil([&] { return cleared() >= 11; }, 120s, 250ms))
      << cleared() << " calls cleared\n"
      << sipp.Errors();
  const long residentAfterTen = ResidentKb(pid);

  const int sippExit = sipp.WaitForEnd(std::chrono::seconds(kCalls * 8));
  const auto wall =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  std::cout << kCalls << " calls took " << wall.count() << " s\n";
  EXPECT_EQ(sippExit, 0) << sipp.Errors();
  calls += kCalls;
  EXPECT_TRUE(WaitUntil([&] { return cleared() >= calls; }, 15s, 250ms)) << cleared();
  EXPECT_EQ(talvox.Count("Answering automatically incoming call"), kCalls + 1);
  EXPECT_EQ(cleared(), calls);
  EXPECT_EQ(talvox.Count("Rejecting incoming call"), 0u);
  ASSERT_TRUE(talvox.IsRunning()) << talvox.Log();

  // Compared in the state the count before was taken in, which is then the count before the
  // next kind of calls.
  auto givenBack = [&](const char* what) {
    if (!WaitUntil([&] { return CallsOver(talvox, pid, calls); }, 45s, 250ms))
      return testing::AssertionFailure() << "the " << what << " did not end\n" << Threads(pid);
    const Usage after = UsageOf(pid);
    const std::string descriptors = Descriptors(pid), threads = Threads(pid);
    testing::AssertionResult result = testing::AssertionSuccess();
    if (after != before)
      result = testing::AssertionFailure()
               << "after the " << what << ": " << UsageChange(before, after) << descriptors
               << threads << "before:\n"
               << descriptorsBefore << threadsBefore;
    before = after;
    descriptorsBefore = descriptors;
    threadsBefore = threads;
    return result;
  };
  EXPECT_TRUE(givenBack("incoming calls"));
  const long residentAfter = ResidentKb(pid);
  std::cout << "resident memory: " << residentAfterTen << " kB after ten calls, " << residentAfter
            << " kB after " << kCalls << "\n";
  EXPECT_LE(residentAfter, residentAfterTen + residentAfterTen / 10);

  const auto outgoing = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < kOutgoingCalls; ++i)
    ASSERT_TRUE(callOut(direct));
  EXPECT_TRUE(givenBack("calls straight to the callee's address"));
  for (unsigned i = 0; i < kOutgoingCalls; ++i) {
    ASSERT_TRUE(bindBob()) << registrar.ReadLog();
    ASSERT_TRUE(callOut("bob"));
  }
  EXPECT_TRUE(givenBack("calls through the registrar"));
  std::cout << 2 * kOutgoingCalls << " outgoing calls took "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                outgoing)
                   .count()
            << " s\n";
  EXPECT_EQ(callee.WaitForEnd(30s), 0) << callee.Errors();

  EXPECT_EQ(talvox.Close(15s), 0) << talvox.Log();
}

}  // namespace
