// Which senders an RTP session takes packets from, and where it sends them (symmetric RTP,
// RFC 4961). A plain class: the session asks it about every datagram that passed RFC 3550 A.1.
//
// The rule:
//   - We send from the ports we receive on.
//   - The remote address that the session description named (IP and data port; control port
//     data + 1 unless told otherwise) is always accepted.
//   - Until a packet has come from there, and never while the remote is unknown or 0.0.0.0, the
//     session may latch onto one other IP:port after 5 consecutive packets in sequence with one
//     SSRC from it: a peer behind a NAT whose description names its private address. The
//     session then sends there; a later packet from the described address undoes the latch.
//   - Any other sender is dropped: a stranger cannot take the stream.
//   - A new SSRC from the accepted address takes over after 2 packets in sequence (the first is
//     dropped); the receiver starts afresh for it.
//   - RTCP from another address than the control address is taken only with the accepted SSRC;
//     that address then becomes the control address (and RTCP goes there).
//   - Our own SSRC coming back is dropped.
//   - A new remote address restarts the rule (the accepted SSRC stays).
//   - While the description's address is still being looked up (it named a host), nothing is
//     sent; what arrives is taken as above, from the address named before (if any) or from one
//     sender latched onto, so the far end is heard before its address is known. The address,
//     once found, restarts the rule.
#pragma once

#include "ptlib/socket.h"

class RTP_SourceRule {
public:
  enum { LatchPackets = 5, NewSourcePackets = 2 };

  enum Verdict {
    Accepted,
    AcceptedNewSource,  // the first packet of a source, or one that took over: start afresh
    DroppedForeign,     // from a sender the rule does not take
    DroppedOwn,         // our own SSRC
    DroppedNewSource    // a new SSRC, not yet confirmed
  };

  // The remote as the session description gives it; control port 0: no RTCP.
  void SetRemote(const PIPSocket::Address& address, WORD dataPort, WORD controlPort);
  // The description's address is being looked up: no target until the next SetRemote.
  void AwaitRemote();
  void SetControlPort(WORD controlPort);
  void SetOwnSSRC(DWORD ssrc) { ownSSRC = ssrc; }

  Verdict CheckData(const PIPSocket::Address& from, WORD port, DWORD ssrc, WORD sequence);
  Verdict CheckControl(const PIPSocket::Address& from, WORD port, DWORD ssrc);

  // Where RTP and RTCP go now; false: nowhere (no remote, 0.0.0.0, no control port, an address
  // still awaited).
  BOOL GetDataTarget(PIPSocket::Address& address, WORD& port) const;
  BOOL GetControlTarget(PIPSocket::Address& address, WORD& port) const;

  const PIPSocket::Address& GetRemoteAddress() const { return remote.address; }
  WORD GetRemoteDataPort() const { return remote.port; }
  WORD GetRemoteControlPort() const { return remoteControlPort; }
  BOOL IsLatched() const { return latched; }
  BOOL HasSource() const { return haveSource; }
  DWORD GetAcceptedSSRC() const { return acceptedSSRC; }

private:
  struct Endpoint {
    PIPSocket::Address address;
    WORD port = 0;
    bool Is(const PIPSocket::Address& a, WORD p) const { return port == p && address == a; }
  };

  Verdict CheckSource(DWORD ssrc, WORD sequence);
  // Nothing heard or latched onto any more; `awaiting`: no target until the next SetRemote.
  void Restart(bool awaiting);
  bool RemoteUsable() const { return remote.address.IsValid() && remote.port != 0; }

  Endpoint remote;
  WORD remoteControlPort = 0;
  DWORD ownSSRC = 0;
  bool heardFromRemote = false;
  bool awaitingRemote = false;

  bool latched = false;
  Endpoint latch;
  Endpoint candidate;  // the other sender being counted towards a latch
  DWORD candidateSSRC = 0;
  WORD candidateSequence = 0;
  int candidateCount = 0;

  bool controlLatched = false;
  Endpoint controlLatch;

  bool haveSource = false;
  DWORD acceptedSSRC = 0;
  bool newSourcePending = false;
  DWORD newSSRC = 0;
  WORD newSequence = 0;
};
