// Our engine against baresip 1.0.0 as the caller, in the same run. Our engine runs in a small
// headless runner process (this program started again with "--runner", driven by lines written
// to a FIFO), so that its figures hold the caller alone, as baresip's do.
//
// Dial to ACK: the time from the dial command (the runner's CallMsg post, stamped on the
// monotonic clock the whole machine shares; baresip's ctrl_tcp "dial") to the ACK of the call
// at a UAS of the bench's own on loopback that answers every INVITE at once with 200 and an SDP
// answer. Both callers dial the UAS by a direct URI, without a registrar; 20 calls each, taking
// turns, median.
// Prints
//   dial_to_ack_ms ours <ms> baresip <ms> ratio <r>
// Call CPU: the user and system CPU time of the caller's process (/proc/<pid>/stat) over one
// G.711 call of 30 s to bob, a third baresip answering at once and sending his file's audio
// back, by a direct URI (median of 3, taking turns). Both callers play silence into the call.
// Three pairs, each caller in its own process: ours at its defaults (echo cancelling on) against
// plain baresip, ours with echo cancelling off against plain baresip, and ours at its defaults
// against baresip with its speex_pp module (speex's preprocessor on its microphone, the nearest
// it has to our chain). Prints
//   call_cpu ours <s> baresip <s> ratio <r>
//   call_cpu_aec_off ours <s> baresip <s> ratio <r>
//   call_cpu_pp ours <s> baresip_speex_pp <s> ratio <r>
// Call wake-ups: how often the caller's process woke a second over the same calls of ours at its
// defaults and plain baresip (from the dial to the hang-up, 30 s), counted the same way for both:
// the context switches, voluntary and not, of every thread (/proc/<pid>/task/*/status; see
// wakeups.h); median of 3. Each call prints the load average and the threads that woke with
// their rates ("  ours: ..." and "  baresip: ..."). Prints
//   call_wakeups_per_s ours <n> baresip <n> ratio <r>
// Where our share goes (wake-ups from this bench's lines in the run of the README's Benchmarks
// table; processor time per thread from /proc/<pid>/task/*/stat, sampled through one call_cpu
// run of an earlier run at cfd9640, as the same user at load 1 to 5): some 160 wake-ups a
// second. Each media patch wakes about 51 times a second, once per 20 ms frame, as its device
// read or write waits for the ring's cursor; the fake speaker ("Fake speaker") about 50 times,
// once per 20 ms notification of its ring; the RTP receive thread about 5.8 times (the
// speaker's patch takes the packets from the socket as it reads); the ring's watchdog 0.5 to 3
// times (only for a notification the writer let pass); the fake microphone has no thread of its own
// (a read brings it up to the clock). The call's threads took about 23 ms of processor time a
// second, the microphone patch's 12.6 of it, and 6.7 with echo cancelling off: the echo canceller
// and speex's preprocessor (on by default, absent from baresip) take about a quarter (5.9 ms a
// second), and the rest goes mostly to threads waking and sleeping, the G.711 work itself being
// a few million instructions in a call (below).
// Call trace: what the trace costs a call. Our runner at its defaults with the trace on, as the
// program runs (level 6, every prefix field, to its file in the runner's state folder), against
// the same runner with the trace off, one call of 30 s to bob each, taking turns, 3 times: their
// processor times (median), and the trace writer's own share of the traced calls ("Trace
// writer", the thread that writes the lines the others queue): its processor time, how often it
// woke a second, and the lines written a second (medians). Prints
//   call_trace ours <s> ours_untraced <s> ratio <r>
//   call_trace_writer cpu_ms <ms> wakeups_per_s <n> lines_per_s <n>
// Call instructions: the instructions the whole caller process executed under callgrind, from
// its start to its end, with one call of 10 s to bob in it (one run each: callgrind is slow).
// Under callgrind a program runs many times slower on one processor at a time; both callers
// still keep up with a call's pace. Ours at its defaults and with echo cancelling off. Prints
//   call_instructions ours <n> baresip <n> ratio <r>
//   call_instructions_aec_off ours <n> baresip <n> ratio <r>
// Where ours go (callgrind_annotate of the median run's file of the earlier run at cfd9640,
// about 325 million in all; 327 million in the run of the README's table): speex's echo
// canceller and preprocessor on the microphone, about 285 million, nine in ten (on by default,
// both off with echo cancelling, absent from baresip); the dynamic linker binding the libraries'
// symbols at the start, about 12 million; our own code (the G.711 work, the media patches, the
// tones), about 11 million; the C and maths libraries, about 11 million.
// The runner loads a stand-in for one libhwy function under valgrind (hwy_timer_stand_in.c).
// The processor time figures and these say different things: the time goes mostly to waking
// threads, the instructions mostly to the echo canceller.
// Mouth to ear and resident memory of the whole program beside baresip: see program_pair.h.
//   m2e_ms ours <ms> baresip <ms> ratio <r>
//   m2e_ms_ours mouth_to_wire <ms> jitter <ms> ring_lead <ms> device <ms>
//   rss_kb ours <KiB> baresip <KiB> ratio <r>
// Idle costs beside a minimal Qt program and baresip: see idle_figures.h.
//   rss_qt ours <KiB> qt_minimal <KiB> ratio <r>
//   idle_wakeups_per_s ours <n> baresip <n> ratio <r>
// "--clicks <n> [<folder>]": the mouth-to-ear run of ours alone, n times, counting the runs in
// which every click of the caller's microphone reached the callee's speaker; each run's traces
// are kept in the folder.
// Arguments name the figures to measure (dial_to_ack_ms call_cpu call_wakeups_per_s call_trace
// call_instructions m2e_ms rss_kb rss_qt idle_wakeups_per_s; call_cpu brings its _aec_off and _pp
// lines, call_instructions its _aec_off line, call_trace its _writer line); none: all of them. A
// figure whose programs could not be started or whose runs did not complete prints why, no ratio,
// and the bench ends with status 1; a figure whose reference is 0 (baresip never woke) prints both
// and no ratio.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/myopalmanager.h"
#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "idle_figures.h"
#include "interop/support/baresip_peer.h"
#include "interop/support/peer_process.h"
#include "program_pair.h"
#include "ptlib/config.h"
#include "sip/raw_sip_peer.h"
#include "support/recording_window.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "wakeups.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Answer(const SIP_PDU& invite, WORD port) {
  SIP_PDU response(invite, 200);
  SIPMIMEInfo& mime = response.GetMIME();
  mime.SetTo(invite.GetMIME().GetTo() + ";tag=uas");
  mime.SetContact("<sip:uas@127.0.0.1:" + PString(port) + ">");
  mime.SetContentType("application/sdp");
  response.SetEntityBody("v=0\r\no=uas 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                         "t=0 0\r\nm=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n");
  return response.Build().str();
}

// Answers every INVITE at once and notes when each call's ACK came.
class Uas {
public:
  Uas()
      : peer_([this](siptest::RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
          switch (pdu.GetMethod()) {
            case SIP_PDU::Method_INVITE: peer.SendTo(from, Answer(pdu, peer.Port())); break;
            case SIP_PDU::Method_ACK: {
              std::lock_guard<std::mutex> lock(mutex_);
              acks_.emplace(pdu.GetMIME().GetCallID().str(), Clock::now());
              ++ackCount_;
              break;
            }
            case SIP_PDU::Method_BYE: peer.Answer(pdu, from, 200); break;
            default: break;
          }
        }) {}
  WORD Port() const { return peer_.Port(); }
  size_t Acks() const { return ackCount_.load(); }
  // The time of the latest ACK.
  Clock::time_point LastAck() {
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point last{};
    for (const auto& a : acks_)
      last = std::max(last, a.second);
    return last;
  }

private:
  std::mutex mutex_;
  std::map<std::string, Clock::time_point> acks_;
  std::atomic<size_t> ackCount_{0};
  siptest::RawSipPeer peer_;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr int kCalls = 20;
constexpr int kCpuCalls = 3;
constexpr auto kCallLength = std::chrono::seconds(30);
constexpr auto kInstructionCallLength = std::chrono::seconds(10);
constexpr int kPairRuns = 3;

// What one call to bob cost its caller: processor seconds, and wake-ups a second over the call
// with the threads that woke.
struct CallCost {
  double cpu = -1;
  double wakeups = -1;
  std::string threads;
  // The trace writer's processor seconds and wake-ups a second, and the lines of the trace
  // file a second (-1 without a trace).
  double writerCpu = -1, writerWakeups = -1, lines = -1;
};

// The lines of a text file now.
long long FileLines(const std::string& path) {
  std::ifstream file(path);
  return file ? std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(),
                           '\n')
              : -1;
}

// utime + stime of another process, in seconds (-1 when it cannot be read).
double ProcessCpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos)
    return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14)
      utime = std::stoul(field);
    if (i == 15)
      stime = std::stoul(field);
  }
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The runner: our engine with the bench's settings, headless, fake devices that play and record
// silence (echo cancelling off when asked), the trace off unless asked ("trace <path>" says where
// it goes). Reads commands from the FIFO, one a line, and reports on standard output:
//   dial <address>  posts CallMsg 2; "posted <ns>" (monotonic clock) once it is posted
//   hangup          posts CallMsg 4; "idle" once the call is gone
//   quit            ends
int Runner(const std::string& fifo, bool aecOff, bool trace) {
  talvox::test::TempDir dir("bench-engine");
  talvox::test::ScopedEnv registry("TALVOX_REGISTRY_DIR", dir.Path().c_str());
  talvox::test::ScopedEnv state("XDG_STATE_HOME", dir.File("state").c_str());
  PConfig raw(PConfig::Application, "Corrib", "Talvox");
  raw.SetString("Audio", "SoundPlayDevice", "Fake:null");
  raw.SetString("Audio", "SoundRecordDevice", "Fake:null");
  raw.SetInteger("Codecs", "UseLowBandwidthCodec", 0);
  raw.SetInteger("Trace", "TraceEnable", trace ? 1 : 0);
  if (aecOff)
    raw.SetBoolean("Audio", "EchoCancelation", FALSE);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  talvox::test::RecordingWindow window;
  {
    MyOpalManager engine(&window.Bridge());
    engine.GetCommandProcessor()->PostMsg(new InitializeMsg);
    if (!window.WaitForCount("InitializeCompletedMessage", 1))
      return 1;
    if (trace) {
      if (!engine.ApplyTraceSettings())
        return 1;
      std::printf("trace %s\n", dir.File("state/talvox/trace.txt").c_str());
    }
    std::printf("ready\n");
    std::ifstream commands(fifo);
    std::string line;
    while (std::getline(commands, line) && line != "quit") {
      if (line.rfind("dial ", 0) == 0) {
        const auto posted = Clock::now();
        engine.GetCommandProcessor()->PostMsg(new CallMsg(2, PString(line.substr(5))));
        std::printf("posted %lld\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               posted.time_since_epoch())
                                               .count()));
      } else if (line == "hangup") {
        engine.GetCommandProcessor()->PostMsg(new CallMsg(4, ""));
        talvox::test::WaitUntil(
            [&] { return engine.GetActiveCallCount() == 0 && engine.IsIdle(""); });
        std::printf("idle\n");
      }
    }
  }
  SingletonBase::DeleteAll();
  return 0;
}

// How often a line is in a text.
size_t Lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    n += (at == 0 || text[at - 1] == '\n') ? 1 : 0;
  return n;
}

// The runner's last "posted" stamp.
Clock::time_point LastPosted(const std::string& log) {
  const size_t at = log.rfind("posted ");
  if (at == std::string::npos)
    return Clock::time_point{};
  return Clock::time_point(std::chrono::nanoseconds(std::stoll(log.substr(at + 7))));
}

// Our engine as the caller, in its runner process.
class OurCaller {
public:
  // launcher: a command the runner runs under (a profiler), none by default.
  explicit OurCaller(std::vector<std::string> launcher = {}, bool aecOff = false,
                     bool trace = false)
      : launcher_(std::move(launcher)), aecOff_(aecOff), trace_(trace),
        limit_(launcher_.empty() ? 20 : 180) {}
  bool Start() {
    const std::string fifo = dir_.File("commands");
    std::string error;
    std::vector<std::string> argv = launcher_;
    argv.insert(argv.end(), {SelfPath(), "--runner", fifo});
    if (aecOff_)
      argv.emplace_back("aec-off");
    if (trace_)
      argv.emplace_back("trace");
    if (mkfifo(fifo.c_str(), 0600) != 0 || !runner_.Start(argv, dir_.File("runner.log"), error) ||
        !talvox::test::WaitUntil([&] { return Lines(runner_.ReadLog(), "ready") > 0; }, limit_)) {
      std::printf("runner did not start: %s %s\n", error.c_str(), runner_.ReadLog().c_str());
      return false;
    }
    if (trace_) {
      const std::string log = runner_.ReadLog();
      const size_t at = log.find("trace ");
      if (at == std::string::npos) {
        std::printf("runner did not say where it traces: %s\n", log.c_str());
        return false;
      }
      tracePath_ = log.substr(at + 6, log.find('\n', at) - at - 6);
    }
    commands_.open(fifo);
    return commands_.good();
  }
  ~OurCaller() { Finish(); }
  // Ends the runner; its exit status.
  int Finish() {
    if (!commands_.is_open())
      return runner_.Wait(std::chrono::milliseconds(0));
    Send("quit");
    commands_.close();
    return runner_.Wait(limit_);
  }
  // Dials the UAS, then hangs up: the time from the post to the ACK, < 0 on failure.
  double DialToAck(Uas& uas) {
    const size_t acks = uas.Acks();
    Send("dial uas@127.0.0.1:" + std::to_string(uas.Port()));
    ++dials_;
    if (!talvox::test::WaitUntil([&] { return uas.Acks() > acks; }) ||
        !talvox::test::WaitUntil([&] { return Lines(runner_.ReadLog(), "posted") >= dials_; }))
      return -1;
    const double ms =
        std::chrono::duration<double, std::milli>(uas.LastAck() - LastPosted(runner_.ReadLog()))
            .count();
    return HangUp() ? ms : -1;
  }
  // What a call to bob cost.
  CallCost Call(const std::string& bob, std::chrono::seconds length = kCallLength) {
    CallCost cost;
    const double before = ProcessCpuSeconds(runner_.GetPid());
    const bench::ThreadSwitches switchesBefore = bench::ThreadSwitches::Read(runner_.GetPid());
    const long long linesBefore = trace_ ? FileLines(tracePath_) : -1;
    Send("dial " + bob);
    ++dials_;
    std::this_thread::sleep_for(length);  // the call runs
    const bench::ThreadSwitches switchesAfter = bench::ThreadSwitches::Read(runner_.GetPid());
    const long long linesAfter = trace_ ? FileLines(tracePath_) : -1;
    HangUp();
    cost.cpu = ProcessCpuSeconds(runner_.GetPid()) - before;
    cost.wakeups = switchesAfter.RatePerSecond(switchesBefore);
    cost.threads = switchesAfter.Describe(switchesBefore);
    if (trace_) {
      // Where each thread writes its own lines there is no writer: it costs nothing of its own.
      if (!switchesAfter.Named("Trace writer", switchesBefore, cost.writerCpu, cost.writerWakeups))
        cost.writerCpu = cost.writerWakeups = 0;
      cost.lines =
          linesBefore >= 0 && linesAfter >= 0
              ? double(linesAfter - linesBefore) / std::chrono::duration<double>(length).count()
              : -1;
    }
    return cost;
  }

private:
  static std::string SelfPath() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string("/proc/self/exe");
  }
  void Send(const std::string& command) { commands_ << command << std::endl; }
  bool HangUp() {
    Send("hangup");
    ++hangUps_;
    return talvox::test::WaitUntil([&] { return Lines(runner_.ReadLog(), "idle") >= hangUps_; },
                                   limit_);
  }

  const std::vector<std::string> launcher_;
  const bool aecOff_;
  const bool trace_;
  const std::chrono::seconds limit_;
  std::string tracePath_;
  talvox::test::TempDir dir_{"bench-runner"};
  interop::PeerProcess runner_;
  std::ofstream commands_;
  size_t dials_ = 0, hangUps_ = 0;
};

// baresip as the caller, playing silence.
class TheirCaller {
public:
  bool Start(const std::string& source, bool speexPp = false) {
    interop::BaresipPeer::Options options;
    options.user = "bench";
    options.source = source;
    if (speexPp)
      options.codecs.emplace_back("speex_pp");
    std::string error;
    if (!baresip_.Start(options, error)) {
      std::printf("baresip: %s\n", error.c_str());
      return false;
    }
    return true;
  }
  double DialToAck(Uas& uas) {
    const size_t acks = uas.Acks();
    const Clock::time_point dial = Clock::now();
    baresip_.Command("dial", "sip:uas@127.0.0.1:" + std::to_string(uas.Port()));
    if (!talvox::test::WaitUntil([&] { return uas.Acks() > acks; }))
      return -1;
    const double ms = std::chrono::duration<double, std::milli>(uas.LastAck() - dial).count();
    baresip_.Command("hangup");
    return ms;
  }
  CallCost Call(const std::string& bob) {
    CallCost cost;
    const double before = ProcessCpuSeconds(baresip_.GetPid());
    const bench::ThreadSwitches switchesBefore = bench::ThreadSwitches::Read(baresip_.GetPid());
    baresip_.Command("dial", "sip:" + bob);
    std::this_thread::sleep_for(kCallLength);  // the call runs
    const bench::ThreadSwitches switchesAfter = bench::ThreadSwitches::Read(baresip_.GetPid());
    baresip_.Command("hangup");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its BYE goes out
    cost.cpu = ProcessCpuSeconds(baresip_.GetPid()) - before;
    cost.wakeups = switchesAfter.RatePerSecond(switchesBefore);
    cost.threads = switchesAfter.Describe(switchesBefore);
    return cost;
  }

private:
  interop::BaresipPeer baresip_;
};

// The instructions a callgrind output file counts in all ("totals:" or "summary:"), -1 if none.
long long CallgrindTotal(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  long long total = -1;
  while (std::getline(file, line))
    for (const char* key : {"totals: ", "summary: "})
      if (line.rfind(key, 0) == 0)
        total = std::stoll(line.substr(std::strlen(key)));
  return total;
}

std::vector<std::string> Callgrind(const std::string& out) {
  return {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
}

// Our runner under callgrind, with the stand-in that lets it load there (see its file).
std::vector<std::string> OurCallgrind(const std::string& out) {
  std::vector<std::string> launcher = {"env", std::string("LD_PRELOAD=") + HWY_TIMER_STAND_IN};
  for (const std::string& word : Callgrind(out))
    launcher.push_back(word);
  return launcher;
}

// "<figure> ours <a> <reference> <b> ratio <r>", without the ratio when the reference's figure
// is 0 (a program that never woke).
void PrintFigure(const char* figure, double a, double b, int decimals,
                 const char* reference = "baresip") {
  std::printf("%s ours %.*f %s %.*f", figure, decimals, a, reference, decimals, b);
  if (b > 0)
    std::printf(" ratio %.2f", a / b);
  std::printf("\n");
}

size_t Occurrences(const std::string& in, const std::string& text) {
  size_t n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1))
    ++n;
  return n;
}

// The instructions of our runner and of a baresip caller, each making one call to bob; a count
// stands only when bob saw that call established.
bool CallInstructions(interop::BaresipPeer& bob, const std::string& silence) {
  const std::string bobUri = "bob@127.0.0.1:" + std::to_string(bob.GetPort());
  auto established = [&] { return Occurrences(bob.Log(), "Call established"); };
  talvox::test::TempDir dir("bench-callgrind");
  if (std::system("valgrind --version > /dev/null 2>&1") != 0) {
    std::printf("call_instructions: valgrind cannot run\n");
    return false;
  }
  auto ourCount = [&](bool aecOff) {
    const std::string out = dir.File(aecOff ? "ours-aec-off.out" : "ours.out");
    OurCaller caller(OurCallgrind(out), aecOff);
    const size_t calls = established();
    if (!caller.Start())
      return -1LL;
    caller.Call(bobUri, kInstructionCallLength);
    return caller.Finish() == 0 && established() > calls ? CallgrindTotal(out) : -1LL;
  };
  long long theirs = -1;
  const long long ours = ourCount(false), oursAecOff = ourCount(true);
  {
    interop::BaresipPeer caller;
    interop::BaresipPeer::Options options;
    options.user = "bench";
    options.source = silence;
    options.launcher = Callgrind(dir.File("theirs.out"));
    std::string error;
    const size_t calls = established();
    if (caller.Start(options, error)) {
      caller.Command("dial", "sip:" + bobUri);
      std::this_thread::sleep_for(kInstructionCallLength);  // the call runs
      caller.Command("hangup");
      std::this_thread::sleep_for(std::chrono::seconds(1));  // its BYE goes out
      caller.Command("quit");
      if (caller.WaitForEnd(std::chrono::seconds(120)) >= 0 && established() > calls)
        theirs = CallgrindTotal(dir.File("theirs.out"));
    } else {
      std::printf("baresip under callgrind: %s\n", error.c_str());
    }
  }
  if (ours < 0 || oursAecOff < 0 || theirs < 0) {
    std::printf("call_instructions: no count (ours %lld, ours with echo cancelling off %lld, "
                "baresip %lld)\n",
                ours, oursAecOff, theirs);
    return false;
  }
  PrintFigure("call_instructions", double(ours), double(theirs), 0);
  PrintFigure("call_instructions_aec_off", double(oursAecOff), double(theirs), 0);
  return true;
}

// What the trace costs our calls to bob: a traced runner against an untraced one, taking turns.
bool CallTrace(const std::string& bobUri) {
  OurCaller traced({}, false, true), untraced;
  if (!traced.Start() || !untraced.Start())
    return false;
  std::vector<double> tracedCpu, untracedCpu, writerCpu, writerWakeups, lines;
  for (int i = 0; i < kCpuCalls; ++i) {
    const CallCost cost = traced.Call(bobUri);
    tracedCpu.push_back(cost.cpu);
    writerCpu.push_back(cost.writerCpu);
    writerWakeups.push_back(cost.writerWakeups);
    lines.push_back(cost.lines);
    untracedCpu.push_back(untraced.Call(bobUri).cpu);
  }
  PrintFigure("call_trace", Median(tracedCpu), Median(untracedCpu), 3, "ours_untraced");
  std::printf("call_trace_writer cpu_ms %.2f wakeups_per_s %.2f lines_per_s %.1f\n",
              1000 * Median(writerCpu), Median(writerWakeups), Median(lines));
  return true;
}

// Dial to ACK, call CPU, call wake-ups, call trace and call instructions: our engine's runner and
// a baresip caller.
int EngineFigures(bool dial, bool cpu, bool wakeups, bool trace, bool instructions) {
  Uas uas;
  talvox::test::TempDir dir("bench-baresip");
  const std::string silence = dir.File("silence.wav");
  const std::string speech = dir.File("bob.wav");
  {
    // Longer than a call: aufile stops sending at the end of its file.
    PWAVFile file(silence, PFile::WriteOnly);
    std::vector<BYTE> zeros(16000 * 40, 0);
    file.Write(zeros.data(), PINDEX(zeros.size()));
    PWAVFile tone(speech, PFile::WriteOnly);
    std::vector<BYTE> samples;
    for (size_t i = 0; i < 8000 * 40; ++i) {
      const auto v = int16_t(8000 * std::sin(2 * M_PI * 1300 * double(i) / 8000));
      samples.push_back(BYTE(uint16_t(v) & 0xFF));
      samples.push_back(BYTE(uint16_t(v) >> 8));
    }
    tone.Write(samples.data(), PINDEX(samples.size()));
  }
  // Bob answers both callers' calls at once and talks back.
  interop::BaresipPeer bob;
  interop::BaresipPeer::Options bobOptions;
  bobOptions.source = speech;
  std::string error;
  if (!bob.Start(bobOptions, error)) {
    std::printf("bob: %s\n", error.c_str());
    return 1;
  }
  const std::string bobUri = "bob@127.0.0.1:" + std::to_string(bob.GetPort());
  int status = 0;
  if (dial || cpu || wakeups) {
    OurCaller ourCaller;
    TheirCaller theirCaller;
    if (!ourCaller.Start() || !theirCaller.Start(silence))
      return 1;
    // Turn about, so that both callers meet the same load of the machine.
    std::vector<double> ours, theirs, ourCpu, theirCpu;
    for (int i = 0; dial && i < kCalls; ++i) {
      ours.push_back(ourCaller.DialToAck(uas));
      theirs.push_back(theirCaller.DialToAck(uas));
    }
    if (std::count_if(ours.begin(), ours.end(), [](double v) { return v < 0; }) > 0 ||
        std::count_if(theirs.begin(), theirs.end(), [](double v) { return v < 0; }) > 0) {
      std::printf("dial_to_ack_ms: a call did not complete\n");
      return 1;
    }
    std::vector<double> ourOffCpu, theirPpCpu, ourWakeups, theirWakeups;
    OurCaller ourOffCaller({}, true);
    TheirCaller theirPpCaller;
    if (cpu && (!ourOffCaller.Start() || !theirPpCaller.Start(silence, true)))
      return 1;
    for (int i = 0; (cpu || wakeups) && i < kCpuCalls; ++i) {
      const CallCost our = ourCaller.Call(bobUri), their = theirCaller.Call(bobUri);
      ourCpu.push_back(our.cpu);
      theirCpu.push_back(their.cpu);
      ourWakeups.push_back(our.wakeups);
      theirWakeups.push_back(their.wakeups);
      if (wakeups)
        std::printf("  ours: %s\n  baresip: %s\n", our.threads.c_str(), their.threads.c_str());
      if (cpu) {
        ourOffCpu.push_back(ourOffCaller.Call(bobUri).cpu);
        theirPpCpu.push_back(theirPpCaller.Call(bobUri).cpu);
      }
    }
    if (dial)
      PrintFigure("dial_to_ack_ms", Median(ours), Median(theirs), 2);
    if (cpu) {
      PrintFigure("call_cpu", Median(ourCpu), Median(theirCpu), 3);
      PrintFigure("call_cpu_aec_off", Median(ourOffCpu), Median(theirCpu), 3);
      PrintFigure("call_cpu_pp", Median(ourCpu), Median(theirPpCpu), 3, "baresip_speex_pp");
    }
    if (wakeups)
      PrintFigure("call_wakeups_per_s", Median(ourWakeups), Median(theirWakeups), 1);
  }
  if (trace && !CallTrace(bobUri))
    status = 1;
  if (instructions && !CallInstructions(bob, silence))
    status = 1;
  return status;
}

// Median of each program's runs, or why there is no figure.
bool PrintPair(const char* figure, const bench::PairFigures& figures, int decimals,
               const char* reference = "baresip") {
  if (!figures.error.empty() || figures.ours.empty()) {
    std::printf("%s: %s\n", figure, figures.error.c_str());
    return false;
  }
  PrintFigure(figure, Median(figures.ours), Median(figures.theirs), decimals, reference);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--runner") {
    const std::set<std::string> options(argv + 3, argv + argc);
    return Runner(argv[2], options.count("aec-off") > 0, options.count("trace") > 0);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--clicks") {
    const int runs = std::atoi(argv[2]);
    const int whole = bench::OurClickRuns(runs, argc == 4 ? argv[3] : "");
    std::printf("clicks: every click heard in %d of %d runs\n", whole, runs);
    std::printf("%s\n", bench::OurMouthToEarBreakdown().c_str());
    return whole == runs ? 0 : 1;
  }
  const std::set<std::string> known = {"dial_to_ack_ms",
                                       "call_cpu",
                                       "call_wakeups_per_s",
                                       "call_trace",
                                       "call_instructions",
                                       "m2e_ms",
                                       "rss_kb",
                                       "rss_qt",
                                       "idle_wakeups_per_s"};
  std::set<std::string> wanted(argv + 1, argv + argc);
  for (const std::string& w : wanted)
    if (!known.count(w)) {
      std::fprintf(stderr, "unknown figure %s\n", w.c_str());
      return 2;
    }
  auto want = [&](const char* figure) { return wanted.empty() || wanted.count(figure) > 0; };
  int status = 0;
  if (want("dial_to_ack_ms") || want("call_cpu") || want("call_wakeups_per_s") ||
      want("call_trace") || want("call_instructions"))
    status |= EngineFigures(want("dial_to_ack_ms"), want("call_cpu"), want("call_wakeups_per_s"),
                            want("call_trace"), want("call_instructions"));
  if (want("m2e_ms")) {
    if (!PrintPair("m2e_ms", bench::MouthToEar(kPairRuns), 1))
      status = 1;
    const std::string breakdown = bench::OurMouthToEarBreakdown();
    if (!breakdown.empty())
      std::printf("%s\n", breakdown.c_str());
  }
  if (want("rss_kb") && !PrintPair("rss_kb", bench::IdleResidentKb(kPairRuns), 0))
    status = 1;
  if (want("rss_qt") && !PrintPair("rss_qt", bench::QtResidentKb(kPairRuns), 0, "qt_minimal"))
    status = 1;
  if (want("idle_wakeups_per_s") &&
      !PrintPair("idle_wakeups_per_s", bench::IdleWakeupsPerSecond(kPairRuns), 2))
    status = 1;
  return status;
}
