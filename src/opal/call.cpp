#include "opal/call.h"

#include <ostream>

#include "opal/manager.h"
#include "ptlib/guid.h"
#include "ptlib/ptrace.h"

OpalCall::OpalCall(OpalManager& mgr) : manager(mgr), myToken(PGloballyUniqueID().AsString()) {
  PTRACE(3, "Call\tCreated " << *this);
}

OpalCall::~OpalCall() {
  PTRACE(3, "Call\tDestroyed Call[" << myToken << ']');
  // Whoever still waits for the clearing is let go (a call deleted without being cleared).
  PWaitAndSignal lock(syncMutex);
  for (PSyncPoint* sync : clearedSyncs)
    sync->Signal();
}

void OpalCall::PrintOn(std::ostream& strm) const {
  strm << "Call[" << myToken << ']';
}

PString OpalCall::GetPartyA() const {
  PWaitAndSignal lock(partyMutex);
  return partyA;
}

PString OpalCall::GetPartyB() const {
  PWaitAndSignal lock(partyMutex);
  return partyB;
}

void OpalCall::SetPartyA(const PString& party) {
  PWaitAndSignal lock(partyMutex);
  partyA = party;
}

void OpalCall::SetPartyB(const PString& party) {
  PWaitAndSignal lock(partyMutex);
  partyB = party;
}

PString OpalCall::GetLastStatusText() const {
  PWaitAndSignal lock(partyMutex);
  return lastStatusText;
}

void OpalCall::SetLastStatus(int code, const PString& text) {
  PWaitAndSignal lock(partyMutex);
  lastSIPStatusCode = code;
  lastStatusText = text;
}

void OpalCall::AddConnection(OpalConnection* connection) {
  // The manager learns of the call with its first connection: by then the call is fully made,
  // so no other thread can reach a call that is still being constructed.
  if (connectionsActive.Append(connection) != P_MAX_INDEX && !registered.exchange(true))
    manager.InternalAddCall(*this);
}

PSafePtr<OpalConnection> OpalCall::GetConnection(PINDEX index, PSafetyMode mode) const {
  if (index < 0)
    return PSafePtr<OpalConnection>();
  return const_cast<PSafeList<OpalConnection>&>(connectionsActive).GetAt(index, mode);
}

PINDEX OpalCall::GetConnectionCount() const {
  return connectionsActive.GetSize();
}

PSafePtr<OpalConnection> OpalCall::GetOtherPartyConnection(const OpalConnection& connection) const {
  for (auto it = connectionsActive.begin(); it != connectionsActive.end(); ++it) {
    PSafePtr<OpalConnection> other = *it;
    if (other != &connection)
      return other;
  }
  return PSafePtr<OpalConnection>();
}

void OpalCall::SetCallEndReason(OpalConnection::CallEndReason reason) {
  if (reason < OpalConnection::EndedByLocalUser || reason >= OpalConnection::NumCallEndReasons)
    return;
  OpalConnection::CallEndReason none = OpalConnection::NumCallEndReasons;
  if (callEndReason.compare_exchange_strong(none, reason))
    PTRACE(3, "Call\tEnd reason of " << *this << " set to " << reason);
}

void OpalCall::Clear(OpalConnection::CallEndReason reason, PSyncPoint* sync) {
  PTRACE(3, "Call\tClearing " << *this << " reason=" << reason);
  if (sync != nullptr) {
    PWaitAndSignal lock(syncMutex);
    if (cleared.load())
      sync->Signal();
    else
      clearedSyncs.push_back(sync);
  }
  SetCallEndReason(reason);
  clearing = true;

  // Release outside the list's lock: a release may call back into the call.
  std::vector<PSafePtr<OpalConnection>> toRelease;
  for (auto it = connectionsActive.begin(); it != connectionsActive.end(); ++it)
    toRelease.push_back(*it);
  for (auto& connection : toRelease)
    connection->Release(reason);

  if (toRelease.empty()) {
    PWaitAndSignal lock(releaseMutex);
    if (connectionsActive.GetSize() == 0)
      FinishClearing();
  }
}

BOOL OpalCall::OnSetUp(OpalConnection& connection) {
  PTRACE(3, "Call\tOnSetUp " << connection);
  BOOL ok = FALSE;
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> other = GetConnection(i, PSafeReference);
    if (other.IsNULL())
      break;
    if (other == &connection)
      continue;
    if (other->GetPhase() == OpalConnection::UninitialisedPhase && other->SetUpConnection())
      ok = TRUE;
  }
  return ok;
}

void OpalCall::OnAlerting(OpalConnection& connection) {
  PTRACE(3, "Call\tOnAlerting " << connection);
  PString name = connection.GetRemotePartyName();
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> other = GetConnection(i, PSafeReference);
    if (other.IsNULL())
      break;
    if (other != &connection)
      other->SetAlerting(name, FALSE);
  }
}

void OpalCall::OnConnected(OpalConnection& connection) {
  PTRACE(3, "Call\tOnConnected " << connection);
  std::vector<PSafePtr<OpalConnection>> all;
  for (PINDEX i = 0;; ++i) {
    PSafePtr<OpalConnection> other = GetConnection(i, PSafeReference);
    if (other.IsNULL())
      break;
    all.push_back(other);
  }
  for (auto& other : all)
    if (other != &connection && other->GetPhase() < OpalConnection::ConnectedPhase)
      other->SetConnected();

  if (all.size() < 2 || clearing.load())
    return;
  for (auto& other : all)
    if (other->GetPhase() != OpalConnection::ConnectedPhase &&
        other->GetPhase() != OpalConnection::EstablishedPhase)
      return;
  if (established.exchange(true))
    return;
  for (auto& other : all)
    if (other->SetPhase(OpalConnection::EstablishedPhase))
      other->OnEstablished();
  OnEstablishedCall();
}

void OpalCall::OnEstablished(OpalConnection& connection) {
  PTRACE(3, "Call\tOnEstablished " << connection);
}

void OpalCall::OnEstablishedCall() {
  manager.OnEstablishedCall(*this);
}

void OpalCall::OnReleased(OpalConnection& connection) {
  PTRACE(3, "Call\tOnReleased " << connection);
  SetCallEndReason(connection.GetCallEndReason());
  OpalConnection::CallEndReason reason = GetCallEndReason();

  BOOL last;
  BOOL removed;
  PINDEX left;
  {
    PWaitAndSignal lock(releaseMutex);
    removed = connectionsActive.Remove(&connection);
    left = connectionsActive.GetSize();
    last = left == 0;
  }
  if (left > 1 && !clearing) {
    // A leg replaced by another (transfer, redirection): the call goes on with the new one, and
    // is established again once that one connects (the window shows the new party talking, and
    // stops any ring-back the new leg's ringing started). Only the first report of the old leg
    // counts: its release thread reports it again later, maybe after the new leg connected.
    if (removed)
      established = false;
    PTRACE(3, "Call\t" << connection << " replaced, " << left << " connections go on");
    return;
  }
  if (!last) {
    // One party has gone: the call ends for the others too.
    clearing = true;
    std::vector<PSafePtr<OpalConnection>> others;
    for (auto it = connectionsActive.begin(); it != connectionsActive.end(); ++it)
      others.push_back(*it);
    for (auto& other : others)
      other->Release(reason);
    return;
  }
  FinishClearing();
}

void OpalCall::FinishClearing() {
  if (clearedDone.exchange(true))
    return;
  PSafePtr<OpalCall> hold(this);
  clearing = true;
  OnCleared();
  cleared = true;
  manager.InternalRemoveCall(*this);
  std::vector<PSyncPoint*> syncs;
  {
    PWaitAndSignal lock(syncMutex);
    syncs.swap(clearedSyncs);
  }
  for (PSyncPoint* sync : syncs)
    sync->Signal();
}

void OpalCall::OnCleared() {
  manager.OnClearedCall(*this);
}
