#include "engine/mysipendpoint.h"

#include "engine/billing.h"
#include "engine/myopalmanager.h"
#include "engine/mysipconnection.h"
#include "engine/settings.h"
#include "ptlib/ptrace.h"

MySipEndPoint::MySipEndPoint(MyOpalManager& manager)
    : SIPEndPoint(manager), engine(&manager), life(manager.GetSipEndPointLife()) {
  ++*life;
}

MySipEndPoint::~MySipEndPoint() {
  PTRACE(4, "[MySipEndPoint::~MySipEndPoint] Object is destroyed.");
  // Shut down here while the hooks above are still this class's; the bases left to destroy do
  // not use the manager.
  InternalShutDown(false);
  --*life;
}

MySipEndPoint::ManagerUse::ManagerUse(MySipEndPoint& ep)
    : endpoint(ep), engine(ep.AcquireManager()) {}

MySipEndPoint::ManagerUse::~ManagerUse() {
  if (engine != nullptr)
    endpoint.ReleaseManager();
}

MyOpalManager* MySipEndPoint::AcquireManager() {
  std::lock_guard<std::mutex> lock(useMutex);
  if (engine != nullptr)
    ++reportsInFlight;
  return engine;
}

void MySipEndPoint::ReleaseManager() {
  std::lock_guard<std::mutex> lock(useMutex);
  if (--reportsInFlight == 0)
    useDone.notify_all();
}

void MySipEndPoint::DetachManager() {
  std::unique_lock<std::mutex> lock(useMutex);
  engine = nullptr;
  useDone.wait(lock, [this] { return reportsInFlight == 0; });
}

void MySipEndPoint::SetNATBindingPeriod(const PTimeInterval& period) {
  SetNATBindingTimeout(period);
  natBindingTimer.RunContinuous(period);
}

void MySipEndPoint::OnRegistrationFailed(const PString& host, const PString& user,
                                         SIP_PDU::StatusCodes reason, BOOL wasRegistering) {
  ManagerUse use(*this);
  if (use)
    use->OnRegistrationFailed(host, user, int(reason), wasRegistering);
}

void MySipEndPoint::OnRegistered(const PString& host, const PString& user, BOOL wasRegistering) {
  ManagerUse use(*this);
  if (use)
    use->OnRegistered(host, user, wasRegistering);
}

OpalConnection* MySipEndPoint::CreateConnection(OpalCall& call, const PString& token, void*,
                                                const SIPURL& destination, OpalTransport* transport,
                                                SIP_PDU*) {
  auto* connection = new MySipConnection(call, *this, token, destination, transport);
  OnNewConnection(call, *connection);
  return connection;
}

void MySipEndPoint::OnRTPStatistics(const SIPConnection&, const RTP_Session& session) {
  PTRACE(2, "RTP\tReceive statistics:  packets="
                << session.GetPacketsReceived() << " octets=" << session.GetOctetsReceived()
                << " lost=" << session.GetPacketsLost() << " tooLate="
                << session.GetPacketsTooLate() << " order=" << session.GetPacketsOutOfOrder()
                << " avgTime=" << session.GetAverageReceiveTime() << " maxTime="
                << session.GetMaximumReceiveTime() << " minTime=" << session.GetMinimumReceiveTime()
                << " jitter=" << session.GetAvgJitterTime()
                << " maxJitter=" << session.GetMaxJitterTime());
  PTRACE(2, "RTP\tTransmit statistics:  packets=" << session.GetPacketsSent()
                                                  << " octets=" << session.GetOctetsSent()
                                                  << " avgTime=" << session.GetAverageSendTime()
                                                  << " maxTime=" << session.GetMaximumSendTime()
                                                  << " minTime=" << session.GetMinimumSendTime());
}

void MySipEndPoint::OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response) {
  if (transaction.GetMethod() == SIP_PDU::Method_REGISTER &&
      !GetRegistrations().FindSIPInfoByCallID(response.GetMIME().GetCallID()).IsNULL())
    ReadBillingHeaders(response);
  SIPEndPoint::OnReceivedOK(transaction, response);
}

void MySipEndPoint::ReadBillingHeaders(const SIP_PDU& response) {
  ManagerUse use(*this);
  if (!use)
    return;
  const SIPMIMEInfo& mime = response.GetMIME();

  PString porta = mime.Get("PortaBilling");
  if (!porta.IsEmpty()) {
    PTRACE(3, "Received balance value from PortaBilling: " << porta);
    double amount = 0;
    PString currency;
    if (ParsePortaBilling(porta, amount, currency))
      use->OnBalance(amount, currency);
  }

  Settings* settings = Settings::Instance();
  PString name = settings != nullptr ? settings->GetBalanceSipHeader() : PString();
  if (name.IsEmpty())
    return;
  PString value = mime.Get(name);
  if (value.IsEmpty())
    return;
  PTRACE(3, "Received balance value inside SIP 200 OK (" << name << ": " << value << ")");
  use->OnBalance(ReadBillingAmount(value), PString());
}
