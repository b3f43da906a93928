// A kamailio registrar on loopback for the interop tests, with its own database directory,
// control socket and port (or at another address, in a network namespace of the test's).
// Users: alice/secret and bob/bobsecret in domain 127.0.0.1.
#pragma once

#include "interop/support/peer_process.h"
#include "support/temp_dir.h"

#include <string>
#include <vector>

namespace interop {

class KamailioRegistrar {
public:
  struct Options {
    Options(unsigned minExpires = 20, unsigned maxExpires = 60)
        : minExpires(minExpires), maxExpires(maxExpires) {}
    unsigned minExpires;  // below it a REGISTER is answered 423
    unsigned maxExpires;
    // The port to listen on (5060, the one a registrar named without a port is reached at); 0
    // takes a free one.
    unsigned port = 0;
    // The address to listen on, and the command prefix kamailio runs under (`ip netns exec
    // <name>` for a far end in a network namespace of its own, support/desktop_network.h).
    std::string address = "127.0.0.1";
    std::vector<std::string> prefix;
    // The shortest binding granted (a shorter request is raised to it); 0 leaves kamailio's own
    // lower bound of 60 s.
    unsigned minGranted = 0;
    // Header lines added to every answer to REGISTER, the 401 challenge included, each ending in
    // "\r\n" (written as those four characters: kamailio reads the escapes).
    std::string replyHeaders;
    // Header lines added to every 2xx answer to an INVITE that the registrar relays, in the same
    // form.
    std::string inviteReplyHeaders;
    // A new INVITE is challenged (407) for the digest of a subscriber before it is relayed.
    bool challengeInvites = false;
    // Media ports rewritten in every session description the registrar relays, requests and
    // answers alike ("m=audio <from> " becomes "m=audio <to> ", and so does every even port of
    // the `count` from `from` on: a user agent's RTP range), and their connection addresses
    // made 127.0.0.1: a media relay on loopback between two user agents whose RTP ports are
    // known. At most two.
    struct MediaPort {
      unsigned from = 0;
      unsigned to = 0;
      unsigned count = 1;
    };
    std::vector<MediaPort> mediaPorts;
  };

  // Starts kamailio and waits until it answers OPTIONS. False with error filled otherwise.
  bool Start(const Options& options, std::string& error);
  // Stops it and starts it again on the same port, with an empty location table.
  bool Restart(std::string& error);
  void Stop() {
    Resume();
    process.Stop();
  }
  // The registrar stops answering (every process of it is stopped) and later takes up again
  // what was sent meanwhile, as after a network outage.
  bool Pause();
  bool Resume();

  unsigned GetPort() const { return port; }
  // "<address>:<port>": the registrar as an account or a proxy names it.
  std::string HostPort() const { return options.address + ":" + std::to_string(port); }
  // Output of "kamcmd ul.dump": the location table with every binding.
  std::string DumpLocations() const;
  // Whether the location table holds a binding of the user.
  bool IsBound(const std::string& user) const {
    return DumpLocations().find("AoR: " + user) != std::string::npos;
  }
  // The Contact addresses of the user's bindings in the location table.
  std::vector<std::string> Bindings(const std::string& user) const;
  std::string ReadLog() const { return process.ReadLog(); }

private:
  bool StartOn(unsigned port, std::string& error);

  talvox::test::TempDir dir{"kamailio"};
  Options options;
  PeerProcess process;
  unsigned port = 0;
};

}  // namespace interop
