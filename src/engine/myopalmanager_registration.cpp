// Registration with fail-over and the re-register timer.
//
// Fail-over: Register tries the first registrar of the list; a failure of the registrar in use
// (a SIP error answer, a request that timed out, or one that could not be sent: 606) moves to the
// next, and when the list is exhausted the state falls to 0 with the last reason. A report about
// another registrar (an earlier attempt's late answer, or the second report of one failure)
// moves nothing, so no registrar of the list is skipped.
//
// The timer: while no registration is in force and none is in progress, each tick posts a
// SIPRegisterMsg with the saved request to the engine's own command thread (the timer thread,
// which all timers share, never waits: it skips a tick while a registration step holds the
// registration mutex). Unregister stops the timer; the next Register starts it again. After a
// failed registration the next try comes sooner than the period: 30 s, doubling with each
// failure in a row up to the period (RegistrationRetrySeconds); a refused login waits 1800 s
// (the window asks for the login again), and without a registrar address there is no retry.
// A failed refresh of the registration in force (the SIP endpoint refreshes it on its own) is
// such a failure too: the state falls to 0 with its reason and the back-off begins.
#include <algorithm>
#include <memory>

#include "engine/guimessages.h"
#include "engine/myopalmanager.h"
#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "ptlib/ptime.h"
#include "ptlib/ptrace.h"
#include "sip/sipurl.h"

namespace {

// The registrars of a list: ";"-separated, blanks around each and empty entries dropped.
PStringArray SplitRegistrars(const PString& hosts) {
  PStringArray list;
  PStringArray parts = hosts.Tokenise(";", TRUE);
  for (PINDEX i = 0; i < parts.GetSize(); ++i) {
    PString host = parts[i].Trim();
    if (!host.IsEmpty())
      list.AppendString(host);
  }
  return list;
}

// The host part of "host[:port]".
PString HostPart(const PString& host) {
  PINDEX colon = host.Find(':');
  return colon == P_MAX_INDEX ? host : host.Left(colon);
}

// Where a REGISTER for `host` goes: the proxy when there is one, else the host itself; the
// port 5060 when none is named.
PString ServerOf(const PString& host, const SIPURL& proxy) {
  const SIPURL url = proxy.IsEmpty() ? SIPURL("sip:" + host) : proxy;
  const WORD port = url.GetPort() != 0 ? url.GetPort() : WORD(5060);
  return url.GetHostName() + ":" + PString(port);
}

BOOL UseRegistrar() {
  Settings* settings = Settings::Instance();
  return settings == nullptr || settings->GetUseSipRegistrar();
}

}  // namespace

int RegistrationRetrySeconds(int failures, int period) {
  const int first = std::min(kFirstRegistrationRetrySeconds, period);
  int delay = first;
  for (int i = 0; i < failures && delay < period; ++i)
    delay *= 2;
  return std::min(delay, period);
}

struct MyOpalManager::RegistrationRequest {
  PString host;
  PString user;
  PString authUser;
  PString password;
  PString realm;
  bool setProxy = false;
};

PString MyOpalManager::ApplyRegistrarPort(const PString& host, int port) {
  if (port == 0)
    return host;
  PINDEX colon = host.Find(':');
  long own = colon == P_MAX_INDEX ? 5060 : host.Mid(colon + 1).AsInteger(10);
  if (own == port)
    return host;
  PString result = HostPart(host);
  if (port != 5060)
    result += ":" + PString(port);
  return result;
}

void MyOpalManager::Register(const PString& hosts, const PString& user, const PString& authUser,
                             const PString& password, const PString& realm, int port) {
  PSafePtr<MySipEndPoint> endpoint;
  RegistrationRequest request;
  bool noRegistrar;
  {
    PWaitAndSignal lock(registrationMutex);
    endpoint = sipEndPoint;
    if (endpoint.IsNULL())
      return;
    if (authUser.IsEmpty()) {
      PostToWindow(new GuiRegistrationStateMessage(NotRegistered, TRUE, CodeLoginFirst));
      return;
    }
    registering = true;
    EndUnregistering();
    SetRegistrationState(Registering, 200);
    // After a user's unregistration the timer stands still until now.
    if (!reregisterTimer.IsRunning() && reregisterPeriod.load() > 0)
      StartReregisterTimer(reregisterPeriod.load());

    endpoint->SetDefaultLocalPartyName(user);
    endpoint->SetDefaultDisplayName(user);
    registrarList = SplitRegistrars(hosts);
    registrarIndex = 0;
    noRegistrar = registrarList.IsEmpty();
    if (noRegistrar) {
      request.host = hosts;
      request.user = user;
    } else {
      savedHosts = hosts;
      savedUser = user;
      savedAuthUser = authUser;
      savedPassword = password;
      savedRealm = realm;
      savedPort = port;
      request.host = ApplyRegistrarPort(registrarList[0], port);
      request.user = user;
      request.authUser = authUser;
      request.password = password;
      request.realm = realm;
      request.setProxy = registrarList.GetSize() > 1;
    }
  }
  if (noRegistrar) {
    // No registrar address: nothing is sent anywhere, and the window says what is missing.
    PTRACE(2, "Register() No registrar address is set: no REGISTER sent");
    endpoint->OnRegistrationFailed(request.host, request.user,
                                   SIP_PDU::StatusCodes(CodeNoRegistrar), TRUE);
    return;
  }
  SendRegistration(endpoint, request);
}

void MyOpalManager::SendRegistration(const PSafePtr<MySipEndPoint>& endpoint,
                                     const RegistrationRequest& request) {
  // With several registrars each one is also the outbound proxy of its own request.
  if (request.setProxy)
    endpoint->SetProxy(request.host, request.authUser, request.password);
  {
    // Before the request leaves: a failure may be reported from inside Register.
    PWaitAndSignal lock(registrationMutex);
    registrationServer = ServerOf(request.host, endpoint->GetProxy());
  }
  if (!endpoint->Register(request.host, request.user, request.authUser, request.password,
                          request.realm, 0))
    endpoint->OnRegistrationFailed(request.host, request.user,
                                   SIP_PDU::StatusCodes(SIP_PDU::GlobalFailure_NotAcceptable),
                                   TRUE);
}

bool MyOpalManager::IsReportOfRegistrarInUse(const PString& host) const {
  if (registrarIndex >= registrarList.GetSize())
    return true;
  // The engine names the registrar with its port; the SIP endpoint names the host of the
  // registration's address, which is the user's own domain for a login written user@domain.
  PString inUse = ApplyRegistrarPort(registrarList[registrarIndex], savedPort);
  if (host == inUse || host == HostPart(inUse))
    return true;
  PINDEX at = savedUser.Find('@');
  return at != P_MAX_INDEX && host == SIPURL("sip:" + savedUser).GetHostName();
}

void MyOpalManager::OnRegistrationFailed(const PString& host, const PString&, int reason,
                                         BOOL wasRegistering) {
  PSafePtr<MySipEndPoint> endpoint;
  RegistrationRequest next;
  {
    PWaitAndSignal lock(registrationMutex);
    endpoint = sipEndPoint;
    if (endpoint.IsNULL())
      return;
    if (registering && wasRegistering) {
      if (!IsReportOfRegistrarInUse(host)) {
        PTRACE(3, "Registration failure of host '" << host << "' (" << reason
                                                   << ") is not about the registrar in use");
        return;
      }
      ++registrarIndex;
      if (registrarIndex < registrarList.GetSize()) {
        next.host = ApplyRegistrarPort(registrarList[registrarIndex], savedPort);
        next.user = savedUser;
        next.authUser = savedAuthUser;
        next.password = savedPassword;
        next.realm = savedRealm;
        next.setProxy = registrarList.GetSize() > 1;
        // Named as the list gives it: the report's host may lack the port that tells two
        // registrars of one address apart.
        PTRACE(3, "Registration failed with host '"
                      << ApplyRegistrarPort(registrarList[registrarIndex - 1], savedPort)
                      << "', trying to register with '" << next.host << "'");
      } else {
        registrarIndex = 0;
        SetRegistrationState(NotRegistered, reason);
        registering = false;
        return;
      }
    } else if (wasRegistering && registrationState == Registered &&
               IsReportOfRegistrarInUse(host)) {
      // The refresh of the registration in force failed: the registrar holds no binding any
      // more, so calls to the user fail there. The window hears it as any failed registration,
      // and the next attempt comes on the same back-off, not at the timer's next period.
      PTRACE(2, "Refresh of the registration at '" << host << "' failed (" << reason << ")");
      SetRegistrationState(NotRegistered, reason);
      return;
    } else {
      if (unregistering && !wasRegistering)
        EndUnregistering();
      return;
    }
  }
  SendRegistration(endpoint, next);
}

void MyOpalManager::OnRegistered(const PString&, const PString&, BOOL wasRegistering) {
  PWaitAndSignal lock(registrationMutex);
  if (sipEndPoint.IsNULL())
    return;
  if (wasRegistering) {
    registering = false;
    EndUnregistering();
    SetRegistrationState(Registered, 200);
  } else {
    if (unregistering)
      SetRegistrationState(NotRegistered, 200);
    EndUnregistering();
  }
}

void MyOpalManager::Unregister(const PString& host, const PString& user, int) {
  PSafePtr<MySipEndPoint> endpoint;
  bool nothingInForce;
  {
    PWaitAndSignal lock(registrationMutex);
    endpoint = sipEndPoint;
    if (endpoint.IsNULL())
      return;
    unregistering = true;
    SetRegistrationState(Unregistering, 200);
    // The user's unregistration holds: the timer must not register again behind it.
    StopReregisterTimer();
    nothingInForce = endpoint->GetRegistrations().GetRegistrationsCount() == 0;
    if (nothingInForce) {
      // Nothing in force: nothing is sent, so no answer would ever end the state.
      EndUnregistering();
      SetRegistrationState(NotRegistered, 200);
    }
  }
  // An attempt still waiting for its registrar's address is given up too: its answer must not
  // register behind the unregistration.
  if (nothingInForce)
    endpoint->GiveUpWaitingRegistrations();
  else if (!endpoint->Unregister(PString(), PString()))
    OnRegistrationFailed(host, user, SIP_PDU::GlobalFailure_NotAcceptable, FALSE);
}

void MyOpalManager::EndUnregistering() {
  unregistering = false;
  unregisteringEnded.Signal();
}

bool MyOpalManager::WaitForUnregistration(int ms) {
  const PInt64 deadline = PClock::TickMilliseconds() + ms;
  for (;;) {
    if (!unregistering)
      return true;
    const PInt64 left = deadline - PClock::TickMilliseconds();
    if (left <= 0)
      return false;
    // A signal left from an earlier unregistration only makes the loop look again.
    unregisteringEnded.Wait(PTimeInterval(left));
  }
}

void MyOpalManager::SetRegistrationState(int state, int code) {
  PWaitAndSignal lock(registrationMutex);
  registrationState = state;
  PTRACE(3, "SetRegistrationState() State = " << state);
  if (state == NotRegistered && (code == 401 || code == 403 || code == 407)) {
    StartReregisterTimer(kRefusedReregisterSeconds);
  } else if (state == NotRegistered && code != 200 && code != CodeNoRegistrar) {
    const int delay = RegistrationRetrySeconds(failedRegistrations++, reregisterPeriod.load());
    PTRACE(3, "SetRegistrationState() Registering again in " << delay << " s");
    StartReregisterTimer(delay);
  } else if (state == Registered) {
    failedRegistrations = 0;
    StartReregisterTimer(reregisterPeriod.load());
  }
  // Only a failure's text names the server.
  const bool failed = state == NotRegistered && code != 200;
  PostToWindow(new GuiRegistrationStateMessage(state, UseRegistrar(), code,
                                               failed ? registrationServer : PString()));
}

void MyOpalManager::StartReregisterTimer(int seconds) {
  PWaitAndSignal lock(registrationMutex);
  if (seconds > 0)
    reregisterTimer.RunContinuous(PTimeInterval(0, seconds));
}

void MyOpalManager::StopReregisterTimer() {
  PWaitAndSignal lock(registrationMutex);
  // The handler never waits for this mutex (nor anything else), so waiting for it is safe here.
  reregisterTimer.Stop(TRUE);
}

PTimeInterval MyOpalManager::GetReregisterTimerInterval() const {
  PWaitAndSignal lock(registrationMutex);
  return reregisterTimer.IsRunning() ? PTimeInterval(reregisterTimer.GetResetTime())
                                     : PTimeInterval(0);
}

void MyOpalManager::ReregisterTimerHandler(PTimer&, INT) {
  if (registering)
    return;
  // All timers share this thread (SIP retransmissions too): never wait here.
  if (!registrationMutex.Try()) {
    PTRACE(4, "ReregisterTimerHandler() Registration busy, tick skipped");
    return;
  }
  std::unique_ptr<PCriticalSection, void (*)(PCriticalSection*)> unlock(
      &registrationMutex, [](PCriticalSection* m) { m->Leave(); });
  // Without a registrar address there is nowhere to register until the settings change.
  if (sipEndPoint.IsNULL() || registrarList.IsEmpty() ||
      sipEndPoint->GetRegistrations().GetRegistrationsCount() != 0)
    return;
  if (PMsgQueueProcessor* processor = commandProcessor.load(); processor != nullptr)
    processor->PostMsg(new SIPRegisterMsg(savedHosts, savedUser, savedAuthUser, savedPassword,
                                          savedRealm, savedPort));
}
