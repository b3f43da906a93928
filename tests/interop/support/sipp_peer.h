// sipp running one scenario on 127.0.0.1 for the interop tests: as a server (a scripted
// registrar or UAS on its own port, ready once its socket is bound) or as a client sent to an
// address of the test's. It logs every message it handles, so a test can read what sipp received.
// A scenario given as text may hold [name] place holders, filled from keys.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "interop/support/peer_process.h"
#include "sip/sippdu.h"
#include "support/temp_dir.h"

namespace interop {

class SippPeer {
public:
  // A scenario file of tests/interop/sipp/.
  static std::string Scenario(const std::string& name);

  // How many calls the scenario runs (1 unless set) and how many it starts per second.
  void SetCalls(unsigned count, unsigned perSecond) {
    calls_ = count;
    rate_ = perSecond;
  }

  // Starts sipp on a free port with the scenario file and further arguments (-key ..., a remote
  // address for a client). A server is started once its port is bound; false with error filled
  // when sipp is missing, ends at once or does not bind.
  bool Start(const std::string& scenarioFile, const std::vector<std::string>& extra,
             std::string& error, bool server = true);
  // The same with a scenario of the test's own, as text.
  bool StartText(const std::string& scenario, const std::vector<std::string>& extra,
                 std::string& error, bool server = true);
  // A scenario as text with its [name] place holders filled from keys, as the far end of a call:
  // a callee listening on its port, or a caller sent to target ("127.0.0.1:5060"). `extra`:
  // further sipp arguments (such as "-l", "1").
  bool StartCallee(const std::string& scenario, const std::map<std::string, std::string>& keys,
                   std::string& error, const std::vector<std::string>& extra = {});
  bool StartCaller(const std::string& scenario, const std::map<std::string, std::string>& keys,
                   const std::string& target, std::string& error,
                   const std::vector<std::string>& extra = {});

  // sipp ends by itself once its scenario is through: its exit status, -1 when it did not end
  // within the limit.
  int WaitForEnd(std::chrono::milliseconds limit) { return process_.Wait(limit); }

  unsigned Port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // The message trace, sipp's error file and its output.
  std::string Messages() const;
  std::string Errors() const;
  // The messages sipp received, in order.
  std::vector<SIP_PDU> Received() const;
  // sipp's own running totals, by the names of its statistics file ("SuccessfulCall(C)",
  // "FailedCall(C)", "OutOfCallMsgs(C)", ...), as its last dump gave them: the final ones once
  // it has ended (WaitForEnd). Empty when it wrote none.
  std::map<std::string, long> Totals() const;

private:
  talvox::test::TempDir dir_{"sipp"};
  PeerProcess process_;
  unsigned port_ = 0;
  unsigned calls_ = 1;
  unsigned rate_ = 10;
};

}  // namespace interop
