// Client transactions against sipp as a real UAS on loopback: one that answers late, one that
// answers only after retransmissions (and twice), one that never answers, and one that rings and
// then refuses an INVITE (which we acknowledge). sipp must start: a missing sipp fails the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interop/support/sipp_peer.h"
#include "opal/manager.h"
#include "sip/sipep.h"
#include "sip/siprequests.h"

namespace {

using Clock = std::chrono::steady_clock;

// The search resumes one character past each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t CountOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
    ++n;
  return n;
}

// A call leg's stand-in for the INVITE case: the endpoint's timing and dictionary (so its read
// thread finds the transaction), a fixed dialogue, and the responses it is given.
class Leg : public PSafeObject, public SIPTransactionOwner {
public:
  // The port is the one sipp answers on; GetDialog uses this URI both as request URI and in the To
  // header.
  Leg(SIPEndPoint& ep, unsigned port)
      : endpoint(ep), target("sip:uas@127.0.0.1:" + std::to_string(port)) {}
  PSafeObject& GetTransactionOwnerObject() override { return *this; }
  PTimeInterval GetRetryTimeoutMin() const override { return endpoint.GetRetryTimeoutMin(); }
  PTimeInterval GetRetryTimeoutMax() const override { return endpoint.GetRetryTimeoutMax(); }
  unsigned GetMaxRetries() const override { return endpoint.GetMaxRetries(); }
  PTimeInterval GetNonInviteTimeout() const override { return endpoint.GetNonInviteTimeout(); }
  PTimeInterval GetInviteTimeout() const override { return endpoint.GetInviteTimeout(); }
  PTimeInterval GetPduCleanUpTimeout() const override { return endpoint.GetPduCleanUpTimeout(); }
  unsigned GetNextCSeq() override { return endpoint.GetNextCSeq(); }
  PString GetUserAgent() const override { return endpoint.GetUserAgent(); }
  SIPURL GetContactURL(const OpalTransport& t, const PString& user) override {
    return endpoint.GetContactURL(t, user);
  }
  SIPURL GetRegisteredPartyName(const PString& host) override {
    return endpoint.GetRegisteredPartyName(host);
  }
  // Adding and removing both go to the endpoint's own table, so a response arriving there is
  // matched to this leg's transaction and the entry goes away again when it ends.
  BOOL AddTransaction(SIPTransaction& t) override { return endpoint.AddTransaction(t); }
  void RemoveTransaction(SIPTransaction& t) override { endpoint.RemoveTransaction(t); }
  // Keeps each status code in order of arrival and a copy of the latest response, from which the
  // test builds its ACK. The mutex covers both, because the callback and the test body can run on
  // different threads.
  void OnReceivedResponse(SIPTransaction&, SIP_PDU& response) override {
    std::lock_guard<std::mutex> lock(mutex);
    responses.push_back(response.GetStatusCode());
    last = response;
  }
  void OnTransactionFailed(SIPTransaction&) override { ++failures; }
  // The To header has no tag, as no dialogue exists before the far end answers. The call ID and
  // From tag are constants, so a leg serves for a single INVITE.
  BOOL GetDialog(Dialog& dialog) const override {
    dialog.requestURI = target;
    dialog.from = "<sip:alice@127.0.0.1>;tag=leg1";
    dialog.to = "<" + target.AsString() + ">";
    dialog.callID = "sipp-invite-1@127.0.0.1";
    dialog.localUser = "alice";
    return TRUE;
  }

  SIPEndPoint& endpoint;
  SIPURL target;
  std::mutex mutex;
  std::vector<int> responses;
  SIP_PDU last;
  std::atomic<int> failures{0};
};

// Gives each test its own manager, endpoint and sipp. A test starts sipp, then calls Connect, then
// creates its transaction, since each step uses what the one before set up. The manager is
// declared first and so is destroyed last, after the transport pointer and sipp.
class SippTransaction : public ::testing::Test {
protected:
  void SetUp() override {
    endpoint = new SIPEndPoint(manager);
    // Retransmission gaps start at 100 ms and double up to 400 ms. Twenty retries would last until
    // 7.5 s, so with these settings the 6 s limit comes first; a test that wants the retries to
    // run out must lower their number.
    endpoint->SetRetryTimeoutMin(PTimeInterval(100));
    endpoint->SetRetryTimeoutMax(PTimeInterval(400));
    endpoint->SetMaxRetries(20);
    endpoint->SetNonInviteTimeout(PTimeInterval(0, 6));
    endpoint->SetInviteTimeout(PTimeInterval(0, 6));
    endpoint->SetPduCleanUpTimeout(PTimeInterval(200));
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT, so the transport may never have been created. It
    // is released while the endpoint is still attached to the manager.
    if (!transport.IsNULL())
      endpoint->ReleaseTransport(transport);
    manager.DetachEndPoint(endpoint);
  }
  // A failed ASSERT leaves only this function, not the test, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Connect() {
    transport =
        endpoint->CreateTransport(OpalTransportAddress("udp$127.0.0.1", WORD(sipp.Port())), FALSE);
    ASSERT_FALSE(transport.IsNULL());
  }
  // Dereferences the transport, so Connect must have succeeded. The transaction is held through a
  // safe pointer with safeAutoDelete set; tests do not delete it themselves.
  PSafePtr<SIPTransaction> Options() {
    PSafePtr<SIPTransaction> t = new SIPOptions(
        *endpoint, *transport, SIPURL("sip:uas@127.0.0.1:" + std::to_string(sipp.Port())));
    t->safeAutoDelete = TRUE;
    return t;
  }

  OpalManager manager;
  SIPEndPoint* endpoint = nullptr;
  interop::SippPeer sipp;
  PSafePtr<OpalTransport> transport;
};

TEST_F(SippTransaction, LateAnswerEndsRetransmissions) {
  std::string error;
  ASSERT_TRUE(sipp.Start(interop::SippPeer::Scenario("uas_answer_late.xml"), {}, error)) << error;
  ASSERT_NO_FATAL_FAILURE(Connect());
  PSafePtr<SIPTransaction> t = Options();
  auto start = Clock::now();
  ASSERT_TRUE(t->Start());
  EXPECT_TRUE(t->WaitForCompletion());
  long ms =
      long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  // The answer is due at 1.2 s; the bound leaves 100 ms of slack for timers.
  EXPECT_GE(ms, 1100);
  // Copies at 0, 0.1, 0.3, 0.7 and 1.1 s before the answer at 1.2 s.
  unsigned retransmissions = t->GetRetransmissions();
  // Four retransmissions are expected; one more or less is accepted because the timers of two
  // processes are involved.
  EXPECT_GE(retransmissions, 3u);
  EXPECT_LE(retransmissions, 5u);
  // Longer than the largest gap of 400 ms, so a retransmission timer still running would fire
  // within this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(t->GetRetransmissions(), retransmissions) << "nothing more after the answer";
  EXPECT_EQ(t->GetState(), SIPTransaction::Terminated_Success);
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors();
}

TEST_F(SippTransaction, AnswerAfterRetransmissionsRepeatAbsorbed) {
  std::string error;
  ASSERT_TRUE(
      sipp.Start(interop::SippPeer::Scenario("uas_answer_after_retransmissions.xml"), {}, error))
      << error;
  ASSERT_NO_FATAL_FAILURE(Connect());
  PSafePtr<SIPTransaction> t = Options();
  ASSERT_TRUE(t->Start());
  EXPECT_TRUE(t->WaitForCompletion());
  // Copies at 0, 0.1 and 0.3 s, the answer at 0.45 s; the next copy would have gone at 0.7 s.
  unsigned retransmissions = t->GetRetransmissions();
  // Two are expected, again with one either way for timing.
  EXPECT_GE(retransmissions, 1u);
  EXPECT_LE(retransmissions, 3u);
  // Waiting for sipp to end comes before the counts and the state check, so that its repeated 200
  // has been sent and its message log is finished.
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors();
  EXPECT_EQ(t->GetRetransmissions(), retransmissions) << "nothing more after the answer";
  std::string messages = sipp.Messages();
  // The pattern matches the request line but not the CSeq header, where the method comes last.
  // With two retransmissions, three copies must be logged.
  EXPECT_EQ(CountOf(messages, "OPTIONS sip:uas@127.0.0.1"), retransmissions + 1) << messages;
  EXPECT_EQ(CountOf(messages, "SIP/2.0 200 OK"), 2u);
  EXPECT_EQ(t->GetState(), SIPTransaction::Terminated_Success)
      << "the repeated 200 changed nothing";
}

TEST_F(SippTransaction, NeverAnsweredRunsOutOfRetransmissions) {
  // With four retries the copies go out at 0, 0.1, 0.3, 0.7 and 1.1 s, far from the 6 s limit, so
  // the transaction ends by its retry count and not by its timeout.
  endpoint->SetMaxRetries(4);
  std::string error;
  ASSERT_TRUE(sipp.Start(interop::SippPeer::Scenario("uas_never_answer.xml"), {}, error)) << error;
  ASSERT_NO_FATAL_FAILURE(Connect());
  PSafePtr<SIPTransaction> t = Options();
  ASSERT_TRUE(t->Start());
  EXPECT_FALSE(t->WaitForCompletion());
  EXPECT_EQ(t->GetState(), SIPTransaction::Terminated_RetriesExceeded);
  // The endpoint has dropped the transaction from its table although t still refers to it.
  EXPECT_EQ(endpoint->GetTransactionCount(), 0);
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors();
  // The request and its four retransmissions, all the same.
  EXPECT_EQ(CountOf(sipp.Messages(), "OPTIONS sip:uas@127.0.0.1"), 5u);
}

TEST_F(SippTransaction, InviteRingsThenBusyAndIsAcknowledged) {
  std::string error;
  ASSERT_TRUE(sipp.Start(interop::SippPeer::Scenario("uas_ring_then_busy.xml"), {}, error))
      << error;
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Declared before the INVITE, which refers to it as its owner, so this pointer is released after
  // the INVITE's.
  PSafePtr<Leg> leg = new Leg(*endpoint, sipp.Port());
  leg->safeAutoDelete = TRUE;
  PSafePtr<SIPTransaction> invite = new SIPInvite(*leg, *transport);
  invite->safeAutoDelete = TRUE;
  ASSERT_TRUE(invite->Start());
  EXPECT_TRUE(invite->WaitForCompletion()) << "a final answer completes it";
  {
    std::lock_guard<std::mutex> lock(leg->mutex);
    // Compares the whole list, so a missing, repeated or reordered response fails here.
    ASSERT_EQ(leg->responses, (std::vector<int>{180, 486}));
    // The ACK takes its details from the INVITE and the final response, and is written straight to
    // the transport between the INVITE's own addresses, with no transaction of its own.
    SIPAck ack(*endpoint, *invite, leg->last);
    EXPECT_TRUE(ack.WriteTo(*transport, invite->GetRemoteAddress(), invite->GetLocalAddress()));
  }
  // The first retransmission is due after 100 ms, so the 180 has to arrive before that.
  EXPECT_EQ(invite->GetRetransmissions(), 0u) << "ringing stops the INVITE's retransmissions";
  EXPECT_EQ(sipp.WaitForEnd(std::chrono::seconds(20)), 0) << sipp.Errors();
  // A refusal is still an answer: the 486 reaches the owner as a response, not as a failed
  // transaction.
  EXPECT_EQ(leg->failures, 0);
}

}  // namespace
