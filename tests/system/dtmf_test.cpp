// Keys pressed at the far end reach the running program: from baresip by RFC 2833 events (its
// call through kamailio, answered automatically) and from a sipp caller by SIP INFO in both
// bodies (answered over the control socket). The program writes one trace line per key
// received, the key itself hidden as "*".
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "interop/support/sipp_peer.h"
#include "interop/support/sipp_scenarios.h"
#include "interop/support/tone_check.h"
#include "support/free_ports.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"

namespace {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

// How the keys travel, and the line the program writes for each key it receives.
struct DtmfRow {
  const char* name;
  const char* infoType;  // nullptr: RFC 2833 events from baresip
  const char* received;
};

void PrintTo(const DtmfRow& row, std::ostream* out) {
  *out << row.name;
}

const std::vector<std::string> kKeys = {"1", "5", "9", "#"};

class Dtmf : public ::testing::TestWithParam<DtmfRow> {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(registrar.Start({}, error)) << error;
    ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
    talvox.SetBoolean("Main", "AutoAnswer", true);
    ASSERT_TRUE(talvox.Start(error)) << error;
    ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();
  }
  // The program's SIP port, from its binding at the registrar.
  std::string ProgramAddress() const {
    const std::string dump = registrar.DumpLocations();
    const std::string mark = "sip:alice@127.0.0.1:";
    const size_t at = dump.find(mark);
    if (at == std::string::npos)
      return std::string();
    const size_t from = at + mark.size();
    size_t end = from;
    while (end < dump.size() && std::isdigit(static_cast<unsigned char>(dump[end])))
      ++end;
    return "127.0.0.1:" + dump.substr(from, end - from);
  }

  interop::KamailioRegistrar registrar;
  systest::TalvoxInstance talvox{"dtmf"};
};

TEST_P(Dtmf, EveryKeyIsTracedHidden) {
  const DtmfRow& row = GetParam();
  std::string error;
  interop::BaresipPeer bob;
  interop::SippPeer sipp;
  if (row.infoType == nullptr) {
    ASSERT_TRUE(interop::WriteTone(talvox.File("bob.wav"), 1300, 10));
    interop::BaresipPeer::Options options;
    options.registrarPort = registrar.GetPort();
    options.source = talvox.File("bob.wav");
    ASSERT_TRUE(bob.Start(options, error)) << error;
    ASSERT_TRUE(WaitUntil([&] { return registrar.IsBound("bob"); }, 15s)) << bob.Log();
    bob.Command("dial", "sip:alice@127.0.0.1:" + std::to_string(registrar.GetPort()));
    ASSERT_TRUE(WaitUntil([&] { return bob.LogContains("Call established"); }, 15s))
        << talvox.Trace() << bob.Log();
    for (size_t i = 0; i < kKeys.size(); ++i) {
      bob.Command("sndcode", kKeys[i]);
      // One key at a time: each is an event of its own on the wire.
      ASSERT_TRUE(WaitUntil([&] { return talvox.Count(row.received) == i + 1; }, 10s))
          << talvox.Trace() << bob.Log();
    }
    bob.Command("hangup");
  } else {
    std::string middle;
    int cseq = 2;
    for (const std::string& key : kKeys) {
      const std::string body = std::string(row.infoType) == "application/dtmf-relay"
                                   ? "Signal=" + key + "\nDuration=160\n"
                                   : key;
      middle += interop::SippInfo(cseq++, row.infoType, body, 200);
    }
    middle +=
        interop::SippRequest("BYE", cseq, interop::kSippTaggedTo, "      Content-Length: 0\n") +
        "  <recv response=\"200\"/>\n";
    const std::string address = ProgramAddress();
    ASSERT_NE(address, "") << registrar.DumpLocations();
    ASSERT_TRUE(sipp.StartCaller(interop::SippCallerScenario("", middle),
                                 {{"rtp", std::to_string(talvox::test::FreeUdpPort())}}, address,
                                 error))
        << error;
    // Not from the registrar: it rings until answered by its token.
    ASSERT_TRUE(WaitUntil([&] { return !talvox.IncomingToken(1).empty(); }, 15s))
        << talvox.Trace() << sipp.Errors();
    ASSERT_EQ(talvox.Send("ANSWER " + talvox.IncomingToken(1)), "0");
    EXPECT_EQ(sipp.WaitForEnd(20s), 0) << sipp.Errors() << talvox.Trace();
  }
  ASSERT_TRUE(talvox.WaitTraced("Cleared call with")) << talvox.Trace();
  EXPECT_EQ(talvox.Count(row.received), kKeys.size()) << talvox.Trace();
  for (const std::string& key : kKeys) {
    std::string shown = row.received;
    shown.replace(shown.find('*'), 1, key);
    EXPECT_FALSE(talvox.Traced(shown)) << shown;
  }
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

INSTANTIATE_TEST_SUITE_P(Keys, Dtmf,
                         ::testing::Values(DtmfRow{"Rfc2833FromBaresip", nullptr,
                                                   "User input tone '*'"},
                                           DtmfRow{"InfoDtmfRelayFromSipp",
                                                   "application/dtmf-relay", "User input tone '*'"},
                                           DtmfRow{"InfoDtmfFromSipp", "application/dtmf",
                                                   "Received UserInput from remote party: '*'"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
