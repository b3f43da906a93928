// The call leg's session descriptions: the offer it makes (BuildSDP), the answer it gives to an
// offer line by line (OnSendSDPMediaDescription), what it takes from a received description
// (OnReceivedSDP), and the RTP sessions and media streams behind them.
//
// Rules kept here:
//  - A line on port 0 is a refused or removed stream (RFC 3264 6, 8.2): it is not used.
//  - A telephone-event format is taken only on a payload type below 128.
//  - A line is answered only with formats of streams that opened; with none the line is not
//    answered, and a 200 whose offer had no answerable line is not sent at all (SetConnected).
//  - Media are opened once per session: a 200 after a 183 with a description does not open
//    them again.
//  - The answer has a line for every offered line, in the offer's order (RFC 3264 6): the first
//    line of each type that is not on port 0 is answered when it can be, every other one is
//    declined on port 0 (an image line beside audio, while no image format is in the catalogue,
//    declines only that line). A received description is read the same way: the first line of
//    each type not on port 0.
//  - An image line is answered on a UDP transport of its own, never on an RTP session; one in a
//    received answer aims that transport at the far end's image address.
#include "opal/call.h"
#include "opal/manager.h"
#include "opal/mediafmts.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"

namespace {

SDPMediaDescription::MediaType TypeOfSession(unsigned sessionID) {
  switch (sessionID) {
    case OpalMediaFormat::DefaultAudioSessionID: return SDPMediaDescription::Audio;
    case OpalMediaFormat::DefaultVideoSessionID: return SDPMediaDescription::Video;
    default: return SDPMediaDescription::Image;
  }
}

}  // namespace

OpalTransportAddress SIPConnection::GetLocalAddress(WORD port) const {
  PSafePtr<OpalTransport> t = GetTransport();
  PIPSocket::Address localIP, remoteIP;
  if (t.IsNULL() || !t->GetLocalAddress().GetIpAddress(localIP) ||
      !t->GetRemoteAddress().GetIpAddress(remoteIP)) {
    PTRACE(1, "SIP\tNot using IP transport");
    return OpalTransportAddress();
  }
  endpoint.GetManager().TranslateIPAddress(localIP, remoteIP);
  return OpalTransportAddress(localIP, port, "udp");
}

void SIPConnection::StampSDP(SDPSessionDescription& sdp) {
  PWaitAndSignal lock(dialogMutex);
  if (sdpSessionId.IsEmpty()) {
    sdpSessionId = sdp.GetOwnerSessionId();
    sdpVersion = unsigned(sdp.GetOwnerVersion().AsUnsigned());
    return;
  }
  sdp.SetOwnerSessionId(sdpSessionId);
  sdp.SetOwnerVersion(PString(++sdpVersion));
}

PSafePtr<RTP_Session> SIPConnection::UseOrMakeSession(RTP_SessionManager& sessions,
                                                      unsigned sessionID) {
  PWaitAndSignal lock(sessions.GetMutex());
  PSafePtr<RTP_Session> session = sessions.UseSession(sessionID, PSafeReference);
  if (!session.IsNULL())
    return session;
  PSafePtr<OpalTransport> t = GetTransport();
  RTP_Session* made = t.IsNULL() ? nullptr : CreateSession(*t, sessionID);
  if (made == nullptr)
    return session;
  made->safeAutoDelete = TRUE;
  made->SetUserData(new SIP_RTP_Session(rtpLink));
  session = PSafePtr<RTP_Session>(made, PSafeReference);
  sessions.AddSession(made);
  return session;
}

BOOL SIPConnection::AimRTPSession(const PSafePtr<RTP_UDP>& rtpSession,
                                  const OpalTransportAddress& mediaAddress) {
  if (rtpSession.IsNULL())
    return TRUE;
  const MediaAim aim = AimMedia(rtpSession->GetSessionID(), mediaAddress, [&] {
    rtpSession->AwaitRemote();
    return true;
  });
  if (aim != MediaNotAimed)
    return TRUE;
  PTRACE(1, "SIP\tCannot set remote ports on RTP session");
  Release(EndedByTransportFail);
  return FALSE;
}

BOOL SIPConnection::BuildSDP(SDPSessionDescription*& sdp, RTP_SessionManager& sessions,
                             unsigned sessionID) {
  // Formats first: a session without any of ours gets no line and no RTP session.
  OpalMediaFormatList formats = ownerCall.GetMediaFormats(*this, FALSE);
  AdjustMediaFormats(formats);
  SDPMediaDescription::MediaType type = TypeOfSession(sessionID);
  SDPMediaDescription probe(OpalTransportAddress(), type);
  probe.AddMediaFormats(formats, sessionID, GetRTPPayloadMap());
  if (probe.GetSDPMediaFormats().empty()) {
    PTRACE(4, "SIP\tNo media formats for session " << sessionID);
    return FALSE;
  }

  OpalTransportAddress localAddress;
  if (sessionID != OpalMediaFormat::DefaultDataSessionID) {
    PSafePtr<RTP_Session> session = UseOrMakeSession(sessions, sessionID);
    if (session.IsNULL()) {
      Release(EndedByTransportFail);
      return FALSE;
    }
    RTP_UDP* udp = dynamic_cast<RTP_UDP*>(&*session);
    if (udp == nullptr) {
      Release(EndedByTransportFail);
      return FALSE;
    }
    localAddress = GetLocalAddress(udp->GetLocalDataPort());
  }

  if (sdp == nullptr)
    sdp = new SDPSessionDescription(localAddress);

  SDPMediaDescription media(localAddress, type);
  media.AddMediaFormats(formats, sessionID, GetRTPPayloadMap());
  if (sessionID == OpalMediaFormat::DefaultAudioSessionID) {
    RTP_DataFrame::PayloadTypes nte = rfc2833Handler->GetPayloadType();
    if (nte == RTP_DataFrame::IllegalPayloadType)
      nte = GetOpalRFC2833().GetPayloadType();
    if (nte < RTP_DataFrame::IllegalPayloadType) {
      PTRACE(3, "SIP\tUsing RTP payload " << unsigned(nte) << " for NTE");
      media.AddSDPMediaFormat(SDPMediaFormat("0-15", unsigned(nte)));
    } else {
      PTRACE(2, "SIP\tCould not allocate dynamic RTP payload for NTE");
    }
    rfc2833Handler->SetPayloadType(nte);
  }
  media.SetDirection(GetDirection(sessionID));
  sdp->AddMediaDescription(media);
  return TRUE;
}

PSafePtr<RTP_UDP> SIPConnection::OnUseRTPSession(unsigned sessionID, const OpalTransportAddress&,
                                                 OpalTransportAddress& localAddress) {
  PSafeLockReadOnly callLock(ownerCall);
  if (ownerCall.GetOtherPartyConnection(*this).IsNULL()) {
    PTRACE(2, "H323\tCorwardly fefusing to create an RTP channel with only one connection");
    return PSafePtr<RTP_UDP>();
  }

  PSafePtr<RTP_Session> session = UseOrMakeSession(rtpSessions, sessionID);
  if (session.IsNULL())
    return PSafePtr<RTP_UDP>();
  PSafePtr<RTP_UDP> udp = PSafePtrCast<RTP_Session, RTP_UDP>(session);
  if (!udp.IsNULL())
    localAddress = GetLocalAddress(udp->GetLocalDataPort());
  return udp;
}

BOOL SIPConnection::OnSendSDPMediaDescription(const SDPSessionDescription& sdpIn,
                                              SDPMediaDescription::MediaType type,
                                              unsigned sessionID, SDPSessionDescription& sdpOut) {
  const SDPMediaDescription* offered = sdpIn.GetActiveMediaDescription(type);
  if (offered == nullptr) {
    if (sdpIn.GetMediaDescription(type) != nullptr)
      PTRACE(3, "SIP\tEvery media line for session " << sessionID << " is on port 0: not used");
    else
      PTRACE(2, "SIP\tCould not find matching media type for session " << sessionID);
    return FALSE;
  }
  if (ownerCall.GetOtherPartyConnection(*this).IsNULL()) {
    PTRACE(2, "SIP\tNo other party to answer session " << sessionID << " for");
    return FALSE;
  }

  OpalMediaFormatList lineFormats = offered->GetMediaFormats(sessionID);
  lineFormats.Remove(endpoint.GetManager().GetMediaFormatMask(),
                     endpoint.GetManager().GetMediaFormatOrder());
  if (lineFormats.IsEmpty()) {
    PTRACE(2, "SIP\tNo offered format of session " << sessionID << " is usable");
    return FALSE;
  }

  // Telephone events on the first telephone-event format of the line with a valid type.
  BOOL hasTelephoneEvent = FALSE;
  if (type == SDPMediaDescription::Audio) {
    for (const SDPMediaFormat& f : offered->GetSDPMediaFormats()) {
      if (f.GetEncodingName() *= "telephone-event") {
        if (f.GetPayloadType() >= RTP_DataFrame::IllegalPayloadType)
          continue;
        rfc2833Handler->SetPayloadType(RTP_DataFrame::PayloadTypes(f.GetPayloadType()));
        lineFormats += GetOpalRFC2833();
        hasTelephoneEvent = TRUE;
        break;
      }
    }
  }
  {
    PWaitAndSignal lock(dialogMutex);
    remoteFormatList += lineFormats;
    offered->CreateRTPMap(sessionID, rtpPayloadMap);
  }
  if (type == SDPMediaDescription::Image)
    return AnswerImageLine(*offered, lineFormats, sessionID, sdpOut);

  OpalTransportAddress mediaAddress = offered->GetTransportAddress();
  OpalTransportAddress localAddress;
  PSafePtr<RTP_UDP> rtpSession = OnUseRTPSession(sessionID, mediaAddress, localAddress);
  if (rtpSession.IsNULL() && !ownerCall.IsMediaBypassPossible(sessionID)) {
    Release(EndedByTransportFail);
    return FALSE;
  }
  if (!AimRTPSession(rtpSession, mediaAddress))
    return FALSE;

  SDPMediaDescription localMedia(localAddress, type);
  if (OnOpenSourceMediaStreams(lineFormats, sessionID, &localMedia)) {
    PTRACE(2, "SIP\tNo media stream opened for session " << sessionID << ": line not answered");
    return FALSE;
  }
  if (hasTelephoneEvent)
    localMedia.AddSDPMediaFormat(
        SDPMediaFormat("0-15", unsigned(rfc2833Handler->GetPayloadType())));
  // The answer's direction mirrors the offer's (RFC 3264 6.1).
  SDPMediaDescription::Direction direction = GetDirection(sessionID);
  if (direction == SDPMediaDescription::Undefined) {
    switch (sdpIn.GetDirection(sessionID)) {
      case SDPMediaDescription::RecvOnly: direction = SDPMediaDescription::SendOnly; break;
      case SDPMediaDescription::SendOnly: direction = SDPMediaDescription::RecvOnly; break;
      default: break;
    }
  }
  localMedia.SetDirection(direction);
  sdpOut.AddMediaDescription(localMedia);
  return TRUE;
}

PSafePtr<OpalTransport> SIPConnection::GetImageTransport() {
  PSafePtr<OpalTransport> signalling = GetTransport();
  PWaitAndSignal lock(dialogMutex);
  if (imageTransport.IsNULL() && !signalling.IsNULL()) {
    PIPSocket::Address ip = PIPSocket::Address::GetAny();
    signalling->GetLocalAddress().GetIpAddress(ip);
    auto* made = new OpalTransportUDP(endpoint, ip, 0);
    made->safeAutoDelete = TRUE;
    imageTransport = PSafePtr<OpalTransport>(made, PSafeReference);
  }
  return imageTransport;
}

PSafePtr<OpalTransport> SIPConnection::ConnectImageTransport(const SDPMediaDescription& media,
                                                             unsigned sessionID) {
  PSafePtr<OpalTransport> image = GetImageTransport();
  PSafePtr<OpalTransport> signalling = GetTransport();
  const OpalTransportAddress& named = media.GetTransportAddress();
  if (!image.IsNULL() && !signalling.IsNULL()) {
    // While the line's host is looked up, the sockets are made towards the far end's signalling
    // address, which chooses the interface and the NAT method for them as for the RTP sessions.
    const MediaAim aim = AimMedia(sessionID, named, [&] {
      PIPSocket::Address ip;
      WORD port = 0;
      return signalling->GetRemoteAddress().GetKnownIpAndPort(ip, port) &&
             image->SetRemoteAddress(OpalTransportAddress(ip, named.GetPort(), "udp")) &&
             image->Connect();
    });
    if (aim == MediaAwaited || (aim == MediaAimed && image->Connect()))
      return image;
  }
  PTRACE(2, "SIP\tNo transport for the image line of session " << sessionID);
  return PSafePtr<OpalTransport>();
}

BOOL SIPConnection::AnswerImageLine(const SDPMediaDescription& offered,
                                    const OpalMediaFormatList& formats, unsigned sessionID,
                                    SDPSessionDescription& sdpOut) {
  PSafePtr<OpalTransport> image = ConnectImageTransport(offered, sessionID);
  if (image.IsNULL())
    return FALSE;
  SDPMediaDescription localMedia(image->GetLocalAddress(), SDPMediaDescription::Image);
  localMedia.SetTransport(offered.GetTransport());
  OnOpenSourceMediaStreams(formats, sessionID, &localMedia);
  localMedia.SetDirection(GetDirection(sessionID));
  sdpOut.AddMediaDescription(localMedia);
  return TRUE;
}

BOOL SIPConnection::OnOpenSourceMediaStreams(const OpalMediaFormatList& remoteFormats,
                                             unsigned sessionID, SDPMediaDescription* localMedia) {
  // The other party's source towards this leg (its sink here), once per session.
  if (GetMediaStream(sessionID, FALSE).IsNULL())
    ownerCall.OpenSourceMediaStreams(*this, remoteFormats, sessionID);

  PSafePtr<OpalConnection> other = ownerCall.GetOtherPartyConnection(*this);
  if (other.IsNULL()) {
    PTRACE(1, "SIP\tCannot get other connection");
    return FALSE;
  }
  OpalMediaFormatList otherFormats = other->GetMediaFormats();

  std::vector<PSafePtr<OpalMediaStream>> sinks;
  for (auto it = mediaStreams.begin(); it != mediaStreams.end(); ++it)
    if ((*it)->GetSessionID() == sessionID && !(*it)->IsSource())
      sinks.push_back(*it);

  // Our source (the far end's media towards the other party); alone when the far end only
  // sends.
  if (GetMediaStream(sessionID, TRUE).IsNULL())
    OpenSourceMediaStream(otherFormats, sessionID);
  PSafePtr<OpalMediaStream> source = GetMediaStream(sessionID, TRUE);

  OpalRTPPayloadMap map = GetRTPPayloadMap();
  BOOL none = TRUE;
  for (auto& sink : sinks) {
    if (localMedia != nullptr)
      localMedia->AddMediaFormat(sink->GetMediaFormat(), map);
    none = FALSE;
  }
  if (sinks.empty() && !source.IsNULL()) {
    if (localMedia != nullptr)
      localMedia->AddMediaFormat(source->GetMediaFormat(), map);
    none = FALSE;
  }
  return none;
}

void SIPConnection::OnReceivedSDP(SIP_PDU& pdu) {
  SDPSessionDescription* sdp = pdu.GetSDP();
  if (sdp == nullptr)
    return;
  SDPSessionDescription copy = *sdp;
  {
    PWaitAndSignal lock(dialogMutex);
    remoteSDP = copy;
  }
  OnReceivedSDPMediaDescription(copy, SDPMediaDescription::Audio, 1);
  {
    PWaitAndSignal lock(dialogMutex);
    if (!remoteFormatList.HasFormat(GetOpalRFC2833().GetName()))
      remoteFormatList += GetOpalRFC2833();
  }
  OnReceivedSDPMediaDescription(copy, SDPMediaDescription::Video, 2);
  OnReceivedSDPMediaDescription(copy, SDPMediaDescription::Image, 3);
}

BOOL SIPConnection::OnReceivedSDPMediaDescription(SDPSessionDescription& sdp,
                                                  SDPMediaDescription::MediaType type,
                                                  unsigned sessionID) {
  const SDPMediaDescription* media = sdp.GetActiveMediaDescription(type);
  if (media == nullptr) {
    if (sdp.GetMediaDescription(type) != nullptr)
      PTRACE(3, "SIP\tEvery media line for session " << sessionID << " is on port 0: not used");
    else
      PTRACE(1, "SIP\tCould not find SDP media description for "
                    << SDPMediaDescription::GetMediaTypeName(type));
    return FALSE;
  }
  if (type == SDPMediaDescription::Image)
    return OnReceivedImageLine(*media, sessionID);

  OpalTransportAddress mediaAddress = media->GetTransportAddress();
  OpalTransportAddress localAddress;
  PSafePtr<RTP_UDP> rtpSession = OnUseRTPSession(sessionID, mediaAddress, localAddress);
  if (rtpSession.IsNULL() && !ownerCall.IsMediaBypassPossible(sessionID)) {
    Release(EndedByTransportFail);
    return FALSE;
  }

  OpalMediaFormatList formats = media->GetMediaFormats(sessionID);
  if (formats.IsEmpty()) {
    PTRACE(1,
           "SIP\tEmpty SDP media description for " << SDPMediaDescription::GetMediaTypeName(type));
    return FALSE;
  }
  OpalMediaFormatList remote;
  {
    PWaitAndSignal lock(dialogMutex);
    remoteFormatList += formats;
    remoteFormatList.Remove(endpoint.GetManager().GetMediaFormatMask(),
                            endpoint.GetManager().GetMediaFormatOrder());
    media->CreateRTPMap(sessionID, rtpPayloadMap);
    remote = remoteFormatList;
  }
  for (const SDPMediaFormat& f : media->GetSDPMediaFormats()) {
    if ((f.GetEncodingName() *= "telephone-event") &&
        f.GetPayloadType() < RTP_DataFrame::IllegalPayloadType) {
      rfc2833Handler->SetPayloadType(RTP_DataFrame::PayloadTypes(f.GetPayloadType()));
      break;
    }
  }

  // The far end's address first: the streams opened below send at once.
  if (!AimRTPSession(rtpSession, mediaAddress))
    return FALSE;
  OnOpenSourceMediaStreams(remote, sessionID, nullptr);
  return TRUE;
}

BOOL SIPConnection::OnReceivedImageLine(const SDPMediaDescription& media, unsigned sessionID) {
  OpalMediaFormatList formats = media.GetMediaFormats(sessionID);
  {
    PWaitAndSignal lock(dialogMutex);
    remoteFormatList += formats;
  }
  // Only the line's own formats: the other party's source for this session must not open as
  // audio when the catalogue has no image format.
  if (formats.IsEmpty())
    PTRACE(3,
           "SIP\tNo image format of ours on the image line: no stream for session " << sessionID);
  else
    OnOpenSourceMediaStreams(formats, sessionID, nullptr);
  return !ConnectImageTransport(media, sessionID).IsNULL();
}
