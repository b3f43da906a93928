// The whole program against kamailio: talvox started offscreen with a hive of its own (alice at
// the registrar, no STUN, fake sound devices, the trace in the test's folder) registers and says
// so on its status line; a second start of the same program only brings the first forward; the
// "Corrib_Close" notification ends it cleanly: unregistered (the registrar's answer taken in
// before the transports close), its position saved, exit code 0.
//
// Driven from outside through its control socket, with the provider's web service as a local
// HTTP server: SHOW brings it forward, the balance and the nonce are fetched once it is online
// (the nonce then goes into later addresses), and calls of bob (baresip, registered at the same
// kamailio) are answered, rejected and hung up by their tokens; a connected call asks the rate of
// its number. CALL dials through the main window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "engine/settings.h"
#include "interop/support/baresip_peer.h"
#include "interop/support/headless_settings.h"
#include "interop/support/http_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/trace_text.h"
#include "platform/controlsocket.h"
#include "ptlib/config.h"
#include "ptlib/wavfile.h"
#include "ptlibex/singleton.h"
#include "support/machine_lock.h"
#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using interop::Occurrences;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WaitUntil;

bool Bound(const interop::KamailioRegistrar& registrar) {
  return registrar.IsBound("alice");
}

class TalvoxProgram : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(portRange.Held());
    ASSERT_EQ(::mkdir(dir.File("runtime").c_str(), 0700), 0);
    SingletonBase::DeleteAll();
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    interop::WriteHeadlessSettings(registrar.HostPort());
    PConfig hive(PConfig::Application, "Corrib", "Talvox");
    hive.SetString("SIP", "SipRegistrarLogin", "alice");
    hive.SetInteger("Trace", "TraceLevel", 5);
    // The password goes through the store's own enciphering.
    ASSERT_TRUE(Settings::Instance()->SetSipRegistrarPassword("secret"));
    SingletonBase::DeleteAll();
  }
  void TearDown() override {
    program.Stop();
    SingletonBase::DeleteAll();
  }
  std::string Trace() const { return talvox::test::ReadText(dir.File("state/talvox/trace.txt")); }
  bool Traced(const std::string& text) const { return Trace().find(text) != std::string::npos; }

  // The program's SIP listener takes a port of the range engine tests use.
  talvox::test::MachineLock portRange{"udp-5060-7060"};
  TempDir dir{"program"};
  ScopedEnv registry{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
  ScopedEnv state{"XDG_STATE_HOME", dir.File("state").c_str()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.File("runtime").c_str()};
  ScopedEnv platform{"QT_QPA_PLATFORM", "offscreen"};
  interop::KamailioRegistrar registrar;
  interop::PeerProcess program;
};

TEST_F(TalvoxProgram, RegistersComesForwardAndClosesCleanly) {
  std::string error;
  ASSERT_TRUE(program.Start({TALVOX_PROGRAM}, dir.File("talvox.log"), error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return Traced("Set status: On-line"); }, 10s))
      << Trace() << program.ReadLog();
  EXPECT_TRUE(WaitUntil([&] { return Bound(registrar); }, 5s)) << registrar.DumpLocations();

  // A second start of the same program ends at once, without a window of its own.
  const auto second = talvox::test::RunProgram({TALVOX_PROGRAM}, {}, 3s);
  EXPECT_FALSE(second.timedOut);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_TRUE(WaitUntil([&] { return Traced("Main\tBringToFront()"); }, 5s));
  EXPECT_TRUE(program.IsRunning());

  std::string answer;
  ASSERT_TRUE(talvox::platform::SendControlPacket(
      dir.File("runtime/talvox/TalvoxApi"), talvox::platform::ControlNotification("Corrib_Close"),
      3000, answer, error))
      << error;
  EXPECT_EQ(program.Wait(15s), 0) << program.ReadLog();
  EXPECT_FALSE(Bound(registrar)) << registrar.DumpLocations();
  // The registrar's answer to the unregistration was taken in before the transports closed: the
  // state fell from "unregistering" to "not registered", and no resend of the request was left
  // to find its socket gone.
  const std::string trace = Trace();
  const size_t unregistering = trace.find("SetRegistrationState() State = 2");
  ASSERT_NE(unregistering, std::string::npos) << trace;
  EXPECT_NE(trace.find("SetRegistrationState() State = 0", unregistering), std::string::npos)
      << trace.substr(unregistering);
  EXPECT_EQ(trace.find("No socket for local address"), std::string::npos)
      << trace.substr(unregistering);
  PConfig hive(PConfig::Application, "Corrib", "Talvox");
  EXPECT_NE(hive.GetInteger("Main", "WindowTop", 0x7FFFFFFF), 0x7FFFFFFF);
  EXPECT_NE(hive.GetInteger("Main", "WindowLeft", 0x7FFFFFFF), 0x7FFFFFFF);
}

// ---- driven through the control socket, with the web look-ups against a local HTTP server

using interop::HttpReply;

class ControlledProgram : public TalvoxProgram {
protected:
  void SetUp() override {
    TalvoxProgram::SetUp();
    if (HasFatalFailure())
      return;
    std::string error;
    ASSERT_TRUE(web.Start(error)) << error;
    web.Route("/balance", HttpReply().Body("<html><body><p>Balance: USD 12.50</p></body></html>"));
    web.Route("/nonce", HttpReply().Body("<html>nonce=<b>9f86d0</b></html>"));
    web.Route("/rate", HttpReply().Body("Rate: 0.045 USD/min"));
    PConfig hive("Main", PConfig::Application, "Corrib", "Talvox");
    hive.SetString("BalanceServer", "127.0.0.1:" + std::to_string(web.Port()));
    hive.SetString("BalancePage", "/balance?u={LOGIN}&h={PASSWORD_MD5_NONCE}");
    hive.SetString("BalancePattern", "Balance:");
    hive.SetInteger("BalanceRefreshTimeShort", 3);
    hive.SetString("RateUrl", web.Url("/rate?n={NUMBER}"));
    hive.SetString("RatePattern", "Rate:");
    hive.SetString("NonceUrl", web.Url("/nonce"));
    hive.SetString("NoncePattern", "nonce=");
    SingletonBase::DeleteAll();
  }

  void StartProgram() {
    std::string error;
    ASSERT_TRUE(program.Start({TALVOX_PROGRAM}, dir.File("talvox.log"), error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return Traced("Set status: On-line"); }, 15s))
        << Trace() << program.ReadLog();
  }
  // Sends one packet as another program does; every packet is answered "0".
  void Send(const std::string& packet) {
    std::string answer, error;
    ASSERT_TRUE(talvox::platform::SendControlPacket(dir.File("runtime/talvox/TalvoxApi"), packet,
                                                    5000, answer, error))
        << error;
    EXPECT_EQ(answer, "0");
  }
  // Ends the program the way another program does; it must leave with code 0.
  void Close() {
    Send(talvox::platform::ControlNotification("Corrib_Close"));
    EXPECT_EQ(program.Wait(20s), 0) << program.ReadLog();
  }
  size_t Count(const std::string& text) const { return Occurrences(Trace(), text); }
  // What bob saw: "Call established", "session closed".
  size_t BobSaw(const std::string& text) const { return Occurrences(bob.Log(), text); }
  // Both sides are through with n calls; only then is the next call not refused as busy.
  bool CallsEnded(size_t n) {
    return WaitUntil(
        [&] { return BobSaw("session closed") == n && Count("Cleared call with") == n; }, 15s);
  }
  std::vector<interop::HttpRequest> Requests(const std::string& path) const {
    std::vector<interop::HttpRequest> out;
    for (const interop::HttpRequest& request : web.Requests())
      if (request.path == path)
        out.push_back(request);
    return out;
  }
  // The token of bob's n-th call (counted from 1) as the engine traced it.
  std::string IncomingToken(size_t n) const { return interop::IncomingToken(Trace(), n); }
  // bob, registered at the same kamailio, playing a tone into every call.
  void StartBob(bool autoAnswer) {
    std::string error;
    ASSERT_TRUE(WriteTone(dir.File("bob.wav")));
    interop::BaresipPeer::Options options;
    options.registrarPort = registrar.GetPort();
    options.source = dir.File("bob.wav");
    options.autoAnswer = autoAnswer;
    ASSERT_TRUE(bob.Start(options, error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return registrar.IsBound("bob"); }, 15s)) << bob.Log();
  }
  // Ten seconds of a 500 Hz square wave, 8000 Hz 16-bit mono: something to send, nothing more.
  static bool WriteTone(const std::string& path) {
    std::vector<BYTE> bytes;
    for (int i = 0; i < 80000; ++i) {
      const uint16_t sample = uint16_t((i / 8) % 2 == 0 ? 8000 : -8000);
      bytes.push_back(BYTE(sample & 0xFF));
      bytes.push_back(BYTE(sample >> 8));
    }
    PWAVFile file(path, PFile::WriteOnly);
    return file.IsOpen() && file.Write(bytes.data(), PINDEX(bytes.size())) && file.Close();
  }
  bool Dial() {
    const std::string reply =
        bob.Command("dial", "sip:alice@127.0.0.1:" + std::to_string(registrar.GetPort()));
    return !reply.empty();
  }

  interop::HttpPeer web;
  interop::BaresipPeer bob;
};

TEST_F(ControlledProgram, ShowAndTheWebLookUpsOfAnOnlineAccount) {
  StartProgram();
  const size_t shown = Count("Main\tBringToFront()");
  Send("SHOW");
  EXPECT_TRUE(WaitUntil([&] { return Count("Main\tBringToFront()") > shown; }, 5s)) << Trace();
  Send("  show   the window");
  EXPECT_TRUE(WaitUntil([&] { return Count("Main\tBringToFront()") > shown + 1; }, 5s));
  Send("SHOUT");
  EXPECT_TRUE(WaitUntil([&] { return Traced("PhoneAPI\tUnknown command: SHOUT"); }, 5s));

  // Online: the balance is shown on the status line, the nonce fetched.
  EXPECT_TRUE(WaitUntil([&] { return Traced("Set status: On-line Balance: 12.50"); }, 15s))
      << Trace();
  ASSERT_TRUE(WaitUntil([&] { return !Requests("/nonce").empty(); }, 10s));
  // Later balance requests carry the digest of password, separator and that nonce.
  const std::string digest = MD5Hex("secret:::9f86d0").str();
  EXPECT_TRUE(WaitUntil(
      [&] {
        for (const interop::HttpRequest& request : Requests("/balance"))
          if (request.query.find("u=alice&h=" + digest) == 0)
            return true;
        return false;
      },
      15s))
      << "expected h=" << digest;
  // No call, no rate.
  EXPECT_TRUE(Requests("/rate").empty());
  // The password itself never reaches the trace.
  EXPECT_EQ(Trace().find("secret"), std::string::npos);
  Close();
}

TEST_F(ControlledProgram, CallsOfBobAreAnsweredRejectedAndHungUpByToken) {
  StartBob(false);
  StartProgram();

  // Answered by its token (keywords in any letter case), hung up by "every call".
  ASSERT_TRUE(Dial());
  ASSERT_TRUE(WaitUntil([&] { return !IncomingToken(1).empty(); }, 15s)) << Trace() << bob.Log();
  const std::string first = IncomingToken(1);
  Send("call " + first + " answer");
  ASSERT_TRUE(WaitUntil([&] { return BobSaw("Call established") == 1; }, 15s)) << bob.Log();
  // Connected: the rate of bob's number is asked once.
  ASSERT_TRUE(WaitUntil([&] { return !Requests("/rate").empty(); }, 15s)) << Trace();
  EXPECT_EQ(Requests("/rate").front().query, "n=bob");
  Send("HANGUP 0");
  ASSERT_TRUE(CallsEnded(1)) << Trace() << bob.Log();

  // Rejected by its token: never connected, no second rate request.
  ASSERT_TRUE(Dial());
  ASSERT_TRUE(WaitUntil([&] { return !IncomingToken(2).empty(); }, 15s)) << Trace() << bob.Log();
  const std::string second = IncomingToken(2);
  EXPECT_NE(second, first);
  Send("REJECT " + second);
  ASSERT_TRUE(CallsEnded(2)) << Trace() << bob.Log();
  EXPECT_EQ(BobSaw("Call established"), 1u);
  EXPECT_TRUE(Traced("AnswerCall() Reject call."));

  // Answered, then hung up by its token in the CALL form.
  ASSERT_TRUE(Dial());
  ASSERT_TRUE(WaitUntil([&] { return !IncomingToken(3).empty(); }, 15s)) << Trace() << bob.Log();
  const std::string third = IncomingToken(3);
  Send("ANSWER " + third);
  ASSERT_TRUE(WaitUntil([&] { return BobSaw("Call established") == 2; }, 15s)) << bob.Log();
  ASSERT_TRUE(WaitUntil([&] { return Requests("/rate").size() == 2; }, 15s)) << Trace();
  Send("CALL " + third + " HANGUP");
  ASSERT_TRUE(CallsEnded(3)) << Trace() << bob.Log();
  EXPECT_EQ(Requests("/rate").size(), 2u);
  // bob never hung up: every BYE came from us.
  EXPECT_EQ(Occurrences(registrar.ReadLog(), "REQ BYE"), 2u);
  Close();
}

// Needs the dial pad's make-call step in the main window: CALL dials bob through kamailio.
TEST_F(ControlledProgram, CallDialsThroughTheMainWindow) {
  StartBob(true);
  StartProgram();
  Send("CALL bob");
  // bob answers at once; the rate of the number dialled is asked.
  ASSERT_TRUE(WaitUntil([&] { return BobSaw("Call established") == 1; }, 15s))
      << Trace() << bob.Log();
  ASSERT_TRUE(WaitUntil([&] { return !Requests("/rate").empty(); }, 15s)) << Trace();
  EXPECT_EQ(Requests("/rate").front().query, "n=bob");
  Send("HANGUP 0");
  ASSERT_TRUE(CallsEnded(1)) << Trace() << bob.Log();
  Close();
}

}  // namespace
