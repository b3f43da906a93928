// A flood of requests the phone did not ask for: 5,000 in ten seconds (500 a second; twenty for
// the instrumented program) while it is registered and in a call. sipp sends OPTIONS, INFO out of
// any dialogue, and requests that claim a dialogue that does not exist (INFO, BYE, ACK with a To
// tag), each kind from its own sipp; the test itself sends byte-exact copies of the SIP parser's
// malformed torture messages. The phone answers each well-formed request as a user agent must (200
// to OPTIONS, 481 to a request of an unknown dialogue, nothing to a stray ACK), answers a malformed
// one with a 4xx (501 to an unknown method) or not at all, stays registered and keeps the call: the
// caller's requests inside it are answered throughout and its BYE at the end finds the call.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interop/support/kamailio_registrar.h"
#include "interop/support/sipp_peer.h"
#include "support/free_ports.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "system/support/sipp_calls.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

constexpr unsigned kPerSipp = 800;  // requests of each sipp, at kSippRate a second
// The instrumented program (ASan+UBSan) spends about two and a half times the processor time of
// the release one on each request: it gets as many requests at half the rate. On a busy machine
// it is still held back now and then while requests keep coming: a few of each sipp's requests
// may then get no answer within sipp's wait, none may get a wrong one.
#ifdef TALVOX_PROGRAM_INSTRUMENTED
constexpr unsigned kSlower = 2;
constexpr long kMayDrop = kPerSipp / 10;
#else
constexpr unsigned kSlower = 1;
constexpr long kMayDrop = 0;
#endif
constexpr unsigned kSippRate = 80 / kSlower;
constexpr unsigned kMalformed = 1000;  // copies the test sends, at kMalformedRate a second
constexpr unsigned kMalformedRate = 100 / kSlower;

struct Stray {
  const char* name;
  const char* method;
  bool toTag;  // claims a dialogue
  int answer;  // the status expected, 0 for none
};

// One request of the kind to the phone at sipp's remote address, and its answer.
std::string StrayScenario(const Stray& stray) {
  std::string s = std::string(R"xml(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="stray">
  <send)xml") + (stray.answer != 0 ? " retrans=\"500\"" : "") +
                  R"xml(>
    <![CDATA[
      )xml" + stray.method +
                  R"xml( sip:alice@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:flood@[local_ip]:[local_port]>;tag=flood[call_number]
      To: <sip:alice@[remote_ip]:[remote_port]>)xml" +
                  (stray.toTag ? ";tag=nosuchdialogue[call_number]" : "") + R"xml(
      Call-ID: [call_id]
      CSeq: 7 )xml" +
                  stray.method +
                  R"xml(
      Contact: <sip:flood@[local_ip]:[local_port]>
      Max-Forwards: 70
)xml";
  if (std::string(stray.method) == "INFO")
    s += "      Content-Type: application/dtmf-relay\n      Content-Length: [len]\n\n"
         "      Signal=1\n      Duration=100\n";
  else
    s += "      Content-Length: 0\n";
  s += "    ]]>\n  </send>\n";
  if (stray.answer != 0)
    s += "  <recv response=\"" + std::to_string(stray.answer) + "\"/>\n";
  return s + "</scenario>\n";
}

// The malformed messages of the parser's torture table, as the files hold them (a copy too
// large for one datagram is cut to fit: it stays malformed).
std::vector<std::string> MalformedMessages() {
  std::vector<std::string> messages;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(TALVOX_TEST_DATA) + "/sip/torture/invalid"))
    messages.push_back(talvox::test::ReadText(entry.path()).substr(0, 65000));
  return messages;
}

// Sends count copies, cycling through the messages, paced to perSecond, to the port; gathers
// every datagram that comes back.
std::vector<std::string> SendMalformed(unsigned port, const std::vector<std::string>& messages,
                                       unsigned count, unsigned perSecond) {
  std::vector<std::string> answers;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return {"socket failed"};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port));
  auto gather = [&](int waitMs) {
    pollfd ready{fd, POLLIN, 0};
    char buffer[65536];
    while (::poll(&ready, 1, waitMs) > 0) {
      const ssize_t size = ::recv(fd, buffer, sizeof(buffer), 0);
      if (size < 0)
        break;
      answers.emplace_back(buffer, size_t(size));
      waitMs = 0;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 0; i < count; ++i) {
    const std::string& message = messages[i % messages.size()];
    ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    // Paced: the next copy leaves at its own moment, whatever the answers took.
    std::this_thread::sleep_until(start +
                                  std::chrono::microseconds(1000000ull * (i + 1) / perSecond));
    gather(0);
  }
  gather(2000);
  ::close(fd);
  return answers;
}

TEST(SipFlood, ThePhoneAnswersOrDropsEveryRequestAndKeepsItsRegistrationAndCall) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  systest::TalvoxInstance talvox("sipflood");
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  talvox.SetBoolean("Main", "AutoAnswer", true);
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  unsigned port = 0;
  ASSERT_TRUE(
      WaitUntil([&] { return (port = systest::RegisteredPort(registrar, "alice")) != 0; }, 10s))
      << registrar.DumpLocations();
  const std::string phone = "127.0.0.1:" + std::to_string(port);

  // The call that must live through the flood: 20 s, with an INFO inside it every 2 s.
  interop::SippPeer caller;
  const unsigned echoPort = talvox::test::FreeUdpRange(4, true);
  ASSERT_NE(echoPort, 0u);
  ASSERT_TRUE(caller.StartText(systest::ProxiedCallScenario(20000, 9),
                               {"-rtp_echo", "-mp", std::to_string(echoPort), "-recv_timeout",
                                "10000", registrar.HostPort()},
                               error, false))
      << error;
  ASSERT_TRUE(talvox.WaitTraced("Answering automatically incoming call", 15s)) << caller.Errors();

  const Stray strays[] = {
      {"OPTIONS", "OPTIONS", false, 200},
      {"INFO outside any dialogue", "INFO", false, 481},
      {"INFO of an unknown dialogue", "INFO", true, 481},
      {"BYE of an unknown dialogue", "BYE", true, 481},
      {"ACK of an unknown dialogue", "ACK", true, 0},
  };
  std::vector<std::unique_ptr<interop::SippPeer>> flood;
  for (const Stray& stray : strays) {
    flood.push_back(std::make_unique<interop::SippPeer>());
    flood.back()->SetCalls(kPerSipp, kSippRate);
    ASSERT_TRUE(flood.back()->StartText(StrayScenario(stray), {"-recv_timeout", "10000", phone},
                                        error, false))
        << stray.name << ": " << error;
  }
  const std::vector<std::string> answers =
      SendMalformed(port, MalformedMessages(), kMalformed, kMalformedRate);

  // Each request was answered as its kind must be (or, by the instrumented program, left
  // unanswered), by sipp's own totals of calls that succeeded and failed and why. When the
  // phone's answer leaves after sipp has sent the request again, it answers the copy as well;
  // sipp logs that second answer as an error (a message to a call it has closed as successful),
  // which is no failed request.
  for (size_t i = 0; i < flood.size(); ++i) {
    SCOPED_TRACE(strays[i].name);
    const int status = flood[i]->WaitForEnd(60s);
    EXPECT_TRUE(status == 0 || status == 1) << status << flood[i]->Errors().substr(0, 4000);
    std::map<std::string, long> totals = flood[i]->Totals();
    std::string failures;  // sipp's reasons
    for (const auto& [name, count] : totals)
      if (name.rfind("Failed", 0) == 0 && count != 0)
        failures += name + "=" + std::to_string(count) + " ";
    const long failed = totals["FailedCall(C)"], unanswered = totals["FailedTimeoutOnRecv(C)"];
    EXPECT_EQ(totals["SuccessfulCall(C)"] + failed, long(kPerSipp)) << failures;
    EXPECT_EQ(failed, unanswered) << failures << flood[i]->Errors().substr(0, 4000);
    EXPECT_LE(unanswered, kMayDrop) << failures;
  }
  // A malformed copy gets a 4xx or nothing; the one with an unknown method is a request all
  // the same and gets 501.
  for (const std::string& answer : answers)
    EXPECT_TRUE(answer.rfind("SIP/2.0 4", 0) == 0 || answer.rfind("SIP/2.0 501 ", 0) == 0)
        << answer.substr(0, 300);

  // The call lived through it (each INFO inside it and its BYE were answered) and the phone
  // is still registered and serving.
  EXPECT_EQ(caller.WaitForEnd(60s), 0) << caller.Errors();
  EXPECT_TRUE(talvox.WaitTraced("Cleared call with", 10s));
  EXPECT_EQ(talvox.Count("Cleared call with"), 1u);
  EXPECT_NE(systest::RegisteredPort(registrar, "alice"), 0u) << registrar.DumpLocations();
  ASSERT_TRUE(talvox.IsRunning()) << talvox.Log();
  EXPECT_EQ(talvox.Close(15s), 0) << talvox.Log();
}

}  // namespace
