// A kamailio registrar on loopback for the interop tests, with its own database directory,
// control socket and port. Users: alice/secret and bob/bobsecret in domain 127.0.0.1.
#pragma once

#include "interop/support/peer_process.h"

#include <string>

namespace interop {

class KamailioRegistrar {
public:
  struct Options {
    unsigned minExpires = 20;
    unsigned maxExpires = 60;
  };

  // Starts kamailio and waits until it answers OPTIONS. False with error filled otherwise.
  bool Start(const Options& options, std::string& error);
  void Stop() { process.Stop(); }

  unsigned GetPort() const { return port; }
  // Output of "kamcmd ul.dump": the location table with every binding.
  std::string DumpLocations() const;
  std::string ReadLog() const { return process.ReadLog(); }

private:
  TempDir dir;
  PeerProcess process;
  unsigned port = 0;
};

}  // namespace interop
