// The SIP endpoint with a name server that is slow or does not answer, through the stand-in for
// the system's look-up (support/name_stand_in.h), which counts the look-ups of each ".test" name:
// matching a challenge's realm to an address looks nothing up, and no look-up thread waits for
// another look-up, so the names asked for behind a full set of look-up threads are answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opal/manager.h"
#include "ptlib/resolver.h"
#include "sip/raw_sip_peer.h"
#include "sip/recording_endpoint.h"
#include "sip/sipauth.h"
#include "support/fake_stun_server.h"
#include "support/free_ports.h"
#include "support/name_stand_in.h"
#include "support/wait.h"

namespace {

using siptest::RawSipPeer;
using talvox::test::MsSince;
using talvox::test::NameStandIn;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The stand-in answers this program's own look-ups: it is in place before the first.
const bool kStandInLoaded = NameStandIn::LoadIntoThisProgram();

constexpr int kLookUpMs = 1500;  // how long a silent name server takes to fail one look-up

// A loopback address that the manager counts as outside, as a provider's is, so that requests
// to it go through the NAT methods.
constexpr char kOutside[] = "127.0.0.3";

class OutsideManager : public OpalManager {
public:
  BOOL IsLocalAddress(const PIPSocket::Address& ip) const override {
    return ip != PIPSocket::Address(kOutside) && OpalManager::IsLocalAddress(ip);
  }
};

class SipSilentNameServer : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(kStandInLoaded && NameStandIn::IsLoaded())
        << "the stand-in for the name look-ups could not be loaded";
    names_.Clear();
    PNameResolver::Instance().ForgetAll();
    endpoint = new siptest::RecordingEndPoint(manager);
    ep = PSafePtr<siptest::RecordingEndPoint>(endpoint, PSafeReference);
    endpoint->SetRetryTimeoutMin(PTimeInterval(200));
    endpoint->SetRetryTimeoutMax(PTimeInterval(400));
    endpoint->SetNonInviteTimeout(PTimeInterval(4000));
    ASSERT_TRUE(endpoint->StartListener(
        OpalTransportAddress("udp$127.0.0.1", talvox::test::FreeUdpPort())));
  }
  void TearDown() override {
    manager.DetachEndPoint(endpoint);
    WaitUntil([&] { return endpoint->GetTransactionCount() == 0; }, 5000ms);
    ep = nullptr;
  }

  NameStandIn& names_ = NameStandIn::InThisProgram();
  OutsideManager manager;
  siptest::RecordingEndPoint* endpoint = nullptr;
  PSafePtr<siptest::RecordingEndPoint> ep;
};

// The answers of two look-ups: while the work of the first is under way (a call's request being
// sent, a call being released), the second is handed on all the same; the endpoint's shut-down
// waits for the first to end.
TEST_F(SipSilentNameServer, AnAnswerIsHandedOnWhileAnothersWorkGoesOn) {
  const std::string first = "first.handed.test";
  const std::string second = "second.handed.test";
  names_.Answer(first, "127.0.0.1");
  names_.Answer(second, "127.0.0.1");
  const WORD port = talvox::test::FreeUdpPort();
  auto at = [port](const std::string& name) {
    return OpalTransportAddress(PString(name.c_str()), port, "udp");
  };

  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<bool> firstAtWork{false};
  std::atomic<bool> firstDone{false};
  std::atomic<bool> secondHandedOn{false};
  OpalTransportAddress found;
  ASSERT_EQ(endpoint->FindTargetAddress(
                at(first), found,
                [&](SIPEndPoint&, bool, const OpalTransportAddress&) {
                  firstAtWork = true;
                  std::unique_lock<std::mutex> lock(mutex);
                  released.wait(lock, [&] { return release; });
                  firstDone = true;
                },
                SIPEndPoint::WithoutNatMethods),
            SIPEndPoint::TargetLater);
  ASSERT_TRUE(WaitUntil([&] { return firstAtWork.load(); }));
  ASSERT_EQ(endpoint->FindTargetAddress(
                at(second), found,
                [&](SIPEndPoint&, bool ok, const OpalTransportAddress&) { secondHandedOn = ok; },
                SIPEndPoint::WithoutNatMethods),
            SIPEndPoint::TargetLater);
  EXPECT_TRUE(WaitUntil([&] { return secondHandedOn.load(); }))
      << "the second answer waited for the first one's work";

  std::atomic<bool> down{false};
  std::thread shutDown([&] {
    endpoint->ShutDown();
    down = true;
  });
  // Nothing happens for a while: the shut-down waits for the work under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(down.load()) << "the shut-down did not wait for the answer being handed on";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  shutDown.join();
  EXPECT_TRUE(firstDone.load());
}

// A registration whose realm is its registrar's name, the answer for that name gone and the name
// server silent: a challenge whose realm is the registrar's address finds the registration's
// credentials at once, by the address its registration found; another address finds none, just
// as fast. Nothing is looked up: this is what a transport's read thread does with a challenge.
TEST_F(SipSilentNameServer, ARealmMatchesItsRegistrarsAddressWithoutALookUp) {
  const std::string name = "registrar.realm.test";
  names_.Answer(name, "127.0.0.1");
  RawSipPeer registrar([&name](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
    if (request.GetMIME().GetAuthorization().IsEmpty())
      peer.Answer(request, port, 401,
                  "WWW-Authenticate: Digest realm=\"" + name + "\", nonce=\"n-1\"\r\n");
    else
      peer.Answer(request, port, 200, "Expires: 60\r\n");
  });
  ASSERT_TRUE(endpoint->Register(PString(name.c_str()) + ":" + PString(registrar.Port()), "alice",
                                 "alice-auth", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return endpoint->GetRegistrations().GetRegistrationsCount() == 1; }));
  PNameResolver::Instance().ForgetAll();
  names_.Silent(name, 3 * kLookUpMs);

  const struct Row {
    const char* realm;
    bool found;
  } rows[] = {{"127.0.0.1", true}, {"[127.0.0.1]", true}, {"127.0.0.2", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.realm);
    SIPAuthentication copy;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(endpoint->GetAuthentication(row.realm, copy), row.found);
    EXPECT_LT(MsSince(start), kLookUpMs / 3) << "the realm was matched after a look-up";
    if (row.found) {
      EXPECT_EQ(copy.GetUsername(), "alice-auth");
    }
  }
  EXPECT_EQ(names_.LookUps(name), 1u);
}

// As many registrations as there are look-up threads, each to a registrar outside named by a name
// the name server answers a while later, and the STUN server's name asked for behind them, while
// every look-up thread is busy. When those answers come, the NAT methods, which wait for the STUN
// server's name, are asked off the look-up threads: these go free for the STUN server's name, and
// every REGISTER leaves, with the address the STUN server maps to.
TEST_F(SipSilentNameServer, LookUpThreadsNeverWaitForTheNatMethodsLookUp) {
  talvox::test::FakeStunServer stun;
  ASSERT_TRUE(stun.Ok());
  talvox::test::NatModel nat;
  nat.mapping = talvox::test::NatModel::Fixed;
  stun.SetModel(nat);
  RawSipPeer registrar(
      [](RawSipPeer& peer, const SIP_PDU& request, WORD port) {
        peer.Answer(request, port, 200,
                    "Contact: " + request.GetMIME().GetContact().str() + ";expires=60\r\n");
      },
      kOutside);

  std::vector<std::string> names;
  for (size_t i = 1; i <= PNameResolver::kMaxLookUps; ++i)
    names.push_back("r" + std::to_string(i) + ".busy.test");
  for (const std::string& name : names) {
    names_.Answer(name, kOutside, 1000);
    ASSERT_TRUE(endpoint->Register(PString(name.c_str()) + ":" + PString(registrar.Port()), "alice",
                                   "alice", "pw", "", 60));
  }
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& name : names)
      if (names_.LookUps(name) != 1)
        return false;
    return true;
  }));
  const std::string server = "stun.busy.test";
  names_.Answer(server, "127.0.0.1");
  ASSERT_TRUE(manager.SetSTUNServer(PString(server.c_str()) + ":" + PString(stun.Port())));

  EXPECT_TRUE(WaitUntil([&] {
    return registrar.Requests(SIP_PDU::Method_REGISTER) == PNameResolver::kMaxLookUps;
  })) << registrar.Requests(SIP_PDU::Method_REGISTER)
      << " REGISTERs left";
  for (const SIP_PDU& request : registrar.DistinctRequests(SIP_PDU::Method_REGISTER))
    EXPECT_EQ(SIPURL(request.GetMIME().GetContact()).GetHostName(),
              PString(talvox::test::kMappedIP))
        << request.GetMIME().GetContact();
  EXPECT_EQ(names_.LookUps(server), 1u);
}

}  // namespace
