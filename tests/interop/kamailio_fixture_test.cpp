// The registrar fixture itself: if kamailio or its configuration breaks, every SIP interop
// test would fail in confusing ways; this one says so plainly.
#include "interop/support/kamailio_registrar.h"

#include <gtest/gtest.h>

namespace {

TEST(KamailioFixture, AnswersOptionsAndChallengesRegister) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;

  std::string answer;
  ASSERT_TRUE(interop::UdpProbe(registrar.GetPort(), interop::SipOptionsProbe(registrar.GetPort()),
                                std::chrono::seconds(2), &answer));
  EXPECT_EQ(answer.rfind("SIP/2.0 200", 0), 0u) << answer;

  const std::string reg = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK-fixture-1\r\n"
                          "From: <sip:alice@127.0.0.1>;tag=1\r\n"
                          "To: <sip:alice@127.0.0.1>\r\n"
                          "Call-ID: fixture-1@127.0.0.1\r\n"
                          "CSeq: 1 REGISTER\r\n"
                          "Contact: <sip:alice@127.0.0.1:9>\r\n"
                          "Max-Forwards: 70\r\n"
                          "Content-Length: 0\r\n\r\n";
  ASSERT_TRUE(interop::UdpProbe(registrar.GetPort(), reg, std::chrono::seconds(2), &answer));
  EXPECT_EQ(answer.rfind("SIP/2.0 401", 0), 0u) << answer;
  EXPECT_NE(answer.find("WWW-Authenticate: Digest"), std::string::npos) << answer;

  EXPECT_NE(registrar.DumpLocations().find("Domain: location"), std::string::npos);
}

// The fixture's controls: headers added to REGISTER answers (the challenge too), a pause that
// answers nothing until it ends, and a restart on the same port.
TEST(KamailioFixture, ReplyHeadersPauseAndRestart) {
  interop::KamailioRegistrar registrar;
  interop::KamailioRegistrar::Options options;
  options.replyHeaders = "X-Balance: 7.25\\r\\nX-Other: a b\\r\\n";
  std::string error;
  ASSERT_TRUE(registrar.Start(options, error)) << error;
  const unsigned port = registrar.GetPort();

  const std::string reg = "REGISTER sip:127.0.0.1 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:9;rport;branch=z9hG4bK-fixture-2\r\n"
                          "From: <sip:alice@127.0.0.1>;tag=1\r\n"
                          "To: <sip:alice@127.0.0.1>\r\n"
                          "Call-ID: fixture-2@127.0.0.1\r\n"
                          "CSeq: 1 REGISTER\r\n"
                          "Contact: <sip:alice@127.0.0.1:9>\r\n"
                          "Max-Forwards: 70\r\n"
                          "Content-Length: 0\r\n\r\n";
  std::string answer;
  ASSERT_TRUE(interop::UdpProbe(port, reg, std::chrono::seconds(2), &answer));
  EXPECT_EQ(answer.rfind("SIP/2.0 401", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\nX-Balance: 7.25\r\nX-Other: a b\r\n"), std::string::npos) << answer;

  ASSERT_TRUE(registrar.Pause());
  EXPECT_FALSE(
      interop::UdpProbe(port, interop::SipOptionsProbe(port), std::chrono::milliseconds(300)));
  ASSERT_TRUE(registrar.Resume());
  EXPECT_TRUE(
      interop::WaitForUdpPeer(port, interop::SipOptionsProbe(port), std::chrono::seconds(5)));

  ASSERT_TRUE(registrar.Restart(error)) << error;
  EXPECT_EQ(registrar.GetPort(), port);
  EXPECT_TRUE(interop::UdpProbe(port, interop::SipOptionsProbe(port), std::chrono::seconds(2)));
}

}  // namespace
