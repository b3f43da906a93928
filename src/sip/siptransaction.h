// SIP client transactions (RFC 3261 17.1): a request that is sent, retransmitted over an
// unreliable transport and matched with its responses until it completes or fails.
//
// Every transaction belongs to an owner: the SIP endpoint for requests outside calls (records,
// keep-alives) or a call leg. While it runs, the transaction is entered in its owner's dictionary
// of transactions under its transaction identifier (the owner looks responses up there) and takes
// itself out again when it ends. Responses reach the owner through OnReceivedResponse; a
// transaction that times out, runs out of retransmissions or cannot be sent any more reports that
// to its owner with OnTransactionFailed.
//
// Timers (T1 = retryTimeoutMin, T2 = retryTimeoutMax of the owner):
//  - retransmission over UDP: first after T1, then doubling; a request other than INVITE never
//  waits
//    longer than T2 and, once a provisional response came, repeats every T2; an INVITE stops
//    retransmitting at its first provisional response (Timer A/E). After maxRetries
//    retransmissions the next expiry ends the transaction with Terminated_RetriesExceeded.
//  - completion: inviteTimeout (Timer B) or nonInviteTimeout (Timer F) from the start; an INVITE
//    that has had a provisional response waits for its final response without this limit.
//  - after the final response the transaction stays Completed for pduCleanUpTimeout (Timer D/K),
//    absorbing retransmitted responses, then ends with Terminated_Success.
#pragma once

#include <condition_variable>
#include <mutex>

#include "opal/transports.h"
#include "ptlib/timer.h"
#include "sip/sippdu.h"

class SIPTransaction;
class SIPAuthentication;

// What a transaction needs from the object it belongs to. The SIP endpoint is one; a call leg is
// the other and also supplies its dialogue (for requests made with the call-leg constructor) and
// its credentials.
class SIPTransactionOwner {
public:
  // The owner as a safe object: a transaction holds a reference to it for its whole life.
  virtual PSafeObject& GetTransactionOwnerObject() = 0;

  // Timing of the owner's endpoint.
  virtual PTimeInterval GetRetryTimeoutMin() const = 0;  // T1
  virtual PTimeInterval GetRetryTimeoutMax() const = 0;  // T2
  virtual unsigned GetMaxRetries() const = 0;
  virtual PTimeInterval GetNonInviteTimeout() const = 0;
  virtual PTimeInterval GetInviteTimeout() const = 0;
  virtual PTimeInterval GetPduCleanUpTimeout() const = 0;

  // Request building: CSeq numbers, the User-Agent text and the Contact address for a user on a
  // transport.
  virtual unsigned GetNextCSeq() = 0;
  virtual PString GetUserAgent() const = 0;
  virtual SIPURL GetContactURL(const OpalTransport& transport, const PString& user) = 0;
  // The From address of requests outside a dialogue to `host`: our registered address there.
  virtual SIPURL GetRegisteredPartyName(const PString& host) = 0;

  // The owner's dictionary of running transactions, filled and emptied by the transactions.
  virtual BOOL AddTransaction(SIPTransaction& transaction) = 0;
  virtual void RemoveTransaction(SIPTransaction& transaction) = 0;

  // Every response that the transaction does not absorb as a retransmission.
  virtual void OnReceivedResponse(SIPTransaction& transaction, SIP_PDU& response) = 0;
  // The transaction ended in Terminated_Timeout, Terminated_RetriesExceeded or
  // Terminated_TransportError.
  virtual void OnTransactionFailed(SIPTransaction& transaction) = 0;

  // A call leg: the credentials its transactions authorise themselves with when they start (used
  // when valid), and the dialogue that its requests carry. FALSE/NULL for the endpoint.
  virtual SIPAuthentication* GetTransactionAuthentication() { return nullptr; }
  struct Dialog {
    SIPURL requestURI;  // the remote target
    PString from;       // local party with our tag
    PString to;         // remote party (with its tag once known)
    PString callID;
    PStringList routeSet;  // Route entries, in order
    PString localUser;     // user part for the Contact
  };
  virtual BOOL GetDialog(Dialog& dialog) const {
    (void)dialog;
    return FALSE;
  }
  // A call leg's hook while an INVITE of it is built (the session description goes in here).
  virtual void OnCreatingINVITE(SIP_PDU& request) { (void)request; }

protected:
  ~SIPTransactionOwner() = default;
};

class SIPTransaction : public SIP_PDU {
  PCLASSINFO(SIPTransaction, SIP_PDU);

public:
  enum States {
    NotStarted,
    Trying,
    Proceeding,
    Cancelling,
    Completed,
    Terminated_Success,
    Terminated_Timeout,
    Terminated_RetriesExceeded,
    Terminated_TransportError,
    Terminated_Cancelled,
    NumStates
  };
  static const char* GetStateName(States state);  // "NotStarted", ...

  // A request of the owner (the endpoint's own requests): only the request line is set; the
  // subclass adds the headers (usually with SetRequestHeaders).
  SIPTransaction(SIPTransactionOwner& owner, OpalTransport& transport, Methods method,
                 const SIPURL& uri);
  // A request inside a call leg's dialogue: request URI, From, To, Call-ID, Route, a new CSeq,
  // Max-Forwards, Contact and User-Agent come from the leg.
  SIPTransaction(SIPTransactionOwner& leg, OpalTransport& transport, Methods method);
  // The same inside `dialog`, one of the leg's that is not the one it keeps (another fork's).
  SIPTransaction(SIPTransactionOwner& leg, OpalTransport& transport, Methods method,
                 const SIPTransactionOwner::Dialog& dialog);
  ~SIPTransaction() override;

  // Sends the request and starts the timers. FALSE when it was started before or the first send
  // failed (the transaction is then Terminated_TransportError; the owner is not told, the caller
  // sees the result).
  virtual BOOL Start();
  // Starts the transaction when it was not started yet and waits until its owner has been given
  // the final response, or has been told that the transaction ended. TRUE when it succeeded
  // (Terminated_Success or an earlier state).
  BOOL WaitForCompletion();
  // The request waits, unsent, for the address of where it goes (its next hop's name is being
  // looked up): WaitForCompletion does not start it meanwhile, but waits for whoever starts it
  // once the address is in, or ends it.
  void WaitForAddress();
  // Ends the transaction now with `state` (a terminated state): timers stop, waiters wake, the
  // owner's dictionary lets go of it, and the owner hears of a failure state. Ending an ended
  // transaction does nothing.
  void SetTerminated(States state);
  // Cancels a pending INVITE (RFC 3261 9.1): the CANCEL goes out at once when a provisional
  // response has come, otherwise as soon as one comes. FALSE for another method or a transaction
  // that is not pending.
  BOOL SendCANCEL();

  // Records where the request goes before it starts (a CANCEL follows its INVITE; a
  // request of a dialogue goes along its route set); an empty address keeps the transport's.
  void SetAddresses(const OpalTransportAddress& local, const OpalTransportAddress& remote);
  // Called by the owner for a response with this transaction's identifier. FALSE when it was
  // ignored (the transaction has ended).
  virtual BOOL OnReceivedResponse(SIP_PDU& response);

  States GetState() const;
  BOOL IsInProgress() const;  // Trying, Proceeding or Cancelling
  BOOL IsCompleted() const;   // Completed or ended
  BOOL IsFailed() const;      // ended in another way than Terminated_Success
  BOOL IsTerminated() const;
  BOOL IsCancelled() const;  // SendCANCEL was accepted

  PSafePtr<OpalTransport> GetTransport() const { return transport; }
  // Where the request left from and went to (recorded when it starts).
  OpalTransportAddress GetLocalAddress() const;
  OpalTransportAddress GetRemoteAddress() const;
  // The identifier under which the owner knows it (fixed at the start).
  PString GetTransactionIdentifier() const;
  SIPTransactionOwner& GetOwner() const { return owner; }
  unsigned GetRetransmissions() const;
  // The status of the final response, 0 while none has come.
  int GetFinalStatusCode() const;

protected:
  // Sets To, From (with a new tag unless from has one), Call-ID, CSeq (a new number),
  // Max-Forwards, Contact and User-Agent.
  void SetRequestHeaders(const SIPURL& to, const SIPURL& from, const PString& callID,
                         const PString& contactUser);
  // The state side of a response: TRUE when the owner should see it.
  BOOL HandleResponse(const SIP_PDU& response);
  // After the owner has seen a response: a completed transaction releases its waiters.
  void ResponseHandled();
  BOOL Send();
  // Ends without telling the owner of a failure.
  void Terminate(States state, bool report);

  PDECLARE_NOTIFIER(PTimer, SIPTransaction, OnRetry);
  PDECLARE_NOTIFIER(PTimer, SIPTransaction, OnTimeout);

  SIPTransactionOwner& owner;
  PSafePtr<PSafeObject> ownerReference;
  PSafePtr<OpalTransport> transport;

private:
  void StartCancel();

  mutable std::mutex stateMutex;  // never held while calling out or stopping a timer with wait
  std::condition_variable stateChanged;
  States state = NotStarted;
  bool cancelRequested = false;
  bool cancelSent = false;
  bool finalHandled = false;  // the owner has been given the final response
  bool endHandled = false;    // the owner has been told of the end
  bool waitingForAddress = false;
  unsigned retransmissions = 0;
  int finalStatus = 0;
  PTimeInterval retryInterval;
  OpalTransportAddress localAddress;
  OpalTransportAddress remoteAddress;
  PString transactionID;
  PSafePtr<SIPTransaction> cancel;

  PTimer retryTimer;
  PTimer completionTimer;
};

std::ostream& operator<<(std::ostream& strm, SIPTransaction::States state);
