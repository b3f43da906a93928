// Starting and stopping the real peers of the interop tests (kamailio, sipp, stund ...).
// A peer that cannot be started is a test failure, never a skip: Start() reports why.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace interop {

class PeerProcess {
public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // Starts argv[0] (looked up in PATH) with its output going to logFile.
  // Returns false and fills error when the program is missing or exits at once.
  bool Start(const std::vector<std::string>& argv, const std::string& logFile, std::string& error);

  // Sends SIGTERM, waits up to grace, then SIGKILL. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  // Waits for the process to exit by itself; returns its exit status or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout);

  bool IsRunning();
  int GetPid() const { return pid; }
  std::string ReadLog() const;

private:
  int pid = -1;
  int exitStatus = -1;
  std::string logPath;
};

// Sends one datagram to host:port (127.0.0.1 unless given) and waits for any answer (used to see
// a SIP or STUN peer come up). True when an answer arrived within timeout.
bool UdpProbe(unsigned port, const std::string& payload, std::chrono::milliseconds timeout,
              std::string* answer = nullptr, const std::string& host = "127.0.0.1");

// Polls UdpProbe until it succeeds or the deadline passes.
bool WaitForUdpPeer(unsigned port, const std::string& payload, std::chrono::milliseconds deadline,
                    const std::string& host = "127.0.0.1");

// A minimal SIP OPTIONS request to host:port from a throw-away local port.
std::string SipOptionsProbe(unsigned port, const std::string& host = "127.0.0.1");

}  // namespace interop
