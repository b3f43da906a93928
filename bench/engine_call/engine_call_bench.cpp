// Dial to ACK: the time from the dial command (our engine's CallMsg post; baresip's ctrl_tcp
// "dial") to the ACK of the call at a UAS of the bench's own on loopback that answers every
// INVITE at once with 200 and an SDP answer. Both callers dial the UAS by a direct URI, without
// a registrar; 20 calls each, median, monotonic clock. Prints
//   dial_to_ack_ms ours <ms> baresip <ms> ratio <r>
// The CPU time and instruction count of a whole call (call_cpu, call_instructions) are not
// measured here yet.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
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

std::vector<double> Ours(Uas& uas) {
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
  }
  SingletonBase::DeleteAll();
  return ms;
}

std::vector<double> Baresips(Uas& uas, const std::string& source) {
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
  return ms;
}

}  // namespace

int main() {
  Uas uas;
  talvox::test::TempDir dir("bench-baresip");
  const std::string silence = dir.File("silence.wav");
  {
    PWAVFile file(silence, PFile::WriteOnly);
    std::vector<BYTE> zeros(16000, 0);
    file.Write(zeros.data(), PINDEX(zeros.size()));
  }
  const std::vector<double> ours = Ours(uas);
  const std::vector<double> theirs = Baresips(uas, silence);
  if (ours.size() != kCalls || theirs.size() != kCalls) {
    std::printf("dial_to_ack_ms: calls completed: ours %zu baresip %zu of %d\n", ours.size(),
                theirs.size(), kCalls);
    return 1;
  }
  const double a = Median(ours), b = Median(theirs);
  std::printf("dial_to_ack_ms ours %.2f baresip %.2f ratio %.2f\n", a, b, a / b);
  std::printf("call_cpu not measured\ncall_instructions not measured\n");
  return 0;
}
