/*
 * Joins a call to the local sound card, opening devices as media streams and placing audio filters
 * in the patches between them. MakeConnection builds a connection from the endpoint's current
 * device names, and the connection's place in the call then decides its path: the first party
 * routes the call onward, a later one is shown to the user and alerts until AcceptIncoming moves
 * it on. CreateMediaStream obtains its sound channel through the connection's virtual hook, which
 * passes to the endpoint's. Each connection keeps its own copy of the names and buffer depth, so
 * later changes to the endpoint reach only new connections.
 */
#include "opal/pcss.h"

#include <climits>

#include "opal/call.h"
#include "opal/manager.h"
#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "ptlib/ptrace.h"

namespace {

constexpr unsigned kAudioSession = 1;
constexpr unsigned kSignalThreshold = 10;

// Equal devices give the bare name; otherwise the play device comes first, so "A" and "B" give
// A\B.
PString TokenOf(const PString& playDevice, const PString& recordDevice) {
  if (playDevice == recordDevice)
    return playDevice;
  return playDevice + "\\" + recordDevice;
}

}  // namespace

OpalPCSSConnection::OpalPCSSConnection(OpalCall& call, OpalPCSSEndPoint& ep,
                                       const PString& playDevice, const PString& recordDevice)
    : OpalConnection(call, ep, TokenOf(playDevice, recordDevice)), endpoint(ep),
      soundChannelPlayDevice(playDevice), soundChannelRecordDevice(recordDevice),
      soundChannelBuffers(ep.GetSoundChannelBufferDepth()) {
  // All four filters exist from construction on, because OnPatchMediaStream uses them without a
  // null test.
  silenceDetector = std::make_unique<OpalPCM16SilenceDetector>();
  echoCanceler = std::make_unique<OpalEchoCanceler>();
  tonesGenerator = std::make_unique<OpalTonesGenerator>();
  signalDetector =
      std::make_unique<OpalSignalDetector>(PCREATE_NOTIFIER(SignalDetected), kSignalThreshold);
  PTRACE(3, "PCSS\tCreated PC sound system connection.");
}

OpalPCSSConnection::~OpalPCSSConnection() {
  // The signal detector calls back into this object: its patches must be gone before this part
  // of the object is.
  OpalConnection::RemoveMediaStreams();
  PTRACE(3, "PCSS\tDeleted PC sound system connection.");
}

// Drops the detector and its value: only the fact that a signal was heard is passed on.
void OpalPCSSConnection::SignalDetected(OpalSignalDetector&, INT) {
  OnAudioSignalDetected();
}

BOOL OpalPCSSConnection::SetUpConnection() {
  // PSafeReference keeps the party in existence without locking it, which is enough for comparing
  // pointers.
  PSafePtr<OpalConnection> first = ownerCall.GetConnection(0, PSafeReference);
  if (first == this) {
    // Phase and direction are set before OnIncomingConnection, so whatever it runs finds them in
    // place.
    SetPhase(SetUpPhase);
    SetOriginating(TRUE);
    if (!OnIncomingConnection()) {
      Release(EndedByCallerAbort);
      return FALSE;
    }
    PTRACE(2, "PCSS\tOutgoing call routed to " << ownerCall.GetPartyB() << " for " << *this);
    // The two refusals carry different end reasons: EndedByCallerAbort when OnIncomingConnection
    // declines, EndedByNoAccept when the call cannot be set up towards the other party.
    if (!ownerCall.OnSetUp(*this)) {
      Release(EndedByNoAccept);
      return FALSE;
    }
    return TRUE;
  }

  // Without another party there is nobody to show, so this fails with the phase unchanged and
  // nothing released here.
  PSafePtr<OpalConnection> other = ownerCall.GetOtherPartyConnection(*this);
  if (other.IsNULL())
    return FALSE;
  // Copied before OnShowIncoming so that the user interface can read the caller's details from
  // this connection.
  SetRemotePartyName(other->GetRemotePartyName());
  SetRemotePartyAddress(other->GetRemotePartyAddress());
  PTRACE(3, "PCSS\tSetUpConnection(" << GetRemotePartyName() << ")");
  // Has to precede OnShowIncoming: AcceptIncoming does nothing outside AlertingPhase, so an
  // application answering from within that hook would otherwise be ignored.
  SetPhase(AlertingPhase);
  endpoint.OnShowIncoming(*this);
  OnAlerting();
  return TRUE;
}

// The other party is ringing. Its name is stored before the hook runs, and the hook's answer
// becomes the result.
BOOL OpalPCSSConnection::SetAlerting(const PString& calleeName, BOOL) {
  PTRACE(3, "PCSS\tSetAlerting(" << calleeName << ")");
  SetPhase(AlertingPhase);
  SetRemotePartyName(calleeName);
  return endpoint.OnShowOutgoing(*this);
}

BOOL OpalPCSSConnection::SetConnected() {
  PTRACE(3, "PCSS\tSetConnected()");
  // Media may already be open when the answer comes; ConnectedPhase is then skipped and
  // OnEstablished runs at once.
  if (mediaStreams.GetSize() > 0) {
    SetPhase(EstablishedPhase);
    OnEstablished();
  } else {
    SetPhase(ConnectedPhase);
  }
  return TRUE;
}

// Takes the connection from alerting to connected and, if media is open, on to established. Each
// lock is dropped before OnConnected or OnEstablished is called, so those run without a lock taken
// here. A lock that cannot be had ends the sequence at that point.
void OpalPCSSConnection::AcceptIncoming() {
  if (!LockReadOnly())
    return;
  if (GetPhase() != AlertingPhase) {
    UnlockReadOnly();
    return;
  }
  UnlockReadOnly();
  if (!LockReadWrite())
    return;
  SetPhase(ConnectedPhase);
  UnlockReadWrite();
  OnConnected();

  if (!LockReadOnly())
    return;
  // Counted only after OnConnected, so that streams opened during that call are included. With
  // none, the connection stays in ConnectedPhase.
  const bool haveStreams = mediaStreams.GetSize() > 0;
  UnlockReadOnly();
  if (!haveStreams || !LockReadWrite())
    return;
  SetPhase(EstablishedPhase);
  UnlockReadWrite();
  OnEstablished();
}

PString OpalPCSSConnection::GetDestinationAddress() {
  return endpoint.OnGetDestination(*this);
}

OpalMediaFormatList OpalPCSSConnection::GetMediaFormats() const {
  return endpoint.GetMediaFormats();
}

OpalMediaStream* OpalPCSSConnection::CreateMediaStream(const OpalMediaFormat& mediaFormat,
                                                       unsigned sessionID, BOOL isSource) {
  // Sessions other than audio are left to the base class, so no sound device is opened for them.
  if (sessionID != kAudioSession)
    return OpalConnection::CreateMediaStream(mediaFormat, sessionID, isSource);
  PSoundChannel* channel = CreateSoundChannel(mediaFormat, isSource);
  if (channel == nullptr)
    return nullptr;
  return new OpalAudioMediaStream(mediaFormat, sessionID, isSource, soundChannelBuffers, channel);
}

// Virtual here and in the endpoint, so an application can replace device opening for one kind of
// connection or for all of them.
PSoundChannel* OpalPCSSConnection::CreateSoundChannel(const OpalMediaFormat& mediaFormat,
                                                      BOOL isSource) {
  return endpoint.CreateSoundChannel(*this, mediaFormat, isSource);
}

void OpalPCSSConnection::OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) {
  PTRACE(3, "OpalCon\tNew patch created");
  PSafePtr<OpalMediaStream> source = patch.GetSource();
  // The patch's source stream gives the session in both directions. Other sessions get no filters
  // but still reach the endpoint's hook below.
  if (!source.IsNULL() && source->GetSessionID() == kAudioSession) {
    const OpalMediaFormat& pcm = GetOpalPCM16();
    if (isSource) {
      // Read from the manager for each microphone patch, so changed settings are picked up when
      // the next one is made.
      silenceDetector->SetParameters(endpoint.GetManager().GetSilenceDetectParams());
      AddPatchFilter(patch, silenceDetector->GetReceiveHandler(), pcm);
    } else {
      AddPatchFilter(patch, tonesGenerator->GetReceiveHandler(), pcm);
      AddPatchFilter(patch, signalDetector->GetReceiveHandler(), pcm);
    }
    // Set again for each patch: the last one wired decides the rate.
    echoCanceler->SetParameters(endpoint.GetManager().GetEchoCancelParams());
    echoCanceler->SetSampleRate(int(source->GetMediaFormat().GetClockRate()));
    // One canceller sits in both patches: its receive handler gets the recorded blocks and its
    // send handler the played ones.
    if (isSource)
      AddPatchFilter(patch, echoCanceler->GetReceiveHandler(), pcm);
    else
      AddPatchFilter(patch, echoCanceler->GetSendHandler(), pcm, true);
  }
  // Comes last, so the application sees a patch that already has the connection's filters.
  endpoint.OnPatchMediaStream(*this, isSource, patch);
}

// The class test here is what makes the callers' static_cast to OpalAudioMediaStream valid.
PSafePtr<OpalMediaStream> OpalPCSSConnection::GetAudioStream(BOOL isSource) const {
  PSafePtr<OpalMediaStream> stream = GetMediaStream(kAudioSession, isSource);
  if (!stream.IsNULL() && PIsDescendant(&*stream, OpalAudioMediaStream))
    return stream;
  return PSafePtr<OpalMediaStream>();
}

BOOL OpalPCSSConnection::SetAudioVolume(BOOL isSource, unsigned percent) {
  PSafePtr<OpalMediaStream> stream = GetAudioStream(isSource);
  if (stream.IsNULL())
    return FALSE;
  PSafePtr<PChannel> channel = static_cast<OpalAudioMediaStream&>(*stream).GetChannel();
  // The stream holds a general PChannel, so the cast finds out whether it has a volume at all; if
  // not, the result is FALSE.
  auto* sound = channel.IsNULL() ? nullptr : dynamic_cast<PSoundChannel*>(&*channel);
  return sound != nullptr && sound->SetVolume(percent);
}

unsigned OpalPCSSConnection::GetAudioSignalLevel(BOOL isSource) {
  PSafePtr<OpalMediaStream> stream = GetAudioStream(isSource);
  // UINT_MAX means there is no sound-card stream in that direction; it is not a level.
  if (stream.IsNULL())
    return UINT_MAX;
  return static_cast<OpalAudioMediaStream&>(*stream).GetAverageSignalLevel();
}

// Sending input to this party means showing it to the local user.
BOOL OpalPCSSConnection::SendUserInputString(const PString& value) {
  PTRACE(3, "PCSS\tSendUserInputString(" << value << ")");
  return endpoint.OnShowUserInput(*this, value);
}

// ---------------------------------------------------------------------------------------------

OpalPCSSEndPoint::OpalPCSSEndPoint(OpalManager& manager, const char* prefix)
    : OpalEndPoint(manager, prefix, 0) {
  PTRACE(3, "PCSS\tCreated PC sound system endpoint.");
}

OpalPCSSEndPoint::~OpalPCSSEndPoint() {
  PTRACE(3, "PCSS\tDeleted PC sound system endpoint.");
}

BOOL OpalPCSSEndPoint::MakeConnection(OpalCall& call, const PString&, void* userData) {
  OpalPCSSConnection* connection =
      CreateConnection(call, GetSoundChannelPlayDevice(), GetSoundChannelRecordDevice(), userData);
  if (connection == nullptr)
    return FALSE;
  PSafePtr<OpalConnection> hold(connection, PSafeReference);  // used after the call has it
  AddConnection(connection);
  OnNewConnection(call, *connection);
  // A later party returns TRUE with nothing started; its SetUpConnection is not called from here.
  if (call.GetConnection(0, PSafeReference) == connection)
    return connection->SetUpConnection();
  return TRUE;
}

OpalPCSSConnection* OpalPCSSEndPoint::CreateConnection(OpalCall& call, const PString& playDevice,
                                                       const PString& recordDevice, void*) {
  return new OpalPCSSConnection(call, *this, playDevice, recordDevice);
}

// Only linear formats are offered, so a compressed format has to be reached through a transcoder.
OpalMediaFormatList OpalPCSSEndPoint::GetMediaFormats() const {
  OpalMediaFormatList formats;
  formats += GetOpalPCM16();
  formats += GetOpalL16_MONO_16KHZ();
  formats += GetOpalL16_MONO_32KHZ();
  return formats;
}

PSoundChannel* OpalPCSSEndPoint::CreateSoundChannel(const OpalPCSSConnection& connection,
                                                    const OpalMediaFormat& mediaFormat,
                                                    BOOL isSource) {
  // A source stream records and a sink plays. The names come from the connection, not the
  // endpoint, so a call keeps the devices it was made with.
  const PString device =
      isSource ? connection.GetSoundChannelRecordDevice() : connection.GetSoundChannelPlayDevice();
  auto* channel = new PSoundChannel;
  if (channel->Open(device, isSource ? PSoundChannel::Recorder : PSoundChannel::Player, 1,
                    mediaFormat.GetClockRate(), 16)) {
    PTRACE(3, "PCSS\tOpened sound channel \"" << device << "\" for "
                                              << (isSource ? "recording" : "playing"));
    return channel;
  }
  // Copied out first, because the channel is deleted before the failure hook gets the text.
  const PString error = channel->GetErrorText();
  PTRACE(2, "PCSS\tCould not open sound channel \""
                << device << "\" for " << (isSource ? "recording" : "playing") << ": " << error);
  delete channel;
  OnSoundChannelFailed(connection, isSource, device, error);
  return nullptr;
}

void OpalPCSSEndPoint::OnSoundChannelFailed(const OpalPCSSConnection& connection, BOOL,
                                            const PString&, const PString&) {
  OpalCall& call = connection.GetCall();
  // The first null entry ends the walk. The connection whose device failed is marked along with
  // the others.
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> party = call.GetConnection(i, PSafeReference);
    if (party.IsNULL())
      break;
    party->SetCallEndReason(OpalConnection::EndedByNoSoundDevice);
  }
}

PString OpalPCSSEndPoint::OnGetDestination(const OpalPCSSConnection&) {
  return PString();
}

void OpalPCSSEndPoint::OnShowIncoming(const OpalPCSSConnection&) {}

// SetAlerting returns this answer, so the default must be TRUE for an outgoing call to go on
// ringing.
BOOL OpalPCSSEndPoint::OnShowOutgoing(const OpalPCSSConnection&) {
  return TRUE;
}

BOOL OpalPCSSEndPoint::OnShowUserInput(const OpalPCSSConnection&, const PString&) {
  return TRUE;
}

void OpalPCSSEndPoint::OnPatchMediaStream(const OpalPCSSConnection&, BOOL, OpalMediaPatch&) {}

// Returned by value, so the caller never reads the member outside the mutex.
PString OpalPCSSEndPoint::GetSoundChannelPlayDevice() const {
  PWaitAndSignal lock(deviceMutex);
  return soundChannelPlayDevice;
}

void OpalPCSSEndPoint::SetSoundChannelPlayDevice(const PString& name) {
  PWaitAndSignal lock(deviceMutex);
  soundChannelPlayDevice = name;
}

PString OpalPCSSEndPoint::GetSoundChannelRecordDevice() const {
  PWaitAndSignal lock(deviceMutex);
  return soundChannelRecordDevice;
}

void OpalPCSSEndPoint::SetSoundChannelRecordDevice(const PString& name) {
  PWaitAndSignal lock(deviceMutex);
  soundChannelRecordDevice = name;
}

// The depth is atomic and so needs no deviceMutex.
void OpalPCSSEndPoint::SetSoundChannelBufferDepth(unsigned depth) {
  if (PAssert(depth > 0, PInvalidParameter))
    soundChannelBuffers = depth;
}
