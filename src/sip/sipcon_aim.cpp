// Where the far end's media goes: the address a session description gives each media line (its
// own c= line or the session's), which may name a host rather than an address (RFC 4566 5.7).
//
// A description is read where its message is handled: the engine's command thread answers an
// incoming call's offer, the leg's own thread reads an answer or a re-INVITE. None of them waits
// for a name server, which can stay silent for 10 s and more per look-up. So an address, a name
// the call has found before, or a name whose answer the resolver keeps, aims the session at once;
// any other name is looked up on a look-up thread, and the session is aimed when the answer
// comes. The call keeps the address each session's host name was found at for as long as it
// lasts, as it keeps its next hop's (sipcon_hop.cpp): the descriptions of a hold and a resume
// usually name the host again, and the resolver's answer may have aged out, and its name server
// gone silent, since the call began. Meanwhile the session sends
// nothing, and what the far end sends is heard as the RTP source rule allows (rtp/sourcerule.h);
// an image line's transport gets its sockets towards the far end's signalling, as the RTP
// sessions do, and its address with the answer. An incoming call's offer is read only once the
// call is answered (SIPConnection::SendAnswer), so a caller that only rings makes us look up
// nothing.
//
// Every aim of a session is numbered; an answer aims the session only while its aim is the
// latest, so a re-INVITE's description wins over a look-up begun for an earlier one, and an answer
// for a call that is gone or being released is dropped. A name that is not found ends the call
// with the server-name sentence, as a next hop's does (sipcon_hop.cpp): the call could never be
// heard at the far end.
#include "opal/call.h"
#include "opal/mediafmt.h"
#include "ptlib/ptrace.h"
#include "ptlib/resolver.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"

SIPConnection::MediaAim SIPConnection::AimMedia(unsigned sessionID,
                                                const OpalTransportAddress& named,
                                                const std::function<bool()>& meanwhile) {
  PString host;
  WORD port = 0;
  // An IPv6 address (in brackets) is of no use to the sessions, which are IPv4: it is not asked.
  const bool usable = named.GetIpAndPort(host, port) && named.GetHost().Left(1) != "[";
  unsigned aim;
  PIPSocket::Address ip;
  bool known = false;
  {
    PWaitAndSignal lock(mediaAimMutex);
    aim = ++mediaAimCount;
    mediaAims[sessionID] = aim;
    known = usable && KeptMediaAddress(host, ip);
  }
  if (!usable) {
    PTRACE(2, "SIP\tNo IPv4 host in " << named << " for session " << sessionID);
    return MediaNotAimed;
  }
  if (known || PNameResolver::Instance().Known(host, ip)) {
    const OpalTransportAddress address(ip, port, "udp");
    if (!AimMediaAt(sessionID, aim, address))
      return MediaNotAimed;
    KeepMediaHost(sessionID, aim, host, address);
    return MediaAimed;
  }
  // Before the name is asked for: its answer may come at once, on the look-up thread.
  if (!meanwhile())
    return MediaNotAimed;

  OpalTransportAddress found;
  const SIPEndPoint::TargetFound outcome = endpoint.FindTargetAddressFor(
      GetToken(), named, found,
      [sessionID, aim, named](SIPConnection& leg, bool ok, const OpalTransportAddress& at) {
        leg.OnMediaAddress(sessionID, aim, named, ok, at);
      },
      SIPEndPoint::WithoutNatMethods);
  switch (outcome) {
    case SIPEndPoint::TargetNow:
      if (!AimMediaAt(sessionID, aim, found))
        return MediaNotAimed;
      KeepMediaHost(sessionID, aim, host, found);
      return MediaAimed;
    case SIPEndPoint::TargetUnusable: return MediaNotAimed;
    case SIPEndPoint::TargetLater: break;
  }
  PTRACE(3,
         "SIP\tSession " << sessionID << " of " << *this << " waits for the address of " << named);
  return MediaAwaited;
}

BOOL SIPConnection::AimMediaAt(unsigned sessionID, unsigned aim,
                               const OpalTransportAddress& address) {
  PIPSocket::Address ip;
  WORD port = 0;
  if (!address.GetKnownIpAndPort(ip, port))
    return FALSE;
  PSafePtr<OpalTransport> image;
  PSafePtr<RTP_UDP> rtp;
  if (sessionID == OpalMediaFormat::DefaultDataSessionID) {
    PWaitAndSignal lock(dialogMutex);
    image = imageTransport;
  } else {
    rtp = PSafePtrCast<RTP_Session, RTP_UDP>(rtpSessions.UseSession(sessionID, PSafeReference));
  }
  PWaitAndSignal lock(mediaAimMutex);
  const auto latest = mediaAims.find(sessionID);
  if (latest == mediaAims.end() || latest->second != aim) {
    PTRACE(3, "SIP\tSession " << sessionID << " of " << *this << " was aimed anew since " << address
                              << " was asked for: not aimed there");
    return TRUE;
  }
  if (!image.IsNULL())
    return image->SetRemoteAddress(address);
  return rtp.IsNULL() || rtp->SetRemoteSocketInfo(ip, port, TRUE);
}

void SIPConnection::OnMediaAddress(unsigned sessionID, unsigned aim,
                                   const OpalTransportAddress& named, bool found,
                                   const OpalTransportAddress& address) {
  if (GetPhase() >= ReleasingPhase) {
    PTRACE(3, "SIP\tThe address of " << named << " came for " << *this
                                     << ", which is being released: dropped");
    return;
  }
  if (!found) {
    {
      PWaitAndSignal lock(mediaAimMutex);
      const auto latest = mediaAims.find(sessionID);
      if (latest == mediaAims.end() || latest->second != aim) {
        PTRACE(3, "SIP\tThe name of " << named << " was not found, but session " << sessionID
                                      << " of " << *this << " has been aimed anew since");
        return;
      }
    }
    PTRACE(2, "SIP\tThe name of " << named << ", where the media of session " << sessionID << " of "
                                  << *this << " go, could not be found");
    ReleaseForName(named.GetHost());
    return;
  }
  if (!AimMediaAt(sessionID, aim, address)) {
    PTRACE(1, "SIP\tSession " << sessionID << " of " << *this << " cannot be aimed at " << address);
    Release(EndedByTransportFail);
    return;
  }
  KeepMediaHost(sessionID, aim, named.GetHost(), address);
}

bool SIPConnection::KeptMediaAddress(const PString& name, PIPSocket::Address& address) const {
  for (const auto& [session, kept] : mediaHosts) {
    if (kept.name *= name) {
      address = kept.address;
      return true;
    }
  }
  return false;
}

void SIPConnection::KeepMediaHost(unsigned sessionID, unsigned aim, const PString& name,
                                  const OpalTransportAddress& address) {
  PIPSocket::Address ip;
  WORD port = 0;
  if (ip.FromString(name) || !address.GetKnownIpAndPort(ip, port))
    return;  // an address needs no keeping
  PWaitAndSignal lock(mediaAimMutex);
  const auto latest = mediaAims.find(sessionID);
  if (latest == mediaAims.end() || latest->second != aim)
    return;  // the session has been aimed anew meanwhile
  mediaHosts[sessionID] = KeptMediaHost{name, ip};
}
