// A SIP call leg: the SIP side of one call (RFC 3261 dialogue, RFC 3264 offer/answer), paired in
// its OpalCall with the party of the local user.
//
// Outgoing: SetUpConnection finds the address of where the INVITE goes (a name is looked up on
// a look-up thread, and the rest of the set-up runs there once it is answered), makes the
// signalling transport on the interface the routing table picks for that address and sends the
// INVITE once, from there (a host without a route there ends the leg at once); the responses
// (sipcon_responses.cpp) take the sessions of the answered INVITE, acknowledge final answers and
// establish the call with the dialogue of the first 2xx: every other 2xx (another fork's, one
// that crossed our CANCEL) is acknowledged and ended with a BYE of its own dialogue.
// Incoming: the endpoint makes the leg with the INVITE's transport and queues the INVITE; the
// leg answers 100, asks the application (AnsweringCall), rings (180) and answers (200 with the
// answer to the offer, repeated until the ACK, sipcon_ok.cpp). Where a NAT method is used towards
// either far end, what carries the NAT's answer (the INVITEs, the 200) is made where the
// methods' answer is waited for (SIPEndPoint::FindTargetAddress), never on the caller's thread.
//
// Every message of the leg is handled on its one "SIP Handler:%x" thread, in arrival order
// (sipcon_queue.cpp). Requests inside the dialogue must carry the dialogue's tags: To tag ours,
// From tag the remote party's, else 481 (an ACK is only dropped).
//
// Dialogue data (route set, target, parties, SDP copies, the INVITE being answered, the agreed
// payload types, the next hop) sit under dialogMutex, which is never held while sending or
// waiting. The requests of the dialogue go to the address its next hop resolved to, kept for the
// dialogue's life: none waits for a name where it is sent (sipcon_hop.cpp). Nor does the media: a
// description that names a host has its sessions aimed once the name is found (sipcon_aim.cpp).
//
// Every description the leg sends in one dialogue keeps the o= session id of the first and
// counts the version up by one per new description (RFC 3264 8).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "opal/connection.h"
#include "opal/transports.h"
#include "ptlib/mutex.h"
#include "ptlib/safecoll.h"
#include "ptlib/thread.h"
#include "ptlib/timer.h"
#include "rtp/rtpudp.h"
#include "sip/sdp.h"
#include "sip/sipauth.h"
#include "sip/sippdu.h"
#include "sip/siptransaction.h"

class SIPEndPoint;
class SIPConnection;

// The user data of every RTP session a leg makes: passes the session's statistics and reports
// to the leg, as long as the leg lives.
class SIP_RTP_Session : public RTP_UserData {
  PCLASSINFO(SIP_RTP_Session, RTP_UserData);

public:
  struct Link {
    PCriticalSection mutex;
    SIPConnection* connection;
  };
  explicit SIP_RTP_Session(std::shared_ptr<Link> link) : link(std::move(link)) {}

  void OnTxStatistics(const RTP_Session& session) const override;
  void OnRxStatistics(const RTP_Session& session) const override;
  void OnRxSenderReport(const RTP_Session& session, const RTP_SenderReport& sender,
                        const RTP_ControlFrame::ReceiverReportArray& reports) const override;
  void OnRxReceiverReport(const RTP_Session& session, DWORD source,
                          const RTP_ControlFrame::ReceiverReportArray& reports) const override;

private:
  std::shared_ptr<Link> link;
};

class SIPConnection : public OpalConnection, public SIPTransactionOwner {
  PCLASSINFO(SIPConnection, OpalConnection);

public:
  enum ReleaseMethod { ReleaseWithBYE, ReleaseWithCANCEL, ReleaseWithResponse, ReleaseWithNothing };

  // inviteTransport: NULL for an outgoing call, the INVITE's transport for an incoming one.
  SIPConnection(OpalCall& call, SIPEndPoint& endpoint, const PString& token,
                const SIPURL& destination, OpalTransport* inviteTransport);
  ~SIPConnection() override;

  // ---- OpalConnection
  BOOL SetUpConnection() override;
  BOOL SetAlerting(const PString& calleeName, BOOL withMedia) override;
  void AnsweringCall(AnswerCallResponse response) override;
  BOOL SetConnected() override;
  void OnReleased() override;
  // An incoming call not yet answered is refused with 302 to forwardParty.
  BOOL ForwardCall(const PString& forwardParty) override;
  // Sends REFER; one at a time (further transfers do nothing while one is in progress).
  BOOL TransferConnection(const PString& remoteParty,
                          const PString& callIdentity = PString()) override;
  // A re-INVITE that holds (sendonly) or resumes the call; FALSE when none could be sent.
  BOOL HoldConnection() override;
  BOOL RetrieveConnection() override;
  BOOL IsConnectionOnHold() override;
  OpalMediaFormatList GetMediaFormats() const override;
  BOOL OpenSourceMediaStream(const OpalMediaFormatList& formats, unsigned sessionID) override;
  PSafePtr<OpalMediaStream> OpenSinkMediaStream(OpalMediaStream& source) override;
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID,
                                     BOOL isSource) override;
  void OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) override;
  virtual BOOL IsMediaBypassPossible(unsigned sessionID) const;
  // Keys as SIP INFO (sipcon_info.cpp): the modes "string" and "tone", else RFC 2833.
  SendUserInputModes GetRealSendUserInputMode() const override;
  // Queues the key and returns at once: the keys go out in order, one INFO at a time, each when
  // the one before has its final answer or has failed. FALSE when no INFO can be sent.
  BOOL SendUserInputTone(char tone, unsigned duration) override;
  // Keys queued or on their way as INFO.
  PINDEX GetPendingKeyCount() const;
  PString GetRemotePartyCallbackURL() const override;
  OpalRTPPayloadMap GetRTPPayloadMap() const override;
  PSafePtr<OpalTransport> GetTransport() const;
  // Where the far end's signalling comes from: the sender of the last INVITE the leg answered
  // (the one that made an incoming leg, or the far end's re-INVITE; a socket shared with the
  // registration also takes INVITEs from anyone), else the address the leg's transport is aimed
  // at. Empty without either.
  OpalTransportAddress GetSignallingSource() const;

  // ---- SIPTransactionOwner
  PSafeObject& GetTransactionOwnerObject() override { return *this; }
  PTimeInterval GetRetryTimeoutMin() const override;
  PTimeInterval GetRetryTimeoutMax() const override;
  unsigned GetMaxRetries() const override;
  PTimeInterval GetNonInviteTimeout() const override;
  PTimeInterval GetInviteTimeout() const override;
  PTimeInterval GetPduCleanUpTimeout() const override;
  // One sequence for every leg and transaction of the endpoint.
  unsigned GetNextCSeq() override;
  PString GetUserAgent() const override;
  SIPURL GetContactURL(const OpalTransport& transport, const PString& user) override;
  SIPURL GetRegisteredPartyName(const PString& host) override;
  BOOL AddTransaction(SIPTransaction& transaction) override;
  void RemoveTransaction(SIPTransaction& transaction) override;
  void OnReceivedResponse(SIPTransaction& transaction, SIP_PDU& response) override;
  // Every INVITE of the leg failed before release began: EndedByConnectFail.
  void OnTransactionFailed(SIPTransaction& transaction) override;
  SIPAuthentication* GetTransactionAuthentication() override { return &authentication; }
  BOOL GetDialog(Dialog& dialog) const override;
  void OnCreatingINVITE(SIP_PDU& request) override;

  // ---- statistics of the leg's RTP sessions, passed on to the endpoint
  virtual void OnRTPStatistics(const RTP_Session& session) const;
  virtual void OnTxStatistics(const RTP_Session& session) const;
  virtual void OnRxStatistics(const RTP_Session& session) const;
  virtual void OnRxSenderReport(const RTP_Session& session, const RTP_SenderReport& sender,
                                const RTP_ControlFrame::ReceiverReportArray& reports) const;
  virtual void OnRxReceiverReport(const RTP_Session& session, DWORD source,
                                  const RTP_ControlFrame::ReceiverReportArray& reports) const;

  // ---- set-up (sipcon.cpp)
  // The answer of the look-up of where the INVITE goes (`named`, the first route or the target):
  // the INVITEs go to the address found; a name not found ends the leg with EndedByUnreachable,
  // its last status Local_NameNotFound with the name as the text. Nothing for a leg released
  // meanwhile.
  void OnTargetAddress(const OpalTransportAddress& named, bool found,
                       const OpalTransportAddress& address);
  // The transport to `address` and the INVITE, once, from the interface routed there; FALSE (the
  // leg released) when that fails or the leg is released already. Where the host has no route
  // to `address`, the leg ends at once: EndedByUnreachable, its last status Local_NoRoute with
  // the address as the text.
  BOOL SendInvitations(const OpalTransportAddress& named, const OpalTransportAddress& address);
  // The 200 to the INVITE with the answer (or an offer) of SetConnected; FALSE when it was not
  // sent (released, answered already, no media agreed).
  BOOL SendAnswer();
  // The callback of WriteConnect: the INVITE transaction on the transport's interface.
  static BOOL WriteINVITE(OpalTransport& transport, void* connection);
  virtual void BuildLocalPartyAddress();
  // This side's tag: the call identifier's text.
  PString GetTag() const { return tag; }

  // ---- session descriptions (sipcon_sdp.cpp)
  // Adds this side's media line for the session to sdp (made on the local address when NULL),
  // with an RTP session of `rtpSessions` (made there when absent). FALSE when the session has
  // none of our formats or no RTP session could be had (the latter releases the call).
  BOOL BuildSDP(SDPSessionDescription*& sdp, RTP_SessionManager& rtpSessions, unsigned sessionID);
  // The session of `sessions` for sessionID, made there when absent; null when none can be made.
  PSafePtr<RTP_Session> UseOrMakeSession(RTP_SessionManager& sessions, unsigned sessionID);
  // Sends the session's media to mediaAddress, once its host is found when it is a name (AimMedia);
  // FALSE (and the call released) when it cannot.
  BOOL AimRTPSession(const PSafePtr<RTP_UDP>& rtpSession, const OpalTransportAddress& mediaAddress);
  virtual PSafePtr<RTP_UDP> OnUseRTPSession(unsigned sessionID,
                                            const OpalTransportAddress& mediaAddress,
                                            OpalTransportAddress& localAddress);
  // Answers one media type of the offer into sdpOut; FALSE when that line is not answered.
  virtual BOOL OnSendSDPMediaDescription(const SDPSessionDescription& sdpIn,
                                         SDPMediaDescription::MediaType type, unsigned sessionID,
                                         SDPSessionDescription& sdpOut);
  // Opens the media both ways for the session; TRUE when no stream added a format to
  // localMedia (none opened).
  virtual BOOL OnOpenSourceMediaStreams(const OpalMediaFormatList& remoteFormats,
                                        unsigned sessionID, SDPMediaDescription* localMedia);
  virtual void OnReceivedSDP(SIP_PDU& pdu);
  virtual BOOL OnReceivedSDPMediaDescription(SDPSessionDescription& sdp,
                                             SDPMediaDescription::MediaType type,
                                             unsigned sessionID);
  OpalTransportAddress GetLocalAddress(WORD port = 0) const;
  SDPMediaDescription::Direction GetDirection(unsigned sessionID) const;
  // The UDP transport of an image (fax) line, made at its first use on the signalling
  // interface, any port; it lives until the leg goes. Null without a signalling transport.
  PSafePtr<OpalTransport> GetImageTransport();
  // Gives a description this side sends its place in the dialogue's o= line sequence.
  void StampSDP(SDPSessionDescription& sdp);

  // ---- PDU queue (sipcon_queue.cpp)
  void QueuePDU(SIP_PDU* pdu);
  PSafePtr<SIPTransaction> GetTransaction(const PString& transactionID);
  PINDEX GetTransactionCount() const { return transactions.GetSize(); }
  PINDEX GetQueuedPDUCount() const { return pduQueue.GetSize(); }
  PThread* GetPDUHandler() const;

  // ---- requests (sipcon_requests.cpp)
  virtual void OnReceivedPDU(SIP_PDU& pdu);
  virtual void OnReceivedINVITE(SIP_PDU& request);
  virtual void OnReceivedACK(SIP_PDU& request);
  virtual void OnReceivedBYE(SIP_PDU& request);
  virtual void OnReceivedOPTIONS(SIP_PDU& request);
  virtual void OnReceivedCANCEL(SIP_PDU& request);
  virtual void OnReceivedREFER(SIP_PDU& request);
  virtual void OnReceivedNOTIFY(SIP_PDU& request);
  virtual void OnReceivedPING(SIP_PDU& request);
  // Requests whose handling the leg does not offer: 501.
  virtual void OnReceivedUnsupported(SIP_PDU& request);
  // Keys of the far end (sipcon_info.cpp).
  virtual void OnReceivedINFO(SIP_PDU& request);

  // ---- responses (sipcon_responses.cpp)
  virtual void OnReceivedTrying(SIP_PDU& response);
  virtual void OnReceivedRinging(SIP_PDU& response);
  virtual void OnReceivedSessionProgress(SIP_PDU& response);
  virtual void OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedRedirection(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedAuthenticationRequired(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedNotFound(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedRequestTimeout(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedTemporarilyUnavailable(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedForbidden(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedBusyHere(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedUnsupportedMediaType(SIPTransaction& transaction, SIP_PDU& response);
  PString GetLastStatusText() const;
  int GetLastStatusCode() const { return lastStatusCode.load(); }

  // ---- the dialogue's next hop (sipcon_hop.cpp)
  // The answer of the look-up of the next hop `named`, on the look-up thread: the requests waiting
  // for it leave for the address found, which the dialogue keeps while `named` is its hop. While
  // `named` is no longer its hop, the dialogue's requests that waited for it go to the hop it has
  // now (or wait for that one) whatever the answer. A name not found ends a call whose request
  // needed it (EndedByUnreachable, its last status Local_NameNotFound with the name): its ACK and
  // BYE go to where the far end's messages of the dialogue came from (DialogueSource), the other
  // requests nowhere. The ACK and BYE of a dialogue the call does not keep go to the address
  // found, else to where its 2xx came from.
  void OnHopAddress(const OpalTransportAddress& named, bool found,
                    const OpalTransportAddress& address);
  // The requests waiting for their next hop's address are given up, unsent.
  void GiveUpWaitingRequests();
  // The address kept for the dialogue's next hop; empty before its look-up has answered.
  OpalTransportAddress GetHopAddress() const;

  // ---- where the far end's media goes (sipcon_aim.cpp)
  // The answer of the look-up of `named`, the address a description gave the media of the
  // session, on the look-up thread: the session is aimed at the address found, unless a later
  // description has aimed it meanwhile (`aim`: the number AimMedia gave this one) or the call is
  // being released. A name not found ends the call (EndedByUnreachable, its last status
  // Local_NameNotFound with the name).
  void OnMediaAddress(unsigned sessionID, unsigned aim, const OpalTransportAddress& named,
                      bool found, const OpalTransportAddress& address);

  // ---- 200 OK, ACK and sending (sipcon_ok.cpp)
  virtual BOOL SendInviteOK(const SDPSessionDescription& sdp, BOOL isRetry);
  // The ACK of a final answer to our INVITE: a non-2xx's within the INVITE's transaction, a 2xx's
  // as a request of the call's dialogue (sent again for each repeat of that 2xx, AckAgain). One
  // that cannot be written ends the call (EndedByTransportFail).
  virtual BOOL SendACK(SIPTransaction& invite, SIP_PDU& response);
  // A 2xx to an INVITE of ours whose transaction has gone (RFC 3261 13.2.2.4: every 2xx is
  // acknowledged): a repeat gets its ACK again, a fork that answers late is handled as the
  // transaction would have handed it on. FALSE when `response` is not a 2xx to an INVITE of the
  // leg.
  BOOL RepeatACK(const SIP_PDU& response);
  // `warning`, when not empty, is the value of a Warning header (RFC 3261 20.43).
  virtual BOOL SendResponseToINVITE(int code, const PSafePtr<SIP_PDU>& invite,
                                    const char* contact = nullptr, const char* extra = nullptr,
                                    const SDPSessionDescription* sdp = nullptr,
                                    const PString& warning = PString());
  // Writes a PDU of the leg to `address` on the transport the PDU came in on (or the leg's),
  // from the local address it recorded; the transport's own remote address stays.
  BOOL SendPDU(SIP_PDU& pdu, const OpalTransportAddress& address);
  // Whether a 200 OK of ours still waits for its ACK.
  BOOL IsAckAwaited() const { return ackAwaited.load(); }
  PDECLARE_NOTIFIER(PTimer, SIPConnection, OnSendOkRetry);
  PDECLARE_NOTIFIER(PTimer, SIPConnection, OnReceiveAckTimeout);

  // ---- release (sipcon_release.cpp)
  static int Q931CauseToSIPCode(unsigned cause);
  static int CallEndReasonToSIPCode(CallEndReason reason);
  static unsigned SIPCodeToQ931Cause(int code);
  ReleaseMethod GetReleaseMethod() const { return releaseMethod.load(); }

  // ---- legs made by the endpoint in place of another (sipep.cpp: SetupTransfer,
  // ForwardConnection)
  // A leg made for a REFER or a redirection: the target came from the far end, so a challenge
  // is answered only with a registration's credentials, never the outbound proxy's.
  void SetMadeForFarEnd(unsigned redirections) {
    madeForFarEnd = true;
    redirectionCount = redirections;
  }
  unsigned GetRedirectionCount() const { return redirectionCount.load(); }
  unsigned GetAuthenticationAttempts() const { return authenticationAttempts.load(); }
  BOOL IsLocalHold() const { return localHold.load(); }
  BOOL IsRemoteHold() const { return remoteHold.load(); }
  BOOL IsReferPending() const;
  // A re-INVITE of ours still waits for its final response (glare: the far end's gets 491).
  BOOL IsReInviteInProgress();

  // ---- read-only views for traces and tests
  PStringList GetRouteSet() const;
  SIPURL GetTargetAddress() const;
  PString GetLocalPartyAddress() const;
  SDPSessionDescription GetLocalSDP() const;
  SDPSessionDescription GetRemoteSDP() const;
  PINDEX GetInvitationCount() const { return invitations.GetSize(); }
  // The newest INVITE transaction of the leg (null when none).
  PSafePtr<SIPTransaction> GetLastInvitation() const;

protected:
  // The body of the handler thread.
  PDECLARE_NOTIFIER(PThread, SIPConnection, HandlePDUsThreadMain);
  void StartPDUHandler();
  void StopPDUHandler();
  // The 200 OK to the INVITE being answered, built from the kept description.
  BOOL WriteInviteOK();
  // Starts a request of the dialogue: along the route set (else to the target), at the address
  // its next hop resolved to, from the interface the dialogue uses. While that address is being
  // looked up the request waits for it unsent, and leaves from the look-up thread (TRUE). FALSE
  // when it could not be started, or its hop is not known once the endpoint gives up on names.
  BOOL StartInDialog(const PSafePtr<SIPTransaction>& request);
  // Where the dialogue's requests go as its route names it, and the look-up of that hop begun
  // where it is not known yet, so that the first request rarely waits.
  OpalTransportAddress GetNextHopName() const;
  void AimHop(const OpalTransportAddress& named);
  // Under dialogMutex: the address kept for the hop `named` (which becomes the dialogue's hop),
  // or empty; `ask` set when it is to be asked for now (AskHop, outside the lock).
  OpalTransportAddress KeptHop(const OpalTransportAddress& named, bool& ask);
  // Asks for the hop's address: known at once (an address, a kept answer, a registration's
  // registrar: `found`, empty when there is none) or looked up on a look-up thread (TRUE); either
  // answer goes to OnHopAddress.
  bool AskHop(const OpalTransportAddress& named, OpalTransportAddress& found);
  // The address of the hop `named` for a message about to leave, asked for when it is new; empty
  // while it is being looked up, when `wait` runs under dialogMutex to keep the message for the
  // answer (`waits` its result), or when it has none.
  OpalTransportAddress HopFor(const OpalTransportAddress& named, const std::function<bool()>& wait,
                              bool& waits);
  // A request failed at the kept address: the hop's name is asked anew in the background, the
  // kept address serving until the answer comes.
  void RefreshHop(SIPTransaction& transaction);
  // Ends the call for a server whose name could not be found: EndedByUnreachable, its last
  // status Local_NameNotFound with the name as the text (the server-name sentence).
  void ReleaseForName(const PString& name);
  // Ends the call with EndedByUnreachable for a place it could not reach: `why` as its last
  // status (Local_NameNotFound, Local_NoRoute), `where` as the text.
  void ReleaseUnreached(SIP_PDU::StatusCodes why, const PString& where);
  // The remote party's tag, and whether an in-dialogue request carries the dialogue's tags.
  PString GetRemoteTag() const;
  BOOL HasDialogTags(const SIP_PDU& request) const;
  void SetRemoteParty(const PString& address, const SIP_PDU& pdu);
  void FailWithStatus(SIP_PDU& response, unsigned cause, CallEndReason reason);
  // What OnReceivedResponse does for every response before the next key goes.
  void DispatchResponse(SIPTransaction& transaction, SIP_PDU& response);
  // Keys as INFO (sipcon_info.cpp): the INFO of the next queued key, unless one is on its way;
  // the end of a key's INFO (FALSE when the transaction is not one); the release forgets the
  // queued keys and abandons the INFO on its way.
  void SendNextKey();
  BOOL OnKeyInfoEnded(SIPTransaction& transaction);
  void AbandonKeys();
  // A failure response to a request of the leg other than INVITE: only traced (481 ends the
  // call, RFC 3261 12.2.1.2). TRUE when it was such a response.
  BOOL IgnoreNonInviteFailure(SIPTransaction& transaction, SIP_PDU& response);
  // The handler's work for one of the six failures with an end reason of their own.
  void OnReceivedFailure(SIPTransaction& transaction, SIP_PDU& response, CallEndReason reason);
  void OnReceivedGenericFailure(SIPTransaction& transaction, SIP_PDU& response);
  // An INVITE of ours sent in the dialogue (hold, retrieve, or its authenticated repeat).
  BOOL IsReInvite(SIPTransaction& transaction) const;
  // Gives up an INVITE's authentication: nothing more is sent, EndedBySecurityDenial.
  void GiveUpAuthentication();
  // A failure to an INVITE sent while the call is up (re-INVITE): TRUE when handled here.
  BOOL OnReInviteFailure(SIPTransaction& transaction, SIP_PDU& response);
  // The cases of OnReceivedINVITE, in its order; each but the last TRUE when it took the
  // INVITE: a retransmission of the one being answered, one in an existing dialogue, one that
  // belongs to no dialogue of this leg (looped, or a second one), the INVITE of a new call.
  BOOL OnRetransmittedINVITE(SIP_PDU& request, const PSafePtr<SIP_PDU>& current);
  BOOL OnINVITEInDialogue(SIP_PDU& request);
  BOOL RefuseStrayINVITE(SIP_PDU& request, const PSafePtr<SIP_PDU>& current);
  void OnNewCallINVITE(SIP_PDU& request);
  // A re-INVITE of the far end (sipcon_midcall.cpp).
  void OnReceivedReINVITE(SIP_PDU& request);
  // Answers an offered image line on the image transport (never an RTP session).
  BOOL AnswerImageLine(const SDPMediaDescription& offered, const OpalMediaFormatList& formats,
                       unsigned sessionID, SDPSessionDescription& sdpOut);
  // Takes an image line of a received answer: its formats join the remote ones, the streams of
  // those that are in the catalogue open, and the image transport is aimed at the line.
  BOOL OnReceivedImageLine(const SDPMediaDescription& media, unsigned sessionID);
  // The image transport aimed at the line's address and connected (aimed once its host is found
  // when it is a name: AimMedia); null when that fails.
  PSafePtr<OpalTransport> ConnectImageTransport(const SDPMediaDescription& media,
                                                unsigned sessionID);
  // The offer has an audio or video line with a format of ours.
  BOOL HasAnswerableLine(const SDPSessionDescription& sdp);
  // Aims the media of the session (its RTP session, or the image transport) at `named`, as the
  // latest description gave it: at once where it is an address or a name whose answer is kept
  // (MediaAimed); otherwise `meanwhile` readies the session to wait, and the name is looked up on
  // a look-up thread (MediaAwaited: OnMediaAddress aims it). MediaNotAimed when it names no IPv4
  // host, the session refuses the address, or `meanwhile` fails.
  enum MediaAim { MediaAimed, MediaAwaited, MediaNotAimed };
  MediaAim AimMedia(unsigned sessionID, const OpalTransportAddress& named,
                    const std::function<bool()>& meanwhile);
  // Aims the session at `address` (an IP address), unless a later aim has taken its place (TRUE
  // then, as when the session is gone); FALSE when the session refuses it.
  BOOL AimMediaAt(unsigned sessionID, unsigned aim, const OpalTransportAddress& address);
  // Sends a re-INVITE of ours with the leg's current sessions; FALSE when it did not start.
  BOOL SendReINVITE();
  // Lets a REFER of ours go (refused, failed, reported failed or done).
  void DropReferTransaction();

  SIPEndPoint& endpoint;
  PString tag;
  PSafePtr<OpalTransport> transport;
  std::shared_ptr<SIP_RTP_Session::Link> rtpLink;

  mutable PCriticalSection dialogMutex;  // the dialogue data below
  OpalTransportAddress lastTransportAddress;
  PString localPartyAddress;
  PSafePtr<SIP_PDU> incomingInvite;
  SDPSessionDescription remoteSDP;
  SDPSessionDescription localSDP;
  SDPSessionDescription okResponseSDP;
  PSafePtr<OpalTransport> imageTransport;
  PStringList routeSet;
  SIPURL targetAddress;
  OpalMediaFormatList remoteFormatList;
  OpalRTPPayloadMap rtpPayloadMap;
  PString sdpSessionId;  // o= of the first description we sent
  unsigned sdpVersion = 0;
  std::atomic<unsigned> okCSeq{0};  // CSeq number of the INVITE our 200 answers
  // The ACK of a 2xx to our INVITE (of each dialogue it made, kept or not) and where it went,
  // for the 2xx's repeats: `to` is empty while it waits for its address. It goes again on the
  // leg's transport, which carried every INVITE of the leg: holding that transport here too would
  // keep the destructor's release from closing it.
  struct SentAck {
    SIP_PDU ack;
    unsigned cseq = 0;  // of the INVITE
    PString tag;        // the To tag of the 2xx
    OpalTransportAddress to, local;
    OpalTransportAddress source;  // where the 2xx came from
  };
  std::vector<std::shared_ptr<SentAck>> sentAcks;  // the latest kAcksKept, oldest first
  // The dialogue's next hop as the route names it (the first route entry, else the target) and
  // the address it resolved to; hopAsked while its look-up is under way (with hopAddress empty the
  // first, else one asked anew after a failure there). The requests that wait for the address,
  // in order; a null request is the ACK `ack`. A waiter of a dialogue the call does not keep
  // (ownDialog) waits for its own next hop, and falls back on `source`, where its 2xx came from.
  OpalTransportAddress hopName;
  OpalTransportAddress hopAddress;
  bool hopAsked = false;
  struct HopWaiter {
    OpalTransportAddress named{};
    PSafePtr<SIPTransaction> request{};
    std::shared_ptr<SentAck> ack{};
    bool ownDialog = false;
    OpalTransportAddress source{};
  };
  std::vector<HopWaiter> hopWaiting;

  // The latest aim of each session's media (by session ID), numbered by mediaAimCount: an answer
  // of a look-up aims the session only while its aim is the latest. Held while a session is aimed,
  // so that an earlier aim's address never lands after a later one's.
  PCriticalSection mediaAimMutex;
  std::map<unsigned, unsigned> mediaAims;  // under mediaAimMutex, as the count
  unsigned mediaAimCount = 0;

  // ---- what the call keeps of its look-ups (sipcon_hop.cpp, sipcon_aim.cpp)
  // AskHop, asking the name server afresh for a hop whose kept address went unanswered: the
  // resolver's answer, which other calls and the registration use, stays until a new one comes.
  bool AskHop(const OpalTransportAddress& named, OpalTransportAddress& found, bool afresh);
  // A request of the dialogue (its To carries the far end's tag), as opposed to the INVITE of
  // the set-up and its CANCEL.
  static bool IsInDialogue(const SIPTransaction& transaction);
  // The address each session's media host was found at, by session ID, under mediaAimMutex: a
  // later description naming the same host (a hold, a resume) aims at it without asking anyone,
  // as the dialogue's requests go to the address kept for its hop.
  struct KeptMediaHost {
    PString name;
    PIPSocket::Address address;
  };
  std::map<unsigned, KeptMediaHost> mediaHosts;
  // Under mediaAimMutex: the address kept for the media host `name` in any session.
  bool KeptMediaAddress(const PString& name, PIPSocket::Address& address) const;
  // Keeps `address` as where the session's host `name` is, while `aim` is the session's latest.
  void KeepMediaHost(unsigned sessionID, unsigned aim, const PString& name,
                     const OpalTransportAddress& address);

  SIPAuthentication authentication;
  std::atomic<unsigned> authenticationAttempts{0};
  std::atomic<int> lastStatusCode{0};
  PString lastStatusText;  // under dialogMutex

  PSafeQueue<SIP_PDU> pduQueue;
  PSemaphore pduSemaphore;
  PThread* pduHandler = nullptr;
  PCriticalSection pduHandlerMutex;

  PCriticalSection transactionsMutex;
  PSafeDictionary<PString, SIPTransaction> transactions;
  PCriticalSection invitationsMutex;
  PSafeList<SIPTransaction> invitations;

  struct PendingKey {
    PString contentType;
    PString body;
  };
  mutable PCriticalSection keysMutex;
  std::deque<PendingKey> pendingKeys;  // under keysMutex, as the three below
  PSafePtr<SIPTransaction> keyInfo;    // the INFO on its way
  bool keyInfoBusy = false;            // one is being made or on its way
  bool keysAbandoned = false;

  PCriticalSection referMutex;
  PSafePtr<SIPTransaction> referTransaction;  // under referMutex
  PString forwardParty;                       // under dialogMutex
  std::atomic<bool> localHold{false};
  std::atomic<bool> remoteHold{false};
  std::atomic<bool> madeForFarEnd{false};
  std::atomic<unsigned> redirectionCount{0};

  std::atomic<ReleaseMethod> releaseMethod{ReleaseWithNothing};
  // Held while the INVITEs of the set-up, or the answer to an INVITE, go out; the release takes
  // it before it decides what to send.
  PCriticalSection setUpMutex;
  PTimer okRetryTimer;
  std::atomic<unsigned> okRetryCount{0};
  PTimer ackTimer;
  std::atomic<bool> ackAwaited{false};

  // ---- the dialogues our INVITEs make (sipcon_responses.cpp, sipcon_ok.cpp, sipcon_hop.cpp)
  // The first 2xx to our INVITE, while the call is not being released, makes the dialogue the
  // call keeps: its To tag, Contact and Record-Route become the call's remote tag, target and
  // route set, its description the call's media. Every other 2xx (another fork's, a copy's, one
  // that crossed our CANCEL) is acknowledged and ended with a BYE of its own dialogue (RFC 3261
  // 13.2.2.4, 15), and once a dialogue is kept no other answer to our first INVITEs changes the
  // call: a failure is only acknowledged.
  //
  // The dialogue bookkeeping of an answer to an INVITE of ours, before DispatchResponse goes on
  // with it: FALSE when it goes no further (a repeat of a 2xx, another dialogue's answer).
  BOOL TakeInviteAnswer(SIPTransaction& invite, SIP_PDU& response);
  BOOL TakeReInviteAnswer(SIPTransaction& invite, SIP_PDU& response);
  BOOL TakeOK(SIPTransaction& invite, SIP_PDU& response);
  // The route set of the dialogue an answer makes (RFC 3261 12.1.2): its Record-Route, reversed.
  static PStringList RouteSetOf(const SIP_PDU& response);
  // Under dialogMutex: the answer's route set (when `route`) and Contact become the dialogue's.
  void TakeRouteAndTarget(const SIP_PDU& response, bool route);
  // The ACK of a final answer other than 2xx, within the INVITE's transaction; FALSE when it
  // could not be written.
  BOOL AckInTransaction(SIPTransaction& invite, const SIP_PDU& response);
  // Acknowledges the 2xx and ends its dialogue with a BYE: the call does not keep it.
  void EndOtherDialogue(SIPTransaction& invite, const SIP_PDU& response);
  // Sends the ACK (and starts the BYE, when not null) of a dialogue the call does not keep to
  // `named`, its next hop: at once when its address is known, else once it is found, else to
  // `source`.
  void SendInOtherDialogue(const OpalTransportAddress& named, const std::shared_ptr<SentAck>& ack,
                           const PSafePtr<SIPTransaction>& bye, const OpalTransportAddress& source);
  // The ACK sent before for the 2xx (same INVITE, same To tag) goes again: FALSE when there is
  // none, so that the 2xx is no repeat.
  BOOL AckAgain(const SIP_PDU& response);
  // Under dialogMutex: keeps the ACK for the repeats of its 2xx.
  void RememberAck(const std::shared_ptr<SentAck>& ack);
  // Writes the ACK to `to`, which it keeps for the repeats; FALSE when it could not be written.
  BOOL WriteAck(SentAck& ack, const OpalTransportAddress& to);
  // A request (or ACK) whose next hop's address is in (`to`; empty: none) leaves for it.
  void SendWaiter(HopWaiter& waiter, const OpalTransportAddress& to);
  // A request of the call's dialogue that waited for a name that is no longer the dialogue's
  // next hop: it goes where the dialogue's requests go now (or waits for that address).
  void FollowHop(HopWaiter& waiter);
  // Under dialogMutex: where the far end's messages of the call's dialogue come from (the kept
  // 2xx's sender, else the INVITE's being answered), which its ACK and BYE reach when the name of
  // its next hop cannot be found. Empty when none is known.
  OpalTransportAddress DialogueSource() const;
  // The release waits for the BYEs of the dialogues the call does not keep, as for its own.
  void WaitForOtherByes();

  static constexpr size_t kAcksKept = 8;
  bool dialogKept = false;                          // under dialogMutex, as the two below
  OpalTransportAddress dialogSource;                // the kept 2xx's sender
  std::vector<PSafePtr<SIPTransaction>> otherByes;  // until the release has waited for them
};
