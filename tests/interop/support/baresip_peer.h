// baresip (Debian's baresip-core) as the far end of a call on loopback: one account
// "bob" on its own port, answering every call at once, sending a 440 Hz sine (48 kHz, resampled)
// over G.711 and writing what it plays to a file. Commands (such as "/dial <uri>") run once it is
// ready; a quit time makes it hang up and end.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "interop/support/peer_process.h"
#include "support/temp_dir.h"

namespace interop {

class BaresipPeer {
public:
  BaresipPeer();

  unsigned GetPort() const { return port; }
  // Registers bob (password "bobsecret") at a registrar on this loopback port instead of
  // standing alone; calls then go through it.
  void SetRegistrar(unsigned registrarPort) { registrar = registrarPort; }
  std::string AddressOfRecord() const { return "sip:bob@127.0.0.1:" + std::to_string(registrar); }
  std::string Uri() const { return "sip:bob@127.0.0.1:" + std::to_string(port); }

  // Starts it and waits until it is ready. quitAfter: seconds until it hangs up and ends (0:
  // never by itself).
  bool Start(const std::vector<std::string>& commands, unsigned quitAfter, std::string& error);
  void Stop() { process.Stop(); }
  int WaitForEnd(std::chrono::milliseconds limit) { return process.Wait(limit); }
  std::string Log() const { return process.ReadLog(); }
  bool LogContains(const std::string& text) const { return Log().find(text) != std::string::npos; }

private:
  talvox::test::TempDir dir{"baresip"};
  PeerProcess process;
  unsigned port = 0;
  unsigned registrar = 0;
};

}  // namespace interop
