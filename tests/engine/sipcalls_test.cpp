// The engine's calls over its SIP leg with a raw UDP peer on loopback as the far end: the states
// and remote party the window sees, the billing headers of the INVITE answer ahead of the
// connected state, the answers the far end gets (200, 486, BYE), and auto-answer only for calls
// from the registrar in use.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "opal/call.h"
#include "opal/pcss.h"
#include "ptlib/wavfile.h"
#include "sip/raw_sip_peer.h"
#include "sip/sdp.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using siptest::RawSipPeer;
using talvox::test::TraceCapture;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;

std::string Sdp(WORD rtpPort) {
  return "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
         "m=audio " +
         std::to_string(rtpPort) +
         " RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
         "a=fmtp:101 0-15\r\n";
}

// A message with its body and Content-Length.
std::string WithBody(std::string head, const std::string& body) {
  head += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\n\r\n" + body;
  return head;
}

// The far end's answer to a request of ours, tagged, with extra header lines and, for an RTP
// port, an SDP answer.
std::string Response(const SIP_PDU& request, int code,
                     const std::vector<std::pair<std::string, std::string>>& extra, WORD rtpPort,
                     WORD contactPort) {
  SIP_PDU response(request, code);
  SIPMIMEInfo& mime = response.GetMIME();
  mime.SetTo(request.GetMIME().GetTo() + ";tag=far");
  mime.SetContact("<sip:far@127.0.0.1:" + PString(contactPort) + ">");
  for (const auto& header : extra)
    mime.Set(header.first, header.second);
  if (rtpPort != 0) {
    mime.SetContentType("application/sdp");
    response.SetEntityBody(Sdp(rtpPort));
  }
  return response.Build().str();
}

// An INVITE of the peer ("Bob") to the engine's listener.
std::string Invite(const RawSipPeer& peer, WORD listenPort, const std::string& callID,
                   WORD rtpPort = 40000) {
  const std::string uri = "sip:alice@127.0.0.1:" + std::to_string(listenPort);
  const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
  std::string text = "INVITE " + uri + " SIP/2.0\r\n";
  text += "Via: SIP/2.0/UDP " + me + ";branch=z9hG4bK" + callID + ";rport\r\n";
  text += "From: \"Bob\" <sip:bob@" + me + ">;tag=bobtag\r\n";
  text += "To: <" + uri + ">\r\nCall-ID: " + callID + "\r\nCSeq: 1 INVITE\r\n";
  text += "Contact: <sip:bob@" + me + ">\r\nMax-Forwards: 70\r\n";
  return WithBody(text, Sdp(rtpPort));
}

// A request of the peer inside the dialogue of its INVITE "callID", the engine's To tag given.
std::string InDialog(const std::string& method, unsigned cseq, const RawSipPeer& peer,
                     WORD listenPort, const std::string& callID, const std::string& toTag) {
  const std::string uri = "sip:alice@127.0.0.1:" + std::to_string(listenPort);
  const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
  std::string text = method + " " + uri + " SIP/2.0\r\n";
  text += "Via: SIP/2.0/UDP " + me + ";branch=z9hG4bK" + callID + method + ";rport\r\n";
  text += "From: \"Bob\" <sip:bob@" + me + ">;tag=bobtag\r\n";
  text += "To: <" + uri + ">;tag=" + toTag + "\r\nCall-ID: " + callID + "\r\n";
  text += "CSeq: " + std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\n";
  return text + "Content-Length: 0\r\n\r\n";
}

class SipCallsTest : public EngineFixture {
protected:
  static int StateOf(const std::string& event) {
    size_t from = event.find(' ', sizeof("GuiCallStateMessage")) + 1;
    return std::stoi(event.substr(from, event.find(' ', from) - from));
  }
  // The engine's To tag in its answers.
  static std::string Tag(RawSipPeer& peer) {
    for (const SIP_PDU& pdu : peer.Messages(SIP_PDU::NumMethods)) {
      PString to = pdu.GetMIME().GetTo();
      PINDEX at = to.Find(";tag=");
      if (at != P_MAX_INDEX)
        return to.Mid(at + 5).str();
    }
    return std::string();
  }
  static size_t Responses(RawSipPeer& peer, int code) {
    size_t n = 0;
    for (const SIP_PDU& pdu : peer.Messages(SIP_PDU::NumMethods))
      n += pdu.GetStatusCode() == code ? 1 : 0;
    return n;
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(SipCallsTest, OutgoingCallReportsBillingBeforeConnected) {
  SetText("Main", "BalanceSipHeader", "X-Balance");
  SetText("Main", "CreditTimeSipHeader", "X-Credit");
  SetText("Main", "RateSipHeader", "X-Rate");
  Initialize();
  std::atomic<MyOpalManager*> engine{&Engine()};
  RawSipPeer far([&](RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
    switch (pdu.GetMethod()) {
      case SIP_PDU::Method_INVITE:
        // Rings once the engine has reported its outgoing call, then answers.
        WaitUntil([&] { return engine.load()->GetCallState() == MyOpalManager::CallOutgoing; });
        peer.SendTo(from, Response(pdu, 180, {}, 0, peer.Port()));
        peer.SendTo(from,
                    Response(pdu, 200,
                             {{"X-Balance", "12.5"}, {"X-Credit", "90.5"}, {"X-Rate", "0.05"}},
                             41000, peer.Port()));
        break;
      case SIP_PDU::Method_BYE: peer.Answer(pdu, from, 200); break;
      default: break;
    }
  });
  Command(2, "123@" + far.HostPort());
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected)) << ::testing::PrintToString(States());
  EXPECT_EQ(States(), std::vector<int>({4, 5, 6}));
  EXPECT_TRUE(WaitUntil([&] { return far.Count(SIP_PDU::Method_ACK) > 0; }));

  // The figures, then the connected state, naming the far end by its number.
  std::vector<std::string> events = window_.Events("Gui");
  std::vector<std::string> tail;
  for (const std::string& e : events)
    if ((e.rfind("GuiCallStateMessage", 0) != 0 || StateOf(e) == 6) &&
        e.rfind("GuiSoundDeviceMessage", 0) != 0)
      tail.push_back(e);
  ASSERT_GE(tail.size(), 4u);
  EXPECT_EQ(tail[tail.size() - 4], "GuiBalanceMessage 12.5 ");
  EXPECT_EQ(tail[tail.size() - 3], "GuiCreditTimeMessage 90 1");
  EXPECT_EQ(tail[tail.size() - 2], "GuiRateMessage 0.05 1");
  EXPECT_EQ(tail.back().rfind("GuiCallStateMessage", 0), 0u);
  EXPECT_NE(tail.back().find(" 6 123 "), std::string::npos) << tail.back();

  TraceCapture trace(1);
  Command(4);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  EXPECT_EQ(States(), std::vector<int>({4, 5, 6, 7, 8}));
  EXPECT_TRUE(WaitUntil([&] { return far.Count(SIP_PDU::Method_BYE) > 0; }));
  EXPECT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
  trace.Stop();
  // The line names the called party, then the party that called.
  EXPECT_TRUE(trace.Contains("Cleared call with sip:123@" + far.HostPort().str() + " using pc:*"))
      << trace.Text();
}

// A far end that sends its 200 twice (answering our INVITE and its retransmission): both are
// acknowledged, and the figures reach the window once, before the connected state.
TEST_F(SipCallsTest, ARepeatedAnswerIsAcknowledgedAndItsFiguresReportedOnce) {
  SetText("Main", "BalanceSipHeader", "X-Balance");
  Initialize();
  RawSipPeer far([&](RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
    switch (pdu.GetMethod()) {
      case SIP_PDU::Method_INVITE:
        for (int copy = 0; copy < 2; ++copy)
          peer.SendTo(from, Response(pdu, 200, {{"X-Balance", "12.5"}}, 41000, peer.Port()));
        break;
      case SIP_PDU::Method_BYE: peer.Answer(pdu, from, 200); break;
      default: break;
    }
  });
  Command(2, "123@" + far.HostPort());
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected)) << ::testing::PrintToString(States());
  ASSERT_TRUE(WaitUntil([&] { return far.Count(SIP_PDU::Method_ACK) >= 2; }));

  std::vector<std::string> reported;  // the balances and the connected state, in order
  for (const std::string& e : window_.Events("Gui"))
    if (e.rfind("GuiBalanceMessage", 0) == 0)
      reported.push_back(e);
    else if (e.rfind("GuiCallStateMessage", 0) == 0 && StateOf(e) == 6)
      reported.push_back("connected");
  EXPECT_EQ(reported, std::vector<std::string>({"GuiBalanceMessage 12.5 ", "connected"}));

  Command(4);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
}

TEST_F(SipCallsTest, IncomingCallIsAnsweredRefusesASecondAndEndsWithTheCallersBye) {
  Initialize();
  const WORD listenPort = ListenerPort();
  ASSERT_NE(listenPort, 0);
  RawSipPeer bob;
  bob.SendTo(listenPort, Invite(bob, listenPort, "in-1"));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallIncoming));
  EXPECT_NE(window_.Events("GuiCallStateMessage").back().find(" 1 Bob (bob) "), std::string::npos)
      << window_.Events("GuiCallStateMessage").back();
  Command(0);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected));
  EXPECT_EQ(States(), std::vector<int>({1, 2, 6}));
  ASSERT_TRUE(WaitUntil([&] { return Responses(bob, 200) > 0; }));

  // A second caller while connected is turned away busy, unseen by the window.
  RawSipPeer carol;
  carol.SendTo(listenPort, Invite(carol, listenPort, "in-2"));
  EXPECT_TRUE(WaitUntil([&] { return Responses(carol, 486) > 0; }));
  EXPECT_EQ(States(), std::vector<int>({1, 2, 6}));
  EXPECT_EQ(Engine().GetCallState(), MyOpalManager::CallConnected);

  // The caller hangs up.
  TraceCapture trace(1);
  const std::string tag = Tag(bob);
  bob.SendTo(listenPort, InDialog("ACK", 1, bob, listenPort, "in-1", tag));
  bob.SendTo(listenPort, InDialog("BYE", 2, bob, listenPort, "in-1", tag));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  EXPECT_EQ(States(), std::vector<int>({1, 2, 6, 8}));
  EXPECT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));
  trace.Stop();
  // The called party is the sound card the call was routed to; the caller is Bob.
  EXPECT_TRUE(trace.Contains("Cleared call with pc:* using sip:bob@127.0.0.1:" +
                             std::to_string(bob.Port())))
      << trace.Text();
}

TEST_F(SipCallsTest, RejectedCallerGetsARefusal) {
  Initialize();
  const WORD listenPort = ListenerPort();
  RawSipPeer bob;
  bob.SendTo(listenPort, Invite(bob, listenPort, "in-3"));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallIncoming));
  Command(1);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  EXPECT_TRUE(WaitUntil([&] {
    for (const SIP_PDU& pdu : bob.Messages(SIP_PDU::NumMethods))
      if (pdu.GetStatusCode() >= 400)
        return true;
    return false;
  }));
}

TEST_F(SipCallsTest, AutoAnswerOnlyFromTheRegistrarInUse) {
  std::atomic<WORD> registeredFrom{0};
  RawSipPeer registrar([&registeredFrom](RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
    if (pdu.GetMethod() == SIP_PDU::Method_REGISTER) {
      registeredFrom = from;
      peer.Answer(pdu, from, 200, "Expires: 60\r\n");
    }
  });
  SetAccount(registrar.HostPort(), "alice", "secret");
  SetInt("Main", "AutoAnswer", 1);
  Initialize();
  ASSERT_TRUE(
      WaitUntil([&] { return Engine().GetRegistrationState() == MyOpalManager::Registered; }));
  const WORD listenPort = ListenerPort();

  // From somebody else: it rings.
  TraceCapture trace(2);
  RawSipPeer stranger;
  stranger.SendTo(listenPort, Invite(stranger, listenPort, "auto-1"));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallIncoming));
  EXPECT_TRUE(trace.Contains("Not answered automatically")) << trace.Text();
  Command(1);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));

  // From somebody else to the socket we registered from (the contact the registrar hands out):
  // the socket is the registrar's, the sender is not; it rings.
  window_.Clear();
  const WORD registrationPort = registeredFrom.load();
  ASSERT_NE(registrationPort, 0);
  stranger.SendTo(registrationPort, Invite(stranger, registrationPort, "auto-3"));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallIncoming));
  EXPECT_EQ(States().front(), MyOpalManager::CallIncoming);
  Command(1);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));

  // Through the registrar: answered at once, without ringing.
  window_.Clear();
  registrar.SendTo(listenPort, Invite(registrar, listenPort, "auto-2"));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected));
  // Connected at once, and once more when the call is established; never ringing.
  std::vector<int> states = States();
  EXPECT_EQ(states.front(), 6);
  EXPECT_EQ(std::count(states.begin(), states.end(), 6), long(states.size()))
      << ::testing::PrintToString(states);
}

// A sound device that cannot be opened is said at start-up; a call that needs it ends for that
// reason (26), not as a call without a common format: the caller gets 480 with a Warning that
// names the fault, and a call we place is ended with a BYE once answered.
TEST_F(SipCallsTest, ACallWithoutASoundDeviceEndsForThatReason) {
  SetText("Audio", "SoundRecordDevice", "Fake:nothing-such");
  Initialize();
  window_.Flush();
  std::vector<std::string> checks = window_.Events("GuiSoundDeviceMessage");
  ASSERT_EQ(checks.size(), 2u) << ::testing::PrintToString(checks);
  EXPECT_EQ(checks[0], "GuiSoundDeviceMessage playing 'Fake:null' ");
  EXPECT_EQ(checks[1].rfind("GuiSoundDeviceMessage recording 'Fake:nothing-such' ", 0), 0u);
  EXPECT_GT(checks[1].size(),
            std::string("GuiSoundDeviceMessage recording 'Fake:nothing-such' ").size())
      << "the reason is given";
  const WORD listenPort = ListenerPort();

  RawSipPeer bob;
  bob.SendTo(listenPort, Invite(bob, listenPort, "nosound-1"));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallIncoming));
  window_.Clear();
  Command(0);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  ASSERT_TRUE(WaitUntil([&] { return Responses(bob, 480) > 0; }))
      << Responses(bob, 415) << "\n"
      << ::testing::PrintToString(window_.Events("Gui"));
  for (const SIP_PDU& pdu : bob.Messages(SIP_PDU::NumMethods)) {
    if (pdu.GetStatusCode() == 480) {
      EXPECT_NE(pdu.GetMIME().Get("Warning").Find("399 127.0.0.1:"), P_MAX_INDEX)
          << pdu.GetMIME().Get("Warning");
    }
  }
  EXPECT_EQ(Responses(bob, 415), 0u);
  EXPECT_EQ(Responses(bob, 200), 0u);
  // The speaker's stream still opens after the microphone failed, while the call clears on
  // another thread: its report may come before or after the end. The last call state is the end,
  // for want of a sound device.
  std::vector<std::string> events = window_.Events("GuiCallStateMessage");
  ASSERT_FALSE(events.empty());
  EXPECT_NE(events.back().find(" 8 "), std::string::npos) << events.back();
  EXPECT_NE(events.back().find(" 26 0 "), std::string::npos) << events.back();
  EXPECT_EQ(window_.Events("GuiSoundDeviceMessage recording 'Fake:nothing-such' ").size(), 1u);
  ASSERT_TRUE(WaitUntil([&] { return Engine().GetActiveCallCount() == 0; }));

  // A call we place: answered, then ended with a BYE, for the same reason.
  RawSipPeer far([&](RawSipPeer& peer, const SIP_PDU& pdu, WORD from) {
    if (pdu.GetMethod() == SIP_PDU::Method_INVITE)
      peer.SendTo(from, Response(pdu, 200, {}, 41000, peer.Port()));
    else if (pdu.GetMethod() == SIP_PDU::Method_BYE)
      peer.Answer(pdu, from, 200);
  });
  window_.Clear();
  Command(2, "123@" + far.HostPort());
  ASSERT_TRUE(WaitUntil([&] { return far.Count(SIP_PDU::Method_BYE) > 0; }));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  events = window_.Events("GuiCallStateMessage");
  EXPECT_NE(events.back().find(" 8 "), std::string::npos) << events.back();
  EXPECT_NE(events.back().find(" 26 0 "), std::string::npos) << events.back();
}

// Keys pressed in a call are mixed into the call's own speaker stream: the speaker hears them
// over the far end's audio, and the separate key-tone player stays silent.
TEST_F(SipCallsTest, LocalKeysInACallAreMixedIntoItsSpeakerStream) {
  const std::string speaker = dir_.File("speaker.wav");
  SetText("Audio", "SoundPlayDevice", ("Fake:wav,path=" + speaker).c_str());
  Initialize();
  const WORD listenPort = ListenerPort();
  RawSipPeer bob, media;
  bob.SendTo(listenPort, Invite(bob, listenPort, "keys-1", media.Port()));
  ASSERT_TRUE(WaitForState(MyOpalManager::CallIncoming));
  Command(0);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallConnected));
  // Our media port, from the answer.
  WORD rtpPort = 0;
  ASSERT_TRUE(WaitUntil([&] {
    for (SIP_PDU& pdu : bob.Messages(SIP_PDU::NumMethods)) {
      const SDPSessionDescription* sdp = pdu.GetStatusCode() == 200 ? pdu.GetSDP() : nullptr;
      const SDPMediaDescription* audio =
          sdp != nullptr ? sdp->GetMediaDescription(SDPMediaDescription::Audio) : nullptr;
      if (audio != nullptr)
        rtpPort = audio->GetPort();
    }
    return rtpPort != 0;
  }));
  bob.SendTo(listenPort, InDialog("ACK", 1, bob, listenPort, "keys-1", Tag(bob)));

  // The far end sends silence (PCMU 0xFF) every 20 ms.
  std::atomic<bool> stop{false};
  std::thread far([&] {
    for (uint16_t seq = 0; !stop; ++seq) {
      std::string packet(12, '\0');
      packet[0] = char(0x80);
      packet[2] = char(seq >> 8);
      packet[3] = char(seq & 0xFF);
      const uint32_t ts = uint32_t(seq) * 160;
      for (int i = 0; i < 4; ++i)
        packet[4 + i] = char((ts >> (24 - 8 * i)) & 0xFF);
      packet[11] = 1;
      packet.append(160, char(0xFF));
      media.SendTo(rtpPort, packet);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  ASSERT_TRUE(WaitUntil([&] {
    PSafePtr<OpalCall> call =
        Engine().FindCallWithLock(Engine().GetCurrentCallToken(), PSafeReference);
    for (PINDEX i = 0; !call.IsNULL() && i < 2; ++i) {
      PSafePtr<OpalConnection> c = call->GetConnection(i, PSafeReference);
      if (!c.IsNULL() && PIsDescendant(&*c, OpalPCSSConnection)) {
        PSafePtr<OpalMediaStream> stream = c->GetMediaStream(1, FALSE);
        return !stream.IsNULL() && stream->IsOpen();
      }
    }
    return false;
  })) << "the call's speaker stream did not open";

  Engine().PlayLocalDTMF("5");
  EXPECT_EQ(Engine().GetTonePlayer().GetMode(), CRingTonePlayer::ModeNone);
  // The key tone is played in real time.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  stop = true;
  far.join();
  Command(4);
  ASSERT_TRUE(WaitForState(MyOpalManager::CallDisconnected));
  engine_.reset();  // closes the speaker's file

  // 20 ms frames with both of the key's frequencies (770 and 1336 Hz).
  PWAVFile file(speaker, PFile::ReadOnly);
  ASSERT_TRUE(file.IsOpen());
  std::vector<BYTE> bytes(size_t(file.GetLength()));
  ASSERT_TRUE(bytes.empty() || file.ReadBlock(bytes.data(), PINDEX(bytes.size())));
  std::vector<double> samples;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(int16_t(uint16_t(bytes[i] | (bytes[i + 1] << 8))));
  auto power = [&](size_t from, double hz) {
    const double k = 2 * std::cos(2 * M_PI * hz / 8000);
    double a = 0, b = 0;
    for (size_t i = 0; i < 160; ++i) {
      const double c = samples[from + i] + k * a - b;
      b = a;
      a = c;
    }
    return (a * a + b * b - k * a * b) / (160.0 * 160.0);
  };
  size_t keyFrames = 0;
  for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
    double energy = 0;
    for (size_t i = 0; i < 160; ++i)
      energy += samples[at + i] * samples[at + i] / 160.0;
    if (energy > 1000 && power(at, 770) > 0.1 * energy && power(at, 1336) > 0.1 * energy)
      ++keyFrames;
  }
  EXPECT_GE(keyFrames, 3u) << "of " << samples.size() / 160 << " frames";
}

}  // namespace
