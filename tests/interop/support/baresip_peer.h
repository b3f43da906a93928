// baresip (Debian's baresip-core) as the far end of a call on loopback, account "bob" on its own
// SIP port. Two ways to run it:
// - Start(commands, quitAfter): answering every call at once, sending a 440 Hz sine (48 kHz,
//   resampled) over G.711 and writing what it plays to a file; commands (such as
//   "/dial <uri>") run once it is ready, a quit time makes it hang up and end.
// - Start(options): playing a WAV file as its microphone, recording what it receives (module
//   sndfile: one WAV per call and direction in its folder), driven through its control socket
//   (module ctrl_tcp: JSON commands in netstrings, "dial", "accept", "hangup").
// Either way it runs in the real-time class where the test may (support/real_time.h), so that
// its audio leaves in time however busy the machine is.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "interop/support/peer_process.h"
#include "support/temp_dir.h"

namespace interop {

class BaresipPeer {
public:
  struct Options {
    std::string user = "bob";
    std::string password = "bobsecret";
    unsigned registrarPort = 0;  // the registrar at `address`; 0: none (calls by direct URI)
    std::string source;          // WAV file, 8000 Hz mono
    bool autoAnswer = true;
    std::vector<std::string> codecs = {"g711"};  // modules
    // RTP on this port and RTCP on the next, for a test that must know where the media goes; 0:
    // baresip's own choice in a range held for the test (support/free_ports.h).
    unsigned rtpPort = 0;
    // baresip runs under this command when one is given (a profiler: "valgrind", its options),
    // instead of the real-time one.
    std::vector<std::string> launcher;
    // The address it listens on (SIP and its control socket) and the registrar's, and a command
    // prefix it runs under before the launcher (`ip netns exec <name>` for a far end in a
    // network namespace of its own, support/desktop_network.h).
    std::string address = "127.0.0.1";
    std::vector<std::string> prefix;
  };

  BaresipPeer();

  unsigned GetPort() const { return port; }
  int GetPid() const { return process.GetPid(); }
  // Registers bob (password "bobsecret") at a registrar on this loopback port instead of
  // standing alone; calls then go through it. For Start(commands, quitAfter).
  void SetRegistrar(unsigned registrarPort) { registrar = registrarPort; }
  std::string AddressOfRecord() const { return "sip:bob@127.0.0.1:" + std::to_string(registrar); }
  std::string Uri() const { return "sip:bob@" + listenAddress + ":" + std::to_string(port); }

  // Starts it and waits until it is ready. quitAfter: seconds until it hangs up and ends (0:
  // never by itself).
  bool Start(const std::vector<std::string>& commands, unsigned quitAfter, std::string& error);
  // Starts it with a control socket and waits until the socket answers. False with error
  // otherwise.
  bool Start(const Options& options, std::string& error);
  void Stop() { process.Stop(); }
  int WaitForEnd(std::chrono::milliseconds limit) { return process.Wait(limit); }

  // Sends a command ("dial", "hangup", "accept") with its parameters over the control socket;
  // the reply's text.
  std::string Command(const std::string& command, const std::string& params = std::string());
  // The calls it holds now ("listcalls"); -1 when the control socket does not answer.
  int ActiveCalls();
  // The WAVs sndfile wrote for received audio ("...-dec.wav"), newest last.
  std::vector<std::string> Recordings() const;
  // The folder of its configuration and recordings.
  const std::string& Folder() const { return dir.Path(); }

  std::string Log() const { return process.ReadLog(); }
  bool LogContains(const std::string& text) const { return Log().find(text) != std::string::npos; }

private:
  bool StartOnce(const Options& options, std::string& error);

  talvox::test::TempDir dir{"baresip"};
  PeerProcess process;
  unsigned port = 0;
  unsigned registrar = 0;
  unsigned ctrlPort = 0;
  std::string listenAddress = "127.0.0.1";  // of SIP and the control socket
};

}  // namespace interop
