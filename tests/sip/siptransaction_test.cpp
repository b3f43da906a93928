// Client transactions against a UDP peer on loopback: the retransmission schedule, the time-outs,
// provisional and final responses, retransmitted responses, CANCEL and the failure report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opal/transports.h"
#include "ptlib/natmethod.h"
#include "ptlib/safecoll.h"
#include "sip/raw_sip_peer.h"
#include "sip/sipauth.h"
#include "sip/siprequests.h"
#include "sip/siptransaction.h"
#include "support/wait.h"

namespace {

using Clock = std::chrono::steady_clock;
using siptest::RawSipPeer;
using talvox::test::WaitUntil;

class TestManager : public OpalTransportManager {
public:
  WORD GetDefaultSignalPort() const override { return 5060; }
  WORD GetTCPPortBase() const override { return 0; }
  WORD GetTCPPortMax() const override { return 0; }
  WORD GetNextTCPPort() override { return 0; }
  WORD GetUDPPortBase() const override { return 0; }
  WORD GetUDPPortMax() const override { return 0; }
  WORD GetNextUDPPort() override { return 0; }
  PSafePtr<PNatMethod> GetNatMethod(const PIPSocket::Address&) override { return nullptr; }
};

// The owner: timings of the test's choosing, the dictionary, and what it was told.
class TestOwner : public PSafeObject, public SIPTransactionOwner {
public:
  TestOwner() { transactions.DisallowDeleteObjects(); }
  // Transactions still running end before what they report to goes.
  ~TestOwner() override {
    for (;;) {
      PSafePtr<SIPTransaction> t = transactions.GetAt(0, PSafeReference);
      if (t.IsNULL())
        break;
      t->SetTerminated(SIPTransaction::Terminated_Cancelled);
      transactions.RemoveAt(t->GetTransactionIdentifier());
    }
    // Every transaction holds a reference to its owner until it is deleted (possibly on the timer
    // thread): this owner lives on the stack, so it waits for them.
    while (GetSafeReferenceCount() > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(mutex);  // a report still being written has finished
  }

  PSafeObject& GetTransactionOwnerObject() override { return *this; }
  PTimeInterval GetRetryTimeoutMin() const override { return t1; }
  PTimeInterval GetRetryTimeoutMax() const override { return t2; }
  unsigned GetMaxRetries() const override { return maxRetries; }
  PTimeInterval GetNonInviteTimeout() const override { return nonInviteTimeout; }
  PTimeInterval GetInviteTimeout() const override { return inviteTimeout; }
  PTimeInterval GetPduCleanUpTimeout() const override { return cleanUp; }
  unsigned GetNextCSeq() override { return ++cseq; }
  PString GetUserAgent() const override { return "TestAgent"; }
  SIPURL GetContactURL(const OpalTransport& transport, const PString& user) override {
    return SIPURL(user, transport.GetLocalAddress());
  }
  SIPURL GetRegisteredPartyName(const PString& host) override { return SIPURL("sip:me@" + host); }

  BOOL AddTransaction(SIPTransaction& t) override {
    return transactions.SetAt(t.GetTransactionIdentifier(), &t);
  }
  void RemoveTransaction(SIPTransaction& t) override {
    PSafePtr<SIPTransaction> found =
        transactions.FindWithLock(t.GetTransactionIdentifier(), PSafeReference);
    if (found == &t)
      transactions.RemoveAt(t.GetTransactionIdentifier());
  }
  void OnReceivedResponse(SIPTransaction&, SIP_PDU& response) override {
    std::lock_guard<std::mutex> lock(mutex);
    responses.push_back(response.GetStatusCode());
  }
  void OnTransactionFailed(SIPTransaction& t) override {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(t.GetState());
  }
  SIPAuthentication* GetTransactionAuthentication() override {
    return dialogMode ? &auth : nullptr;
  }
  BOOL GetDialog(Dialog& dialog) const override {
    if (!dialogMode)
      return FALSE;
    dialog.requestURI = SIPURL("sip:bob@127.0.0.1");
    dialog.from = "<sip:alice@127.0.0.1>;tag=ours";
    dialog.to = remoteTo;
    dialog.callID = "leg-call-id";
    dialog.routeSet.AppendString("<sip:proxy.example;lr>");
    dialog.localUser = "alice";
    return TRUE;
  }

  std::vector<int> Responses() {
    std::lock_guard<std::mutex> lock(mutex);
    return responses;
  }
  std::vector<SIPTransaction::States> Failures() {
    std::lock_guard<std::mutex> lock(mutex);
    return failures;
  }

  // Hands a response read from the transport to its transaction, as the endpoint does.
  void Dispatch(SIP_PDU& response) {
    PSafePtr<SIPTransaction> t =
        transactions.FindWithLock(response.GetTransactionID(), PSafeReference);
    if (!t.IsNULL())
      t->OnReceivedResponse(response);
  }

  PTimeInterval t1{20}, t2{80}, nonInviteTimeout{5000}, inviteTimeout{5000}, cleanUp{100};
  unsigned maxRetries = 5;
  std::atomic<unsigned> cseq{0};
  bool dialogMode = false;
  PString remoteTo = "<sip:bob@127.0.0.1>";
  SIPAuthentication auth;
  PSafeDictionary<PString, SIPTransaction> transactions;

private:
  std::mutex mutex;
  std::vector<int> responses;
  std::vector<SIPTransaction::States> failures;
};

// A transport to the peer with a read loop that hands responses to the owner.
class Link {
public:
  Link(TestOwner& owner, WORD peerPort) : owner_(owner) {
    transport_ = new OpalTransportUDP(manager_, PIPSocket::Address::GetLoopback());
    transport_->safeAutoDelete = TRUE;
    ptr_ = transport_;
    EXPECT_TRUE(transport_->SetRemoteAddress(OpalTransportAddress("udp$127.0.0.1", peerPort)));
    EXPECT_TRUE(transport_->Connect());
    reader_ = std::thread([this] {
      PBYTEArray data;
      OpalTransportAddress arrivedAt, sender;
      while (ptr_->IsOpen()) {
        if (!ptr_->ReadPDU(data, arrivedAt, sender))
          continue;
        SIP_PDU pdu;
        if (pdu.Parse(data.GetPointer(), size_t(data.GetSize())) &&
            pdu.GetMethod() == SIP_PDU::NumMethods)
          owner_.Dispatch(pdu);
      }
    });
  }
  ~Link() {
    ptr_->Close();
    reader_.join();
  }
  OpalTransport& Transport() { return *ptr_; }

private:
  TestOwner& owner_;
  TestManager manager_;
  OpalTransportUDP* transport_;
  PSafePtr<OpalTransport> ptr_;
  std::thread reader_;
};

long Ms(Clock::duration d) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

PSafePtr<SIPTransaction> NewOptions(TestOwner& owner, Link& link) {
  PSafePtr<SIPTransaction> t =
      new SIPOptions(owner, link.Transport(), SIPURL("sip:peer@127.0.0.1"));
  t->safeAutoDelete = TRUE;
  return t;
}

PSafePtr<SIPTransaction> NewInvite(TestOwner& owner, Link& link) {
  owner.dialogMode = true;
  PSafePtr<SIPTransaction> t = new SIPInvite(owner, link.Transport());
  t->safeAutoDelete = TRUE;
  return t;
}

// ---------------------------------------------------------------------------------------------
// The retransmission schedule when the peer never answers (T1 20 ms, T2 80 ms).

struct ScheduleCase {
  const char* name;
  bool invite;
  int t1, t2;
  unsigned maxRetries;
  int completionMs;
  std::vector<int> intervals;  // expected gaps between the copies, in ms
  SIPTransaction::States end;
};

class Schedule : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(Schedule, CopiesGapsAndEnd) {
  const ScheduleCase& c = GetParam();
  TestOwner owner;
  owner.t1 = c.t1;
  owner.t2 = c.t2;
  owner.maxRetries = c.maxRetries;
  owner.nonInviteTimeout = owner.inviteTimeout = c.completionMs;
  RawSipPeer peer;
  Link link(owner, peer.Port());

  PSafePtr<SIPTransaction> t = c.invite ? NewInvite(owner, link) : NewOptions(owner, link);
  auto started = Clock::now();
  ASSERT_TRUE(t->Start());
  EXPECT_EQ(owner.transactions.GetSize(), 1);
  EXPECT_FALSE(t->Start()) << "a second start";
  EXPECT_FALSE(t->WaitForCompletion());
  EXPECT_EQ(t->GetState(), c.end);
  auto ended = Clock::now();

  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // nothing more may come
  std::vector<RawSipPeer::Arrival> arrivals = peer.Arrivals();
  ASSERT_EQ(arrivals.size(), c.intervals.size() + 1);
  std::string branch = arrivals[0].pdu.GetMIME().GetViaList()[0].str();
  long due = 0;
  for (size_t i = 1; i < arrivals.size(); ++i) {
    // Timers never fire early, so no copy arrives before its time counted from the start; a
    // loaded machine may make them late, and the peer may see the first copy late, which makes
    // the gaps after it look short: the upper bound is counted from the first copy.
    due += c.intervals[i - 1];
    EXPECT_GE(Ms(arrivals[i].when - started), due - 3) << "copy " << i;
    EXPECT_LT(Ms(arrivals[i].when - arrivals[0].when), due * 10 + 500) << "copy " << i;
    EXPECT_EQ(arrivals[i].pdu.GetMIME().GetViaList()[0].str(), branch)
        << "a retransmission is the same request";
  }
  EXPECT_GE(Ms(ended - started),
            c.end == SIPTransaction::Terminated_Timeout ? c.completionMs - 3 : 0);

  ASSERT_EQ(owner.Failures().size(), 1u);
  EXPECT_EQ(owner.Failures()[0], c.end);
  EXPECT_TRUE(owner.transactions.IsEmpty());
  EXPECT_TRUE(owner.Responses().empty());
}

INSTANTIATE_TEST_SUITE_P(
    NoAnswer, Schedule,
    ::testing::Values(
        // A request other than INVITE doubles up to T2.
        ScheduleCase{"NonInviteRetries",
                     false,
                     20,
                     80,
                     5,
                     5000,
                     {20, 40, 80, 80, 80},
                     SIPTransaction::Terminated_RetriesExceeded},
        // An INVITE doubles without the T2 bound.
        ScheduleCase{"InviteRetries",
                     true,
                     20,
                     80,
                     4,
                     5000,
                     {20, 40, 80, 160},
                     SIPTransaction::Terminated_RetriesExceeded},
        // The completion time ends it first: copies at 0, 50 and 150 ms, the next would be at 350.
        ScheduleCase{"NonInviteTimeout",
                     false,
                     50,
                     1000,
                     50,
                     250,
                     {50, 100},
                     SIPTransaction::Terminated_Timeout},
        ScheduleCase{
            "NoRetries", false, 20, 80, 0, 5000, {}, SIPTransaction::Terminated_RetriesExceeded}),
    [](const ::testing::TestParamInfo<ScheduleCase>& info) {
      return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// Answers.

TEST(SIPTransaction, FinalAnswerAfterRetransmissionsStopsThemAndRepeatsAreAbsorbed) {
  TestOwner owner;
  owner.cleanUp = 300;
  // Copies at 0, 100 and 300 ms; the next would leave at 700, time enough for the answer to the
  // third to be read on a loaded machine.
  owner.t1 = 100;
  owner.t2 = 400;
  std::atomic<int> copies{0};
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& request, WORD from) {
    if (++copies == 3) {
      p.Reply(request, from, 200);
      p.Reply(request, from, 200);  // a retransmitted answer
    }
  });
  Link link(owner, peer.Port());
  PSafePtr<SIPTransaction> t = NewOptions(owner, link);
  ASSERT_TRUE(t->Start());
  EXPECT_TRUE(t->WaitForCompletion());
  EXPECT_EQ(t->GetState(), SIPTransaction::Completed);
  ASSERT_TRUE(WaitUntil([&] { return t->GetState() == SIPTransaction::Terminated_Success; }));
  EXPECT_EQ(peer.Arrivals().size(), 3u);
  EXPECT_EQ(owner.Responses(), std::vector<int>{200});
  EXPECT_TRUE(owner.Failures().empty());
  EXPECT_TRUE(owner.transactions.IsEmpty());
}

TEST(SIPTransaction, ProvisionalAnswerMakesNonInviteRepeatEveryT2) {
  TestOwner owner;
  owner.t1 = 10;
  owner.t2 = 120;
  owner.maxRetries = 3;
  RawSipPeer peer(
      [&](RawSipPeer& p, const SIP_PDU& request, WORD from) { p.Reply(request, from, 100); });
  Link link(owner, peer.Port());
  PSafePtr<SIPTransaction> t = NewOptions(owner, link);
  auto started = Clock::now();
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(WaitUntil([&] { return t->IsTerminated(); }));
  EXPECT_EQ(t->GetState(), SIPTransaction::Terminated_RetriesExceeded);
  auto arrivals = peer.Arrivals();
  ASSERT_EQ(arrivals.size(), 4u);
  // The first retransmission was armed before the 100 came (T1); the later ones wait T2. Timers
  // never fire early, so no copy arrives before its time counted from the start (a loaded
  // machine may make the peer see copies late and close together).
  for (size_t i = 1; i < arrivals.size(); ++i)
    EXPECT_GE(Ms(arrivals[i].when - started), 10 + long(i - 1) * 120 - 3) << "copy " << i;
  EXPECT_EQ(owner.Responses().front(), 100);
}

TEST(SIPTransaction, InviteStopsRetransmittingOnRingingAndPassesRepeated2xxOn) {
  TestOwner owner;
  // T1 long enough for the 180 to come back first on a loaded machine (60 ms was not, beside a
  // load of three times the processors under ASan); without the 180 copies would still go at
  // 300 and 900 ms, inside the peer's pause.
  owner.t1 = 300;
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& request, WORD from) {
    if (request.GetMethod() != SIP_PDU::Method_INVITE)
      return;
    p.Reply(request, from, 180);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // well past T1 and 3 T1
    p.Reply(request, from, 200);
    p.Reply(request, from, 200);
  });
  Link link(owner, peer.Port());
  PSafePtr<SIPTransaction> t = NewInvite(owner, link);
  ASSERT_TRUE(t->Start());
  EXPECT_TRUE(t->WaitForCompletion());
  ASSERT_TRUE(WaitUntil([&] { return owner.Responses().size() == 3; }));
  EXPECT_EQ(owner.Responses(), (std::vector<int>{180, 200, 200}));
  EXPECT_EQ(peer.Count(SIP_PDU::Method_INVITE), 1u);
  ASSERT_TRUE(WaitUntil([&] { return t->IsTerminated(); }));
  EXPECT_EQ(t->GetState(), SIPTransaction::Terminated_Success);
}

TEST(SIPTransaction, InviteWithoutFinalAnswerWaitsPastItsCompletionTime) {
  TestOwner owner;
  owner.inviteTimeout = 100;
  RawSipPeer peer(
      [&](RawSipPeer& p, const SIP_PDU& request, WORD from) { p.Reply(request, from, 180); });
  Link link(owner, peer.Port());
  PSafePtr<SIPTransaction> t = NewInvite(owner, link);
  ASSERT_TRUE(t->Start());
  ASSERT_TRUE(WaitUntil([&] { return t->GetState() == SIPTransaction::Proceeding; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(t->GetState(), SIPTransaction::Proceeding);
  t->SetTerminated(SIPTransaction::Terminated_Success);
  EXPECT_TRUE(owner.transactions.IsEmpty());
  EXPECT_TRUE(owner.Failures().empty()) << "only failure states are reported";
}

// CANCEL before and after the first provisional answer: it waits for one (RFC 3261 9.1), then
// goes out with the INVITE's branch, Call-ID, From, To and CSeq number.
class Cancel : public ::testing::TestWithParam<bool> {};

TEST_P(Cancel, SentOnceRingingWithTheInviteIdentity) {
  const bool cancelBeforeRinging = GetParam();
  TestOwner owner;
  owner.t1 = 30;
  std::atomic<bool> ring{!cancelBeforeRinging};
  SIP_PDU invite;
  WORD inviter = 0;
  std::mutex m;
  RawSipPeer peer([&](RawSipPeer& p, const SIP_PDU& request, WORD from) {
    if (request.GetMethod() == SIP_PDU::Method_INVITE) {
      std::lock_guard<std::mutex> lock(m);
      invite = request;
      inviter = from;
      if (ring)
        p.Reply(request, from, 180);
    } else if (request.GetMethod() == SIP_PDU::Method_CANCEL) {
      p.Reply(request, from, 200);
      std::lock_guard<std::mutex> lock(m);
      p.Reply(invite, inviter, 487);
    }
  });
  Link link(owner, peer.Port());
  PSafePtr<SIPTransaction> t = NewInvite(owner, link);
  ASSERT_TRUE(t->Start());
  if (cancelBeforeRinging) {
    ASSERT_TRUE(WaitUntil([&] { return peer.Count(SIP_PDU::Method_INVITE) >= 1; }));
    ASSERT_TRUE(t->SendCANCEL());
    EXPECT_TRUE(WaitUntil([&] { return peer.Count(SIP_PDU::Method_INVITE) >= 2; }))
        << "the INVITE is still retransmitted";
    EXPECT_EQ(peer.Count(SIP_PDU::Method_CANCEL), 0u) << "no CANCEL before a provisional answer";
    ring = true;
  } else {
    ASSERT_TRUE(WaitUntil([&] { return t->GetState() == SIPTransaction::Proceeding; }));
    ASSERT_TRUE(t->SendCANCEL());
  }
  EXPECT_FALSE(t->SendCANCEL()) << "cancelled once";
  EXPECT_TRUE(t->WaitForCompletion());
  ASSERT_TRUE(WaitUntil([&] { return t->IsTerminated(); }));
  EXPECT_EQ(t->GetState(), SIPTransaction::Terminated_Cancelled);
  EXPECT_TRUE(owner.Failures().empty());
  std::vector<int> responses = owner.Responses();
  ASSERT_FALSE(responses.empty());
  EXPECT_EQ(responses.back(), 487) << "the CANCEL's own 200 stays with it";

  SIP_PDU cancel;
  for (const auto& a : peer.Arrivals())
    if (a.pdu.GetMethod() == SIP_PDU::Method_CANCEL)
      cancel = a.pdu;
  ASSERT_EQ(cancel.GetMethod(), SIP_PDU::Method_CANCEL);
  const SIPMIMEInfo& im = t->GetMIME();
  const SIPMIMEInfo& cm = cancel.GetMIME();
  EXPECT_EQ(cm.GetViaList()[0], im.GetViaList()[0]);
  EXPECT_EQ(cm.GetCallID(), im.GetCallID());
  EXPECT_EQ(cm.GetFrom(), im.GetFrom());
  EXPECT_EQ(cm.GetTo(), im.GetTo());
  EXPECT_EQ(cm.GetCSeqIndex(), im.GetCSeqIndex());
  EXPECT_EQ(cm.GetCSeq(), PString(im.GetCSeqIndex()) + " CANCEL");
  EXPECT_EQ(cancel.GetURI().AsString(), t->GetURI().AsString());
}

INSTANTIATE_TEST_SUITE_P(SIPTransaction, Cancel, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BeforeRinging" : "AfterRinging");
                         });

TEST(SIPTransaction, CancelRefusedForOtherMethodsAndEndedInvites) {
  TestOwner owner;
  RawSipPeer peer(
      [&](RawSipPeer& p, const SIP_PDU& request, WORD from) { p.Reply(request, from, 486); });
  Link link(owner, peer.Port());
  PSafePtr<SIPTransaction> options = NewOptions(owner, link);
  ASSERT_TRUE(options->Start());
  EXPECT_FALSE(options->SendCANCEL());
  PSafePtr<SIPTransaction> invite = NewInvite(owner, link);
  EXPECT_FALSE(invite->SendCANCEL()) << "not started";
  EXPECT_TRUE(invite->WaitForCompletion()) << "a final failure answer is a completed transaction";
  EXPECT_FALSE(invite->SendCANCEL());
}

TEST(SIPTransaction, TransportClosedDuringRetransmissionsIsReportedStartFailureIsNot) {
  TestOwner owner;
  owner.t1 = 40;
  RawSipPeer peer;
  auto link = std::make_unique<Link>(owner, peer.Port());
  PSafePtr<OpalTransport> transport = &link->Transport();
  PSafePtr<SIPTransaction> t = NewOptions(owner, *link);
  ASSERT_TRUE(t->Start());
  link.reset();  // closes the transport
  ASSERT_TRUE(WaitUntil([&] { return !owner.Failures().empty(); }));
  EXPECT_EQ(t->GetState(), SIPTransaction::Terminated_TransportError);
  EXPECT_EQ(owner.Failures(),
            std::vector<SIPTransaction::States>{SIPTransaction::Terminated_TransportError});

  PSafePtr<SIPTransaction> late = new SIPOptions(owner, *transport, SIPURL("sip:peer@127.0.0.1"));
  late->safeAutoDelete = TRUE;
  EXPECT_FALSE(late->Start());
  EXPECT_EQ(late->GetState(), SIPTransaction::Terminated_TransportError);
  EXPECT_EQ(owner.Failures().size(), 1u) << "the caller of Start sees its failure itself";
  EXPECT_TRUE(owner.transactions.IsEmpty());
}

TEST(SIPTransaction, StatesAreOrderedAndNamed) {
  const char* names[] = {"NotStarted",
                         "Trying",
                         "Proceeding",
                         "Cancelling",
                         "Completed",
                         "Terminated_Success",
                         "Terminated_Timeout",
                         "Terminated_RetriesExceeded",
                         "Terminated_TransportError",
                         "Terminated_Cancelled"};
  for (int s = SIPTransaction::NotStarted; s < SIPTransaction::NumStates; ++s)
    EXPECT_STREQ(SIPTransaction::GetStateName(SIPTransaction::States(s)), names[s]);
}

// ---------------------------------------------------------------------------------------------
// What the request classes put on the wire.

TEST(SIPRequests, RegisterAndDialogRequests) {
  TestOwner owner;
  RawSipPeer peer;
  Link link(owner, peer.Port());
  SIPURL aor("sip:alice@example.com");
  PSafePtr<SIPTransaction> reg = new SIPRegister(owner, link.Transport(), aor, "reg-id@1", 3600);
  reg->safeAutoDelete = TRUE;
  EXPECT_EQ(reg->GetURI().AsString(), "sip:example.com");
  const SIPMIMEInfo& m = reg->GetMIME();
  EXPECT_EQ(m.GetCallID(), "reg-id@1");
  EXPECT_EQ(m.GetExpires(), 3600u);
  EXPECT_EQ(SIPURL(m.GetTo()).AsString(), "sip:alice@example.com");
  EXPECT_FALSE(SIPURL(m.GetTo()).HasParameter("tag"));
  EXPECT_FALSE(SIPURL(m.GetFrom()).GetParameter("tag").IsEmpty());
  EXPECT_TRUE(m.GetCSeq().Find(" REGISTER") != P_MAX_INDEX);
  EXPECT_EQ(SIPURL(m.GetContact()).GetUserName(), "alice");
  EXPECT_EQ(m.GetUserAgent(), "TestAgent");
  ASSERT_TRUE(reg->Start());
  PString via = reg->GetMIME().GetViaList()[0];
  EXPECT_TRUE(via.Find("SIP/2.0/UDP 127.0.0.1:") == 0) << via;
  EXPECT_TRUE(via.Find(";branch=z9hG4bK") != P_MAX_INDEX) << via;

  // A call leg's requests carry its dialogue and authorise themselves with its credentials.
  owner.dialogMode = true;
  owner.remoteTo = "<sip:bob@127.0.0.1>;tag=theirs";
  owner.auth.SetUsername("alice");
  owner.auth.SetPassword("secret");
  ASSERT_TRUE(owner.auth.Parse("Digest realm=\"r\", nonce=\"n\"", FALSE));
  PSafePtr<SIPTransaction> bye = new SIPTransaction(owner, link.Transport(), SIP_PDU::Method_BYE);
  bye->safeAutoDelete = TRUE;
  EXPECT_EQ(bye->GetURI().AsString(), "sip:bob@127.0.0.1");
  EXPECT_EQ(bye->GetMIME().GetCallID(), "leg-call-id");
  EXPECT_EQ(bye->GetMIME().GetTo(), "<sip:bob@127.0.0.1>;tag=theirs");
  EXPECT_EQ(bye->GetMIME().GetFrom(), "<sip:alice@127.0.0.1>;tag=ours");
  EXPECT_EQ(bye->GetMIME().GetRoute().GetSize(), 1);
  ASSERT_TRUE(bye->Start());
  EXPECT_FALSE(bye->GetMIME().GetAuthorization().IsEmpty());

  PSafePtr<SIPTransaction> notify = new SIPReferNotify(owner, link.Transport(), 200);
  notify->safeAutoDelete = TRUE;
  EXPECT_EQ(notify->GetMIME().GetEvent(), "refer");
  EXPECT_EQ(notify->GetEntityBody(), "SIP/2.0 200 OK\r\n");
  EXPECT_TRUE(notify->GetMIME().GetSubscriptionState().Find("terminated") == 0);
}

TEST(SIPRequests, AckOfFinalAnswers) {
  TestOwner owner;
  owner.remoteTo = "<sip:bob@127.0.0.1>;tag=from2xx";
  RawSipPeer peer;
  Link link(owner, peer.Port());
  PSafePtr<SIPTransaction> invite = NewInvite(owner, link);
  ASSERT_TRUE(invite->Start());
  const SIPMIMEInfo& im = invite->GetMIME();

  SIP_PDU busy(*invite, 486);
  busy.GetMIME().SetTo(im.GetTo() + ";tag=busy");
  SIPAck failAck(owner, *invite, busy);
  EXPECT_EQ(failAck.GetMIME().GetViaList()[0], im.GetViaList()[0])
      << "part of the INVITE transaction";
  EXPECT_EQ(failAck.GetMIME().GetTo(), busy.GetMIME().GetTo());
  EXPECT_EQ(failAck.GetMIME().GetCSeq(), PString(im.GetCSeqIndex()) + " ACK");
  EXPECT_EQ(failAck.GetTransactionID(), invite->GetTransactionIdentifier());

  SIPAck okAck(*invite);
  EXPECT_NE(okAck.GetMIME().GetViaList()[0], im.GetViaList()[0]) << "a new branch";
  EXPECT_EQ(okAck.GetMIME().GetTo(), "<sip:bob@127.0.0.1>;tag=from2xx");
  EXPECT_EQ(okAck.GetMIME().GetCSeq(), PString(im.GetCSeqIndex()) + " ACK");
  EXPECT_EQ(okAck.GetMIME().GetCallID(), im.GetCallID());
  invite->SetTerminated(SIPTransaction::Terminated_Success);
}

}  // namespace
