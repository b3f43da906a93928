// SIP records: the requests the SIP endpoint keeps alive outside calls (a registration, a
// message-waiting subscription, an instant message, a PING). A record holds what it takes to send
// its request again at any time: address of record, target, credentials, Call-ID, expiry, whether
// the request is in force, its transport and its pending transactions.
#pragma once

#include <atomic>

#include "opal/transportaddr.h"
#include "ptlib/mutex.h"
#include "ptlib/ptime.h"
#include "ptlib/safecoll.h"
#include "sip/sipauth.h"
#include "sip/sippdu.h"
#include "sip/sipurl.h"

class OpalTransport;
class SIPEndPoint;
class SIPTransaction;

class SIPInfo : public PSafeObject {
  PCLASSINFO(SIPInfo, PSafeObject);

public:
  SIPInfo(SIPEndPoint& endpoint, const PString& name);
  // Closes the record's transport when nothing else uses it any more, and drops the pending
  // transactions.
  ~SIPInfo() override;

  // Takes the record's lock itself. `registrar` is the address found for where the request goes
  // (its host an IP address: no name is looked up here), `named` that place as the request names
  // it (a name, or the same address). Keeps an open transport whatever the address (a refresh
  // and the unregistration leave from the interface of the binding they renew or end); for a
  // new attempt (`anew`) whose routing table now picks another interface for the transport's
  // remote address, the transport is connected again there, in place. Without an open
  // transport it asks the endpoint for one (which may share another registration's). Reports
  // 409 (lock refused), 704 (the host has no route to `registrar`) or 502 (no transport)
  // through OnFailed.
  virtual BOOL CreateTransport(const OpalTransportAddress& registrar,
                               const OpalTransportAddress& named, bool anew = false);
  BOOL CreateTransport(const OpalTransportAddress& registrar) {
    return CreateTransport(registrar, registrar);
  }
  virtual PSafePtr<OpalTransport> GetTransport();
  virtual SIPAuthentication& GetAuthentication() { return authentication; }
  virtual const SIPAuthentication& GetAuthentication() const { return authentication; }
  // Copies: the refresh rewrites them while finders on other threads read them. The address the
  // requests go to (an IP address), and where they go as the request named it.
  virtual OpalTransportAddress GetRegistrarAddress() const;
  OpalTransportAddress GetRegistrarName() const;

  // The look-up of the name of where the request goes, while it is under way: each new request of
  // the record is an attempt of its own, and the answer of an earlier attempt's look-up is
  // dropped.
  unsigned StartAttempt() { return ++attempt; }
  unsigned GetAttempt() const { return attempt.load(); }
  void SetLookingUp(bool pending) { lookingUp = pending; }
  bool IsLookingUp() const { return lookingUp.load(); }
  virtual const SIPURL& GetRegistrationAddress() const { return registrationAddress; }
  virtual void AppendTransaction(SIPTransaction* transaction);
  virtual void RemoveTransactions();
  virtual BOOL IsRegistered() const { return registered; }
  virtual void SetRegistered(BOOL r);
  virtual void SetExpire(int seconds) { expire = seconds; }
  virtual int GetExpire() const { return expire; }
  virtual PString GetRegistrationID() const { return registrationID; }
  // Due for a refresh (registered: 9/10 of the expiry has passed) or at its end (not registered).
  virtual BOOL HasExpired() const;
  virtual void SetAuthUser(const PString& user) { authUser = user; }
  virtual void SetPassword(const PString& pass) { password = pass; }
  virtual void SetAuthRealm(const PString& realm) { authRealm = realm; }
  virtual void SetBody(const PString& b) { body = b; }
  virtual SIPTransaction* CreateTransaction(OpalTransport& transport) = 0;
  virtual SIP_PDU::Methods GetMethod() = 0;
  virtual void OnSuccess() = 0;
  virtual void OnFailed(SIP_PDU::StatusCodes reason) = 0;

  // Ends and drops the pending transactions: a new request of the record replaces them, and
  // their late answers no longer count. TRUE when any was dropped.
  BOOL EndTransactions();

  const PString& GetAuthUser() const { return authUser; }
  const PString& GetPassword() const { return password; }
  const PString& GetAuthRealm() const { return authRealm; }
  const PString& GetBody() const { return body; }
  PINDEX GetTransactionCount() const { return transactions.GetSize(); }
  // For tests and the refresh: the moment the record became registered (or was made).
  void SetRegistrationTime(const PTime& t);

  // Authenticated re-sends since the last 2xx (bounded by the authentication handling).
  unsigned authenticationAttempts = 0;

protected:
  SIPEndPoint& endpoint;
  SIPAuthentication authentication;
  PSafePtr<OpalTransport> transport;
  OpalTransportAddress registrarAddress;
  SIPURL registrationAddress;
  PString registrationID;
  PSafeList<SIPTransaction> transactions;
  PCriticalSection transactionsMutex;
  // The refresh, the NAT binding pass, answers and the engine read these: kept whole under any
  // interleaving.
  mutable PCriticalSection timeMutex;
  PTime registrationTime;
  std::atomic<BOOL> registered{FALSE};
  std::atomic<int> expire{0};
  PString authRealm;
  PString authUser;
  PString password;
  PString body;
  mutable PCriticalSection transportMutex;  // the transport and the registrar address and name
  OpalTransportAddress registrarName;
  std::atomic<unsigned> attempt{0};
  std::atomic<bool> lookingUp{false};
};

class SIPRegisterInfo : public SIPInfo {
  PCLASSINFO(SIPRegisterInfo, SIPInfo);

public:
  // expire 0: the endpoint's registrar time-to-live.
  SIPRegisterInfo(SIPEndPoint& endpoint, const PString& name, const PString& authName,
                  const PString& password, int expire);
  SIPTransaction* CreateTransaction(OpalTransport& transport) override;
  SIP_PDU::Methods GetMethod() override { return SIP_PDU::Method_REGISTER; }
  void OnSuccess() override;
  void OnFailed(SIP_PDU::StatusCodes reason) override;
};

class SIPMWISubscribeInfo : public SIPInfo {
  PCLASSINFO(SIPMWISubscribeInfo, SIPInfo);

public:
  // expire 0: the endpoint's notifier time-to-live.
  SIPMWISubscribeInfo(SIPEndPoint& endpoint, const PString& name, int expire);
  SIPTransaction* CreateTransaction(OpalTransport& transport) override;
  SIP_PDU::Methods GetMethod() override { return SIP_PDU::Method_SUBSCRIBE; }
  void OnSuccess() override;
  void OnFailed(SIP_PDU::StatusCodes reason) override;
};

class SIPMessageInfo : public SIPInfo {
  PCLASSINFO(SIPMessageInfo, SIPInfo);

public:
  // In force from the start, for 500 s.
  SIPMessageInfo(SIPEndPoint& endpoint, const PString& name, const PString& body);
  SIPTransaction* CreateTransaction(OpalTransport& transport) override;
  SIP_PDU::Methods GetMethod() override { return SIP_PDU::Method_MESSAGE; }
  void OnSuccess() override {}
  void OnFailed(SIP_PDU::StatusCodes reason) override;
};

class SIPPingInfo : public SIPInfo {
  PCLASSINFO(SIPPingInfo, SIPInfo);

public:
  // expire 0: the endpoint's notifier time-to-live.
  SIPPingInfo(SIPEndPoint& endpoint, const PString& name, int expire);
  SIPTransaction* CreateTransaction(OpalTransport& transport) override;
  SIP_PDU::Methods GetMethod() override { return SIP_PDU::Method_PING; }
  void OnSuccess() override {}
  void OnFailed(SIP_PDU::StatusCodes) override {}
};
