#include "engine/mysipconnection.h"

#include "engine/billing.h"
#include "engine/myopalmanager.h"
#include "engine/mysipendpoint.h"
#include "engine/settings.h"
#include "ptlib/ptrace.h"

MySipConnection::MySipConnection(OpalCall& call, SIPEndPoint& ep, const PString& token,
                                 const SIPURL& destination, OpalTransport* transport)
    : SIPConnection(call, ep, token, destination, transport),
      myEndPoint(dynamic_cast<MySipEndPoint*>(&ep)) {
  if (myEndPoint == nullptr)
    PAssertAlways("Endpoint is not MySipEndPoint descedant!");
}

void MySipConnection::OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response) {
  if (transaction.GetMethod() == SIP_PDU::Method_INVITE) {
    const PString id = transaction.GetTransactionIdentifier();
    bool first;
    {
      std::lock_guard<std::mutex> lock(billedMutex);
      first = billedTransaction != id;
      billedTransaction = id;
    }
    if (first)
      ProcessBillingHeaders(response);
  }
  SIPConnection::OnReceivedOK(transaction, response);
}

void MySipConnection::ProcessBillingHeaders(const SIP_PDU& response) {
  if (myEndPoint == nullptr)
    return;
  Settings* settings = Settings::Instance();
  if (settings == nullptr)
    return;
  MySipEndPoint::ManagerUse engine(*myEndPoint);
  if (!engine)
    return;
  const SIPMIMEInfo& mime = response.GetMIME();

  const PString balanceName = settings->GetBalanceSipHeader();
  const PString balance = balanceName.IsEmpty() ? PString() : mime.Get(balanceName);
  if (!balance.IsEmpty()) {
    PTRACE(3,
           "Received balance value inside SIP message (" << balanceName << ": " << balance << ")");
    engine->OnBalance(ReadBillingAmount(balance), PString());
  }
  const PString creditName = settings->GetCreditTimeSipHeader();
  const PString credit = creditName.IsEmpty() ? PString() : mime.Get(creditName);
  if (!credit.IsEmpty()) {
    PTRACE(3, "Received credit time value inside SIP message (" << creditName << ": " << credit
                                                                << ")");
    engine->OnCreditTime(ReadCreditTimeSeconds(credit));
  }
  const PString rateName = settings->GetRateSipHeader();
  const PString rate = rateName.IsEmpty() ? PString() : mime.Get(rateName);
  if (!rate.IsEmpty()) {
    PTRACE(3, "Received call rate value inside SIP message (" << rateName << ": " << rate << ")");
    engine->OnRate(ReadBillingAmount(rate));
  }
}
