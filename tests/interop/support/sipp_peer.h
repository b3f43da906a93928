// sipp as the far end of a call on loopback: a scenario given as text, with [name] place holders
// filled from the keys, run once as a caller (towards a target) or as a callee (listening).
// sipp checks the messages it expects itself; its exit status says whether the scenario went
// through, and its message log keeps what it received.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "interop/support/peer_process.h"

namespace interop {

class SippPeer {
public:
  SippPeer();

  unsigned GetPort() const { return port; }
  // How many calls the scenario runs (1 unless set) and how many it starts per second.
  void SetCalls(unsigned count, unsigned perSecond) {
    calls = count;
    rate = perSecond;
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port); }

  // Callee: sipp listens on its port; true once its socket is bound.
  bool StartCallee(const std::string& scenario, const std::map<std::string, std::string>& keys,
                   std::string& error);
  // Caller: sipp sends to target ("127.0.0.1:5060").
  bool StartCaller(const std::string& scenario, const std::map<std::string, std::string>& keys,
                   const std::string& target, std::string& error);
  // sipp's exit status once it ended (0: the scenario went through), -1 when it did not end in
  // time.
  int WaitForEnd(std::chrono::milliseconds limit) { return process.Wait(limit); }
  // Why it failed: its error log and output.
  std::string Errors() const;
  // The text of every message sipp received.
  std::string Messages() const;

private:
  bool Start(const std::string& scenario, const std::map<std::string, std::string>& keys,
             const std::vector<std::string>& extra, std::string& error);

  TempDir dir;
  PeerProcess process;
  unsigned port = 0;
  unsigned calls = 1;
  unsigned rate = 10;
};

}  // namespace interop
