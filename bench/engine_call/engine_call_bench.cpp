// Dial to ACK: the time from the dial command (our engine's CallMsg post; baresip's ctrl_tcp
// "dial") to the ACK of the call at a UAS of the bench's own on loopback that answers every
// INVITE at once with 200 and an SDP answer. Both callers dial the UAS by a direct URI, without
// a registrar; 20 calls each, median, monotonic clock. Prints
//   dial_to_ack_ms ours <ms> baresip <ms> ratio <r>
// Call CPU: the user and system CPU time of the caller over one G.711 call of 30 s to the same
// UAS (median of 3): for our engine, of this process while only the call runs in it (the UAS's
// thread only reads a few messages); for baresip, of its process (/proc/<pid>/stat). Prints
//   call_cpu ours <s> baresip <s> ratio <r>
// The instruction count under callgrind (call_instructions) is not measured here yet.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/myopalmanager.h"
#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "interop/support/baresip_peer.h"
#include "ptlib/config.h"
#include "sip/raw_sip_peer.h"
#include "support/recording_window.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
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

std::vector<double> Ours(Uas& uas, std::vector<double>& cpu) {
  talvox::test::TempDir dir("bench-engine");
  talvox::test::ScopedEnv registry("TALVOX_REGISTRY_DIR", dir.Path().c_str());
  talvox::test::ScopedEnv state("XDG_STATE_HOME", dir.File("state").c_str());
  PConfig raw(PConfig::Application, "Corrib", "Talvox");
  raw.SetString("Audio", "SoundPlayDevice", "Fake:null");
  raw.SetString("Audio", "SoundRecordDevice", "Fake:null");
  raw.SetInteger("Codecs", "UseLowBandwidthCodec", 0);
  raw.SetInteger("Trace", "TraceEnable", 0);
  std::vector<double> ms;
  talvox::test::RecordingWindow window;
  {
    MyOpalManager engine(&window.Bridge());
    engine.GetCommandProcessor()->PostMsg(new InitializeMsg);
    if (!window.WaitForCount("InitializeCompletedMessage", 1))
      return ms;
    const PString uri = "uas@127.0.0.1:" + PString(uas.Port());
    for (int i = 0; i < kCalls; ++i) {
      const size_t acks = uas.Acks();
      const Clock::time_point dial = Clock::now();
      engine.GetCommandProcessor()->PostMsg(new CallMsg(2, uri));
      if (!talvox::test::WaitUntil([&] { return uas.Acks() > acks; }))
        break;
      ms.push_back(std::chrono::duration<double, std::milli>(uas.LastAck() - dial).count());
      engine.GetCommandProcessor()->PostMsg(new CallMsg(4, ""));
      talvox::test::WaitUntil(
          [&] { return engine.GetActiveCallCount() == 0 && engine.IsIdle(""); });
    }
    for (int i = 0; i < kCpuCalls; ++i) {
      const double before = ProcessCpuSeconds();
      engine.GetCommandProcessor()->PostMsg(new CallMsg(2, uri));
      std::this_thread::sleep_for(kCallLength);  // the call runs
      engine.GetCommandProcessor()->PostMsg(new CallMsg(4, ""));
      talvox::test::WaitUntil(
          [&] { return engine.GetActiveCallCount() == 0 && engine.IsIdle(""); });
      cpu.push_back(ProcessCpuSeconds() - before);
    }
  }
  SingletonBase::DeleteAll();
  return ms;
}

std::vector<double> Baresips(Uas& uas, const std::string& source, std::vector<double>& cpu) {
  std::vector<double> ms;
  interop::BaresipPeer baresip;
  interop::BaresipPeer::Options options;
  options.user = "bench";
  options.source = source;
  std::string error;
  if (!baresip.Start(options, error)) {
    std::printf("baresip: %s\n", error.c_str());
    return ms;
  }
  const std::string uri = "sip:uas@127.0.0.1:" + std::to_string(uas.Port());
  for (int i = 0; i < kCalls; ++i) {
    const size_t acks = uas.Acks();
    const Clock::time_point dial = Clock::now();
    baresip.Command("dial", uri);
    if (!talvox::test::WaitUntil([&] { return uas.Acks() > acks; }))
      break;
    ms.push_back(std::chrono::duration<double, std::milli>(uas.LastAck() - dial).count());
    baresip.Command("hangup");
  }
  for (int i = 0; i < kCpuCalls; ++i) {
    const double before = ProcessCpuSeconds(baresip.GetPid());
    baresip.Command("dial", uri);
    std::this_thread::sleep_for(kCallLength);  // the call runs
    baresip.Command("hangup");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its BYE goes out
    cpu.push_back(ProcessCpuSeconds(baresip.GetPid()) - before);
  }
  return ms;
}

}  // namespace

int main() {
  Uas uas;
  talvox::test::TempDir dir("bench-baresip");
  const std::string silence = dir.File("silence.wav");
  {
    PWAVFile file(silence, PFile::WriteOnly);
    // Longer than a call: aufile stops sending at the end of its file.
    std::vector<BYTE> zeros(16000 * 40, 0);
    file.Write(zeros.data(), PINDEX(zeros.size()));
  }
  std::vector<double> ourCpu, theirCpu;
  const std::vector<double> ours = Ours(uas, ourCpu);
  const std::vector<double> theirs = Baresips(uas, silence, theirCpu);
  if (ours.size() != kCalls || theirs.size() != kCalls) {
    std::printf("dial_to_ack_ms: calls completed: ours %zu baresip %zu of %d\n", ours.size(),
                theirs.size(), kCalls);
    return 1;
  }
  const double a = Median(ours), b = Median(theirs);
  std::printf("dial_to_ack_ms ours %.2f baresip %.2f ratio %.2f\n", a, b, a / b);
  const double c = Median(ourCpu), d = Median(theirCpu);
  std::printf("call_cpu ours %.3f baresip %.3f ratio %.2f\n", c, d, d > 0 ? c / d : 0.0);
  std::printf("call_instructions not measured\n");
  return 0;
}
