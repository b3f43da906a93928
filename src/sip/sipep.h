// The SIP endpoint: listens for SIP, reads every transport it uses on a thread of its own, keeps
// the records of requests outside calls and the transactions that belong to no call, makes call
// legs, holds the SIP timing settings and runs the registration refresh and NAT binding threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opal/endpoint.h"
#include "opal/transports.h"
#include "ptlib/mutex.h"
#include "ptlib/safecoll.h"
#include "ptlib/thread.h"
#include "ptlib/timer.h"
#include "rtp/rtpsession.h"
#include "sip/sipcompleted.h"
#include "sip/sipinfo.h"
#include "sip/siptransaction.h"

class SIPConnection;

class SIPEndPoint : public OpalEndPoint, public SIPTransactionOwner {
  PCLASSINFO(SIPEndPoint, OpalEndPoint);

public:
  // The records, with their finders. Removing a record hands it to its reference count.
  class RegistrationList : public PSafeList<SIPInfo> {
  public:
    RegistrationList() = default;
    // The record whose registration ID is exactly `id` (a Call-ID is only ever compared whole).
    PSafePtr<SIPInfo> FindSIPInfoByCallID(const PString& id) const;
    // Same IP, port and protocol prefix of the registrar address, same method; with onlyActive,
    // registered with an expiry other than 0. Only an address written as an IP address finds
    // one: nothing is looked up.
    PSafePtr<SIPInfo> FindSIPInfoByAddress(const OpalTransportAddress& address, int method,
                                           BOOL onlyActive) const;
    // A registration in force whose requests go to `named` as the request named it (the same
    // protocol, host, ignoring letter case, and port), with the address found for it.
    PSafePtr<SIPInfo> FindSIPInfoByTarget(const OpalTransportAddress& named) const;
    // Same host of the address of record (or of the transport's remote address), same method.
    PSafePtr<SIPInfo> FindSIPInfoByDomain(const PString& name, int method, BOOL onlyActive) const;
    // Same address of record and method.
    PSafePtr<SIPInfo> FindSIPInfoByUrl(const PString& url, int method, BOOL onlyActive) const;
    // REGISTER records in force.
    unsigned GetRegistrationsCount() const;
    // The record whose authentication realm is `realm` (else, for an IP literal, whose realm
    // names that address: its registrar's, or a kept answer; nothing is looked up) and whose
    // authentication user is `user` (any when empty).
    PSafePtr<SIPInfo> FindSIPInfoByAuthRealm(const PString& realm, const PString& user,
                                             BOOL onlyActive) const;
  };

  explicit SIPEndPoint(OpalManager& manager);
  ~SIPEndPoint() override;

  void ReadFrom(std::istream&) override {}

  // Unregisters what is in force, stops the threads (waiting for a refresh pass in progress to
  // end, however long it takes), closes every transport and ends the transactions still waiting
  // for an answer; a name look-up still under way is not waited for, and its answer is dropped.
  // Idempotent.
  void ShutDown() override;
  PStringArray GetDefaultListeners() const override;
  BOOL NewIncomingConnection(OpalTransport* transport) override;
  BOOL MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr) override;

  // A new call leg (SIPConnection): transport NULL for an outgoing call, the INVITE's
  // transport for an incoming one.
  virtual OpalConnection* CreateConnection(OpalCall& call, const PString& token, void* userData,
                                           const SIPURL& destination, OpalTransport* transport,
                                           SIP_PDU* invite);
  virtual BOOL SetupTransfer(const PString& token, const PString& callId,
                             const PString& remoteParty, void* userData = nullptr);
  virtual BOOL ForwardConnection(OpalConnection& connection, const PString& forwardParty);
  // The leg whose token is exactly `token` (a remote-chosen Call-ID never matches another call's).
  PSafePtr<OpalConnection> GetConnectionWithLock(const PString& token,
                                                 PSafetyMode mode = PSafeReadWrite) const;

  // ---- transports and reading
  PDECLARE_NOTIFIER(PThread, SIPEndPoint, TransportThreadMain);
  virtual void HandlePDU(OpalTransport& transport);
  // A connected UDP transport to `remote` with its read thread ("SIP Transport:%x"), or the open
  // transport of a registration in force to the same address; empty on failure, and for a remote
  // host that is a name (FindTargetAddress finds its address first). noRoute, when given, tells
  // whether the failure was that the host has no route to `remote`. The transport is deleted
  // with its last safe pointer (after ReleaseTransport or the shut-down closed it).
  PSafePtr<OpalTransport> CreateTransport(const OpalTransportAddress& remote, BOOL isLocal,
                                          bool* noRoute = nullptr);

  // Where a request or call leg goes: the address for `named` (its host a name or an IP
  // address). A registration in force whose requests go to `named` lends the address found for
  // it (FindSIPInfoByTarget); an address written as one, or a name whose look-up answer is
  // kept, serves at once (ptlib/resolver.h). Otherwise the name is looked up on a look-up thread
  // and `later` runs there with the answer (the address, or not found) and the endpoint, unless
  // the endpoint has begun to shut down meanwhile. Answers are handed on side by side, none
  // holding up another while its `later` sends or releases a call; the shut-down waits for those
  // being handed on. With AskNatMethods, where a NAT method is used towards the address
  // (OpalManager::UsesNatFor), the methods are asked before `later` runs, on a NatAsk thread of
  // its own (TargetLater also for an address known at once): the request then carries their
  // answer, and neither the caller nor a look-up thread waits for them. With AskAfresh a name is
  // looked up even where an answer is kept or a registration lends one, and the answer found
  // replaces the kept one while a failure leaves it (PNameResolver::FindAfresh): for a user whose
  // requests got no answer at the address it had, without taking that address from the others.
  enum TargetFound { TargetNow, TargetUnusable, TargetLater };
  enum NatStep { AskNatMethods, WithoutNatMethods };
  enum Freshness { KeptAnswers, AskAfresh };
  using TargetAnswer =
      std::function<void(SIPEndPoint& endpoint, bool found, const OpalTransportAddress& address)>;
  TargetFound FindTargetAddress(const OpalTransportAddress& named, OpalTransportAddress& address,
                                TargetAnswer later, NatStep step = AskNatMethods,
                                Freshness freshness = KeptAnswers);
  // The same for the call leg whose token is `token`: `later` gets the leg, and an answer that
  // comes once the call is gone is dropped.
  using LegAnswer =
      std::function<void(SIPConnection& leg, bool found, const OpalTransportAddress& address)>;
  TargetFound FindTargetAddressFor(const PString& token, const OpalTransportAddress& named,
                                   OpalTransportAddress& address, LegAnswer later,
                                   NatStep step = AskNatMethods, Freshness freshness = KeptAnswers);
  // From now on no request of a call waits for a name: the requests waiting for their next hop's
  // look-up are given up unsent, and one whose next hop would have to be looked up is not sent.
  // For the exit, which clears the calls before the endpoint shuts down (ShutDown does it too).
  void GiveUpLookUps();
  BOOL AwaitsNames() const { return awaitNames.load(); }
  PString GenerateCallID(OpalTransport* transport = nullptr) const;
  // A user (record or call leg) lets go of a transport made by CreateTransport: it is closed, and
  // its read thread ended, only when no one else holds it any more.
  void ReleaseTransport(PSafePtr<OpalTransport>& transport);

  // ---- incoming messages
  virtual BOOL OnReceivedPDU(OpalTransport& transport, SIP_PDU* pdu);
  void OnReceivedResponse(SIPTransaction& transaction, SIP_PDU& response) override;

  // ---- addresses
  SIPURL GetLocalURL(const OpalTransport& transport, BOOL useCurrentLocal,
                     const PString& user = PString());
  SIPURL GetRegisteredPartyName(const PString& host) override;
  virtual SIPURL GetDefaultRegisteredPartyName();
  // The proxy text holds the password in its user information: it is never traced.
  void SetProxy(const PString& host, const PString& user, const PString& password);
  void SetProxy(const SIPURL& url);
  SIPURL GetProxy() const;

  // ---- SIPTransactionOwner
  PSafeObject& GetTransactionOwnerObject() override { return *this; }
  PTimeInterval GetRetryTimeoutMin() const override { return Get(retryTimeoutMin); }
  PTimeInterval GetRetryTimeoutMax() const override { return Get(retryTimeoutMax); }
  unsigned GetMaxRetries() const override { return maxRetries; }
  PTimeInterval GetNonInviteTimeout() const override { return Get(nonInviteTimeout); }
  PTimeInterval GetInviteTimeout() const override { return Get(inviteTimeout); }
  PTimeInterval GetPduCleanUpTimeout() const override { return Get(pduCleanUpTimeout); }
  unsigned GetNextCSeq() override { return unsigned(++cseqCounter); }
  PString GetUserAgent() const override;
  SIPURL GetContactURL(const OpalTransport& transport, const PString& user) override;
  BOOL AddTransaction(SIPTransaction& transaction) override;
  void RemoveTransaction(SIPTransaction& transaction) override;
  // A record whose request failed hears it as OnFailed: 408 after a time-out or the last
  // retransmission, 503 after a transport error (RFC 3261 8.1.3.1).
  void OnTransactionFailed(SIPTransaction& transaction) override;

  // ---- settings
  void SetRetryTimeoutMin(const PTimeInterval& t) { Set(retryTimeoutMin, t); }
  void SetRetryTimeoutMax(const PTimeInterval& t) { Set(retryTimeoutMax, t); }
  void SetMaxRetries(unsigned n) { maxRetries = n; }
  void SetNonInviteTimeout(const PTimeInterval& t) { Set(nonInviteTimeout, t); }
  void SetInviteTimeout(const PTimeInterval& t) { Set(inviteTimeout, t); }
  void SetPduCleanUpTimeout(const PTimeInterval& t) { Set(pduCleanUpTimeout, t); }
  PTimeInterval GetAckTimeout() const { return Get(ackTimeout); }
  void SetAckTimeout(const PTimeInterval& t) { Set(ackTimeout, t); }
  PTimeInterval GetRegistrarTimeToLive() const { return Get(registrarTimeToLive); }
  void SetRegistrarTimeToLive(const PTimeInterval& t) { Set(registrarTimeToLive, t); }
  PTimeInterval GetNotifierTimeToLive() const { return Get(notifierTimeToLive); }
  void SetNotifierTimeToLive(const PTimeInterval& t) { Set(notifierTimeToLive, t); }
  PTimeInterval GetNATBindingTimeout() const { return Get(natBindingTimeout); }
  void SetNATBindingTimeout(const PTimeInterval& t) { Set(natBindingTimeout, t); }
  int GetNATBindingMethod() const { return natBindingMethod; }
  void SetNATBindingMethod(int m) { natBindingMethod = m; }
  void SetUserAgent(const PString& agent);
  BOOL IsRunning() const { return running; }

  RegistrationList& GetRegistrations() { return activeSIPInfo; }
  // The final non-2xx answers of call legs to INVITEs, repeated until their ACK.
  SIPCompletedInvites& GetCompletedInvites() { return completedInvites; }
  PSafePtr<SIPTransaction> FindTransaction(const PString& id, PSafetyMode mode = PSafeReadOnly);
  PINDEX GetTransactionCount() const { return transactions.GetSize(); }
  PINDEX GetReadingTransportCount() const { return readingTransports.GetSize(); }
  PINDEX GetListeningTransportCount() const { return listeningTransports.GetSize(); }
  // The service threads (NULL once stopped).
  PThread* GetRegistrationThread() const { return registrationThread; }
  PThread* GetNATBindingThread() const { return natBindingThread; }
  // Wakes the registration refresh for a pass that refreshes every eligible record.
  void ForceRefresh() { forcedRefresh.Signal(); }

  // ---- registration and the other records outside calls, their answers, refresh and NAT
  // binding (sipep_registration.cpp)
  virtual BOOL Register(const PString& host, const PString& user, const PString& authName,
                        const PString& password, const PString& realm, int expire);
  virtual BOOL Unregister(const PString& host, const PString& user);
  // TRUE when the request went out, or waits for the address of where it goes (a failure is
  // then reported through the record's OnFailed: Local_NameNotFound when the name does not
  // resolve). FALSE when it could not be sent; a record whose transport could not be made has
  // reported that itself.
  BOOL TransmitSIPInfo(int method, const PString& host, const PString& user,
                       const PString& authName, const PString& password, const PString& realm,
                       const PString& body, int expire);
  static BOOL WriteSIPInfo(OpalTransport& transport, void* info);
  virtual BOOL Ping(const PString& host, const PString& user, const PString& authName,
                    const PString& password, const PString& realm, int expire);
  virtual BOOL MWISubscribe(const PString& host, const PString& user, int expire);
  virtual BOOL MWIUnsubscribe(const PString& host, const PString& user);
  virtual BOOL Message(const SIPURL& to, const PString& body);
  // A copy of the credentials of the registration in force for `realm`; FALSE when there is none.
  virtual BOOL GetAuthentication(const PString& realm, SIPAuthentication& authentication);
  // Unregister with an empty host and user: one REGISTER with expiry 0 per registration in force,
  // each marked not registered at once, and the registrations still waiting for their
  // registrar's address given up. FALSE when any could not be sent.
  BOOL UnregisterAll();
  // The registrations still waiting for their registrar's address end without a word.
  void GiveUpWaitingRegistrations();
  // One pass of the registration refresh: re-sends what is due (every eligible record when
  // forced) and drops what has ended.
  void RefreshRegistrations(BOOL forced);
  // One pass of the NAT binding refresh: a keep-alive to the registrar of every registration.
  void RefreshNATBindings();
  // The answers to a record's request (the response itself comes in through
  // OnReceivedResponse): a 401/407 challenge, a 423, a 2xx.
  virtual void OnReceivedAuthenticationRequired(SIPTransaction& transaction, SIP_PDU& response);
  // TRUE when the request went out again with a longer expiry.
  virtual BOOL OnReceivedIntervalTooBrief(SIPTransaction& transaction, SIP_PDU& response);
  virtual void OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response);
  // A REGISTER of `addressOfRecord` whose Contact is not the one the registrar last accepted from
  // us for it (a new attempt routed from another interface, after a VPN came up or the network
  // changed) also ends that binding: the old Contact is listed with expires=0 (RFC 3261 10.2.2),
  // so the registrar keeps no binding of ours that nothing answers at.
  void EndStaleBinding(SIPTransaction& request, const SIPURL& addressOfRecord);
  // The outcome of a record's request, for the program above.
  virtual void OnRegistrationFailed(const PString& host, const PString& user,
                                    SIP_PDU::StatusCodes reason, BOOL wasRegistering);
  virtual void OnRegistered(const PString& host, const PString& user, BOOL wasRegistering);
  virtual void OnMessageFailed(const SIPURL& url, SIP_PDU::StatusCodes reason);

  // ---- messages outside calls (sipep_handling.cpp)
  virtual BOOL OnReceivedINVITE(OpalTransport& transport, SIP_PDU* request);
  virtual BOOL OnReceivedNOTIFY(OpalTransport& transport, SIP_PDU& request);
  virtual void OnReceivedMESSAGE(OpalTransport& transport, SIP_PDU& request);
  // A message whose Call-ID is a call leg's token goes to the leg's queue.
  virtual BOOL OnReceivedConnectionPDU(OpalConnection& connection, OpalTransport& transport,
                                       SIP_PDU* pdu);
  // The RTP statistics and RTCP reports of a call leg's sessions (nothing here).
  virtual void OnRTPStatistics(const SIPConnection& connection, const RTP_Session& session);
  virtual void OnTxStatistics(const SIPConnection& connection, const RTP_Session& session);
  virtual void OnRxStatistics(const SIPConnection& connection, const RTP_Session& session);
  virtual void OnRxSenderReport(const SIPConnection& connection, const RTP_Session& session,
                                const RTP_SenderReport& sender,
                                const RTP_ControlFrame::ReceiverReportArray& reports);
  virtual void OnRxReceiverReport(const SIPConnection& connection, const RTP_Session& session,
                                  DWORD source,
                                  const RTP_ControlFrame::ReceiverReportArray& reports);
  virtual BOOL IsAcceptedAddress(const SIPURL& toAddress);
  virtual void OnMessageReceived(const SIPURL& from, const PString& body);
  // Message-waiting news; type indexes "voice-message", "fax-message", "pager-message",
  // "multimedia-message", "text-message", "none".
  virtual void OnMWIReceived(const PString& remoteHost, const PString& user, int type,
                             const PString& messages);
  // What the 200 to an OPTIONS lists (RFC 3261 11.2): the methods served (in or outside calls)
  // and the bodies taken (offers, keys, message-waiting news, REFER progress, messages).
  static const char* const kAllowedMethods;
  static const char* const kAcceptedContent;
  // Writes an answer to a request outside calls: to the request's Via address (RFC 3261 18.2.2,
  // RFC 3581) from the local address it came in on, leaving the transport's remote address alone.
  // An answer above 100 without a To tag gets one.
  BOOL SendResponse(OpalTransport& transport, const SIP_PDU& request, SIP_PDU& response);
  // Refuses an INVITE that no call leg takes with `code`, and keeps the refusal: a repeated
  // INVITE gets it again, To tag included, and its ACK ends its repeats (RFC 3261 17.2.1).
  void RefuseINVITE(OpalTransport& transport, const SIP_PDU& request, int code);

protected:
  // A record that a new request for its address of record takes over: the one in force, else an
  // attempt still waiting for its answer (so repeated calls make no second record).
  PSafePtr<SIPInfo> FindRecordToReuse(const PString& name, int method, int expire);
  // A request of the record with this Call-ID is still waiting for its final answer.
  BOOL HasRequestInProgress(const PString& callID);
  // Sends the record's request to `found`, the address found for `named`: its transport (a
  // failure there is reported as 704 where the host has no route to `found`, else as 502; a new
  // registration leaves from the interface that the routing table picks now, the unregistration
  // from the binding's), then the request, once. FALSE, the record dropped, when it could not
  // be sent (reported as 606 with reportUnsent).
  BOOL SendSIPInfo(PSafePtr<SIPInfo>& info, const OpalTransportAddress& named,
                   const OpalTransportAddress& found, bool reportUnsent);
  // The answer of the look-up for the request of the record `id`, for its attempt `attempt`:
  // dropped when the record is gone or has made another attempt since.
  void OnSIPInfoAddress(const PString& id, unsigned attempt, const OpalTransportAddress& named,
                        bool resolved, const OpalTransportAddress& found);

protected:
  PDECLARE_NOTIFIER(PThread, SIPEndPoint, NATBindingRefresh);
  PDECLARE_NOTIFIER(PThread, SIPEndPoint, RegistrationRefresh);

  PTimeInterval Get(const PTimeInterval& t) const {
    PWaitAndSignal lock(settingsMutex);
    return t;
  }
  void Set(PTimeInterval& t, const PTimeInterval& v) {
    PWaitAndSignal lock(settingsMutex);
    t = v;
  }
  void InternalShutDown(bool dropSelf);
  // The service threads start here (not in a virtual function: they are made while a subclass
  // may still be under construction) and enter RegistrationRefresh / NATBindingRefresh at their
  // first wake-up.
  class ServiceThreadStart;
  friend class ServiceThreadStart;
  class TimerTick;
  void RegistrationThreadStart(PThread& thread, INT param);
  void NATBindingThreadStart(PThread& thread, INT param);
  void StopThread(PTimer& timer, std::atomic<bool>& stop, PSyncPoint& sync, PThread*& thread,
                  const char* text);

  PTimer natBindingTimer;
  PThread* natBindingThread = nullptr;
  PSyncPoint natBindingSync;
  std::atomic<bool> natBindingStop{false};
  PTimer registrationTimer;
  PThread* registrationThread = nullptr;
  PSyncPoint registrationSync;
  std::atomic<bool> registrationStop{false};
  PSyncPoint forcedRefresh;

  mutable PCriticalSection settingsMutex;  // the intervals, the proxy and the user agent
  SIPURL proxy;
  PString userAgent;
  std::atomic<unsigned> maxRetries{5};
  PTimeInterval retryTimeoutMin;
  PTimeInterval retryTimeoutMax;
  PTimeInterval nonInviteTimeout;
  PTimeInterval pduCleanUpTimeout;
  PTimeInterval inviteTimeout;
  PTimeInterval ackTimeout;
  PTimeInterval registrarTimeToLive;
  PTimeInterval notifierTimeToLive;
  PTimeInterval natBindingTimeout;

  RegistrationList activeSIPInfo;
  SIPCompletedInvites completedInvites{
      [this](PSafePtr<OpalTransport>& transport) { ReleaseTransport(transport); }};
  PSafeDictionary<PString, SIPTransaction> transactions;
  std::atomic<int> natBindingMethod{0};
  PCriticalSection transactionsMutex;
  std::atomic<long> cseqCounter{0};
  PSafeList<OpalTransport> readingTransports;
  PSafeList<OpalTransport> listeningTransports;
  std::atomic<bool> running{true};
  std::atomic<bool> awaitNames{true};
  PCriticalSection shutDownMutex;
  PCriticalSection transportUseMutex;  // hands out shared transports and decides their closing
  // The Contact of the binding in force at the registrar for each address of record (by the
  // text of its record name), as its last accepted REGISTER listed it first.
  std::map<std::string, std::string> acceptedContacts;
  PCriticalSection acceptedContactsMutex;
  // What the answers of look-ups reach: the endpoint until it shuts down, then nothing. The mutex
  // guards `endpoint` and `handing`, and is never held while an answer is handed on
  // (LookUpHandOn), so that one answer's work holds up no other.
  struct LookUpLink {
    std::mutex mutex;
    std::condition_variable handedOn;  // an answer has been handed on
    SIPEndPoint* endpoint = nullptr;
    std::vector<std::thread::id> handing;  // the threads handing an answer on, one entry each
  };
  class LookUpHandOn;
  std::shared_ptr<LookUpLink> lookUpLink;
};
