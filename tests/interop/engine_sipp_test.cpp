// The engine's calls against sipp on loopback, for what baresip cannot show: keys sent by INFO
// application/dtmf to a callee that checks each body, a hang-up after keys to a callee that
// never answers INFO, keys received from a caller by INFO in both forms, early media ending the
// ring-back, a call straight to our port that rings although auto-answer is on, calls back to
// back that all ring, and a second caller turned away busy while a call is connected.
//
// A headless engine in the test process (the recording window, settings of its own, a fake
// speaker writing a WAV in real time) is the other side; a manager subclass records the keys
// the engine receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "codec/g711.h"
#include "engine/engine_fixture.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/sipp_peer.h"
#include "interop/support/sipp_scenarios.h"
#include "interop/support/tone_check.h"
#include "sip/sdp.h"
#include "support/free_ports.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using enginetest::KeyRecordingManager;
using interop::ReadSamples;
using interop::Share;
using interop::SippPeer;
using talvox::test::WaitForEngine;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;

// The far end's media: a UDP socket that sends a 1000 Hz tone as PCMU every 20 ms to a port
// once told to.
class ToneSender {
public:
  ToneSender() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    port_ = talvox::test::BindLoopback(fd_);  // 0, which no test can reach, if unbound
  }
  ~ToneSender() {
    Stop();
    ::close(fd_);
  }
  unsigned Port() const { return port_; }
  void Start(unsigned toPort) {
    thread_ = std::thread([this, toPort] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(uint16_t(toPort));
      for (uint32_t seq = 0; !stop_; ++seq) {
        uint8_t packet[12 + 160] = {0x80, 0};
        packet[2] = uint8_t(seq >> 8);
        packet[3] = uint8_t(seq);
        const uint32_t ts = seq * 160;
        for (int i = 0; i < 4; ++i)
          packet[4 + i] = uint8_t(ts >> (24 - 8 * i));
        packet[11] = 7;
        for (size_t i = 0; i < 160; ++i)
          packet[12 + i] =
              G711_Linear2ULaw(int16_t(8000 * std::sin(2 * M_PI * 1000 * double(i) / 8000)));
        ::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
  }

private:
  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The audio port of the first message sipp received with a description (our offer or answer).
unsigned OurMediaPort(const SippPeer& sipp) {
  for (SIP_PDU& pdu : sipp.Received()) {
    const SDPSessionDescription* sdp = pdu.GetSDP();
    const SDPMediaDescription* audio =
        sdp != nullptr ? sdp->GetMediaDescription(SDPMediaDescription::Audio) : nullptr;
    if (audio != nullptr)
      return audio->GetPort();
  }
  return 0;
}

// Our offer carries PCMU.
const char* const kOfferChecks = R"xml(
      <ereg regexp="m=audio [0-9]+ RTP/AVP 0" search_in="body" check_it="true" assign_to="m"/>)xml";

// sipp repeats its 200 when our ACK is slow to come (a loaded machine): each repeat is
// acknowledged too.
const char* const kAckAgain = "  <recv request=\"ACK\" optional=\"true\"/>\n";

// The end of a callee scenario: our ACK, our BYE and sipp's 200 for it.
std::string AckThenBye() {
  return std::string("  <recv request=\"ACK\"/>\n") + kAckAgain +
         "  <recv request=\"BYE\"/>\n  <send>\n    <![CDATA[" + interop::kSippOk +
         "    ]]>\n  </send>\n";
}

class EngineSipp : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engine_ = std::make_unique<KeyRecordingManager>(&window_.Bridge());
    SetText("Audio", "SoundPlayDevice", ("Fake:wav,path=" + speaker).c_str());
    SetInt("Codecs", "UseLowBandwidthCodec", 0);
    SetText("Codecs", "CodecsOrderHighBandwidth", "G.711-uLaw-64k");
    SetInt("Audio", "EchoCancelation", 0);
  }
  void Start() {
    speakerOpened = PClock::TickMilliseconds();
    Initialize();
  }
  KeyRecordingManager& Recorder() { return static_cast<KeyRecordingManager&>(Engine()); }
  // sipp calls the engine's own port with a scenario of the caller's builder.
  void CallUs(SippPeer& sipp, const std::string& scenario, unsigned rtpPort) {
    std::string error;
    ASSERT_TRUE(sipp.StartCaller(scenario, {{"rtp", std::to_string(rtpPort)}},
                                 "127.0.0.1:" + std::to_string(ListenerPort()), error))
        << error;
  }

  // Starts sipp as bob answering with `body` after the offer checks, and dials him.
  void CallBob(SippPeer& sipp, const std::string& body, unsigned rtpPort) {
    std::string error;
    ASSERT_TRUE(sipp.StartCallee(interop::SippCalleeScenario(kOfferChecks, body),
                                 {{"rtp", std::to_string(rtpPort)}}, error))
        << error;
    Command(2, ("bob@" + sipp.HostPort()).c_str());
  }

  const std::string speaker = dir_.File("speaker.wav");
  PInt64 speakerOpened = 0;
};

// ---------------------------------------------------------------------------------------------
// Keys

TEST_F(EngineSipp, KeysGoToSippAsInfoApplicationDtmfInOrder) {
  SetInt("SIP", "DTMFInputType", 1);
  Start();
  std::string body = interop::SippReply("200 OK", "", true) + "  <recv request=\"ACK\"/>\n";
  for (const char* key : {"1", "5", "9", "#"}) {
    body += std::string("  <recv request=\"INFO\">\n    <action>\n"
                        "      <ereg regexp=\"application/dtmf$\" search_in=\"hdr\" "
                        "header=\"Content-Type:\" check_it=\"true\" assign_to=\"t\"/>\n"
                        "      <ereg regexp=\"^") +
            key +
            "$\" search_in=\"body\" check_it=\"true\" assign_to=\"k\"/>\n"
            "    </action>\n  </recv>\n  <send>\n    <![CDATA[" +
            interop::kSippOk + "    ]]>\n  </send>\n";
  }
  body += "  <recv request=\"BYE\"/>\n  <send>\n    <![CDATA[" + std::string(interop::kSippOk) +
          "    ]]>\n  </send>\n";
  SippPeer sipp;
  ToneSender media;
  ASSERT_NO_FATAL_FAILURE(CallBob(sipp, body, media.Port()));
  ASSERT_TRUE(WaitForState(6)) << ::testing::PrintToString(States()) << sipp.Errors();
  for (char key : std::string("159#"))
    Post(new SendDTMFMsg(key));
  ASSERT_TRUE(WaitForEngine(Engine()));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string log = sipp.Messages();
    size_t infos = 0;
    for (size_t at = log.find("INFO sip:"); at != std::string::npos;
         at = log.find("INFO sip:", at + 1))
      ++infos;
    return infos >= 4;
  })) << sipp.Errors();
  Command(4);
  ASSERT_TRUE(WaitForState(8));
  EXPECT_EQ(sipp.WaitForEnd(10s), 0) << sipp.Errors();
}

TEST_F(EngineSipp, SippCallersInfoKeysInBothFormsArriveInOrder) {
  Start();
  const std::string middle =
      interop::SippInfo(2, "application/dtmf-relay", "Signal=1\nDuration=160\n", 200) +
      interop::SippInfo(3, "application/dtmf", "5", 200) +
      interop::SippInfo(4, "application/dtmf-relay", "Signal=9\nDuration=160\n", 200) +
      interop::SippInfo(5, "application/dtmf", "#", 200) +
      interop::SippRequest("BYE", 6, interop::kSippTaggedTo, "      Content-Length: 0\n") +
      "  <recv response=\"200\"/>\n";
  SippPeer sipp;
  ToneSender media;
  CallUs(sipp, interop::SippCallerScenario("", middle), media.Port());
  ASSERT_TRUE(WaitForState(1)) << sipp.Errors();
  Command(0);
  ASSERT_TRUE(WaitForState(8)) << ::testing::PrintToString(States()) << sipp.Errors();
  EXPECT_EQ(States(), std::vector<int>({1, 2, 6, 8}));
  EXPECT_EQ(sipp.WaitForEnd(10s), 0) << sipp.Errors();
  EXPECT_EQ(Recorder().Keys(), "159#");
}

// When sipp received the first request whose line starts with `method`, in seconds since the
// epoch, from its message log's local time stamp ("----- 2026-12-16 00:12:32.025339"); 0 when it
// received none.
double ReceivedAt(const SippPeer& sipp, const std::string& method) {
  const std::string log = sipp.Messages();
  const size_t at = log.find("message received");
  for (size_t m = at; m != std::string::npos; m = log.find("message received", m + 1)) {
    const size_t body = log.find("\n\n", m);
    if (body == std::string::npos || log.compare(body + 2, method.size() + 1, method + " ") != 0)
      continue;
    const size_t lineEnd = log.rfind('\n', m);
    const size_t lineStart =
        lineEnd == std::string::npos ? std::string::npos : log.rfind('\n', lineEnd - 1);
    std::istringstream head(log.substr(lineStart + 1, lineEnd - lineStart - 1));
    std::string dashes;
    std::tm when{};
    double second = 0;
    char sep[4] = {};
    if (!(head >> dashes >> when.tm_year >> sep[0] >> when.tm_mon >> sep[1] >> when.tm_mday >>
          when.tm_hour >> sep[2] >> when.tm_min >> sep[3] >> second))
      return 0;
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    when.tm_isdst = -1;  // whichever the local zone had then
    const std::time_t minute = std::mktime(&when);
    return minute == std::time_t(-1) ? 0 : double(minute) + second;
  }
  return 0;
}

// Keys as INFO to a callee that never answers them: the hang-up that follows three keys does
// not wait behind their INFOs, its BYE leaves at once. An unanswered INFO is given up after the
// program's own non-INVITE time-out of 16 s here, so a BYE held behind even one of them comes at
// least 16 s after it; the bound, half of that, leaves a loaded machine seconds to spare.
TEST_F(EngineSipp, HangUpAfterKeysToACalleeIgnoringInfoLeavesAtOnce) {
  SetInt("SIP", "DTMFInputType", 2);
  SetInt("SIP", "NonInviteTimeout", 16000);
  SetInt("SIP", "MaxRetries", 100);
  Start();
  const std::string body = interop::SippReply("200 OK", "", true) + "  <recv request=\"ACK\"/>\n" +
                           kAckAgain + "  <recv request=\"INFO\"/>\n" + kAckAgain +
                           "  <recv request=\"BYE\"/>\n  <send>\n    <![CDATA[" + interop::kSippOk +
                           "    ]]>\n  </send>\n";
  SippPeer sipp;
  ToneSender media;
  ASSERT_NO_FATAL_FAILURE(CallBob(sipp, body, media.Port()));
  ASSERT_TRUE(WaitForState(6)) << ::testing::PrintToString(States()) << sipp.Errors();
  for (char key : std::string("123"))
    Post(new SendDTMFMsg(key));
  Command(4);
  ASSERT_TRUE(WaitForState(8, 30s)) << ::testing::PrintToString(States()) << sipp.Errors();
  EXPECT_EQ(sipp.WaitForEnd(10s), 0) << sipp.Errors();
  const double info = ReceivedAt(sipp, "INFO");
  const double bye = ReceivedAt(sipp, "BYE");
  ASSERT_GT(info, 0) << sipp.Messages();
  ASSERT_GT(bye, 0) << sipp.Messages();
  EXPECT_GE(bye, info) << sipp.Messages();
  EXPECT_LT(bye - info, 8.0) << sipp.Messages();
}

// ---------------------------------------------------------------------------------------------
// Ringing

// The callee rings (ring-back), then sends early media with a 183: the first audio ends the
// ring-back, well inside its first 2 s burst.
TEST_F(EngineSipp, EarlyMediaStopsTheRingBack) {
  Start();
  const std::string body =
      interop::SippReply("180 Ringing", "", false) + "  <pause milliseconds=\"500\"/>\n" +
      interop::SippReply("183 Session Progress", "", true) + "  <pause milliseconds=\"2500\"/>\n" +
      interop::SippReply("200 OK", "", true) + AckThenBye();
  SippPeer sipp;
  ToneSender media;
  ASSERT_NO_FATAL_FAILURE(CallBob(sipp, body, media.Port()));
  ASSERT_TRUE(WaitForState(5)) << ::testing::PrintToString(States()) << sipp.Errors();
  EXPECT_EQ(Engine().GetRingBackPlayer().GetMode(), CRingTonePlayer::ModeTones);
  ASSERT_TRUE(WaitUntil([&] {
    return sipp.Messages().find("SIP/2.0 183 Session Progress") != std::string::npos;
  })) << sipp.Errors();
  const unsigned ourPort = OurMediaPort(sipp);
  ASSERT_NE(ourPort, 0u);
  const PInt64 audioFrom = PClock::TickMilliseconds();
  media.Start(ourPort);
  EXPECT_TRUE(WaitUntil([&] {
    return Engine().GetRingBackPlayer().GetMode() == CRingTonePlayer::ModeNone;
  })) << "the far end's audio did not stop the ring-back";
  const PInt64 stopped = PClock::TickMilliseconds();
  std::printf("ring-back stopped %lld ms after the first packet was sent\n",
              static_cast<long long>(stopped - audioFrom));
  // sipp rings at once.
  EXPECT_EQ(StatesFromRinging(), std::vector<int>({5})) << "early media is no answer";
  ASSERT_TRUE(WaitForState(6)) << sipp.Errors();
  Command(4);
  ASSERT_TRUE(WaitForState(8));
  EXPECT_EQ(sipp.WaitForEnd(10s), 0) << sipp.Errors();
  media.Stop();

  engine_.reset();  // closes the speaker's file
  const std::vector<int16_t> heard = ReadSamples(speaker);
  const PInt64 after = stopped - speakerOpened + 300;
  // The far end's tone replaces the ring-back, which would still be on for over a second.
  EXPECT_LE(Share(heard, 440, after, after + 1000), 0.0);
  EXPECT_GE(Share(heard, 1000, after, after + 1000), 0.9);
}

// With auto-answer on and registered at kamailio, a call straight to our port from elsewhere
// rings; we refuse it and sipp gets the refusal (480).
TEST_F(EngineSipp, CallStraightToOurPortRingsDespiteAutoAnswer) {
  interop::KamailioRegistrar kamailio;
  std::string error;
  ASSERT_TRUE(kamailio.Start(interop::KamailioRegistrar::Options(), error)) << error;
  SetAccount("127.0.0.1:" + PString(kamailio.GetPort()), "alice", "secret");
  SetInt("Main", "AutoAnswer", 1);
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Engine().GetRegistrationState() == 3; }, 15000ms));

  std::string scenario = interop::SippCallerScenario("", "");
  scenario.replace(scenario.find("<recv response=\"200\">"), 21, "<recv response=\"480\">");
  scenario.replace(scenario.find("check_it=\"true\""), 15, "check_it=\"false\"");
  SippPeer sipp;
  ToneSender media;
  CallUs(sipp, scenario, media.Port());
  ASSERT_TRUE(WaitForState(1)) << ::testing::PrintToString(States()) << sipp.Errors();
  // It keeps ringing: nobody answers it for the user.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(States(), std::vector<int>({1}));
  Command(1);
  ASSERT_TRUE(WaitForState(8));
  EXPECT_EQ(sipp.WaitForEnd(10s), 0) << sipp.Errors() << sipp.Messages();
  kamailio.Stop();
}

// sipp calls fifty times, each call straight after the one before (the next INVITE follows the
// 200 to the BYE at once): every call rings and is answered, none is turned away busy.
TEST_F(EngineSipp, CallsBackToBackAllRing) {
  constexpr size_t kCalls = 50;
  Start();
  const std::string middle =
      interop::SippRequest("BYE", 2, interop::kSippTaggedTo, "      Content-Length: 0\n") +
      "  <recv response=\"200\"/>\n";
  SippPeer sipp;
  sipp.SetCalls(kCalls, 1000);
  ToneSender media;
  std::string error;
  ASSERT_TRUE(sipp.StartCaller(interop::SippCallerScenario("", middle),
                               {{"rtp", std::to_string(media.Port())}},
                               "127.0.0.1:" + std::to_string(ListenerPort()), error, {"-l", "1"}))
      << error;
  auto count = [](const std::vector<int>& states, int state) {
    return size_t(std::count(states.begin(), states.end(), state));
  };
  for (size_t call = 1; call <= kCalls; ++call) {
    ASSERT_TRUE(WaitUntil([&] { return count(States(), 1) == call; }, 15s))
        << "call " << call << ": " << ::testing::PrintToString(States()) << sipp.Errors();
    Command(0);
  }
  EXPECT_EQ(sipp.WaitForEnd(30s), 0) << sipp.Errors();
  ASSERT_TRUE(WaitUntil([&] { return count(States(), 8) == kCalls; }))
      << ::testing::PrintToString(States());
  // Each call rings, is answered and ends. sipp sends its ACK and BYE the moment our 200 leaves,
  // so on a loaded machine the BYE can be handled before the answering thread sees the call
  // connected: such a call goes from answering straight to cleared.
  std::vector<int> states = States();
  std::erase(states, 6);
  std::vector<int> expected;
  for (size_t call = 0; call < kCalls; ++call)
    expected.insert(expected.end(), {1, 2, 8});
  EXPECT_EQ(states, expected);
}

// While we are in a call with one sipp, a second caller gets 486 and the window sees nothing.
TEST_F(EngineSipp, SecondCallerWhileConnectedIsBusyAndUnseen) {
  Start();
  SippPeer callee;
  ToneSender media;
  std::string error;
  ASSERT_TRUE(
      callee.StartCallee(interop::SippCalleeScenario(
                             kOfferChecks, interop::SippReply("200 OK", "", true) + AckThenBye()),
                         {{"rtp", std::to_string(media.Port())}}, error))
      << error;
  Command(2, ("bob@" + callee.HostPort()).c_str());
  ASSERT_TRUE(WaitForState(6)) << callee.Errors();
  const std::vector<int> before = States();

  std::string busy = interop::SippCallerScenario("", "");
  busy.replace(busy.find("<recv response=\"200\">"), 21, "<recv response=\"486\">");
  busy.replace(busy.find("check_it=\"true\""), 15, "check_it=\"false\"");
  SippPeer caller;
  ToneSender media2;
  CallUs(caller, busy, media2.Port());
  EXPECT_EQ(caller.WaitForEnd(15s), 0) << caller.Errors() << caller.Messages();
  EXPECT_EQ(States(), before);
  EXPECT_EQ(Engine().GetCallState(), MyOpalManager::CallConnected);
  Command(4);
  ASSERT_TRUE(WaitForState(8));
  EXPECT_EQ(callee.WaitForEnd(10s), 0) << callee.Errors();
}

}  // namespace
