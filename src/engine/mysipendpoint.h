// The engine's SIP endpoint: tells the engine how registrations end and passes on the account
// balance that a provider's billing system puts into its answers to REGISTER.
//
// Billing headers of a 200 to REGISTER of one of the endpoint's own records (read before the
// answer is handled, so the balance reaches the window before the registration result):
//   "PortaBilling: available-funds:<amount> currency:<code>"  (engine/billing.h)
//   the header named by the setting "Main"/"BalanceSipHeader" (empty: none), its value a number.
// Answers to any other request, and failure answers (a 401 challenge included), are not read.
//
// Its call legs are MySipConnection (engine/mysipconnection.h), which read the billing headers
// of INVITE answers; the RTP statistics of their sessions are traced at level 2.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "sip/sipep.h"

class MyOpalManager;

class MySipEndPoint : public SIPEndPoint {
  PCLASSINFO(MySipEndPoint, SIPEndPoint);

public:
  explicit MySipEndPoint(MyOpalManager& manager);
  ~MySipEndPoint() override;

  OpalConnection* CreateConnection(OpalCall& call, const PString& token, void* userData,
                                   const SIPURL& destination, OpalTransport* transport,
                                   SIP_PDU* invite) override;
  void OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response) override;
  void OnRTPStatistics(const SIPConnection& connection, const RTP_Session& session) override;
  void OnRegistrationFailed(const PString& host, const PString& user, SIP_PDU::StatusCodes reason,
                            BOOL wasRegistering) override;
  void OnRegistered(const PString& host, const PString& user, BOOL wasRegistering) override;

  // The keep-alive interval, with the keep-alive timer restarted at it.
  void SetNATBindingPeriod(const PTimeInterval& period);

  // The engine lets go of the endpoint: reports that come later (answers still in flight,
  // the unregistrations of the shut-down) no longer reach it. Returns once no report is on its
  // way into the engine. Not to be called from inside a report.
  void DetachManager();

  // Lives as long as any endpoint made for the engine: the engine waits for it when it goes.
  using Life = std::shared_ptr<std::atomic<int>>;

private:
  friend class MySipConnection;
  // Holds the engine for the length of one report; null once the engine let go.
  class ManagerUse {
  public:
    explicit ManagerUse(MySipEndPoint& endpoint);
    ~ManagerUse();
    ManagerUse(const ManagerUse&) = delete;
    ManagerUse& operator=(const ManagerUse&) = delete;
    MyOpalManager* operator->() const { return engine; }
    explicit operator bool() const { return engine != nullptr; }

  private:
    MySipEndPoint& endpoint;
    MyOpalManager* engine;
  };

  // The engine for one report, or null once it let go; every non-null answer is paired with
  // ReleaseManager (through ManagerUse).
  MyOpalManager* AcquireManager();
  void ReleaseManager();
  void ReadBillingHeaders(const SIP_PDU& response);

  std::mutex useMutex;
  std::condition_variable useDone;
  MyOpalManager* engine;    // guarded by useMutex; null once detached
  int reportsInFlight = 0;  // guarded by useMutex
  Life life;
};
