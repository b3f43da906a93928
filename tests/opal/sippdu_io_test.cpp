// SIP messages read from and written to transports: one datagram or one framed piece of a TCP
// stream per message, the arrival address recorded, answers sent from a chosen local address.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "opal/endpoint.h"
#include "opal/listener.h"
#include "opal/manager.h"
#include "opal/transports.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"
#include "sip/sippdu.h"
#include "support/trace_capture.h"

namespace {

const PIPSocket::Address kLoopback = PIPSocket::Address::GetLoopback();

// Ends at the blank line with a declared length of 0, so on a stream the next message starts at
// the very next byte. The UDP and TCP tests share it, whatever its Via says.
const char kOptions[] = "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"
                        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK776asdhds\r\n"
                        "From: <sip:alice@127.0.0.1>;tag=1928301774\r\n"
                        "To: <sip:bob@127.0.0.1>\r\n"
                        "Call-ID: a84b4c76e66710\r\n"
                        "CSeq: 63104 OPTIONS\r\n"
                        "Content-Length: 0\r\n\r\n";

// Uses the compact header "l" for Content-Length. Its 5 is the size of "hello"; change both
// together, or a stream reader would cut the body in the wrong place.
const char kMessage[] = "MESSAGE sip:bob@127.0.0.1 SIP/2.0\r\n"
                        "Via: SIP/2.0/TCP 127.0.0.1:5070;branch=z9hG4bK776asdhdt\r\n"
                        "From: <sip:alice@127.0.0.1>;tag=1928301775\r\n"
                        "To: <sip:bob@127.0.0.1>\r\n"
                        "Call-ID: a84b4c76e66711\r\n"
                        "CSeq: 1 MESSAGE\r\n"
                        "Content-Type: text/plain\r\n"
                        "l: 5\r\n\r\n"
                        "hello";

class PlainEndPoint : public OpalEndPoint {
public:
  explicit PlainEndPoint(OpalManager& manager) : OpalEndPoint(manager, "t", 0) {}
  // The tests only need an endpoint to build transports on and place no calls.
  BOOL MakeConnection(OpalCall&, const PString&, void*) override { return FALSE; }
};

// The far end of the UDP transport: a plain socket that sends raw text and hands back raw
// datagrams, so a test sees exact bytes with no SIP code on this side.
struct Peer {
  Peer() {
    // Port 0 lets the system pick a free port, so two peers can exist at once; Address() reads the
    // chosen one back from the socket.
    socket.Listen(kLoopback, 0, 0);
    socket.SetReadTimeout(PTimeInterval(2000));
  }
  OpalTransportAddress Address() const {
    return OpalTransportAddress(kLoopback, socket.GetPort(), "udp");
  }
  void Send(const std::string& text, WORD port) {
    socket.WriteTo(text.data(), PINDEX(text.size()), kLoopback, port);
  }
  // Takes one datagram of at most 4096 bytes. If none comes within 2 seconds it returns
  // "<nothing>", in which a search for "SIP/2.0" does not give 0, so the caller's check fails
  // instead of hanging.
  std::string Receive() {
    char buf[4096];
    PIPSocket::Address from;
    WORD port = 0;
    return socket.ReadFrom(buf, sizeof buf, from, port)
               ? std::string(buf, size_t(socket.GetLastReadCount()))
               : "<nothing>";
  }
  PUDPSocket socket;
};

class SipPduIoTest : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new PlainEndPoint(manager);
    transport = std::make_unique<OpalTransportUDP>(*endpoint, kLoopback);
    // The peer is a member and already bound by now, so its port is known. A failed ASSERT here
    // also keeps the test body from running on a half-built transport.
    ASSERT_TRUE(transport->SetRemoteAddress(peer.Address()));
    ASSERT_TRUE(transport->Connect());
    transport->SetPromiscuous(OpalTransport::AcceptFromAny);
    transport->SetReadTimeout(PTimeInterval(2000));
  }
  WORD Port() const { return transport->GetLocalAddress().GetPort(); }

  OpalManager manager;
  PlainEndPoint* endpoint = nullptr;
  Peer peer;
  // Declared last, so destroyed first, while the peer and the manager still exist.
  std::unique_ptr<OpalTransportUDP> transport;
};

// Three datagrams are queued but Read is called once: it must pass over the two that hold only
// line ends and return the third.
TEST_F(SipPduIoTest, ReadsOneDatagramSkippingKeepAlivesAndRecordsWhereItArrived) {
  peer.Send("\r\n", Port());
  peer.Send("\r\n\r\n", Port());
  peer.Send(kOptions, Port());
  SIP_PDU pdu;
  ASSERT_TRUE(pdu.Read(*transport)) << pdu.GetParseError();
  EXPECT_EQ(SIP_PDU::Method_OPTIONS, pdu.GetMethod());
  EXPECT_EQ(transport->GetLocalAddress(), pdu.GetReceivedLocalAddress());
  EXPECT_EQ(peer.Address(), pdu.GetReceivedFromAddress());

  // Copies keep where the message came from, and an answer leaves from the same interface.
  SIP_PDU copy(pdu);
  EXPECT_EQ(pdu.GetReceivedLocalAddress(), copy.GetReceivedLocalAddress());
  EXPECT_EQ(pdu.GetReceivedFromAddress(), copy.GetReceivedFromAddress());
  SIP_PDU answer(pdu, SIP_PDU::Successful_OK);
  EXPECT_EQ(pdu.GetReceivedLocalAddress(), answer.GetReceivedLocalAddress());
}

TEST_F(SipPduIoTest, MalformedDatagramIsAReadOfABadMessageNotABadTransport) {
  peer.Send("this is no SIP message\r\n\r\n", Port());
  SIP_PDU pdu;
  EXPECT_FALSE(pdu.Read(*transport));
  EXPECT_FALSE(pdu.GetParseError().IsEmpty());
  // Read fails, yet the transport reports no error, because the datagram itself arrived. This is
  // how a caller tells a bad message from a broken transport.
  EXPECT_EQ(PChannel::NoError, transport->GetErrorCode(PChannel::LastReadError));

  // The queue is empty now, so this read can only time out; the short limit keeps the test quick.
  transport->SetReadTimeout(PTimeInterval(100));
  EXPECT_FALSE(pdu.Read(*transport));
  EXPECT_EQ(PChannel::Timeout, transport->GetErrorCode(PChannel::LastReadError));
}

TEST_F(SipPduIoTest, WriteLeavesFromTheGivenLocalAddressOrFails) {
  SIP_PDU request;
  ASSERT_TRUE(request.Parse(PString(kOptions)));
  SIP_PDU answer(request, SIP_PDU::Successful_OK);
  ASSERT_TRUE(answer.Write(*transport, transport->GetLocalAddress()));
  // Position 0 means the datagram starts with the status line.
  EXPECT_EQ(0u, peer.Receive().find("SIP/2.0 200 OK"));
  ASSERT_TRUE(answer.Write(*transport));  // no address: the current one
  EXPECT_EQ(0u, peer.Receive().find("SIP/2.0 200 OK"));

  talvox::test::TraceCapture trace(1);
  // The transport is bound to another address and port, so the write must fail and trace the
  // address it was refused.
  EXPECT_FALSE(answer.Write(*transport, "udp$127.0.0.2:1"));
  trace.Stop();
  EXPECT_TRUE(trace.Contains("SIP\tPDU Write failed: Cannot set local address 'udp$127.0.0.2:1'"))
      << trace.Text();
}

// The transport is aimed at the fixture's peer; WriteTo sends this one answer to another peer, and
// afterwards the remote address must be the first peer again.
TEST_F(SipPduIoTest, WriteToAnswersElsewhereAndKeepsTheRemoteAddress) {
  Peer other;
  SIP_PDU request;
  ASSERT_TRUE(request.Parse(PString(kOptions)));
  SIP_PDU answer(request, SIP_PDU::Failure_NotFound);
  ASSERT_TRUE(answer.WriteTo(*transport, other.Address()));
  EXPECT_EQ(0u, other.Receive().find("SIP/2.0 404"));
  EXPECT_EQ(peer.Address(), transport->GetRemoteAddress());
}

// A connected pair of TCP transports: the client writes, the server side reads messages.
class SipPduIoTcp : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new PlainEndPoint(manager);
    ASSERT_TRUE(listener.Listen(kLoopback, 5, 0, PSocket::CanReuseAddress));
    listener.SetReadTimeout(PTimeInterval(2000));
    clientTransport = std::make_unique<OpalTransportTCP>(*endpoint, kLoopback);
    ASSERT_TRUE(clientTransport->SetRemoteAddress(
        OpalTransportAddress(kLoopback, listener.GetPort(), "tcp")));
    // Connect and Accept can run one after the other on one thread because the system completes
    // the connection in the listener's queue.
    ASSERT_TRUE(clientTransport->Connect());
    PTCPSocket* accepted = new PTCPSocket;
    ASSERT_TRUE(accepted->Accept(listener));
    serverTransport = std::make_unique<OpalTransportTCP>(*endpoint, accepted);
    serverTransport->SetReadTimeout(PTimeInterval(2000));
  }

  OpalManager manager;
  PlainEndPoint* endpoint = nullptr;
  PTCPSocket listener;
  std::unique_ptr<OpalTransportTCP> clientTransport;
  std::unique_ptr<OpalTransportTCP> serverTransport;
};

TEST_F(SipPduIoTcp, StreamIsFramedByContentLengthUntilItEnds) {
  OpalTransportTCP& client = *clientTransport;
  OpalTransportTCP& server = *serverTransport;
  // Two messages in one write, a keep-alive between them, then a third that breaks the framing.
  std::string stream = std::string(kOptions) + "\r\n\r\n" + kMessage;
  ASSERT_TRUE(client.Write(stream.data(), PINDEX(stream.size())));
  SIP_PDU first, second;
  // This read must stop after the headers, since the length is 0. The next one skips the four
  // keep-alive bytes and takes exactly five bytes of body.
  ASSERT_TRUE(first.Read(server)) << first.GetParseError();
  EXPECT_EQ(SIP_PDU::Method_OPTIONS, first.GetMethod());
  ASSERT_TRUE(second.Read(server)) << second.GetParseError();
  EXPECT_EQ(SIP_PDU::Method_MESSAGE, second.GetMethod());
  EXPECT_EQ(PString("hello"), second.GetEntityBody());
  EXPECT_EQ(server.GetLocalAddress(), second.GetReceivedLocalAddress());

  // Both messages have been consumed, so the third read meets the end of the stream, reported as
  // NotOpen rather than as a timeout or a protocol failure.
  client.Close();
  SIP_PDU third;
  EXPECT_FALSE(third.Read(server));
  EXPECT_EQ(PChannel::NotOpen, server.GetErrorCode(PChannel::LastReadError)) << "end of stream";
}

TEST_F(SipPduIoTcp, UnusableContentLengthBreaksTheStream) {
  OpalTransportTCP& client = *clientTransport;
  OpalTransportTCP& server = *serverTransport;

  // One length is no number, the other is far too large. Either way the end of the message cannot
  // be found, hence a protocol failure. Both rounds share a connection, and each text stops at its
  // blank line, so no body bytes are left for the next round.
  for (const char* length : {"Content-Length: many\r\n\r\n", "Content-Length: 999999999\r\n\r\n"}) {
    std::string text = std::string("OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n") + length;
    ASSERT_TRUE(client.Write(text.data(), PINDEX(text.size())));
    SIP_PDU pdu;
    EXPECT_FALSE(pdu.Read(server)) << length;
    EXPECT_EQ(PChannel::ProtocolFailure, server.GetErrorCode(PChannel::LastReadError)) << length;
  }
}

}  // namespace
