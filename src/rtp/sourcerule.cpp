#include "rtp/sourcerule.h"

void RTP_SourceRule::SetRemote(const PIPSocket::Address& address, WORD dataPort, WORD controlPort) {
  remote.address = address;
  remote.port = dataPort;
  remoteControlPort = controlPort;
  Restart(false);
}

void RTP_SourceRule::AwaitRemote() {
  Restart(true);
}

void RTP_SourceRule::Restart(bool awaiting) {
  awaitingRemote = awaiting;
  heardFromRemote = false;
  latched = false;
  candidateCount = 0;
  controlLatched = false;
}

void RTP_SourceRule::SetControlPort(WORD controlPort) {
  remoteControlPort = controlPort;
  controlLatched = false;
}

RTP_SourceRule::Verdict RTP_SourceRule::CheckSource(DWORD ssrc, WORD sequence) {
  if (!haveSource) {
    haveSource = true;
    acceptedSSRC = ssrc;
    newSourcePending = false;
    return AcceptedNewSource;
  }
  if (ssrc == acceptedSSRC) {
    newSourcePending = false;
    return Accepted;
  }
  if (newSourcePending && ssrc == newSSRC && sequence == WORD(newSequence + 1)) {
    acceptedSSRC = ssrc;
    newSourcePending = false;
    return AcceptedNewSource;
  }
  newSourcePending = true;
  newSSRC = ssrc;
  newSequence = sequence;
  return DroppedNewSource;
}

RTP_SourceRule::Verdict RTP_SourceRule::CheckData(const PIPSocket::Address& from, WORD port,
                                                  DWORD ssrc, WORD sequence) {
  if (ssrc == ownSSRC)
    return DroppedOwn;

  if (RemoteUsable() && remote.Is(from, port)) {
    heardFromRemote = true;
    latched = false;
    candidateCount = 0;
    return CheckSource(ssrc, sequence);
  }
  if (latched && latch.Is(from, port))
    return CheckSource(ssrc, sequence);

  if ((!RemoteUsable() && !awaitingRemote) || heardFromRemote || latched)
    return DroppedForeign;

  // Counting towards a latch: one sender, one SSRC, sequence numbers one after the other.
  if (candidateCount > 0 && candidate.Is(from, port) && ssrc == candidateSSRC &&
      sequence == WORD(candidateSequence + 1))
    ++candidateCount;
  else {
    candidate.address = from;
    candidate.port = port;
    candidateSSRC = ssrc;
    candidateCount = 1;
  }
  candidateSequence = sequence;
  if (candidateCount < LatchPackets)
    return DroppedForeign;

  latched = true;
  latch = candidate;
  candidateCount = 0;
  bool sameSource = haveSource && ssrc == acceptedSSRC;
  haveSource = true;
  acceptedSSRC = ssrc;
  newSourcePending = false;
  return sameSource ? Accepted : AcceptedNewSource;
}

RTP_SourceRule::Verdict RTP_SourceRule::CheckControl(const PIPSocket::Address& from, WORD port,
                                                     DWORD ssrc) {
  if (ssrc == ownSSRC)
    return DroppedOwn;
  if (remote.address.IsValid() && remoteControlPort != 0 && from == remote.address &&
      port == remoteControlPort) {
    controlLatched = false;
    return Accepted;
  }
  if (controlLatched && controlLatch.Is(from, port))
    return Accepted;
  if (haveSource && ssrc == acceptedSSRC) {
    controlLatched = true;
    controlLatch.address = from;
    controlLatch.port = port;
    return Accepted;
  }
  return DroppedForeign;
}

BOOL RTP_SourceRule::GetDataTarget(PIPSocket::Address& address, WORD& port) const {
  if (awaitingRemote)
    return FALSE;
  if (latched) {
    address = latch.address;
    port = latch.port;
    return TRUE;
  }
  if (!RemoteUsable())
    return FALSE;
  address = remote.address;
  port = remote.port;
  return TRUE;
}

BOOL RTP_SourceRule::GetControlTarget(PIPSocket::Address& address, WORD& port) const {
  if (awaitingRemote)
    return FALSE;
  if (controlLatched) {
    address = controlLatch.address;
    port = controlLatch.port;
    return TRUE;
  }
  if (!remote.address.IsValid() || remoteControlPort == 0)
    return FALSE;
  address = remote.address;
  port = remoteControlPort;
  return TRUE;
}
