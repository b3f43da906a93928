// Our INVITE challenged (401, 407) and redirected (302): the digest sent, the bound on
// authenticated INVITEs, whose credentials a leg may use, and where a redirection may lead.
#include <gtest/gtest.h>

#include "sip/call_leg_fixture.h"
#include "sip/sipauth.h"
#include "support/trace_capture.h"

namespace {

using siptest::CallLegFixture;
using siptest::RawSipPeer;
using talvox::test::WaitUntil;

// The far end's answer to one INVITE: status and extra header lines.
struct Answer {
  int code;
  std::string headers;
};

class CallLegAuthTest : public CallLegFixture {
protected:
  // A called party that answers the n-th INVITE (from 0) with answer(n); every final answer is
  // tagged, a 200 carries a description. CANCEL and BYE get 200.
  static RawSipPeer::Script Callee(const std::function<Answer(size_t n, const SIP_PDU&)>& answer) {
    auto count = std::make_shared<std::atomic<size_t>>(0);
    return [answer, count](RawSipPeer& p, const SIP_PDU& pdu, WORD from) {
      if (pdu.GetMethod() == SIP_PDU::Method_BYE || pdu.GetMethod() == SIP_PDU::Method_CANCEL) {
        p.Answer(pdu, from, 200);
        return;
      }
      if (pdu.GetMethod() != SIP_PDU::Method_INVITE)
        return;
      Answer a = answer((*count)++, pdu);
      SIP_PDU response(pdu, a.code);
      response.GetMIME().SetTo(pdu.GetMIME().GetTo() + ";tag=callee");
      if (a.code == 200) {
        response.GetMIME().SetContact("<sip:callee@127.0.0.1:" + PString(p.Port()) + ">");
        SDPSessionDescription sdp;
        sdp.Decode("v=0\r\no=callee 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\n"
                   "t=0 0\r\nm=audio 4000 RTP/AVP 0\r\n");
        response.SetSDP(&sdp);
      }
      std::string text = response.Build().str();
      text.insert(text.find("\r\n") + 2, a.headers);
      p.SendTo(from, text);
    };
  }

  PString Call(const RawSipPeer& peer, const std::string& user = "bob") {
    PString token;
    EXPECT_TRUE(
        manager.SetUpCall("t:alice", PString("sip:" + user + "@") + peer.HostPort(), token));
    return token;
  }
};

const char kRealm[] = "talvox.test";
const char kNonce[] = "5e1f00d";

std::string Challenge(int code) {
  return std::string(code == 407 ? "Proxy-Authenticate" : "WWW-Authenticate") +
         ": Digest realm=\"" + kRealm + "\", nonce=\"" + kNonce + "\", algorithm=MD5\r\n";
}

// The credentials an INVITE carries after a challenge with the code (empty when none).
PString Credentials(const SIP_PDU& invite, int code) {
  return invite.GetMIME().Get(code == 407 ? "Proxy-Authorization" : "Authorization");
}

TEST_F(CallLegAuthTest, ChallengedInviteIsRepeatedWithTheDigestUpToTheRetryBound) {
  const struct {
    const char* name;
    int code;
    bool proxyCredentials;
    size_t challenges;  // then 200; SIZE_MAX: challenged without end
    size_t invites;
    const char* event;
  } rows[] = {
      {"407 once", 407, true, 1, 2, "established"},
      {"401 once", 401, true, 1, 2, "established"},
      {"407 without end", 407, true, SIZE_MAX, 4, "released EndedBySecurityDenial"},
      {"401 without end", 401, true, SIZE_MAX, 4, "released EndedBySecurityDenial"},
      {"no credentials", 407, false, SIZE_MAX, 1, "released EndedBySecurityDenial"},
  };
  endpoint->SetMaxRetries(3);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->ClearEvents();
    endpoint->established = 0;
    talvox::test::TraceCapture trace(2);
    RawSipPeer peer(Callee([&](size_t n, const SIP_PDU&) {
      return n < row.challenges ? Answer{row.code, Challenge(row.code)} : Answer{200, ""};
    }));
    // The outbound proxy on the target's host: its credentials, and no Route.
    endpoint->SetProxy(row.proxyCredentials ? SIPURL("sip:alice:secret@" + peer.HostPort())
                                            : SIPURL());
    Call(peer);
    if (std::string(row.event) == "established") {
      ASSERT_TRUE(WaitUntil([&] { return endpoint->established.load() == 1; }));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent(row.event); }));
      EXPECT_TRUE(AllGone());
    }
    std::vector<SIP_PDU> invites = peer.DistinctRequests(SIP_PDU::Method_INVITE);
    EXPECT_EQ(invites.size(), row.invites);
    EXPECT_TRUE(Credentials(invites[0], row.code).IsEmpty());
    for (size_t i = 1; i < invites.size(); ++i) {
      const SIP_PDU& invite = invites[i];
      EXPECT_TRUE(invite.GetMIME().GetRoute().IsEmpty());
      EXPECT_EQ(invite.GetMIME().GetCallID(), invites[0].GetMIME().GetCallID());
      EXPECT_EQ(invite.GetMIME().GetTo().Find(";tag="), P_MAX_INDEX);
      PString auth = Credentials(invite, row.code);
      ASSERT_FALSE(auth.IsEmpty());
      PString expected = SIPAuthentication::MakeResponse("alice", kRealm, "secret", kNonce,
                                                         "INVITE", invite.GetURI().AsString());
      EXPECT_NE(auth.Find("response=\"" + expected + "\""), P_MAX_INDEX) << auth;
      EXPECT_EQ(auth.Find("secret"), P_MAX_INDEX);
    }
    if (row.invites == 4) {
      EXPECT_TRUE(trace.Contains("exceeds maximum retry count: 4"));
    }
    EXPECT_TRUE(HangUp());
  }
}

TEST_F(CallLegAuthTest, RedirectedCallGoesToTheContactWithoutProxyOrHeaders) {
  RawSipPeer carol(Callee([](size_t, const SIP_PDU&) { return Answer{486, ""}; }));
  std::string contact = "Contact: <sip:carol@" + carol.HostPort().str() +
                        ";proxy=sip:10.1.2.3?X-Evil=1>;expires=60\r\n";
  RawSipPeer bob(Callee([&](size_t, const SIP_PDU&) { return Answer{302, contact}; }));
  Call(bob);
  ASSERT_TRUE(WaitUntil([&] { return carol.Requests(SIP_PDU::Method_INVITE) == 1; }));
  SIP_PDU invite = carol.DistinctRequests(SIP_PDU::Method_INVITE)[0];
  EXPECT_EQ(invite.GetURI().GetUserName(), PString("carol"));
  EXPECT_FALSE(invite.GetURI().HasParameter("proxy"));
  EXPECT_FALSE(invite.GetMIME().Contains("X-Evil"));
  EXPECT_EQ(SIPURL(invite.GetMIME().GetTo()).GetUserName(), PString("carol"));
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByRemoteBusy"); }));
  EXPECT_TRUE(AllGone());
  EXPECT_EQ(bob.Count(SIP_PDU::Method_ACK), 1u);
}

TEST_F(CallLegAuthTest, RedirectionLoopsAndUnusableRedirectionsEndTheCall) {
  const struct {
    const char* name;
    bool loop;  // else: no Contact
    size_t invites;
  } rows[] = {{"loop", true, 6}, {"no Contact", false, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    endpoint->ClearEvents();
    std::atomic<RawSipPeer*> self{nullptr};
    RawSipPeer bob(Callee([&](size_t, const SIP_PDU&) {
      RawSipPeer* peer = self.load();
      return Answer{302, row.loop && peer != nullptr
                             ? "Contact: <sip:bob@" + peer->HostPort().str() + ">\r\n"
                             : ""};
    }));
    self = &bob;
    Call(bob);
    EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedByRefusal"); }));
    EXPECT_TRUE(AllGone());
    EXPECT_EQ(bob.Requests(SIP_PDU::Method_INVITE), row.invites);
  }
}

TEST_F(CallLegAuthTest, RedirectedLegNeverAnswersWithTheProxyCredentials) {
  RawSipPeer carol(Callee([](size_t, const SIP_PDU&) { return Answer{407, Challenge(407)}; }));
  std::string contact = "Contact: <sip:carol@" + carol.HostPort().str() + ">\r\n";
  RawSipPeer bob(Callee([&](size_t, const SIP_PDU&) { return Answer{302, contact}; }));
  endpoint->SetProxy(SIPURL("sip:alice:secret@" + bob.HostPort()));
  Call(bob);
  EXPECT_TRUE(WaitUntil([&] { return endpoint->HasEvent("released EndedBySecurityDenial"); }));
  EXPECT_TRUE(AllGone());
  ASSERT_EQ(carol.Requests(SIP_PDU::Method_INVITE), 1u);
}

}  // namespace
