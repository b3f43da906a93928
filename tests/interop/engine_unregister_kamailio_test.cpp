// The engine ends its registration at kamailio when it closes, whatever form the settings give
// the registrar: a host alone, with 5060 or another port written, a name, a ";" list, each with
// the registrar port setting at 0, 5060 or another port. The registrar listens where the form
// and the setting say the REGISTER goes; after the engine's shut-down (UnInitializeMsg, then the
// engine deleted, as the program ends) it holds no binding of the user.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "interop/support/kamailio_registrar.h"
#include "support/free_ports.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using enginetest::EngineFixture;
using talvox::test::WaitUntil;
using namespace std::chrono_literals;

class EngineUnregisterKamailio : public EngineFixture {
protected:
  void SetUp() override {
    EngineFixture::SetUp();
    SetInt("SIP", "NonInviteTimeout", 4000);
    // RFC 3261's own retransmission timer: with the fixture's quick one a REGISTER that kamailio
    // answers late on a loaded machine goes out twice, and its copy, handled by the registrar's
    // other worker after the unregistration, would make the binding anew.
    SetInt("SIP", "RetryTimeoutMin", 500);
    SetInt("SIP", "RetryTimeoutMax", 4000);
  }
};

// "{P}" and "{Q}" in a text replaced by the ports.
std::string Expand(std::string text, unsigned p, unsigned q) {
  for (const auto& [mark, port] : {std::pair{"{P}", p}, std::pair{"{Q}", q}})
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark))
      text.replace(at, 3, std::to_string(port));
  return text;
}

TEST_F(EngineUnregisterKamailio, EveryAddressFormUnregistersAtShutDown) {
  const struct Row {
    const char* address;  // "SIP"/"SIPRegistrarAddress"
    const char* port;     // "SIP"/"SipRegistrarPort"
    const char* listens;  // where the registrar is
  } rows[] = {
      {"127.0.0.1", "0", "5060"},
      {"127.0.0.1:5060", "0", "5060"},
      {"127.0.0.1:5060", "5060", "5060"},
      {"127.0.0.1:{P}", "0", "{P}"},
      {"127.0.0.1:{P}", "5060", "5060"},
      {"127.0.0.1", "{P}", "{P}"},
      {"127.0.0.1:5060", "{P}", "{P}"},
      {"localhost:{P}", "0", "{P}"},
      {"localhost", "0", "5060"},
      {"127.0.0.1:5060;127.0.0.1:{Q}", "0", "5060"},
      // Nothing listens on {Q}: the next of the list takes the registration.
      {"127.0.0.1:{Q};127.0.0.1:{P}", "0", "{P}"},
      {"127.0.0.1:{Q};127.0.0.1", "0", "5060"},
  };
  for (const Row& row : rows) {
    const unsigned p = talvox::test::FreeUdpPort(), q = talvox::test::FreeUdpPort();
    const std::string address = Expand(row.address, p, q);
    const int portSetting = std::stoi(Expand(row.port, p, q));
    SCOPED_TRACE(address + " port setting " + std::to_string(portSetting));

    interop::KamailioRegistrar registrar;
    interop::KamailioRegistrar::Options options;
    options.port = unsigned(std::stoul(Expand(row.listens, p, q)));
    std::string error;
    ASSERT_TRUE(registrar.Start(options, error)) << error;

    SetAccount(address.c_str(), "alice", "secret");
    SetInt("SIP", "SipRegistrarPort", portSetting);
    talvox::test::TraceCapture trace(3);
    Initialize();
    EXPECT_TRUE(WaitUntil([&] { return registrar.IsBound("alice"); }, 15s)) << registrar.ReadLog();
    ASSERT_TRUE(WaitUntil([&] { return Engine().GetRegistrationState() == 3; }));

    Uninitialize();
    engine_.reset();
    trace.Stop();
    EXPECT_FALSE(registrar.IsBound("alice")) << registrar.DumpLocations() << trace.Text();
    EXPECT_FALSE(trace.Contains("Failed to UNREGISTER")) << trace.Text();
    registrar.Stop();
    window_.Clear();
  }
}

}  // namespace
