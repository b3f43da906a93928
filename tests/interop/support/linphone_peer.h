// linphonec (Debian's linphone-cli) as the far end of a call on loopback: SIP on its own UDP
// port, no registrar, IPv4 only, no video, its sound card replaced by files ("soundcard use
// files"): it plays a WAV file into every call and records what it receives into another, and
// answers calls at once. It is driven through its standard input, a FIFO the peer keeps open.
//
// linphonec needs a writable home: without the folder of its call database
// ($HOME/.local/share/linphone) it stops at start-up before it opens any SIP port; each peer has
// a home of its own in a temporary folder. Its recordings claim 44 bytes more data than they
// hold (interop::ReadSamples reads them all the same).
#pragma once

#include <string>

#include "interop/support/peer_process.h"
#include "support/temp_dir.h"

namespace interop {

class LinphonePeer {
public:
  LinphonePeer();
  ~LinphonePeer();
  LinphonePeer(const LinphonePeer&) = delete;
  LinphonePeer& operator=(const LinphonePeer&) = delete;

  // Starts it with `play` as its microphone and `record` as its speaker, and waits until its
  // SIP port answers. False with error otherwise.
  bool Start(const std::string& play, const std::string& record, std::string& error);
  void Stop();

  // A command line for linphonec ("terminate", "call <uri>" ...).
  bool Command(const std::string& line);

  unsigned GetPort() const { return port_; }
  std::string Uri() const { return "sip:linphone@127.0.0.1:" + std::to_string(port_); }
  std::string Log() const;
  bool LogContains(const std::string& text) const { return Log().find(text) != std::string::npos; }

private:
  talvox::test::TempDir dir_{"linphone"};
  PeerProcess process_;
  unsigned port_ = 0;
  int commands_ = -1;  // the writing end of the FIFO
};

}  // namespace interop
