// A flood of requests the phone did not ask for, for ten seconds, while it is registered and in a
// call. sipp sends OPTIONS, INFO out of any dialogue, and requests that claim a dialogue that does
// not exist (INFO, BYE, ACK with a To tag), each kind from its own sipp; the test itself sends
// byte-exact copies of the SIP parser's malformed torture messages. The phone answers each
// well-formed request as a user agent must (200 to OPTIONS, 481 to a request of an unknown
// dialogue, nothing to a stray ACK), answers a malformed one with a 4xx (501 to an unknown method)
// or not at all, stays registered and keeps the call: the caller's requests inside it are
// answered throughout and its BYE at the end finds the call.
//
// The flood's rate is what the program shows it can hold on this machine, not a guess about the
// machine: just before the flood the test keeps the phone busy with a window of such requests and
// takes the time it needs per answer (its own cost of a request, tracing included, with whatever
// else the machine runs at that moment), and the flood comes at a quarter of the rate that cost
// allows, at most 500 a second (5,000 in all). A flood beyond what the phone can answer would fill
// its socket until the call's own requests were lost with the strays, which says nothing of how it
// treats a request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// The flood: five sipps of 16 % of the rate each and the malformed copies at 20 %, for ten seconds.
constexpr unsigned kFloodSeconds = 10;
constexpr double kSippShare = 0.16, kMalformedShare = 0.2;
constexpr double kMostPerSecond = 500;
// The share of the phone's measured capacity the flood takes: room for the call's own requests,
// and for the machine to get four times slower while the flood lasts.
constexpr double kCapacityShare = 0.25;
// The probe: so many requests, so many of them outstanding at a time (well within what a socket
// holds).
constexpr unsigned kProbeRequests = 400, kProbeWindow = 16;
// The instrumented program (ASan+UBSan) is still held back now and then on a busy machine, for
// longer than its share leaves room for: a few of each sipp's requests may then get no answer
// within sipp's wait; none may get a wrong one.
#ifdef TALVOX_PROGRAM_INSTRUMENTED
constexpr unsigned kMayDropPerCent = 10;
#else
constexpr unsigned kMayDropPerCent = 0;
#endif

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

// A request the flood also sends, that the phone answers: OPTIONS, INFO outside any dialogue, or
// BYE of an unknown dialogue, in turn; each a transaction of its own.
std::string ProbeRequest(unsigned n, unsigned localPort, unsigned phonePort) {
  static const char* const kMethods[] = {"OPTIONS", "INFO", "BYE"};
  const std::string method = kMethods[n % 3];
  const std::string local = "127.0.0.1:" + std::to_string(localPort);
  const std::string id = std::to_string(n);
  return method + " sip:alice@127.0.0.1:" + std::to_string(phonePort) + " SIP/2.0\r\n" +
         "Via: SIP/2.0/UDP " + local + ";branch=z9hG4bKprobe" + id + "\r\n" + "From: <sip:probe@" +
         local + ">;tag=probe" + id + "\r\n" +
         "To: <sip:alice@127.0.0.1:" + std::to_string(phonePort) + ">" +
         (method == "BYE" ? ";tag=nosuchdialogue" + id : "") + "\r\n" + "Call-ID: probe" + id +
         "@127.0.0.1\r\n" + "CSeq: 7 " + method + "\r\n" + "Contact: <sip:probe@" + local +
         ">\r\n" + "Max-Forwards: 70\r\n" + "Content-Length: 0\r\n\r\n";
}

// The phone's own cost of answering a request outside calls, in seconds: kProbeRequests of them
// with kProbeWindow outstanding at a time keep it busy, and the time from the first sent to the
// last answer is shared out over the answers. 0 when it answered too few.
double MeasuredCostOfARequest(unsigned phonePort) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(local);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(fd);
    return 0;
  }
  const unsigned localPort = ntohs(local.sin_port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(phonePort));
  unsigned sent = 0, answered = 0;
  auto send = [&] {
    const std::string request = ProbeRequest(sent++, localPort, phonePort);
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  while (sent < kProbeWindow)
    send();
  char buffer[65536];
  pollfd ready{fd, POLLIN, 0};
  // A request left unanswered narrows the window; the probe ends when nothing more comes.
  while (answered < kProbeRequests) {
    if (::poll(&ready, 1, 2000) <= 0 || ::recv(fd, buffer, sizeof(buffer), 0) <= 0)
      break;
    ++answered;
    last = std::chrono::steady_clock::now();
    if (sent < kProbeRequests)
      send();
  }
  const std::chrono::duration<double> took = last - start;
  ::close(fd);
  return answered >= kProbeRequests / 2 ? took.count() / answered : 0;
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

  // The flood's rate, from what the phone needs per request here and now.
  const double cost = MeasuredCostOfARequest(port);
  ASSERT_GT(cost, 0) << "the phone did not answer the probe's requests" << talvox.Trace();
  const double perSecond = std::min(kMostPerSecond, kCapacityShare / cost);
  const unsigned sippRate = std::max(1u, unsigned(perSecond * kSippShare));
  const unsigned malformedRate = std::max(1u, unsigned(perSecond * kMalformedShare));
  const unsigned perSipp = sippRate * kFloodSeconds;
  const long mayDrop = long(perSipp * kMayDropPerCent / 100);
  std::printf("A request costs the phone %.3f ms: the flood comes at %.0f a second (%u from each "
              "sipp, %u malformed)\n",
              cost * 1000, perSecond, sippRate, malformedRate);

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
    flood.back()->SetCalls(perSipp, sippRate);
    ASSERT_TRUE(flood.back()->StartText(StrayScenario(stray), {"-recv_timeout", "10000", phone},
                                        error, false))
        << stray.name << ": " << error;
  }
  const std::vector<std::string> answers =
      SendMalformed(port, MalformedMessages(), malformedRate * kFloodSeconds, malformedRate);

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
    EXPECT_EQ(totals["SuccessfulCall(C)"] + failed, long(perSipp)) << failures;
    EXPECT_EQ(failed, unanswered) << failures << flood[i]->Errors().substr(0, 4000);
    EXPECT_LE(unanswered, mayDrop) << failures;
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
