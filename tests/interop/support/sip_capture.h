// An ear outside the program and its peers: dumpcap captures every datagram on every interface
// of where the far end lives (a network namespace of the test's, support/desktop_network.h), and
// tshark reads the SIP requests out of the capture: how many reached the far end, from which
// address, and what their Via, Contact and session description name. A capture that cannot
// start fails the test (dumpcap and tshark are in package tshark).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "interop/support/peer_process.h"
#include "support/temp_dir.h"

namespace interop {

class SipCapture {
public:
  // One request as it came in, the fields as tshark dissects them.
  struct Request {
    std::string method;
    std::string callId;
    std::string branch;   // of its top Via: one per transaction (and hop), kept by repeats
    std::string source;   // the datagram's source address
    unsigned toPort = 0;  // the datagram's destination port
    std::string via;      // the top Via's host
    std::string contact;  // the Contact's host ("" without one)
    std::string media;    // the session description's connection address ("" without one)
  };

  // Starts dumpcap under `prefix` (DesktopNetwork::InFarEnd()) on every interface there, and
  // waits until it captures. `farEnd` is an address there that the test's host reaches. False
  // with error otherwise.
  bool Start(const std::vector<std::string>& prefix, const std::string& farEnd, std::string& error);
  // Ends the capture and reads it: the requests of `method` (every one when empty), in arrival
  // order, a repeat of one (the same branch) left out. dumpcap writes what it read in blocks,
  // and what it has not written when it ends is lost: a last datagram goes to the far end first,
  // and the capture ends once the file holds it. error says what failed, if anything.
  std::vector<Request> Stop(const std::string& method, std::string& error);

private:
  talvox::test::TempDir dir{"sip-capture"};
  PeerProcess dumpcap;
  std::string farEnd;
};

}  // namespace interop
