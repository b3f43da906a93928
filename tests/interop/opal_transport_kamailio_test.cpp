// Our UDP transport and SIP message reading and writing against a real SIP server (kamailio on
// loopback): a request goes out through the transport and the server's answer is read back.
#include <gtest/gtest.h>

#include <string>

#include "interop/support/kamailio_registrar.h"
#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "sip/sippdu.h"

namespace {

class PlainEndPoint : public OpalEndPoint {
public:
  explicit PlainEndPoint(OpalManager& manager) : OpalEndPoint(manager, "t", 0) {}
  BOOL MakeConnection(OpalCall&, const PString&, void*) override { return FALSE; }
};

std::string Options(WORD localPort, const char* branch) {
  std::string port = std::to_string(localPort);
  return std::string("OPTIONS sip:127.0.0.1 SIP/2.0\r\n") + "Via: SIP/2.0/UDP 127.0.0.1:" + port +
         ";rport;branch=" + branch + "\r\n" + "From: <sip:alice@127.0.0.1>;tag=42\r\n" +
         "To: <sip:127.0.0.1>\r\n" + "Call-ID: " + branch + "@127.0.0.1\r\n" +
         "CSeq: 1 OPTIONS\r\n" + "Max-Forwards: 70\r\n" + "Content-Length: 0\r\n\r\n";
}

class OpalTransportKamailio : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    server =
        OpalTransportAddress(PIPSocket::Address::GetLoopback(), WORD(registrar.GetPort()), "udp");
    endpoint = new PlainEndPoint(manager);
  }

  interop::KamailioRegistrar registrar;
  OpalTransportAddress server;
  OpalManager manager;
  PlainEndPoint* endpoint = nullptr;
};

TEST_F(OpalTransportKamailio, RequestOutAnswerReadBack) {
  std::unique_ptr<OpalTransport> transport(
      server.CreateTransport(*endpoint, OpalTransportAddress::HostOnly));
  ASSERT_NE(nullptr, transport.get());
  ASSERT_TRUE(transport->SetRemoteAddress(server));
  ASSERT_TRUE(transport->Connect());
  transport->SetReadTimeout(PTimeInterval(3000));

  SIP_PDU request;
  ASSERT_TRUE(
      request.Parse(PString(Options(transport->GetLocalAddress().GetPort(), "z9hG4bK-opal-1"))));
  ASSERT_TRUE(request.Write(*transport, transport->GetLocalAddress()));
  SIP_PDU answer;
  ASSERT_TRUE(answer.Read(*transport)) << answer.GetParseError();
  EXPECT_EQ(200, answer.GetStatusCode());
  EXPECT_EQ(server, answer.GetReceivedFromAddress());
  EXPECT_EQ(transport->GetLocalAddress(), answer.GetReceivedLocalAddress());
  EXPECT_EQ(request.GetTransactionID(), answer.GetTransactionID());
}

TEST_F(OpalTransportKamailio, WriteToReachesTheServerWhileTheTransportPointsElsewhere) {
  OpalTransportUDP transport(*endpoint, PIPSocket::Address::GetLoopback());
  ASSERT_TRUE(transport.SetRemoteAddress("udp$127.0.0.1:9"));
  ASSERT_TRUE(transport.Connect());
  transport.SetPromiscuous(OpalTransport::AcceptFromAny);
  transport.SetReadTimeout(PTimeInterval(3000));

  SIP_PDU request;
  ASSERT_TRUE(
      request.Parse(PString(Options(transport.GetLocalAddress().GetPort(), "z9hG4bK-opal-2"))));
  ASSERT_TRUE(request.WriteTo(transport, server));
  SIP_PDU answer;
  ASSERT_TRUE(answer.Read(transport)) << answer.GetParseError();
  EXPECT_EQ(200, answer.GetStatusCode());
  EXPECT_EQ(OpalTransportAddress("udp$127.0.0.1:9"), transport.GetRemoteAddress());
}

}  // namespace
