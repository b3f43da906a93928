// Registration from a desktop with several addresses (support/desktop_network.h: a LAN card
// whose far end is another namespace, an idle container bridge with Docker's masquerading rule,
// a VPN's link), against a scripted registrar at the far end: the REGISTER leaves once, from the
// interface routed to the registrar, and its Contact names that interface; a refresh keeps it;
// a new attempt after the routing table came to pick another interface leaves from that one and
// ends the binding made on the old one; a registrar the host has no route to is reported as such.
// The program runs in a network of its own.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "opal/manager.h"
#include "sip/raw_sip_peer.h"
#include "sip/recording_endpoint.h"
#include "support/desktop_network.h"
#include "support/own_network.h"
#include "support/wait.h"

namespace {

using siptest::RawSipPeer;
using talvox::test::DesktopNetwork;
using talvox::test::WaitUntil;

::testing::Environment* const ownNetwork =
    ::testing::AddGlobalTestEnvironment(new talvox::test::NetworkOfItsOwn(/*netnsFolder=*/true));

// What a registrar saw of one REGISTER transaction (its first copy).
struct Seen {
  std::string via;                    // the top Via's host
  std::vector<std::string> contacts;  // the Contact entries as written
  unsigned expires = 0;
};

std::string Branch(const SIP_PDU& request) {
  const PString via = request.GetMIME().GetViaList()[0];
  const PINDEX at = via.Find("branch=");
  return at == P_MAX_INDEX ? std::string() : via.Mid(at + 7).str();
}

class RegistrationInterfacesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(network.Error(), "");
    endpoint = new siptest::RecordingEndPoint(manager);
    ep = PSafePtr<siptest::RecordingEndPoint>(endpoint, PSafeReference);
    endpoint->SetRetryTimeoutMin(PTimeInterval(50));
    endpoint->SetRetryTimeoutMax(PTimeInterval(200));
    endpoint->SetNonInviteTimeout(PTimeInterval(1000));
    endpoint->SetPduCleanUpTimeout(PTimeInterval(200));
    // Every interface, as the program listens.
    ASSERT_TRUE(
        endpoint->StartListener(OpalTransportAddress("udp$*", talvox::test::FreeUdpPort())));
    // A registrar at the far end that accepts every REGISTER, listing the Contacts it was given.
    ASSERT_TRUE(network.RunInFarEnd([&] {
      registrar = std::make_unique<RawSipPeer>(
          [](RawSipPeer& p, const SIP_PDU& request, WORD from) {
            if (request.GetMethod() != SIP_PDU::Method_REGISTER)
              return;
            SIP_PDU ok(request, 200);
            ok.GetMIME().SetContact(request.GetMIME().GetContact());
            ok.GetMIME().SetExpires(request.GetMIME().GetExpires(60));
            p.SendTo(request.GetViaAddress().GetHost(), from, ok.Build().str());
          },
          DesktopNetwork::kFarEnd);
    }));
  }
  void TearDown() override {
    manager.DetachEndPoint(endpoint);
    WaitUntil([&] { return endpoint->GetTransactionCount() == 0; });
    ep = nullptr;
  }

  PString Registrar() const { return registrar->HostPort(); }
  // The REGISTER transactions the registrar saw, in order, each once.
  std::vector<Seen> Registers() {
    std::set<std::string> branches;
    std::vector<Seen> seen;
    for (const SIP_PDU& request : registrar->Messages(SIP_PDU::Method_REGISTER)) {
      if (!branches.insert(Branch(request)).second)
        continue;
      Seen s;
      s.via = request.GetViaAddress().GetHost().str();
      for (const PString& contact : request.GetMIME().GetContactList())
        s.contacts.push_back(contact.str());
      s.expires = request.GetMIME().GetExpires(0);
      seen.push_back(s);
    }
    return seen;
  }
  bool Registered() {
    PSafePtr<SIPInfo> info = endpoint->GetRegistrations().FindSIPInfoByUrl(
        "alice@" + Registrar(), SIP_PDU::Method_REGISTER, TRUE);
    return !info.IsNULL();
  }
  // "host" of a Contact entry "<sip:user@host:port>...".
  static std::string ContactHost(const std::string& contact) {
    return SIPURL(PString(contact)).GetHostName().str();
  }

  DesktopNetwork network;
  OpalManager manager;
  siptest::RecordingEndPoint* endpoint = nullptr;
  PSafePtr<siptest::RecordingEndPoint> ep;
  std::unique_ptr<RawSipPeer> registrar;
};

TEST_F(RegistrationInterfacesTest, OneRegisterFromTheRoutedInterfaceAndItsRefreshKeepsIt) {
  ASSERT_TRUE(endpoint->Register(Registrar(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return Registered(); }));
  // Room for a copy sent from another interface to arrive.
  WaitUntil([] { return false; }, std::chrono::milliseconds(1000));
  std::vector<Seen> seen = Registers();
  ASSERT_EQ(seen.size(), 1u) << "REGISTER transactions at the registrar";
  EXPECT_EQ(seen[0].via, DesktopNetwork::kLan);
  ASSERT_EQ(seen[0].contacts.size(), 1u);
  EXPECT_EQ(ContactHost(seen[0].contacts[0]), DesktopNetwork::kLan);

  endpoint->RefreshRegistrations(TRUE);
  ASSERT_TRUE(WaitUntil([&] { return Registers().size() == 2; }));
  seen = Registers();
  EXPECT_EQ(seen[1].via, DesktopNetwork::kLan);
  EXPECT_EQ(seen[1].contacts, seen[0].contacts) << "the refresh renews the same binding";
}

// The VPN comes up and carries the way to the registrar: the refresh, which keeps its binding,
// leaves from the LAN address and is dropped at the VPN's far side. The next attempt leaves from
// the VPN's address, with its Contact there, and ends the binding of the LAN address; the
// unregistration then ends the new one alone.
TEST_F(RegistrationInterfacesTest, ANewAttemptMovesToTheRoutedInterfaceAndEndsTheOldBinding) {
  ASSERT_TRUE(endpoint->Register(Registrar(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return Registered(); }));
  const std::string lanContact = Registers().at(0).contacts.at(0);

  ASSERT_EQ(network.RouteFarEndThroughVpn(), "");
  endpoint->ClearEvents();
  endpoint->RefreshRegistrations(TRUE);
  ASSERT_TRUE(WaitUntil([&] { return !endpoint->Events().empty(); }))
      << "the refresh's failure is reported";
  EXPECT_EQ(endpoint->Events().at(0).rfind("failed ", 0), 0u) << endpoint->Events().at(0);
  EXPECT_EQ(Registers().size(), 1u) << "the refresh arrived";

  ASSERT_TRUE(endpoint->Register(Registrar(), "alice", "alice", "pw", "", 60));
  ASSERT_TRUE(WaitUntil([&] { return Registered(); }));
  std::vector<Seen> seen = Registers();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].via, DesktopNetwork::kVpn);
  ASSERT_EQ(seen[1].contacts.size(), 2u);
  EXPECT_EQ(ContactHost(seen[1].contacts[0]), DesktopNetwork::kVpn);
  EXPECT_EQ(seen[1].contacts[1], lanContact + ";expires=0") << "the old binding ends";

  ASSERT_TRUE(endpoint->Unregister(Registrar(), "alice"));
  ASSERT_TRUE(WaitUntil([&] { return Registers().size() == 3; }));
  seen = Registers();
  EXPECT_EQ(seen[2].via, DesktopNetwork::kVpn);
  EXPECT_EQ(seen[2].expires, 0u);
  EXPECT_EQ(seen[2].contacts, std::vector<std::string>{seen[1].contacts[0]});
}

TEST_F(RegistrationInterfacesTest, ARegistrarWithoutARouteIsReportedAtOnce) {
  const PString host = PString(DesktopNetwork::kNoRoute) + ":5060";
  endpoint->Register(host, "alice", "alice", "pw", "", 60);
  ASSERT_TRUE(
      WaitUntil([&] { return !endpoint->Events().empty(); }, std::chrono::milliseconds(1000)));
  EXPECT_EQ(endpoint->Events().at(0),
            "failed " + std::string(DesktopNetwork::kNoRoute) + " alice 704 1");
}

}  // namespace
