// One party of a call: the connection that an endpoint makes for its side of an OpalCall.
//
// Phases only move forward (UninitialisedPhase ... ReleasedPhase). The progress of one
// connection reaches the other parties through its endpoint, the manager and the call:
//   OnAlerting  -> the other connections' SetAlerting
//   OnConnected -> the other connections' SetConnected; once every connection is connected the
//                  call moves them all to EstablishedPhase, calls their OnEstablished and then
//                  the manager's OnEstablishedCall (once)
//   Release     -> OnReleased on a release thread of the connection's own ("OnRelease:%x"); the
//                  endpoint forgets the connection, the call releases the other parties and,
//                  when the last one has gone, reports the call cleared.
// A connection is a safe object made with new by its endpoint; it enters its call's list when
// constructed and its endpoint's list when the endpoint enters it, and is deleted when both have
// let go of it and no safe pointer holds it any more.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "codec/echocancel.h"
#include "codec/rfc2833.h"
#include "codec/signaldetect.h"
#include "codec/silencedetect.h"
#include "codec/tonesgenerator.h"
#include "opal/mediafmt.h"
#include "opal/mediastrm.h"
#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"
#include "rtp/sessionmgr.h"

class OpalCall;
class OpalMediaPatch;
class OpalEndPoint;
class OpalManager;
class OpalTransport;
class RTP_QOS;  // quality of service beyond the manager's TOS: not offered

class OpalConnection : public PSafeObject {
  PCLASSINFO(OpalConnection, PSafeObject);

public:
  enum Phases {
    UninitialisedPhase,
    SetUpPhase,
    AlertingPhase,
    ConnectedPhase,
    EstablishedPhase,
    ReleasingPhase,
    ReleasedPhase,
    NumPhases
  };
  static const char* GetPhaseName(Phases phase);  // "SetUpPhase", ...; "<Phase %u>" beyond

  enum CallEndReason {
    EndedByLocalUser,
    EndedByNoAccept,
    EndedByAnswerDenied,
    EndedByRemoteUser,
    EndedByRefusal,
    EndedByNoAnswer,
    EndedByCallerAbort,
    EndedByTransportFail,
    EndedByConnectFail,
    EndedByGatekeeper,
    EndedByNoUser,
    EndedByNoBandwidth,
    EndedByCapabilityExchange,
    EndedByCallForwarded,
    EndedBySecurityDenial,
    EndedByLocalBusy,
    EndedByLocalCongestion,
    EndedByRemoteBusy,
    EndedByRemoteCongestion,
    EndedByUnreachable,
    EndedByNoEndPoint,
    EndedByOffline,
    EndedByTemporaryFailure,
    EndedByQ931Cause,
    EndedByDurationLimit,
    EndedByInvalidConferenceID,
    EndedByNoSoundDevice,  // the microphone or the speaker of the call could not be opened
    NumCallEndReasons      // no reason set
  };
  static PString GetCallEndReasonName(CallEndReason reason);  // "EndedByLocalUser", ...

  // Q.931 cause value meaning that none is set.
  static constexpr unsigned NoQ931Cause = 0x100;

  enum AnswerCallResponse {
    AnswerCallNow,                // answer at once
    AnswerCallDenied,             // refuse (EndedByAnswerDenied)
    AnswerCallPending,            // ring; the answer comes later (SetConnected)
    AnswerCallDeferred,           // neither ring nor answer yet
    AnswerCallAlertWithMedia,     // ring with early media
    AnswerCallDeferredWithMedia,  // early media, no ringing indication
    NumAnswerCallResponses
  };

  enum SendUserInputModes {
    SendUserInputAsQ931,
    SendUserInputAsString,
    SendUserInputAsTone,
    SendUserInputAsRFC2833,
    SendUserInputAsSeparateRFC2833,
    SendUserInputAsProtocolDefault,
    NumSendUserInputModes
  };
  static const char* GetSendUserInputModeName(SendUserInputModes mode);

  // Enters the call's list of connections (in creation order). The token names the connection in
  // its endpoint's list.
  OpalConnection(OpalCall& call, OpalEndPoint& endpoint, const PString& token);
  ~OpalConnection() override;

  // "<token>" as the class prints it, e.g. "Call[...]-EP<sip>[token]".
  void PrintOn(std::ostream& strm) const override;

  // ---- set-up and progress (virtuals with working defaults)
  // Starts this party. The first connection of a call (the originating one) routes the call to
  // its other party (OnIncomingConnection) and then has the call set that one up (OnSetUp); a
  // later one asks OnAnswerCall and acts on the answer (AnsweringCall).
  virtual BOOL SetUpConnection();
  virtual BOOL OnSetUpConnection();
  // Routes the call onward through the endpoint and the manager; FALSE when no other party could
  // be made.
  virtual BOOL OnIncomingConnection();
  // The far side rings: moves to AlertingPhase.
  virtual BOOL SetAlerting(const PString& calleeName, BOOL withMedia);
  virtual void OnAlerting();
  virtual AnswerCallResponse OnAnswerCall(const PString& callerName);
  virtual void AnsweringCall(AnswerCallResponse response);
  // This party answers: moves to ConnectedPhase and reports OnConnected.
  virtual BOOL SetConnected();
  virtual void OnConnected();
  virtual void OnEstablished();

  // Ends the connection: sets the end reason (the first one given stays), moves to
  // ReleasingPhase and runs OnReleased on a release thread of its own. A second call does
  // nothing.
  virtual void Release(CallEndReason reason = EndedByLocalUser);
  // On the release thread: moves to ReleasedPhase and tells the endpoint (which tells the manager
  // and the call).
  virtual void OnReleased();
  // Release and wait until OnReleased has finished (not on the release thread itself).
  virtual void ClearCallSynchronous(CallEndReason reason = EndedByLocalUser);
  BOOL IsReleased() const { return GetPhase() >= ReleasingPhase; }

  virtual BOOL ForwardCall(const PString& forwardParty);
  virtual BOOL TransferConnection(const PString& remoteParty,
                                  const PString& callIdentity = PString());
  virtual BOOL HoldConnection();
  virtual BOOL RetrieveConnection();
  virtual BOOL IsConnectionOnHold();

  // ---- user input
  virtual void SetSendUserInputMode(SendUserInputModes mode);
  virtual SendUserInputModes GetSendUserInputMode() const { return sendUserInputMode; }
  virtual SendUserInputModes GetRealSendUserInputMode() const { return sendUserInputMode; }
  virtual BOOL SendUserInputString(const PString& value);
  // Sends the key as telephone events. A duration of 0 means the key's usual length,
  // KeyToneMs.
  virtual BOOL SendUserInputTone(char tone, unsigned duration = 0);
  // How long a key lasts when nobody says: as long as the tone the user hears for it.
  static constexpr unsigned KeyToneMs = OpalTonesGenerator::ToneMs;
  virtual void OnUserInputString(const PString& value);
  virtual void OnUserInputTone(char tone, unsigned duration);
  virtual void OnAudioSignalDetected();
  // The telephone-event handler's report of a received tone: an end becomes OnUserInputTone
  // with its duration in ms; a start is only traced.
  PDECLARE_NOTIFIER(OpalRFC2833Info, OpalConnection, OnUserInputInlineRFC2833);
  // The handler made with the connection; its payload type stays unset until a leg sets it.
  OpalRFC2833Proto* GetRFC2833Handler() const { return rfc2833Handler.get(); }
  // The local key tones mixed into what the user hears; null when the connection has none.
  OpalTonesGenerator* GetTonesGenerator() const { return tonesGenerator.get(); }

  // ---- media sessions
  // The leg's RTP sessions by session id.
  RTP_SessionManager& GetRTPSessionManager() { return rtpSessions; }
  // A new RTP session over UDP for the session id, on the local IP of the transport: its ports
  // come from the manager's NAT method for the transport's remote IP when there is one, else
  // from the manager's RTP range; the manager's TOS on both sockets. The caller owns it; NULL
  // (level-1 trace) when no socket pair could be had.
  virtual RTP_Session* CreateSession(const OpalTransport& transport, unsigned sessionID,
                                     RTP_QOS* rtpqos = nullptr);

  // ---- media streams
  // The connection's streams, one per session and direction; each is listed from its opening to
  // RemoveMediaStreams (or the connection's end).
  //
  // Opening a source: the first pair (one of `mediaFormats` in their order, then one of this
  // connection's GetMediaFormats) that is the same format or that transcoders join, one step or
  // through an intermediate format, gives the source's format; the stream is made
  // (CreateMediaStream), opened, listed, and the call patches it to a sink on each other
  // connection (OpalCall::PatchMediaStreams). FALSE (level-2 trace, nothing kept) when no pair
  // fits, no stream is made or no sink takes its frames.
  virtual BOOL OpenSourceMediaStream(const OpalMediaFormatList& mediaFormats, unsigned sessionID);
  // A sink for `source`: of the source's format when this connection has it, else of the first of
  // its formats that transcoders reach; opened and listed. Null when there is none.
  virtual PSafePtr<OpalMediaStream> OpenSinkMediaStream(OpalMediaStream& source);
  // The manager's mask and order applied to formats this connection offers or accepts.
  virtual void AdjustMediaFormats(OpalMediaFormatList& mediaFormats) const;
  // The formats this connection can carry (none in the base).
  virtual OpalMediaFormatList GetMediaFormats() const;
  // A new, closed stream of this connection's kind (none in the base).
  virtual OpalMediaStream* CreateMediaStream(const OpalMediaFormat& mediaFormat, unsigned sessionID,
                                             BOOL isSource);
  // Starts the streams that have not been started yet.
  virtual void StartMediaStreams();
  virtual void CloseMediaStreams();
  // Closes and unlists every stream.
  virtual void RemoveMediaStreams();
  // Closes and unlists one stream; FALSE when it is not this connection's.
  BOOL RemoveMediaStream(OpalMediaStream& stream);
  virtual void PauseMediaStreams(BOOL paused);
  // A patch of the call has been made with one of this connection's streams as its source
  // (isSource) or as a sink: the place to add filters.
  virtual void OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch);
  // The telephone-event filters: receive on the patch whose source is this connection's stream
  // (stage: that stream's format), transmit on the patch feeding it (stage: the sink format).
  virtual void AttachRFC2833HandlerToPatch(BOOL isSource, OpalMediaPatch& patch);
  // A filter of this connection on a patch of its call (the played-audio chain for `played`),
  // taken off again at the connection's release: a patch whose source is another party's stream
  // runs on for its other sinks after this connection's sink has left it. Nothing is added once
  // the release has taken them off (a patch made while the release runs).
  void AddPatchFilter(OpalMediaPatch& patch, const PNotifier& filter, const OpalMediaFormat& stage,
                      bool played = false);
  // Connections without a sound device: FALSE and all bits set.
  virtual BOOL SetAudioVolume(BOOL isSource, unsigned percent);
  virtual unsigned GetAudioSignalLevel(BOOL isSource);
  // The payload types agreed with the far end (none in the base).
  virtual OpalRTPPayloadMap GetRTPPayloadMap() const;
  // The listed stream of the session and direction; null when there is none.
  PSafePtr<OpalMediaStream> GetMediaStream(unsigned sessionID, BOOL source) const;

  // ---- state
  Phases GetPhase() const { return phase.load(); }
  // Moves the phase forward only (a lower phase is ignored). TRUE when it changed.
  BOOL SetPhase(Phases newPhase);
  CallEndReason GetCallEndReason() const { return callEndReason.load(); }
  // Sets the reason when none is set yet, and the call's too.
  virtual void SetCallEndReason(CallEndReason reason);
  unsigned GetQ931Cause() const { return q931Cause.load(); }
  void SetQ931Cause(unsigned cause) { q931Cause = cause; }

  OpalCall& GetCall() const { return ownerCall; }
  OpalEndPoint& GetEndPoint() const { return endpoint; }
  const PString& GetToken() const { return callToken; }
  BOOL IsOriginating() const { return originating.load(); }
  void SetOriginating(BOOL yes) { originating = yes != FALSE; }

  // Party names and addresses (each under the connection's own small lock).
  PString GetLocalPartyName() const;
  virtual void SetLocalPartyName(const PString& name);
  PString GetDisplayName() const;
  void SetDisplayName(const PString& name);
  PString GetRemotePartyName() const;
  void SetRemotePartyName(const PString& name);
  PString GetRemotePartyNumber() const;
  void SetRemotePartyNumber(const PString& number);
  PString GetRemotePartyAddress() const;
  void SetRemotePartyAddress(const PString& address);
  virtual PString GetRemotePartyCallbackURL() const { return GetRemotePartyAddress(); }
  // Where the call goes: the party that the originating side was asked for. Default: the call's
  // party B for the first connection, empty otherwise.
  virtual PString GetDestinationAddress();

protected:
  class ReleaseThread;
  void ReleaseThreadMain();
  // Takes every filter added by AddPatchFilter off its patch; none is added after.
  void RemovePatchFilters();

  OpalCall& ownerCall;
  OpalEndPoint& endpoint;
  PString callToken;

  std::atomic<Phases> phase{UninitialisedPhase};
  std::atomic<CallEndReason> callEndReason{NumCallEndReasons};
  std::atomic<unsigned> q931Cause{NoQ931Cause};
  std::atomic<bool> originating{false};
  std::atomic<SendUserInputModes> sendUserInputMode;

  RTP_SessionManager rtpSessions;
  PSafeList<OpalMediaStream> mediaStreams;

  // Audio filters, deleted after the streams are removed, so no patch can call one afterwards.
  // The sound-card connection makes all but the telephone-event handler.
  std::unique_ptr<OpalSilenceDetector> silenceDetector;
  std::unique_ptr<OpalEchoCanceler> echoCanceler;
  std::unique_ptr<OpalRFC2833Proto> rfc2833Handler;
  std::unique_ptr<OpalTonesGenerator> tonesGenerator;
  std::unique_ptr<OpalSignalDetector> signalDetector;

  mutable PCriticalSection partyMutex;  // guards the names below
  PString localPartyName;
  PString displayName;
  PString remotePartyName;
  PString remotePartyNumber;
  PString remotePartyAddress;

private:
  struct PatchFilter {
    PSafePtr<OpalMediaPatch> patch;
    PNotifier filter;
  };
  PCriticalSection patchFiltersMutex;  // the two below
  std::vector<PatchFilter> patchFilters;
  bool patchFiltersRemoved = false;

  BOOL callReferenced = FALSE;
  BOOL endpointReferenced = FALSE;
  std::atomic<bool> releaseStarted{false};
  PSyncPoint releaseDone;
  std::atomic<bool> releaseFinished{false};
};

std::ostream& operator<<(std::ostream& strm, OpalConnection::Phases phase);
std::ostream& operator<<(std::ostream& strm, OpalConnection::CallEndReason reason);
std::ostream& operator<<(std::ostream& strm, OpalConnection::SendUserInputModes mode);
