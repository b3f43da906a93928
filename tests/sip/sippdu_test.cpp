#include "sip/sippdu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "ptlib/ptrace.h"
#include "sip/sdp.h"
#include "support/trace_capture.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

const std::string TortureDir = std::string(TALVOX_TEST_DATA) + "/sip/torture/";

struct TortureCase {
  std::string file;
  bool valid;
  std::string what;
};

std::vector<TortureCase> LoadTable() {
  std::vector<TortureCase> cases;
  std::ifstream table(TortureDir + "cases.tsv");
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1);
    cases.push_back(
        {line.substr(0, t1), line.substr(t1 + 1, t2 - t1 - 1) == "ok", line.substr(t2 + 1)});
  }
  return cases;
}

SIP_PDU ParseOk(const std::string& text) {
  SIP_PDU pdu;
  EXPECT_TRUE(pdu.Parse(text.data(), text.size())) << pdu.GetParseError();
  return pdu;
}

const char Invite[] = "INVITE sip:bob@example.com SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK74bf9;rport\r\n"
                      "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKfirst\r\n"
                      "Max-Forwards: 70\r\n"
                      "Record-Route: <sip:p1.example.com;lr>\r\n"
                      "Record-Route: <sip:p2.example.com;lr>\r\n"
                      "From: Alice <sip:alice@example.com>;tag=9fxced76sl\r\n"
                      "To: Bob <sip:bob@example.com>\r\n"
                      "Call-ID: 3848276298220188511@192.0.2.10\r\n"
                      "CSeq: 1 INVITE\r\n"
                      "Contact: <sip:alice@192.0.2.10:5060>\r\n"
                      "Content-Type: application/sdp\r\n"
                      "Content-Length: 112\r\n"
                      "\r\n"
                      "v=0\r\n"
                      "o=alice 2890844526 2890844527 IN IP4 192.0.2.10\r\n"
                      "s=-\r\n"
                      "c=IN IP4 192.0.2.10\r\n"
                      "t=0 0\r\n"
                      "m=audio 49170 RTP/AVP 0\r\n";

}  // namespace

// Every file of the table: valid ones parse and print stably (parse -> print -> parse -> print
// gives the same bytes twice); invalid ones are refused with a reason.
TEST(SIP_PDU, TortureTable) {
  std::vector<TortureCase> cases = LoadTable();
  ASSERT_GT(cases.size(), 40u);
  for (const TortureCase& c : cases) {
    std::string data = ReadFile(TortureDir + c.file);
    SIP_PDU pdu;
    bool parsed = pdu.Parse(data.data(), data.size());
    EXPECT_EQ(parsed, c.valid) << c.file << " (" << c.what << "): " << pdu.GetParseError();
    if (!parsed) {
      EXPECT_FALSE(pdu.GetParseError().IsEmpty()) << c.file;
      continue;
    }
    std::string first = pdu.Build().str();
    SIP_PDU again;
    ASSERT_TRUE(again.Parse(first.data(), first.size())) << c.file << ": " << again.GetParseError();
    EXPECT_EQ(again.Build().str(), first) << c.file;
    EXPECT_EQ(again.GetEntityBody(), pdu.GetEntityBody()) << c.file;
  }
}

// What some of the valid odd messages must read as.
TEST(SIP_PDU, TortureValuesReadRight) {
  auto parse = [](const char* file) {
    std::string data = ReadFile(TortureDir + "valid/" + file);
    SIP_PDU pdu;
    EXPECT_TRUE(pdu.Parse(data.data(), data.size())) << file;
    return pdu;
  };
  SIP_PDU ws = parse("lws_and_folding.sip");
  EXPECT_EQ(ws.GetMIME().GetCallID().str(), "0ha0isndaksdj@192.0.2.1");
  EXPECT_EQ(ws.GetMIME().GetCSeqIndex(), 9u);
  EXPECT_EQ(ws.GetMIME().GetViaList().GetSize(), 3);
  EXPECT_EQ(SIPMIMEInfo::GetFieldParameter("tag", ws.GetMIME().GetTo()).str(), "1918181833n");
  EXPECT_EQ(SIPURL(ws.GetMIME().GetFrom()).GetDisplayName().str(), "J Rosenberg \\\"");
  EXPECT_EQ(ws.GetMIME().Get("NewFangledHeader").str(),
            "newfangled value continued newfangled value");
  EXPECT_EQ(ws.GetViaAddress().str(), "udp$192.0.2.2:5060");

  SIP_PDU esc = parse("escaped_user.sip");
  EXPECT_EQ(esc.GetURI().GetUserName().str(), "sips:user@example.com");
  EXPECT_EQ(SIPURL(esc.GetMIME().GetTo()).GetUserName().str(), "user");

  SIP_PDU v6 = parse("ipv6_references.sip");
  EXPECT_EQ(v6.GetURI().GetHostName().str(), "[2001:db8::10]");
  EXPECT_EQ(v6.GetURI().GetPort(), 5070);
  EXPECT_EQ(v6.GetViaAddress().str(), "udp$[2001:db8::9:255]:5061");

  SIP_PDU shorter = parse("content_length_shorter.sip");
  EXPECT_EQ(shorter.GetEntityBody().GetLength(), 40);
  SIP_PDU nolength = parse("no_content_length.sip");
  ASSERT_NE(nolength.GetSDP(), nullptr);
  EXPECT_EQ(nolength.GetSDP()->GetMediaDescriptions().size(), 1u);

  SIP_PDU nul = parse("body_with_nul.sip");
  EXPECT_EQ(nul.GetEntityBody().GetLength(), 17);
  EXPECT_EQ(nul.GetSDP(), nullptr);  // not a description: treated as absent

  SIP_PDU noreason = parse("response_no_reason.sip");
  EXPECT_EQ(noreason.GetStatusCode(), 100);
  EXPECT_EQ(noreason.GetInfo().str(), "");
  EXPECT_EQ(noreason.GetMethod(), SIP_PDU::NumMethods);

  SIP_PDU nulUser = parse("escaped_nul_user.sip");
  EXPECT_EQ(SIPURL(nulUser.GetMIME().GetTo()).GetUserName().str(), std::string("null-\0-null", 11));
  EXPECT_EQ(SIPURL(nulUser.GetMIME().GetContact()).AsString().str(), "sip:%00@host5.example.com");
  EXPECT_EQ(nulUser.GetMIME().GetExpires(), UINT_MAX);

  SIP_PDU order = parse("unknown_headers_order.sip");
  EXPECT_EQ(order.GetMIME().GetNameAt(1).str(), "X-First");
  EXPECT_EQ(order.GetMIME().GetNameAt(3).str(), "X-Second");
  EXPECT_EQ(order.GetMIME().GetAll("X-First").GetSize(), 2);
}

TEST(SIP_PDU, ParsesRequestAndResponseLines) {
  SIP_PDU invite = ParseOk(Invite);
  EXPECT_EQ(invite.GetMethod(), SIP_PDU::Method_INVITE);
  EXPECT_EQ(invite.GetURI().AsString().str(), "sip:bob@example.com");
  EXPECT_EQ(invite.GetStatusCode(), SIP_PDU::IllegalStatusCode);
  std::ostringstream line;
  line << invite;
  EXPECT_EQ(line.str(), "INVITE sip:bob@example.com");

  // Leading CRLFs (keep-alives) are skipped before the start line.
  SIP_PDU ok = ParseOk(
      "\r\n\r\nSIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
      "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>;tag=2\r\nCall-ID: c\r\nCSeq: 1 INVITE\r\n\r\n");
  EXPECT_EQ(ok.GetMethod(), SIP_PDU::NumMethods);
  EXPECT_EQ(ok.GetStatusCode(), 486);
  EXPECT_EQ(ok.GetInfo().str(), "Busy Here");

  const char* methods[] = {"INVITE",    "ACK",    "OPTIONS", "BYE",     "CANCEL", "REGISTER",
                           "SUBSCRIBE", "NOTIFY", "REFER",   "MESSAGE", "INFO",   "PING"};
  for (int m = 0; m < SIP_PDU::NumMethods; ++m) {
    EXPECT_STREQ(SIP_PDU::GetMethodName(SIP_PDU::Methods(m)), methods[m]);
    std::string text = std::string(methods[m]) +
                       " sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
                       "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 5 " +
                       methods[m] + "\r\n\r\n";
    EXPECT_EQ(ParseOk(text).GetMethod(), SIP_PDU::Methods(m)) << methods[m];
  }
}

// What a peer reads on the status line of our responses: the reason phrases of RFC 3261, and
// for a code without one an empty phrase, which the grammar allows; either way the line parses
// back to its code.
TEST(SIP_PDU, ResponseStatusLines) {
  const SIP_PDU invite = ParseOk(Invite);
  const struct {
    int code;
    const char* line;
  } cases[] = {
      {100, "SIP/2.0 100 Trying"},
      {180, "SIP/2.0 180 Ringing"},
      {200, "SIP/2.0 200 OK"},
      {401, "SIP/2.0 401 Unauthorized"},
      {423, "SIP/2.0 423 Interval Too Brief"},
      {481, "SIP/2.0 481 Call/Transaction Does Not Exist"},
      {487, "SIP/2.0 487 Request Terminated"},
      {499, "SIP/2.0 499 "},
  };
  for (const auto& c : cases) {
    const std::string text = SIP_PDU(invite, c.code).Build().str();
    EXPECT_EQ(text.substr(0, text.find("\r\n")), c.line) << c.code;
    SIP_PDU back;
    ASSERT_TRUE(back.Parse(text.data(), text.size())) << text;
    EXPECT_EQ(back.GetStatusCode(), c.code);
  }
}

TEST(SIP_PDU, ResponseCopiesTheDialogHeaders) {
  SIP_PDU invite = ParseOk(Invite);
  SIP_PDU ringing(invite, 180);
  const SIPMIMEInfo& mime = ringing.GetMIME();
  EXPECT_EQ(ringing.GetInfo().str(), "Ringing");
  EXPECT_EQ(mime.GetViaList().GetSize(), 2);
  EXPECT_EQ(mime.GetViaList()[1].str(), "SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKfirst");
  EXPECT_EQ(mime.GetFrom(), invite.GetMIME().GetFrom());
  EXPECT_EQ(mime.GetTo(), invite.GetMIME().GetTo());
  EXPECT_EQ(mime.GetCallID(), invite.GetMIME().GetCallID());
  EXPECT_EQ(mime.GetCSeq().str(), "1 INVITE");
  EXPECT_EQ(mime.GetRecordRoute().GetSize(), 2);
  EXPECT_FALSE(mime.Contains("Max-Forwards"));
  EXPECT_FALSE(mime.Contains("Contact"));
  EXPECT_EQ(ringing.GetTransactionID(), invite.GetTransactionID());

  EXPECT_FALSE(SIP_PDU(invite, 100).GetMIME().Contains("Record-Route"));
  EXPECT_FALSE(SIP_PDU(invite, 486).GetMIME().Contains("Record-Route"));

  SIP_PDU ok(invite, 200, "<sip:bob@192.0.2.20>");
  EXPECT_EQ(ok.GetMIME().GetContact().str(), "<sip:bob@192.0.2.20>");

  SIP_PDU moved(invite, 302, nullptr, "sip:carol@example.org");
  EXPECT_EQ(moved.GetMIME().GetContact().str(), "<sip:carol@example.org>");
  SIP_PDU busy(invite, 486, nullptr, "sip:carol@example.org");
  EXPECT_FALSE(busy.GetMIME().Contains("Contact"));

  // The response prints as a message that parses again.
  std::string text = ok.Build().str();
  SIP_PDU back = ParseOk(text);
  EXPECT_EQ(back.GetStatusCode(), 200);
  EXPECT_EQ(back.GetMIME().GetContentLength(), 0);
}

TEST(SIP_PDU, CopyOwnsItsOwnDescription) {
  SIP_PDU invite = ParseOk(Invite);
  ASSERT_NE(invite.GetSDP(), nullptr);
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is tested
  SIP_PDU copy(invite);
  ASSERT_NE(copy.GetSDP(), nullptr);
  EXPECT_NE(copy.GetSDP(), invite.GetSDP());
  EXPECT_TRUE(copy.GetSDP()->HasSameOwnerVersion(*invite.GetSDP()));
  EXPECT_EQ(copy.Build(), invite.Build());

  SDPSessionDescription sdp(OpalTransportAddress("udp$192.0.2.30:5060"));
  SIP_PDU request(SIP_PDU::Method_INVITE, SIPURL("sip:x@h"));
  request.SetSDP(&sdp);
  EXPECT_NE(request.GetSDP(), &sdp);
  EXPECT_EQ(request.GetMIME().GetContentType().str(), "application/sdp");
  EXPECT_EQ(request.GetEntityBody(), sdp.Encode());
  request.SetSDP(nullptr);
  EXPECT_EQ(request.GetSDP(), nullptr);
  EXPECT_TRUE(request.GetEntityBody().IsEmpty());
  EXPECT_FALSE(request.GetMIME().Contains("Content-Type"));
}

TEST(SIP_PDU, BuildWritesTheRealBodyLength) {
  SIP_PDU invite = ParseOk(Invite);
  invite.SetEntityBody("hello");
  std::string text = invite.Build().str();
  EXPECT_NE(text.find("Content-Length: 5\r\n\r\nhello"), std::string::npos);
  EXPECT_EQ(text.find("Content-Length: 112"), std::string::npos);
  SIP_PDU request(SIP_PDU::Method_OPTIONS, SIPURL("sip:b@h"));
  EXPECT_EQ(request.Build().str(), "OPTIONS sip:b@h SIP/2.0\r\nContent-Length: 0\r\n\r\n");
}

TEST(SIP_PDU, ViaAddressAndAdjustVia) {
  struct Case {
    const char* via;
    const char* remote;
    const char* adjusted;
    const char* address;
  } cases[] = {
      {"SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1", "udp$192.0.2.10:5060",
       "SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bK1", "udp$192.0.2.10:5060"},
      {"SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1", "udp$198.51.100.7:40000",
       "SIP/2.0/UDP 10.0.0.5:5060;branch=z9hG4bK1;received=198.51.100.7", "udp$198.51.100.7:5060"},
      {"SIP/2.0/UDP 10.0.0.5:5060;rport;branch=z9hG4bK1", "udp$198.51.100.7:40000",
       "SIP/2.0/UDP 10.0.0.5:5060;rport=40000;branch=z9hG4bK1;received=198.51.100.7",
       "udp$198.51.100.7:40000"},
      {"SIP/2.0/TCP host.example.com;branch=z9hG4bK1", "tcp$192.0.2.4:6000",
       "SIP/2.0/TCP host.example.com;branch=z9hG4bK1;received=192.0.2.4", "tcp$192.0.2.4:5060"},
      {"SIP/2.0/UDP h:5070;maddr=224.0.1.75;received=192.0.2.4", "udp$192.0.2.4:5070",
       "SIP/2.0/UDP h:5070;maddr=224.0.1.75;received=192.0.2.4", "udp$224.0.1.75:5070"},
  };
  for (const Case& c : cases) {
    std::string text = std::string("OPTIONS sip:b@h SIP/2.0\r\nVia: ") + c.via +
                       "\r\nVia: SIP/2.0/UDP second\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
                       "Call-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n";
    SIP_PDU pdu = ParseOk(text);
    pdu.AdjustVia(OpalTransportAddress(c.remote));
    EXPECT_EQ(pdu.GetMIME().GetViaList()[0].str(), c.adjusted) << c.via;
    EXPECT_EQ(pdu.GetMIME().GetViaList()[1].str(), "SIP/2.0/UDP second") << c.via;
    EXPECT_EQ(pdu.GetViaAddress().str(), c.address) << c.via;
  }

  // Entries after the first one of a comma list keep their text.
  SIP_PDU listed = ParseOk(
      "OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.5;rport, SIP/2.0/UDP  x ;branch=1\r\n"
      "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n\r\n");
  listed.AdjustVia(OpalTransportAddress("udp$198.51.100.7:4000"));
  EXPECT_EQ(listed.GetMIME().GetVia().str(),
            "SIP/2.0/UDP 10.0.0.5;rport=4000;received=198.51.100.7, SIP/2.0/UDP  x ;branch=1");
  EXPECT_EQ(listed.GetMIME().GetSize(), 5);
}

TEST(SIP_PDU, SendAddressFollowsTheRouteSet) {
  SIP_PDU ack(SIP_PDU::Method_ACK, SIPURL("sip:bob@192.0.2.20:5062"));
  EXPECT_EQ(ack.GetSendAddress(PStringList()).str(), "udp$192.0.2.20:5062");
  EXPECT_EQ(
      ack.GetSendAddress(PStringList({"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>"})).str(),
      "udp$p1.example.com:5060");
}

TEST(SIP_PDU, TransactionIDs) {
  auto make = [](const char* first, const char* via, const char* cseq) {
    std::string text =
        std::string(first) + "\r\nVia: " + via +
        "\r\nFrom: <sip:a@h>;tag=ft\r\nTo: <sip:b@h>\r\nCall-ID: cid\r\nCSeq: " + cseq + "\r\n\r\n";
    SIP_PDU pdu;
    EXPECT_TRUE(pdu.Parse(text.data(), text.size())) << pdu.GetParseError();
    return pdu.GetTransactionID().str();
  };
  std::string invite =
      make("INVITE sip:b@h SIP/2.0", "SIP/2.0/UDP h;branch=z9hG4bKabc", "1 INVITE");
  EXPECT_EQ(invite, make("SIP/2.0 180 Ringing", "SIP/2.0/UDP h;branch=z9hG4bKabc", "1 INVITE"));
  EXPECT_EQ(invite, make("ACK sip:b@h SIP/2.0", "SIP/2.0/UDP h;branch=z9hG4bKabc", "1 ACK"));
  EXPECT_NE(invite, make("CANCEL sip:b@h SIP/2.0", "SIP/2.0/UDP h;branch=z9hG4bKabc", "1 CANCEL"));
  EXPECT_NE(invite,
            make("INVITE sip:b@h SIP/2.0", "SIP/2.0/UDP h;branch=z9hG4bKother", "1 INVITE"));
  // RFC 2543 branches: Call-ID, CSeq number, From tag and sent-by decide.
  std::string old = make("INVITE sip:b@h SIP/2.0", "SIP/2.0/UDP h;branch=1", "1 INVITE");
  EXPECT_EQ(old, make("SIP/2.0 200 OK", "SIP/2.0/UDP h;branch=1", "1 INVITE"));
  EXPECT_NE(old, make("INVITE sip:b@h SIP/2.0", "SIP/2.0/UDP h;branch=1", "2 INVITE"));
}

// A request naming a method we do not know still fails to parse, but when nothing else is wrong
// its name is kept so that the endpoint can answer 501.
TEST(SIP_PDU, UnknownMethodIsKeptOnlyForAnOtherwiseSoundRequest) {
  auto request = [](const std::string& method, const std::string& cseqMethod,
                    const std::string& from) {
    return method + " sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: " + from +
           "\r\nTo: <sip:b@h>\r\nCall-ID: c1\r\nCSeq: 1 " + cseqMethod +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  struct Case {
    std::string text;
    const char* unknown;
  } cases[] = {
      {request("PUBLISH", "PUBLISH", "<sip:a@h>;tag=1"), "PUBLISH"},
      {request("PUBLISH", "OPTIONS", "<sip:a@h>;tag=1"), ""},           // CSeq names another method
      {request("PUBLISH", "PUBLISH", "\"unterminated <sip:a@h>"), ""},  // bad From
      {request("PUB(LISH", "PUB(LISH", "<sip:a@h>;tag=1"), ""},         // not a token
  };
  for (const Case& c : cases) {
    SIP_PDU pdu;
    EXPECT_FALSE(pdu.Parse(PString(c.text)));
    EXPECT_EQ(pdu.GetUnknownMethod(), c.unknown) << c.text;
    EXPECT_EQ(SIP_PDU(pdu).GetUnknownMethod(), c.unknown);
  }
}

TEST(SIP_PDU, MalformedMessageLeavesATraceLine) {
  talvox::test::TraceCapture trace(2);
  SIP_PDU pdu;
  EXPECT_FALSE(pdu.Parse(PString("INVITE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h\r\n")));
  trace.Stop();
  EXPECT_TRUE(trace.Contains("Malformed message: no blank line after the headers")) << trace.Text();
}

TEST(SIP_PDU, SizeLimitIsOneDatagram) {
  std::string text = std::string(Invite);
  text.append(SIP_PDU::MaxMessageSize - text.size() + 1, 'x');
  SIP_PDU pdu;
  EXPECT_FALSE(pdu.Parse(text.data(), text.size()));
  EXPECT_FALSE(pdu.Parse(nullptr, 0));
}
