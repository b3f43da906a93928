// Where the requests of a dialogue go: its next hop (the first entry of the route set, else the
// remote target) resolved once, and kept for the dialogue's whole life.
//
// A name server can go silent in the middle of a call (a laptop's network gone), and the answer
// the resolver keeps lasts five minutes, far shorter than many calls. So the dialogue keeps the
// address its hop resolved to, and every request of the call, with its retransmissions, goes
// there without asking anyone. The look-up begins on a look-up thread as soon as the route is
// known (the far end's answer to our INVITE, our answer to its INVITE, a new target in a
// re-INVITE); a request that comes before its answer waits for it unsent and leaves from the
// look-up thread, as the INVITE of a call does (SIPConnection::SetUpConnection). So neither the
// engine's command thread (keys, hold, the transfer), the timer thread (retransmissions) nor the
// leg's own thread (the ACK) ever waits for a name; a call's release waits for its BYE to leave
// as for its answer, on the release's own thread, unless the endpoint gives up on names (the
// exit: SIPEndPoint::GiveUpLookUps).
//
// A name that is not found ends a call whose request needed it, saying so (Local_NameNotFound
// with the name), while it is still the dialogue's next hop: the call's ACK and BYE then go to
// where the far end's messages came from (the sender of the 2xx, the nearest proxy on a route;
// the sender of the INVITE of a call we answered), so that the far end ends the call too; its
// other requests go nowhere. A look-up begun early that fails is only traced; the next request
// asks again. The answer for a name that is no longer the next hop (a re-INVITE has named another
// target meanwhile) ends nothing: what waited for it goes to the hop the dialogue has now. A
// request of the dialogue that fails at the kept address (a transport error, or no answer there)
// has the name asked afresh in the background, and the next requests go to the new answer, the
// old address serving meanwhile and staying when the name is not found. Asking afresh leaves the
// resolver's kept answer, which other calls and the registration go by (often to the same proxy),
// until a new one replaces it. The INVITE of the set-up asks nothing anew when it fails: it is no
// request of a dialogue, and says nothing of the address the call was answered from.
//
// A dialogue the call does not keep (another fork's 2xx) has a next hop of its own: its ACK and
// BYE wait for that name's answer without touching the call's, and go where its 2xx came from
// when the name is not found.
#include <algorithm>
#include <functional>

#include "opal/call.h"
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"
#include "sip/sipep.h"

OpalTransportAddress SIPConnection::KeptHop(const OpalTransportAddress& named, bool& ask) {
  ask = false;
  if (named.IsEquivalent(hopName)) {
    if (!hopAddress.IsEmpty() || hopAsked)
      return hopAddress;
  } else {
    if (!hopName.IsEmpty())
      PTRACE(3, "SIP\tThe next hop of " << *this << " is now " << named);
    hopName = named;
    hopAddress = OpalTransportAddress();
  }
  hopAsked = true;
  ask = true;
  return OpalTransportAddress();
}

bool SIPConnection::AskHop(const OpalTransportAddress& named, OpalTransportAddress& found) {
  return AskHop(named, found, false);
}

bool SIPConnection::AskHop(const OpalTransportAddress& named, OpalTransportAddress& found,
                           bool afresh) {
  const SIPEndPoint::TargetFound outcome = endpoint.FindTargetAddressFor(
      GetToken(), named, found,
      [named](SIPConnection& leg, bool ok, const OpalTransportAddress& at) {
        leg.OnHopAddress(named, ok, at);
      },
      SIPEndPoint::WithoutNatMethods, afresh ? SIPEndPoint::AskAfresh : SIPEndPoint::KeptAnswers);
  switch (outcome) {
    case SIPEndPoint::TargetNow: OnHopAddress(named, true, found); return false;
    case SIPEndPoint::TargetUnusable:
      found = OpalTransportAddress();
      OnHopAddress(named, false, found);
      return false;
    case SIPEndPoint::TargetLater: break;
  }
  PTRACE(3, "SIP\tThe address of " << named << ", the next hop of " << *this << ", is looked up");
  return true;
}

void SIPConnection::AimHop(const OpalTransportAddress& named) {
  if (named.IsEmpty())
    return;
  bool ask;
  {
    PWaitAndSignal lock(dialogMutex);
    KeptHop(named, ask);
  }
  OpalTransportAddress found;
  if (ask)
    AskHop(named, found);
}

OpalTransportAddress SIPConnection::HopFor(const OpalTransportAddress& named,
                                           const std::function<bool()>& wait, bool& waits) {
  waits = false;
  if (named.IsEmpty())
    return OpalTransportAddress();
  bool ask;
  {
    PWaitAndSignal lock(dialogMutex);
    OpalTransportAddress kept = KeptHop(named, ask);
    if (!kept.IsEmpty())
      return kept;
    if (!ask) {
      waits = wait();
      return OpalTransportAddress();
    }
  }
  OpalTransportAddress found;
  if (!AskHop(named, found))
    return found;
  // The answer may have come meanwhile, on the look-up thread.
  PWaitAndSignal lock(dialogMutex);
  if (!named.IsEquivalent(hopName))
    return OpalTransportAddress();
  if (!hopAddress.IsEmpty())
    return hopAddress;
  if (hopAsked)
    waits = wait();
  return OpalTransportAddress();
}

OpalTransportAddress SIPConnection::GetNextHopName() const {
  PWaitAndSignal lock(dialogMutex);
  return SIP_PDU::GetSendAddress(targetAddress, routeSet);
}

OpalTransportAddress SIPConnection::GetHopAddress() const {
  PWaitAndSignal lock(dialogMutex);
  return hopAddress;
}

BOOL SIPConnection::StartInDialog(const PSafePtr<SIPTransaction>& request) {
  if (request.IsNULL())
    return FALSE;
  OpalTransportAddress local, named;
  {
    PWaitAndSignal lock(dialogMutex);
    if (!incomingInvite.IsNULL())
      local = incomingInvite->GetReceivedLocalAddress();
    named = request->GetSendAddress(routeSet);
  }
  bool waits = false;
  const OpalTransportAddress address = HopFor(
      named,
      [&] {
        // Under the dialogue's lock, which GiveUpWaitingRequests takes after the release (or the
        // endpoint's giving up) is marked: a request is either refused here or given up there,
        // never left waiting for an answer nobody hands on.
        if (!endpoint.AwaitsNames() || GetPhase() >= ReleasedPhase)
          return false;
        request->SetAddresses(local, OpalTransportAddress());
        request->WaitForAddress();
        hopWaiting.push_back(HopWaiter{.named = named, .request = request});
        return true;
      },
      waits);
  if (waits) {
    PTRACE(3, "SIP\t" << *request << " of " << *this << " waits for the address of " << named);
    return TRUE;
  }
  if (address.IsEmpty()) {
    PTRACE(2, "SIP\tNo " << *request << " for " << *this << ": no address for " << named);
    return FALSE;
  }
  request->SetAddresses(local, address);
  return request->Start();
}

void SIPConnection::OnHopAddress(const OpalTransportAddress& named, bool found,
                                 const OpalTransportAddress& address) {
  std::vector<HopWaiter> ready;
  OpalTransportAddress served = found ? address : OpalTransportAddress();
  OpalTransportAddress source;
  bool isHop = false;
  bool needed = false;  // a request of the call's dialogue waited for it
  {
    PWaitAndSignal lock(dialogMutex);
    for (auto it = hopWaiting.begin(); it != hopWaiting.end();) {
      if (it->named.IsEquivalent(named)) {
        needed = needed || !it->ownDialog;
        ready.push_back(*it);
        it = hopWaiting.erase(it);
      } else {
        ++it;
      }
    }
    isHop = named.IsEquivalent(hopName);
    if (isHop) {
      hopAsked = false;
      if (found) {
        hopAddress = address;
      } else if (!hopAddress.IsEmpty()) {
        served = hopAddress;  // a failed refresh leaves the address found before
      } else if (needed) {
        // The far end is still reached where its messages come from: the dialogue's next hop is
        // served from there, for the ACK and the BYE that ends the call.
        source = DialogueSource();
        hopAddress = source;
      }
    }
  }
  // The ACKs first: the far end repeats its 2xx until one comes, and the requests behind it
  // belong to the dialogue it confirms.
  std::stable_partition(ready.begin(), ready.end(),
                        [](const HopWaiter& waiter) { return waiter.request.IsNULL(); });

  if (!found) {
    PTRACE(2,
           "SIP\tThe name of " << named << ", a next hop of " << *this << ", could not be found");
    if (!source.IsEmpty())
      PTRACE(2, "SIP\tThe ACK and BYE of " << *this << " go to " << source
                                           << ", where the far end's messages come from");
  }
  for (HopWaiter& waiter : ready) {
    if (waiter.ownDialog) {
      if (!found)
        PTRACE(2, "SIP\tA request of a dialogue " << *this << " does not keep goes to "
                                                  << waiter.source << ", where its 2xx came from");
      SendWaiter(waiter, found ? address : waiter.source);
    } else if (!isHop) {
      FollowHop(waiter);
    } else if (!served.IsEmpty()) {
      SendWaiter(waiter, served);
    } else if (waiter.request.IsNULL() || waiter.request->GetMethod() == SIP_PDU::Method_BYE) {
      SendWaiter(waiter, source);
    } else {
      // The call ends: nothing else of the dialogue goes.
      waiter.request->SetTerminated(SIPTransaction::Terminated_TransportError);
    }
  }

  if (!served.IsEmpty() || !isHop)
    return;
  if (!needed)
    return;  // no request of the call needed it: the next one asks again
  if (GetPhase() >= ReleasingPhase)
    return;
  if (source.IsEmpty())
    releaseMethod = ReleaseWithNothing;  // nothing of the dialogue can reach the far end
  ReleaseForName(named.GetHost());
}

void SIPConnection::SendWaiter(HopWaiter& waiter, const OpalTransportAddress& to) {
  if (waiter.request.IsNULL()) {
    if (waiter.ack != nullptr)
      WriteAck(*waiter.ack, to);
    return;
  }
  if (waiter.request->IsTerminated())
    return;  // abandoned meanwhile (a key of a call being released)
  if (to.IsEmpty()) {
    PTRACE(2, "SIP\tNo address for " << *waiter.request << " of " << *this);
    waiter.request->SetTerminated(SIPTransaction::Terminated_TransportError);
    return;
  }
  waiter.request->SetAddresses(waiter.request->GetLocalAddress(), to);
  if (!waiter.request->Start()) {
    // Whoever made it heard that it would leave: it hears that it failed.
    PTRACE(2, "SIP\tCould not send " << *waiter.request << " of " << *this << " to " << to);
    OnTransactionFailed(*waiter.request);
  }
}

void SIPConnection::FollowHop(HopWaiter& waiter) {
  if (waiter.request.IsNULL()) {
    if (waiter.ack == nullptr)
      return;
    const OpalTransportAddress named = GetNextHopName();
    PTRACE(3, "SIP\tThe ACK of " << *this << " waited for " << waiter.named
                                 << ", no longer its next hop: it goes to " << named);
    std::shared_ptr<SentAck> ack = waiter.ack;
    bool waits = false;
    const OpalTransportAddress to = HopFor(
        named,
        [&] {
          hopWaiting.push_back(HopWaiter{.named = named, .ack = ack});
          return true;
        },
        waits);
    if (!waits)
      WriteAck(*ack, to.IsEmpty() ? ack->source : to);
    return;
  }
  if (waiter.request->IsTerminated())
    return;
  {
    // Its request URI too: a request of the dialogue goes to the dialogue's target.
    PWaitAndSignal lock(dialogMutex);
    if (routeSet.IsEmpty())
      waiter.request->SetURI(targetAddress);
  }
  PTRACE(3, "SIP\t" << *waiter.request << " of " << *this << " waited for " << waiter.named
                    << ", no longer its next hop: it goes to the next hop now");
  if (!StartInDialog(waiter.request)) {
    waiter.request->SetTerminated(SIPTransaction::Terminated_TransportError);
    OnTransactionFailed(*waiter.request);
  }
}

OpalTransportAddress SIPConnection::DialogueSource() const {
  if (!dialogSource.IsEmpty())
    return dialogSource;
  return incomingInvite.IsNULL() ? OpalTransportAddress()
                                 : incomingInvite->GetReceivedFromAddress();
}

void SIPConnection::GiveUpWaitingRequests() {
  std::vector<HopWaiter> waiting;
  {
    PWaitAndSignal lock(dialogMutex);
    waiting.swap(hopWaiting);
  }
  for (HopWaiter& waiter : waiting) {
    if (waiter.request.IsNULL())
      continue;
    PTRACE(3, "SIP\t" << *waiter.request << " of " << *this << " waiting for the address of "
                      << waiter.named << " is given up");
    waiter.request->SetTerminated(SIPTransaction::Terminated_TransportError);
  }
}

bool SIPConnection::IsInDialogue(const SIPTransaction& transaction) {
  const PString to = transaction.GetMIME().GetTo();
  const PINDEX close = to.FindLast('>');
  return to.Find(";tag=", close == P_MAX_INDEX ? 0 : close) != P_MAX_INDEX;
}

void SIPConnection::RefreshHop(SIPTransaction& transaction) {
  if (GetPhase() >= ReleasingPhase || !endpoint.AwaitsNames())
    return;  // no request of this dialogue follows
  if (!IsInDialogue(transaction))
    return;
  switch (transaction.GetState()) {
    case SIPTransaction::Terminated_Timeout:
    case SIPTransaction::Terminated_RetriesExceeded:
    case SIPTransaction::Terminated_TransportError: break;
    default: return;
  }
  OpalTransportAddress named;
  {
    PWaitAndSignal lock(dialogMutex);
    if (hopAsked || hopAddress.IsEmpty() || transaction.GetRemoteAddress() != hopAddress)
      return;
    PString host;
    WORD port = 0;
    PIPSocket::Address ip;
    if (!hopName.GetIpAndPort(host, port) || ip.FromString(host))
      return;  // written as an address: nothing to ask
    hopAsked = true;
    named = hopName;
  }
  PTRACE(3, "SIP\t" << transaction << " failed at " << transaction.GetRemoteAddress()
                    << ": the address of " << named << " is asked anew");
  OpalTransportAddress found;
  AskHop(named, found, true);
}
