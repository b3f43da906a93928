// The engine's SIP call leg: reads the billing headers of every answer to its INVITE (the first
// and any re-INVITE, for hold or resume) before the leg handles the answer, so the figures reach
// the window before the call's connected state. A far end's repeat of an answer already read (its
// 200 sent again, answering our INVITE's retransmission) is acknowledged by the leg but not read
// again: its figures would reach the window a second time, after the connected state. The headers
// are named by settings of "Main" (empty: not read); numbers as engine/billing.h reads them:
//   "BalanceSipHeader"     the balance        -> GuiBalanceMessage (no currency)
//   "CreditTimeSipHeader"  seconds left       -> GuiCreditTimeMessage
//   "RateSipHeader"        the call's rate    -> GuiRateMessage
// A leg on an endpoint of another class has no engine to tell and reads nothing.
#pragma once

#include <mutex>

#include "sip/sipcon.h"

class MyOpalManager;
class MySipEndPoint;

class MySipConnection : public SIPConnection {
  PCLASSINFO(MySipConnection, SIPConnection);

public:
  MySipConnection(OpalCall& call, SIPEndPoint& endpoint, const PString& token,
                  const SIPURL& destination, OpalTransport* transport);

  void OnReceivedOK(SIPTransaction& transaction, SIP_PDU& response) override;
  void ProcessBillingHeaders(const SIP_PDU& response);

private:
  MySipEndPoint* myEndPoint;  // null on another endpoint class
  std::mutex billedMutex;
  PString billedTransaction;  // the INVITE transaction whose answer was read last
};
