// Registration against a scripted registrar on loopback: digest challenge and its retry bounds,
// the granted expiry, 423 Interval Too Brief, unregistration, repeated Register calls, a refresh
// that nobody answers, forced refresh, NAT keep-alives, a stray host that must not re-aim the
// registration's transport, and look-ups by registrar address beside the refresh.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opal/manager.h"
#include "opal/transports.h"
#include "ptlib/ptrace.h"
#include "sip/raw_sip_peer.h"
#include "sip/recording_endpoint.h"
#include "sip/sipauth.h"
#include "sip/sipep.h"
#include "sip/sipinfo.h"
#include "sip/siprequests.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using siptest::RawSipPeer;
using talvox::test::WaitUntil;

// A quoted or plain parameter of a digest header: name="value" or name=value.
std::string DigestParam(const std::string& header, const std::string& name) {
  // A hit preceded by a letter or digit is the tail of a longer name, so the search moves on:
  // looking for nonce must not stop inside cnonce="...". A hit at position 0 has nothing before it
  // and is taken.
  size_t at = header.find(name + "=");
  while (at != std::string::npos && at > 0 &&
         std::isalnum(static_cast<unsigned char>(header[at - 1])))
    at = header.find(name + "=", at + 1);
  // An absent parameter gives the same result as an empty one. The callers compare against
  // non-empty values, so both count as a mismatch.
  if (at == std::string::npos)
    return std::string();
  // Moves past the name and the equals sign. For username="alice-auth" found at 0 this gives 8 + 1
  // = 9, the opening quote. If the header ends right there, indexing at size() is still defined
  // and yields a null character, so the plain branch returns an empty string.
  at += name.size() + 1;
  if (header[at] == '"') {
    // Only the next quote ends a quoted value, so commas and spaces inside it are kept.
    size_t end = header.find('"', at + 1);
    return header.substr(at + 1, end - at - 1);
  }
  // A plain value stops at a comma or space, or runs to the end of the header when it is the last
  // parameter.
  size_t end = header.find_first_of(", ", at);
  return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class TestEndPoint : public siptest::RecordingEndPoint {
public:
  using RecordingEndPoint::RecordingEndPoint;

  // rfind with start position 0 can match only at the beginning of the event, so a prefix that
  // turns up later in the line does not count.
  size_t CountEvents(const std::string& prefix) {
    size_t n = 0;
    for (const std::string& e : Events())
      n += e.rfind(prefix, 0) == 0;
    return n;
  }
};

// Gives each test its own manager and an endpoint listening on a free loopback port. The scripted
// peers are locals of the test bodies, so they are already destroyed when TearDown runs and cannot
// answer what shut-down still sends.
class RegistrationTest : public ::testing::Test {
protected:
  // The short timers keep the failure paths quick: a request is repeated after 50 to 200 ms and
  // given up after 1 s. Tests that wait for a 408 or advance the clock depend on these values. A
  // failed assertion here makes gtest skip the test body but still run TearDown.
  void SetUp() override {
    endpoint = new TestEndPoint(manager);
    // This reference keeps the object alive without locking it, so the raw pointer stays usable in
    // TearDown after the manager has let the endpoint go.
    ep = PSafePtr<TestEndPoint>(endpoint, PSafeReference);
    endpoint->SetRetryTimeoutMin(PTimeInterval(50));
    endpoint->SetRetryTimeoutMax(PTimeInterval(200));
    endpoint->SetNonInviteTimeout(PTimeInterval(1000));
    endpoint->SetPduCleanUpTimeout(PTimeInterval(200));
    ASSERT_TRUE(endpoint->StartListener(
        OpalTransportAddress("udp$127.0.0.1", talvox::test::FreeUdpPort())));
  }
  void TearDown() override {
    // The order matters: detaching starts the shut-down, the wait then reads the transaction count
    // through the raw pointer, and only after that may the fixture's own reference be dropped.
    manager.DetachEndPoint(endpoint);
    // Requests still pending (the unregistrations of shut-down) end at their next retransmission
    // on the closed transport; each holds the endpoint until then.
    WaitUntil([&] { return endpoint->GetTransactionCount() == 0; },
              std::chrono::milliseconds(5000));
    ep = nullptr;
  }
  PSafePtr<SIPInfo> Record(const PString& aor, int method = SIP_PDU::Method_REGISTER) {
    return endpoint->GetRegistrations().FindSIPInfoByUrl(aor, method, FALSE);
  }
  // A registrar that accepts every REGISTER with the given 200 extra headers.
  static RawSipPeer::Script Accepting(const std::string& extra = "Expires: 120\r\n") {
    // The headers are captured by value because the script outlives this call and its argument.
    // Requests other than REGISTER stay unanswered. An unregistration gets the same headers, so
    // even a request with expiry 0 is answered with "Expires: 120".
    return [extra](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
      if (request.GetMethod() == SIP_PDU::Method_REGISTER)
        peer.Answer(request, port, 200, extra);
    };
  }

  // Declared before ep and therefore destroyed after it, so the manager outlives the fixture's
  // reference to the endpoint.
  OpalManager manager;
  TestEndPoint* endpoint = nullptr;
  PSafePtr<TestEndPoint> ep;
};

// ---------------------------------------------------------------------------------------------

TEST_F(RegistrationTest, ChallengeAnsweredWithDigestThenRegisteredAndPasswordNeverTraced) {
  // An unusual string, so that finding it in the trace can only mean the password itself was
  // written there.
  const char* password = "Pa55-not-for-traces";
  // Filled in by the script and checked after the wait, so that a wrong digest is reported with
  // the offending header.
  std::string badDigest;
  RawSipPeer registrar([&](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMethod() != SIP_PDU::Method_REGISTER)
      return;
    std::string auth = request.GetMIME().GetAuthorization().str();
    // The first REGISTER carries no credentials and draws the challenge. Whatever comes with an
    // Authorization header is checked below.
    if (auth.empty()) {
      peer.Answer(request, port, 401,
                  "WWW-Authenticate: Digest realm=\"talvox.test\", nonce=\"n-1\"\r\n");
      return;
    }
    // The expected response is computed over the uri the client itself put in the header, so the
    // check holds whatever form of it was sent. The authentication name differs from the user
    // alice, so mixing up the two would change the digest.
    PString expected = SIPAuthentication::MakeResponse("alice-auth", "talvox.test", password, "n-1",
                                                       "REGISTER", DigestParam(auth, "uri"));
    if (DigestParam(auth, "response") != expected.str() ||
        DigestParam(auth, "username") != "alice-auth")
      badDigest = auth;
    // Accepts even a wrong digest: the test then goes on to print the header instead of running
    // into a time-out.
    peer.Answer(request, port, 200,
                "Contact: " + request.GetMIME().GetContact().str() + ";expires=120\r\n");
  });

  talvox::test::TraceCapture trace(5);
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice-auth", password, "", 0));
  bool registered = WaitUntil([&] { return endpoint->CountEvents("registered") == 1; });
  trace.Stop();  // waits for a line being written
  std::string text = trace.Text();

  ASSERT_TRUE(registered);
  EXPECT_TRUE(badDigest.empty()) << badDigest;
  // Comparing the whole list also shows that the 401 on the way was not reported as a failure.
  EXPECT_EQ(endpoint->Events(), std::vector<std::string>{"registered 127.0.0.1 alice 1"});
  EXPECT_EQ(endpoint->GetRegistrations().GetRegistrationsCount(), 1u);

  std::vector<SIP_PDU> sent = registrar.DistinctRequests(SIP_PDU::Method_REGISTER);
  ASSERT_EQ(sent.size(), 2u);
  // One Call-ID with a rising CSeq marks the second REGISTER as a continuation of the same
  // registration and not as a new one.
  EXPECT_EQ(sent[0].GetMIME().GetCallID(), sent[1].GetMIME().GetCallID());
  EXPECT_EQ(sent[0].GetMIME().GetFrom(), sent[1].GetMIME().GetFrom()) << "the From tag stays";
  EXPECT_LT(sent[0].GetMIME().GetCSeqIndex(), sent[1].GetMIME().GetCSeqIndex());
  EXPECT_EQ(sent[1].GetMIME().GetExpires(), 3600u) << "expiry 0 asks for the time-to-live";

  PSafePtr<SIPInfo> info = Record("alice@" + registrar.HostPort());
  ASSERT_FALSE(info.IsNULL());
  // The 120 s granted in the answer replace the 3600 s that were asked for.
  EXPECT_EQ(info->GetExpire(), 120);
  EXPECT_EQ(info->GetAuthentication().GetRealm(), "talvox.test");
  // One challenge was answered on the way, and the success has to bring the count back to 0.
  EXPECT_EQ(info->authenticationAttempts, 0u);

  SIPAuthentication copy;
  EXPECT_TRUE(endpoint->GetAuthentication("talvox.test", copy));
  EXPECT_EQ(copy.GetUsername(), "alice-auth");
  EXPECT_FALSE(endpoint->GetAuthentication("other.realm", copy));

  // Shows that the capture holds the SIP traffic at all. With an empty trace the password check
  // after it would pass without proving anything.
  EXPECT_NE(text.find("REGISTER"), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos) << "a password reached the trace";
}

// Call legs borrow a registration's credentials by realm; a realm written as an address finds a
// registration whose realm names that host.
TEST_F(RegistrationTest, CredentialsByRealm) {
  RawSipPeer registrar([](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMIME().GetAuthorization().IsEmpty())
      peer.Answer(request, port, 401,
                  "WWW-Authenticate: Digest realm=\"localhost\", nonce=\"n-1\"\r\n");
    else
      peer.Answer(request, port, 200, "Expires: 60\r\n");
  });
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice-auth", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  struct Case {
    const char* realm;
    bool found;
  } cases[] = {{"localhost", true},
               {"127.0.0.1", true},
               {"[127.0.0.1]", true},
               {"127.0.0.2", false},
               {"other", false}};
  for (const Case& c : cases) {
    SIPAuthentication copy;
    EXPECT_EQ(endpoint->GetAuthentication(c.realm, copy), c.found) << c.realm;
    // The copy is looked at only after a hit. Its nonce shows that the state of the last challenge
    // comes along with the user name.
    if (c.found) {
      EXPECT_EQ(copy.GetUsername(), "alice-auth");
      EXPECT_EQ(copy.GetNonce(), "n-1");
    }
  }
}

// An outbound proxy takes the requests of every registration, whatever the registrar's host.
TEST_F(RegistrationTest, ProxyTakesTheRequests) {
  RawSipPeer proxy(Accepting());
  endpoint->SetProxy(proxy.HostPort(), "", "");
  // Names under .invalid are reserved and do not resolve, so the REGISTER can arrive only by way
  // of the proxy.
  ASSERT_TRUE(endpoint->Register("registrar.invalid", "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  // The proxy changes only where the request is sent: its URI and its To still name the registrar.
  // Taking element 0 is fine because the registration above was accepted by this peer.
  SIP_PDU sent = proxy.Messages(SIP_PDU::Method_REGISTER)[0];
  EXPECT_EQ(sent.GetURI().AsString(), "sip:registrar.invalid");
  EXPECT_EQ(SIPURL(sent.GetMIME().GetTo()).AsString(), "sip:alice@registrar.invalid");
}

// The settings window changes the proxy while the engine thread registers: every request goes
// whole to one of the two proxies (a torn URL would send it elsewhere or nowhere).
TEST_F(RegistrationTest, ProxyChangedWhileRegistering) {
  RawSipPeer first(Accepting());
  RawSipPeer second(Accepting());
  std::atomic<bool> stop{false};
  // A proxy has to be set before the loop starts, since a REGISTER without one would have to
  // resolve registrar.invalid.
  endpoint->SetProxy(first.HostPort(), "proxyuser", "proxypass");
  std::thread settings([&] {
    for (int i = 0; !stop; ++i)
      endpoint->SetProxy((i % 2 == 0 ? first : second).HostPort(), "proxyuser", "proxypass");
  });
  const int users = 20;
  // The checks in this loop must not return early: leaving the test before the join would destroy
  // a joinable std::thread, which ends the process.
  for (int i = 0; i < users; ++i)
    EXPECT_TRUE(endpoint->Register("registrar.invalid", "user" + PString(i), "u", "pw", "", 60));
  // The thread uses locals of this test by reference, so it is stopped and joined before the
  // waiting and counting begin.
  stop = true;
  settings.join();
  EXPECT_TRUE(WaitUntil(
      [&] { return endpoint->GetRegistrations().GetRegistrationsCount() == unsigned(users); }));
  // Each request once: a slow run retransmits some before their answers come.
  EXPECT_EQ(first.Requests(SIP_PDU::Method_REGISTER) + second.Requests(SIP_PDU::Method_REGISTER),
            size_t(users));
}

// Pins down which value wins when the answer states the expiry in several places or not at all.
// The request asks for 300 s, so a result of 3600 shows that the fallback is the endpoint's
// time-to-live and not the requested value. An expiry of 0 in the Contact falls back in the same
// way. In the last case the answer offers 30 for a foreign contact, 45 for ours and 99 in the
// header, and 45 is taken.
TEST_F(RegistrationTest, GrantedExpiry) {
  struct Case {
    const char* name;
    std::string answer;  // {contact} stands for the request's Contact
    int granted;
  } cases[] = {
      {"contact field parameter", "Contact: {contact};expires=120\r\n", 120},
      {"contact URL parameter", "Contact: <sip:x@127.0.0.1:9;expires=150>\r\n", 150},
      {"Expires header only", "Expires: 90\r\n", 90},
      {"nothing", "", 3600},
      {"contact expires 0, no Expires", "Contact: {contact};expires=0\r\n", 3600},
      {"ours among other bindings",
       "Contact: <sip:other@192.0.2.7:5060>;expires=30, {contact};expires=45\r\nExpires: 99\r\n",
       45},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    RawSipPeer registrar([answer](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
      std::string extra = answer;
      // The placeholder is 9 characters long. Filling in the request's own Contact lets the
      // endpoint recognise its binding among the others.
      size_t at = extra.find("{contact}");
      if (at != std::string::npos)
        extra.replace(at, 9, request.GetMIME().GetContact().str());
      peer.Answer(request, port, 200, extra);
    });
    PString user = "user" + PString(++n);
    ASSERT_TRUE(endpoint->Register(registrar.HostPort(), user, user, "pw", "", 300));
    // The cases share one endpoint and its events add up, so case n waits for n of them. A fresh
    // user and registrar per case keep the records apart.
    ASSERT_TRUE(WaitUntil([&] { return endpoint->CountEvents("registered") == size_t(n); }));
    PSafePtr<SIPInfo> info = Record(user + "@" + registrar.HostPort());
    ASSERT_FALSE(info.IsNULL());
    EXPECT_EQ(info->GetExpire(), c.granted);
    EXPECT_TRUE(info->IsRegistered());
  }
}

// A retry must ask for more than the refused 3600 s. A minimum of 7200 is taken as it stands, and
// a minimum of exactly 3600 becomes 3600 + 60 = 3660. A minimum of 60 is already met and a missing
// one gives nothing to raise to, so both end the registration with 423 after a single request.
TEST_F(RegistrationTest, IntervalTooBrief) {
  // The endpoint asks for its time-to-live of 3600 s.
  struct Case {
    const char* name;
    std::string answer;
    unsigned resentWith;  // 0: no retry, the registration fails with 423
  } cases[] = {
      {"Min-Expires equal to ours", "Min-Expires: 3600\r\n", 3660},
      {"Min-Expires above ours", "Min-Expires: 7200\r\n", 7200},
      {"Expires instead of Min-Expires", "Expires: 5000\r\n", 5000},
      {"Min-Expires below ours", "Min-Expires: 60\r\n", 0},
      {"neither", "", 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = c.answer;
    RawSipPeer registrar([answer](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
      // The first REGISTER of a record gets the 423, the retry a 200.
      bool first = true;
      // Looks for an earlier request of the same call in the peer's log. A simple flag would
      // answer a retransmission of the first REGISTER with 200. The comparison is strict because a
      // retransmission repeats its CSeq: only a request with a higher one counts as the retry.
      for (const auto& d : peer.Received()) {
        SIP_PDU seen;
        if (seen.Parse(d.data.data(), d.data.size()) &&
            seen.GetMIME().GetCallID() == request.GetMIME().GetCallID() &&
            seen.GetMIME().GetCSeqIndex() < request.GetMIME().GetCSeqIndex())
          first = false;
      }
      // The 200 grants just what the retry asked for, so the stored expiry can be compared with
      // resentWith.
      if (first)
        peer.Answer(request, port, 423, answer);
      else
        peer.Answer(request, port, 200,
                    "Expires: " + std::to_string(request.GetMIME().GetExpires()) + "\r\n");
    });
    PString user = "user" + PString(++n);
    size_t eventsBefore = endpoint->Events().size();
    ASSERT_TRUE(endpoint->Register(registrar.HostPort(), user, user, "pw", "", 0));
    // Waits for one more event of either kind, so that an unexpected outcome is caught by the
    // comparison below and not by a time-out.
    ASSERT_TRUE(WaitUntil([&] { return endpoint->Events().size() == eventsBefore + 1; }));
    std::string event = endpoint->Events().back();
    std::vector<SIP_PDU> sent = registrar.DistinctRequests(SIP_PDU::Method_REGISTER);
    if (c.resentWith != 0) {
      EXPECT_EQ(event, "registered 127.0.0.1 " + user.str() + " 1");
      ASSERT_EQ(sent.size(), 2u);
      EXPECT_EQ(sent[1].GetMIME().GetExpires(), c.resentWith);
      EXPECT_EQ(sent[1].GetMIME().GetFrom(), sent[0].GetMIME().GetFrom());
      EXPECT_EQ(Record(user + "@" + registrar.HostPort())->GetExpire(), int(c.resentWith));
    } else {
      // The failed record is still there to be looked up; it is merely not registered.
      EXPECT_EQ(event, "failed 127.0.0.1 " + user.str() + " 423 1");
      EXPECT_EQ(sent.size(), 1u);
      EXPECT_FALSE(Record(user + "@" + registrar.HostPort())->IsRegistered());
    }
  }
}

// With a repeated nonce the second 401 means the credentials themselves were refused, so it ends
// after 2 requests: one without credentials and one with. A new nonce each time permits another
// try, up to a bound: 1 plain request and 10 with credentials make 11.
TEST_F(RegistrationTest, AuthenticationGivesUp) {
  struct Case {
    const char* name;
    bool freshNonce;
    size_t registers;  // sent before the failure
  } cases[] = {
      {"same nonce again", false, 2},
      {"a fresh nonce every time", true, 11},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared ahead of the registrar, whose script keeps a reference to it, so that it outlives
    // the peer.
    std::atomic<int> nonce{0};
    bool fresh = c.freshNonce;
    RawSipPeer registrar([&nonce, fresh](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
      int value = fresh ? ++nonce : 0;
      peer.Answer(request, port, 401,
                  "WWW-Authenticate: Digest realm=\"talvox.test\", nonce=\"n" +
                      std::to_string(value) + "\"\r\n");
    });
    PString user = "user" + PString(++n);
    size_t eventsBefore = endpoint->Events().size();
    ASSERT_TRUE(endpoint->Register(registrar.HostPort(), user, user, "pw", "", 60));
    ASSERT_TRUE(WaitUntil([&] { return endpoint->Events().size() == eventsBefore + 1; },
                          std::chrono::milliseconds(10000)));
    EXPECT_EQ(endpoint->Events().back(), "failed 127.0.0.1 " + user.str() + " 401 1");
    // The pause is longer than the 200 ms maximum between repeats, so a further attempt would show
    // up in the two counts below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing more follows
    EXPECT_EQ(registrar.Requests(SIP_PDU::Method_REGISTER), c.registers);
    EXPECT_EQ(endpoint->Events().size(), eventsBefore + 1);
  }
}

// An unregistration is a REGISTER with expiry 0 in the same call, and it is reported as
// "registered" with a final 0. The record leaves the list although the registrar's answer to it
// still says "Expires: 120".
TEST_F(RegistrationTest, UnregisterEndsTheBindingAndRemovesTheRecord) {
  RawSipPeer registrar(Accepting());
  ASSERT_FALSE(endpoint->Unregister(registrar.HostPort(), "alice"))
      << "nothing in force: nothing sent";
  EXPECT_EQ(registrar.Count(-1), 0u);

  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  ASSERT_TRUE(endpoint->Unregister(registrar.HostPort(), "alice"));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().IsEmpty(); }));
  std::vector<SIP_PDU> sent = registrar.DistinctRequests(SIP_PDU::Method_REGISTER);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].GetMIME().GetExpires(), 0u);
  EXPECT_EQ(sent[0].GetMIME().GetCallID(), sent[1].GetMIME().GetCallID());
  EXPECT_EQ(endpoint->Events(), (std::vector<std::string>{"registered 127.0.0.1 alice 1",
                                                          "registered 127.0.0.1 alice 0"}));
}

// With host and user empty the call covers all records and succeeds even if there are none,
// whereas naming a registration that does not exist returns false.
TEST_F(RegistrationTest, UnregisterWithoutHostAndUserEndsEveryRegistration) {
  RawSipPeer registrar(Accepting());
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "bob", "bob", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 2; }));

  ASSERT_TRUE(endpoint->Unregister("", ""));
  // The count drops before any answer is awaited, while the records themselves stay until the wait
  // below sees the list empty.
  EXPECT_EQ(endpoint->GetRegistrations().GetRegistrationsCount(), 0u) << "marked at once";
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().IsEmpty(); }));
  // A set, so that retransmitted unregistrations do not matter.
  std::set<std::string> ended;
  for (const SIP_PDU& r : registrar.Messages(SIP_PDU::Method_REGISTER))
    if (r.GetMIME().GetExpires() == 0)
      ended.insert(SIPURL(r.GetMIME().GetTo()).AsString().str());
  // The registrar's port (not 5060) travelled with the host.
  EXPECT_EQ(ended, (std::set<std::string>{"sip:alice@" + registrar.HostPort().str(),
                                          "sip:bob@" + registrar.HostPort().str()}));
  // Taken after both unregistrations have finished, so anything sent by the second call would
  // raise it.
  size_t sent = registrar.Count(-1);
  EXPECT_TRUE(endpoint->Unregister("", "")) << "nothing in force: nothing to do";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(registrar.Count(-1), sent);
}

TEST_F(RegistrationTest, RepeatedRegisterReusesTheRecord) {
  // While this is false the registrar stays silent and the endpoint keeps repeating its REGISTER.
  // It has to turn true before the 1 s time-out fails the attempt.
  std::atomic<bool> answer{false};
  RawSipPeer registrar([&](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (answer)
      peer.Answer(request, port, 200, "Expires: 60\r\n");
  });
  // While the first attempt waits for its answer ...
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw2", "", 60));
  // GetSize counts records whether or not they are in force, so it would reveal a second record
  // for alice even before an answer arrives.
  EXPECT_EQ(endpoint->GetRegistrations().GetSize(), 1);
  answer = true;
  // ... and once it is in force.
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw3", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "", "", 60));
  // How many of the overlapping attempts get an answer of their own depends on timing, so only a
  // lower bound is certain.
  ASSERT_TRUE(WaitUntil([&] { return endpoint->CountEvents("registered") >= 2; }));
  EXPECT_EQ(endpoint->GetRegistrations().GetSize(), 1);
  EXPECT_EQ(Record("alice@" + registrar.HostPort())->GetPassword(), "pw3")
      << "an empty password keeps the old";

  std::set<std::string> callIDs;
  for (const SIP_PDU& r : registrar.Messages(SIP_PDU::Method_REGISTER))
    callIDs.insert(r.GetMIME().GetCallID().str());
  EXPECT_EQ(callIDs.size(), 1u);
}

// A registration tried again long after its record failed: the record lives from the new
// attempt, so a refresh pass while the attempt waits leaves it alone, and its failure is a
// registration's.
TEST_F(RegistrationTest, RetryTakingOverAFailedRecordLivesFromTheRetry) {
  // The arguments are milliseconds, seconds and minutes, so this is 60 minutes. With the fixture's
  // 1 s the clock jumps below would time the retry out with 408 before it is answered by hand.
  endpoint->SetNonInviteTimeout(PTimeInterval(0, 0, 60));
  std::atomic<bool> refuse{true};
  RawSipPeer registrar([&](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    // Only the first REGISTER is refused here. Later ones stay open until the test answers them
    // itself.
    if (refuse.exchange(false))
      peer.Answer(request, port, 503);
  });
  talvox::test::ManualClock clock;
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->CountEvents("failed") == 1; }));
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 59)));

  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 60));
  EXPECT_EQ(endpoint->GetRegistrations().GetSize(), 1) << "the failed record is taken over";
  // This makes 59 + 2 = 61 s since the first failure but only 2 s since the retry. A record still
  // dated from its first attempt would now look more than a minute old to the refresh pass.
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 2)));
  endpoint->RefreshRegistrations(FALSE);

  ASSERT_TRUE(WaitUntil([&] { return registrar.Count(SIP_PDU::Method_REGISTER) >= 2; }));
  // The script no longer answers, so the refusal is built from the latest datagram and sent back
  // to the port it came from.
  siptest::RawSipPeer::Datagram last = registrar.Received().back();
  SIP_PDU retry;
  ASSERT_TRUE(retry.Parse(last.data.data(), last.data.size()));
  registrar.Answer(retry, last.fromPort, 503);
  ASSERT_TRUE(WaitUntil([&] { return endpoint->CountEvents("failed") == 2; }));
  EXPECT_EQ(endpoint->Events().back(), "failed 127.0.0.1 alice 503 1");
  // What is still pending runs out before real time takes over again.
  ASSERT_TRUE(clock.AdvanceTimers(PTimeInterval(0, 0, 5)));
}

// The granted 2 s are short enough for the refresh to fall due within the test. It goes out at the
// 5 s tick and fails about 1 s later, near 6 s, well inside the 12 s allowed.
TEST_F(RegistrationTest, UnansweredRefreshEndsTheRegistrationOnce) {
  std::atomic<int> answered{0};
  RawSipPeer registrar([&](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (answered++ == 0)
      peer.Answer(request, port, 200,
                  "Contact: " + request.GetMIME().GetContact().str() + ";expires=2\r\n");
  });
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));

  // The refresh goes out at the first 5 s tick after 1.8 s and times out after 1 s.
  ASSERT_TRUE(WaitUntil([&] { return endpoint->CountEvents("failed") == 1; },
                        std::chrono::milliseconds(12000)));
  // The registrar never sent a 408: the endpoint reports its own time-out under that status.
  EXPECT_EQ(endpoint->Events().back(), "failed 127.0.0.1 alice 408 1");
  EXPECT_EQ(endpoint->GetRegistrations().GetRegistrationsCount(), 0u);
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().IsEmpty(); },
                        std::chrono::milliseconds(12000)))
      << "the dead record goes";

  // Retransmissions repeat their CSeq, so the size of the set is the number of separate REGISTER
  // transactions.
  std::set<unsigned> cseqs;
  for (const SIP_PDU& r : registrar.Messages(SIP_PDU::Method_REGISTER))
    cseqs.insert(r.GetMIME().GetCSeqIndex());
  EXPECT_EQ(cseqs.size(), 2u) << "one registration, one refresh (with its retransmissions)";
  EXPECT_EQ(endpoint->CountEvents("failed"), 1u);
}

// With 3600 s granted no ordinary refresh falls due during the test, so a second REGISTER can only
// come from the forced one. It must reach the registrar even though the stray host was the last to
// send to that port.
TEST_F(RegistrationTest, ForcedRefreshAndStrayHostLeavesTheTransportAlone) {
  RawSipPeer registrar(Accepting("Expires: 3600\r\n"));
  RawSipPeer stray;
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  PSafePtr<SIPInfo> info = Record("alice@" + registrar.HostPort());
  PSafePtr<OpalTransport> transport = info->GetTransport();
  ASSERT_FALSE(transport.IsNULL());
  // Remembered before the stray request, to be compared after it has been answered.
  OpalTransportAddress registrarAddress = transport->GetRemoteAddress();
  PIPSocket::Address ip;
  WORD localPort = 0;
  ASSERT_TRUE(transport->GetLocalAddress().GetIpAndPort(ip, localPort));

  // A stray host sends a request to the registration's own port: it gets its answer ...
  stray.SendTo(localPort, "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP 127.0.0.1:" +
                              std::to_string(stray.Port()) +
                              ";branch=z9hG4bK-stray-1\r\n"
                              "From: <sip:stray@127.0.0.1>;tag=s1\r\nTo: <sip:alice@127.0.0.1>\r\n"
                              "Call-ID: stray-1@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: "
                              "70\r\nContent-Length: 0\r\n\r\n");
  // NumMethods stands for messages that are responses and not requests, as the status code read
  // next shows.
  ASSERT_TRUE(WaitUntil([&] { return stray.Count(SIP_PDU::NumMethods) == 1; }));
  EXPECT_EQ(stray.Messages(SIP_PDU::NumMethods)[0].GetStatusCode(), 200);
  // ... and the registration's requests still go to the registrar.
  EXPECT_EQ(transport->GetRemoteAddress(), registrarAddress);
  endpoint->ForceRefresh();
  ASSERT_TRUE(WaitUntil([&] { return registrar.Requests(SIP_PDU::Method_REGISTER) == 2; },
                        std::chrono::milliseconds(8000)));
  EXPECT_EQ(stray.Count(SIP_PDU::Method_REGISTER), 0u);
}

// The refresh rewrites a record's registrar address (the host name becomes the address it
// resolved to) while calls look records up by that address on another thread: each side sees the
// address whole (a fault here shows under TSan).
TEST_F(RegistrationTest, RefreshBesideLookUpsByRegistrarAddress) {
  RawSipPeer registrar(Accepting("Expires: 3600\r\n"));
  const PString byName = "localhost:" + PString(registrar.Port());
  ASSERT_TRUE(endpoint->Register(byName, "alice", "alice", "pw", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  // The record is created under the name localhost, while the other thread searches for the
  // numeric address.
  const OpalTransportAddress resolved("udp$127.0.0.1", registrar.Port());

  std::atomic<bool> stop{false};
  std::atomic<unsigned> found{0};
  std::thread lookUps([&] {
    while (!stop)
      found += endpoint->GetRegistrations()
                       .FindSIPInfoByAddress(resolved, SIP_PDU::Method_REGISTER, FALSE)
                       .IsNULL()
                   ? 0
                   : 1;
  });
  // A pass while the last REGISTER still waits for its answer sends nothing: passes go on until
  // each REGISTER has gone out.
  bool refreshed = true;
  // Asks for REGISTERs number 2 to 39, that is 38 refreshes. The polling condition itself triggers
  // the passes, and the first wait that fails ends the loop so that the rest do not time out one
  // by one.
  for (size_t sent = 2; sent < 40 && refreshed; ++sent)
    refreshed = WaitUntil([&] {
      endpoint->RefreshRegistrations(TRUE);
      return registrar.Requests(SIP_PDU::Method_REGISTER) >= sent;
    });
  // Nothing between starting the thread and this join may leave the test, so the outcome is kept
  // in refreshed and checked only afterwards.
  stop = true;
  lookUps.join();
  EXPECT_TRUE(refreshed);
  // Without a single hit the look-ups would never have met the record being rewritten.
  EXPECT_GT(found.load(), 0u);
  EXPECT_EQ(endpoint->GetRegistrations().GetRegistrationsCount(), 1u);
}

// Method 2 keeps the binding open with a bare line break and method 1 with an OPTIONS request.
// Bob's registration lasts 1 s and so takes no part in either.
TEST_F(RegistrationTest, NATBindingKeepAlives) {
  RawSipPeer registrar(Accepting("Expires: 3600\r\n"));
  RawSipPeer shortLived(Accepting("Expires: 1\r\n"));
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 0));
  ASSERT_TRUE(endpoint->Register(shortLived.HostPort(), "bob", "bob", "pw", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 2; }));
  PSafePtr<OpalTransport> transport = Record("alice@" + registrar.HostPort())->GetTransport();
  OpalTransportAddress remote = transport->GetRemoteAddress();

  endpoint->SetNATBindingMethod(2);
  endpoint->RefreshNATBindings();
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& d : registrar.Received())
      if (d.data == "\r\n")
        return true;
    return false;
  }));

  endpoint->SetNATBindingMethod(1);
  endpoint->RefreshNATBindings();
  ASSERT_TRUE(WaitUntil([&] { return registrar.Count(SIP_PDU::Method_OPTIONS) == 1; }));
  SIP_PDU options = registrar.Messages(SIP_PDU::Method_OPTIONS)[0];
  EXPECT_EQ(options.GetURI().AsString(), "sip:127.0.0.1");
  EXPECT_FALSE(options.GetMIME().GetVia().IsEmpty());
  // Sending the OPTIONS must not re-aim the transport, because the next REGISTER uses the same
  // one.
  EXPECT_EQ(transport->GetRemoteAddress(), remote);

  // A registration that is refreshed more often than the keep-alive period gets none.
  for (const auto& d : shortLived.Received())
    EXPECT_TRUE(d.data.rfind("REGISTER", 0) == 0) << d.data;
}

// Here nothing calls RefreshNATBindings by hand: the keep-alives have to come from the periodic
// run alone. Three of them at 200 ms take about 0.6 s, and the 5 s limit leaves room for a slow
// machine.
TEST_F(RegistrationTest, NATBindingThreadRunsAtItsPeriod) {
  RawSipPeer registrar(Accepting("Expires: 3600\r\n"));
  ASSERT_TRUE(endpoint->Register(registrar.HostPort(), "alice", "alice", "pw", "", 0));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  endpoint->SetNATBindingMethod(2);
  endpoint->RunNATBindingEvery(PTimeInterval(200));
  // Recounts the peer's log at each poll, passing over the REGISTER, which is not a bare line
  // break.
  auto keepAlives = [&] {
    size_t n = 0;
    for (const auto& d : registrar.Received())
      n += d.data == "\r\n";
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return keepAlives() >= 3; }, std::chrono::milliseconds(5000)));
}

}  // namespace
