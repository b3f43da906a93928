/*
 * Holds the state that endpoints, calls and connections share: the attached endpoints, the active
 * calls, the route table, port ranges, media format preferences and NAT methods. SetUpCall hands
 * the first party to MakeConnection, which picks the endpoint by the party's prefix; an incoming
 * connection reaches the same MakeConnection through OnRouteConnection, with a party taken from
 * the route table. Several progress events are simply passed on to the connection's call. Settings
 * have locks of their own, and the longer operations copy what they need and work on it after
 * unlocking. On destruction the calls go first, then the endpoints, then the garbage thread.
 */
#include "opal/manager.h"

#include <pwd.h>
#include <regex.h>
#include <unistd.h>

#include <string>

#include "ptlib/natmethod.h"
#include "ptlib/ptrace.h"
#include "ptlib/stun.h"
#include "ptlib/thread.h"

namespace {

// How long an external address learned from a NAT method is reused before it is asked again.
constexpr long kExternalAddressMaxAgeSeconds = 60;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Port ranges

void OpalManager::PortRange::Set(unsigned base, unsigned max) {
  PWaitAndSignal lock(mutex);
  // Values are clamped, not refused. A base of 0 switches the range off whatever the maximum is,
  // and a maximum below the base leaves one port: Set(5000, 0) gives 5000 to 5000.
  if (base > 65535)
    base = 65535;
  if (max > 65535)
    max = 65535;
  if (base == 0)
    max = 0;
  else if (max < base)
    max = base;
  firstPort = WORD(base);
  lastPort = WORD(max);
  nextPort = WORD(base);
}

// Hands out ports in turn, `step` apart, and starts again at the base. A range of 5000 to 5003
// with step 2 gives 5000, 5002, 5000. The result is 0 when no range is set, and nothing here tests
// whether a port is free.
WORD OpalManager::PortRange::GetNext(unsigned step) {
  PWaitAndSignal lock(mutex);
  unsigned base = firstPort.load();
  unsigned max = lastPort.load();
  if (base == 0)
    return 0;
  unsigned port = nextPort;
  if (port < base || port > max)
    port = base;
  unsigned next = port + step;
  // The comparison is made before narrowing to WORD, so 65534 + 2 is seen as 65536, past the end,
  // and not as port 0.
  nextPort = WORD(next > max ? base : next);
  return WORD(port);
}

// ---------------------------------------------------------------------------------------------
// Routes

// A route's pattern is a POSIX extended expression that must match the whole "<prefix>:<address>".
struct OpalManager::CompiledRoute {
  RouteEntry entry;
  regex_t regex{};
  bool compiled = false;

  CompiledRoute() = default;
  // regex_t owns memory that regfree must release exactly once, so copying is ruled out and tables
  // share the object by pointer.
  CompiledRoute(const CompiledRoute&) = delete;
  CompiledRoute& operator=(const CompiledRoute&) = delete;
  ~CompiledRoute() {
    // After a failed regcomp the content of `regex` is undefined, so only a compiled one may be
    // freed.
    if (compiled)
      regfree(&regex);
  }

  // Why the pattern does not compile; empty once it has.
  std::string Compile() {
    int error = regcomp(&regex, entry.pattern.str().c_str(), REG_EXTENDED);
    if (error == 0) {
      compiled = true;
      return std::string();
    }
    char why[256];
    regerror(error, &regex, why, sizeof(why));
    return why;
  }

  // Leftmost-longest matching finds the whole text whenever the whole text matches.
  bool Matches(const std::string& text) const {
    // The match must start at 0 and end with the text. The pattern "sip:12" finds six characters
    // in "sip:123", but the text has seven, so it does not match.
    regmatch_t match{};
    return regexec(&regex, text.c_str(), 1, &match, 0) == 0 && match.rm_so == 0 &&
           static_cast<size_t>(match.rm_eo) == text.size();
  }
};

// ---------------------------------------------------------------------------------------------

class OpalManager::GarbageThread : public PThread {
  PCLASSINFO(GarbageThread, PThread);

public:
  explicit GarbageThread(OpalManager& manager)
      : PThread(65536, NoAutoDeleteThread, LowPriority, "OpalGarbage"), manager(manager) {}
  void Main() override {
    // Objects delete themselves with their last reference, so a pass never leaves work to come
    // back for: the thread sleeps until it is woken (the manager going) instead of polling.
    while (!manager.garbageStop.load()) {
      manager.GarbageCollection();
      // A signal wakes the thread, and the loop condition then decides between another pass and
      // the end.
      manager.garbageWake.Wait();
    }
  }

private:
  OpalManager& manager;
};

OpalManager::OpalManager() : natMethods(std::make_shared<PNatStrategy>()) {
  // The user part of the local party of endpoints that have no other: the process's login name.
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  // getpwuid_r may return 0 and still find no entry, hence the test of `found`. An entry too large
  // for the buffer is an error and ends in the fallback name as well.
  if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0')
    defaultUserName = found->pw_name;
  else
    defaultUserName = "user";
  PTRACE(3, "OpalMan\tCreated manager");
  garbageThread = new GarbageThread(*this);
  garbageThread->Resume();
}

OpalManager::~OpalManager() {
  // Waits until the active calls are gone, because their connections belong to endpoints that are
  // detached further down.
  ClearAllCalls(OpalConnection::EndedByLocalUser, TRUE);
  // An empty call list is not enough: this count has to reach zero too before the endpoints go. It
  // is polled every 5 ms.
  while (releasesInProgress.load() > 0)
    PThread::Sleep(5);

  // Works on a copy, because each DetachEndPoint removes an entry from the list itself.
  std::vector<PSafePtr<OpalEndPoint>> endpoints = GetEndPoints();
  for (auto& endpoint : endpoints)
    DetachEndPoint(endpoint);
  // Drops the references held here, so that endpoints nobody else holds are deleted while the
  // manager still exists.
  endpoints.clear();

  // The flag has to be set before the signal. The other way round, the thread could wake, find the
  // flag still false and go back to sleep with no further signal to come.
  garbageStop = true;
  garbageWake.Signal();
  // It collects the manager's own garbage: waited for however long a pass takes.
  PThreadStop stop;
  stop.policy = PThreadStop::WaitOn;
  stop.what = "OpalGarbage thread";
  stop.Release(garbageThread);
  PTRACE(3, "OpalMan\tDeleted manager");
}

// ---- endpoints

BOOL OpalManager::AttachEndPoint(OpalEndPoint* endpoint) {
  if (endpoint == nullptr)
    return FALSE;
  // A prefix may be attached only once, since FindEndPoint stops at the first match and a second
  // endpoint would not be reached by its prefix. Case makes no difference: "SIP" is refused while
  // "sip" is attached.
  if (!FindEndPoint(endpoint->GetPrefixName()).IsNULL()) {
    PTRACE(1, "OpalMan\tAn endpoint with prefix " << endpoint->GetPrefixName()
                                                  << " is attached already");
    return FALSE;
  }
  return endpointList.Append(endpoint) != P_MAX_INDEX;
}

BOOL OpalManager::DetachEndPoint(const PString& prefix) {
  PSafePtr<OpalEndPoint> endpoint = FindEndPoint(prefix);
  return !endpoint.IsNULL() && DetachEndPoint(endpoint);
}

BOOL OpalManager::DetachEndPoint(OpalEndPoint* endpoint) {
  if (endpoint == nullptr)
    return FALSE;
  // Looks for the object itself, so a pointer that is not in the list gives FALSE before it is
  // used. The reference keeps the endpoint alive through ShutDown and Remove.
  PSafePtr<OpalEndPoint> hold = endpointList.FindByObject(endpoint, PSafeReference);
  if (hold.IsNULL())
    return FALSE;
  PTRACE(3, "OpalMan\tDetaching endpoint " << *endpoint);
  // The endpoint is shut down while it is still in the list, so it can be found by its prefix
  // until that is done.
  endpoint->ShutDown();
  return endpointList.Remove(endpoint);
}

// Compares prefixes without regard to case and gives a null pointer when none fits.
PSafePtr<OpalEndPoint> OpalManager::FindEndPoint(const PString& prefix) const {
  for (auto it = endpointList.begin(); it != endpointList.end(); ++it)
    if ((*it)->GetPrefixName() *= prefix)
      return *it;
  return PSafePtr<OpalEndPoint>();
}

// The safe pointers in the copy keep the endpoints alive, so a caller can walk it while the list
// changes.
std::vector<PSafePtr<OpalEndPoint>> OpalManager::GetEndPoints() const {
  std::vector<PSafePtr<OpalEndPoint>> list;
  for (auto it = endpointList.begin(); it != endpointList.end(); ++it)
    list.push_back(*it);
  return list;
}

// ---- calls

OpalCall* OpalManager::CreateCall() {
  return new OpalCall(*this);
}

void OpalManager::InternalAddCall(OpalCall& call) {
  activeCalls.SetAt(call.GetToken(), &call);
}

void OpalManager::InternalRemoveCall(OpalCall& call) {
  activeCalls.RemoveAt(call.GetToken());
  // Wakes ClearAllCalls, which checks the number of calls again.
  callRemoved.Signal();
}

BOOL OpalManager::SetUpCall(const PString& partyA, const PString& partyB, PString& token,
                            void* userData) {
  PTRACE(3, "OpalMan\tSet up call from " << partyA << " to " << partyB);
  OpalCall* newCall = CreateCall();
  if (newCall == nullptr)
    return FALSE;
  // The pointer is taken before safeAutoDelete is set, so the call is held until this method
  // returns.
  PSafePtr<OpalCall> call(newCall);
  newCall->safeAutoDelete = TRUE;
  // Set before the connection is made, so the caller's token is already valid during
  // MakeConnection. It also stays filled in when the result is FALSE.
  token = call->GetToken();
  call->SetPartyA(partyA);
  call->SetPartyB(partyB);
  if (MakeConnection(*call, partyA, userData))
    return TRUE;
  PTRACE(2, "OpalMan\tCould not make connection for " << partyA);
  // Ends the call that got no connection, with a reason its observers can read.
  call->Clear(OpalConnection::EndedByNoUser);
  return FALSE;
}

BOOL OpalManager::MakeConnection(OpalCall& call, const PString& party, void* userData) {
  // "sip:100" is looked up as "sip"; a party without a colon is looked up with an empty prefix.
  // The endpoint gets the whole party, prefix included.
  PINDEX colon = party.Find(':');
  PString prefix = colon == P_MAX_INDEX ? PString() : party.Left(colon);
  PSafePtr<OpalEndPoint> endpoint = FindEndPoint(prefix);
  if (endpoint.IsNULL()) {
    PTRACE(1, "OpalMan\tNo endpoint for \"" << party << '"');
    return FALSE;
  }
  return endpoint->MakeConnection(call, party, userData);
}

PSafePtr<OpalCall> OpalManager::FindCallWithLock(const PString& token, PSafetyMode mode) const {
  return const_cast<PSafeDictionary<PString, OpalCall>&>(activeCalls).FindWithLock(token, mode);
}

PStringArray OpalManager::GetAllCalls() const {
  return PStringArray(activeCalls.GetKeys());
}

BOOL OpalManager::ClearCall(const PString& token, OpalConnection::CallEndReason reason,
                            PSyncPoint* sync) {
  // A bare reference keeps the call alive without locking it, so clearing does not have to wait
  // here for whoever holds its lock.
  PSafePtr<OpalCall> call = FindCallWithLock(token, PSafeReference);
  if (call.IsNULL()) {
    PTRACE(2, "OpalMan\tNo call " << token << " to clear");
    return FALSE;
  }
  call->Clear(reason, sync);
  return TRUE;
}

BOOL OpalManager::ClearCallSynchronous(const PString& token, OpalConnection::CallEndReason reason) {
  PSyncPoint wait;
  // The wait is entered only after a call was found. For an unknown token nobody would signal
  // `wait`, and the thread would be stuck. Blocking here also keeps the local sync point alive
  // until it is signalled.
  if (!ClearCall(token, reason, &wait))
    return FALSE;
  wait.Wait();
  return TRUE;
}

void OpalManager::ClearAllCalls(OpalConnection::CallEndReason reason, BOOL wait) {
  // Goes by a copy of the tokens, as clearing changes the dictionary. A call that ends by itself
  // in the meantime only makes ClearCall return FALSE, which is ignored.
  PStringArray tokens = GetAllCalls();
  for (PINDEX i = 0; i < tokens.GetSize(); ++i)
    ClearCall(tokens[i], reason);
  // Ends only when no active call is left, including calls added after the copy above. The limit
  // of 100 ms makes the loop look again even if a signal went to another waiter.
  while (wait && activeCalls.GetSize() > 0)
    callRemoved.Wait(100);
}

// ---- progress

BOOL OpalManager::OnIncomingConnection(OpalConnection& connection) {
  return OnRouteConnection(connection);
}

BOOL OpalManager::OnRouteConnection(OpalConnection& connection) {
  OpalCall& call = connection.GetCall();
  if (call.GetConnectionCount() > 1)
    return TRUE;  // the other party exists already
  PString destination = connection.GetDestinationAddress();
  // The connection's own destination comes first, then the call's second party, and "*" only when
  // both are empty.
  if (destination.IsEmpty())
    destination = call.GetPartyB();
  if (destination.IsEmpty()) {
    // An incoming call that names no party goes to any party of the endpoint the route names.
    PTRACE(4, "OpalMan\tNo destination for " << connection << ", routing \"*\"");
    destination = "*";
  }
  PString route = ApplyRouteTable(connection.GetEndPoint().GetPrefixName(), destination);
  // An empty route can mean that no entry matched or that the first match has an empty
  // destination. An entry such as "h323:0.*=" therefore bars those numbers, even if a later entry
  // would match them.
  if (route.IsEmpty()) {
    PTRACE(2, "OpalMan\tNo route for " << destination << " from "
                                       << connection.GetEndPoint().GetPrefixName());
    return FALSE;
  }
  PTRACE(3, "OpalMan\tRouted " << destination << " to " << route);
  if (call.GetPartyA().IsEmpty()) {
    // A call that came in names its parties here: the caller and where it is routed to.
    PString caller = connection.GetRemotePartyCallbackURL();
    // The callback URL is preferred; the plain address serves only when there is none.
    call.SetPartyA(caller.IsEmpty() ? connection.GetRemotePartyAddress() : caller);
    if (call.GetPartyB().IsEmpty())
      call.SetPartyB(route);
  }
  return MakeConnection(call, route);
}

void OpalManager::OnAlerting(OpalConnection& connection) {
  connection.GetCall().OnAlerting(connection);
}

OpalConnection::AnswerCallResponse OpalManager::OnAnswerCall(OpalConnection&, const PString&) {
  return OpalConnection::AnswerCallPending;
}

void OpalManager::OnConnected(OpalConnection& connection) {
  connection.GetCall().OnConnected(connection);
}

void OpalManager::OnEstablished(OpalConnection& connection) {
  connection.GetCall().OnEstablished(connection);
}

void OpalManager::OnReleased(OpalConnection& connection) {
  connection.GetCall().OnReleased(connection);
}

void OpalManager::OnHold(OpalConnection& connection) {
  PTRACE(3, "OpalMan\tOnHold " << connection);
}

BOOL OpalManager::OnForwarded(OpalConnection& connection, const PString& remoteParty) {
  PTRACE(3, "OpalMan\tOnForwarded " << connection << " to " << remoteParty);
  return TRUE;
}

void OpalManager::OnEstablishedCall(OpalCall& call) {
  PTRACE(3, "OpalMan\tOnEstablishedCall " << call);
}

void OpalManager::OnClearedCall(OpalCall& call) {
  PTRACE(3, "OpalMan\tOnClearedCall " << call << " reason " << call.GetCallEndReason());
}

// What the far end keys in may be a PIN or a card number: the trace shows how many keys came,
// never which.
void OpalManager::OnUserInputString(OpalConnection& connection, const PString& value) {
  PTRACE(3, "OpalMan\tUser input \"" << std::string(size_t(value.GetLength()), '*') << "\" on "
                                     << connection);
}

// The tone is hidden for the same reason as the string above: its parameter has no name, and the
// trace shows a fixed '*'.
void OpalManager::OnUserInputTone(OpalConnection& connection, char, int) {
  PTRACE(3, "OpalMan\tUser input tone '*' on " << connection);
}

void OpalManager::OnAudioSignalDetected(OpalConnection& connection) {
  PTRACE(3, "OpalManager\tAudio signal detected from remote party on connection " << connection);
}

// ---- audio filters

void OpalManager::SetSilenceDetectParams(const OpalSilenceDetector::Params& params) {
  // The whole structure is copied under the lock, here and in the getter, so a reader does not get
  // a mix of old and new values.
  PWaitAndSignal lock(audioParamsMutex);
  silenceDetectParams = params;
}

OpalSilenceDetector::Params OpalManager::GetSilenceDetectParams() const {
  PWaitAndSignal lock(audioParamsMutex);
  return silenceDetectParams;
}

void OpalManager::SetEchoCancelParams(const OpalEchoCanceler::Params& params) {
  PWaitAndSignal lock(audioParamsMutex);
  echoCancelParams = params;
}

OpalEchoCanceler::Params OpalManager::GetEchoCancelParams() const {
  PWaitAndSignal lock(audioParamsMutex);
  return echoCancelParams;
}

// ---- media formats

namespace {

// Settings are hand-edited: blank entries (from "||" or a trailing "|") select nothing.
PStringArray WithoutEmptyEntries(const PStringArray& patterns) {
  PStringArray out;
  for (const PString& p : patterns) {
    PString trimmed = p.Trim();
    if (!trimmed.IsEmpty())
      out.AppendString(trimmed);
  }
  return out;
}

}  // namespace

void OpalManager::SetMediaFormatOrder(const PStringArray& order) {
  // Cleaned before the lock is taken, so the lock covers no more than the assignment.
  PStringArray cleaned = WithoutEmptyEntries(order);
  PWaitAndSignal lock(mediaFormatMutex);
  mediaFormatOrder = cleaned;
}

PStringArray OpalManager::GetMediaFormatOrder() const {
  PWaitAndSignal lock(mediaFormatMutex);
  return mediaFormatOrder;
}

void OpalManager::SetMediaFormatMask(const PStringArray& mask) {
  PStringArray cleaned = WithoutEmptyEntries(mask);
  PWaitAndSignal lock(mediaFormatMutex);
  mediaFormatMask = cleaned;
}

PStringArray OpalManager::GetMediaFormatMask() const {
  PWaitAndSignal lock(mediaFormatMutex);
  return mediaFormatMask;
}

void OpalManager::AdjustMediaFormats(const OpalConnection&,
                                     OpalMediaFormatList& mediaFormats) const {
  PStringArray order, mask;
  {
    // Both lists are copied under one lock, which is released before the work on the formats
    // starts.
    PWaitAndSignal lock(mediaFormatMutex);
    order = mediaFormatOrder;
    mask = mediaFormatMask;
  }
  // Masked formats go first, so that only those remaining are put in order.
  mediaFormats.Remove(mask, order);
  mediaFormats.Reorder(order);
}

// ---- routing

BOOL OpalManager::AddRouteEntry(const PString& spec) {
  // Splits at the first "=", so a pattern cannot contain one while a destination can.
  // "h323:.*=pc:<da>" gives the pattern "h323:.*" and the destination "pc:<da>".
  PINDEX equals = spec.Find('=');
  if (equals == P_MAX_INDEX) {
    PTRACE(1, "OpalMan\tRoute entry without \"=\": " << spec);
    return FALSE;
  }
  auto route = std::make_shared<CompiledRoute>();
  route->entry.pattern = spec.Left(equals).Trim();
  route->entry.destination = spec.Mid(equals + 1).Trim();
  if (route->entry.pattern.IsEmpty()) {
    PTRACE(1, "OpalMan\tRoute entry without a pattern: " << spec);
    return FALSE;
  }
  // Compiled before the table is locked, so a pattern with an error never enters the table and
  // compiling holds up no routing.
  std::string why = route->Compile();
  if (!why.empty()) {
    PTRACE(1, "OpalMan\tInvalid route pattern \"" << route->entry.pattern << "\": " << why);
    return FALSE;
  }
  PWaitAndSignal lock(routeMutex);
  routeTable.push_back(route);
  PTRACE(4, "OpalMan\tAdded route " << route->entry.pattern << " = " << route->entry.destination);
  return TRUE;
}

// Replaces the table. A bad entry is left out and makes the result FALSE, but the others are still
// added. The lock is released before the loop because AddRouteEntry takes it itself.
BOOL OpalManager::SetRouteTable(const PStringArray& specs) {
  {
    PWaitAndSignal lock(routeMutex);
    routeTable.clear();
  }
  BOOL ok = TRUE;
  for (PINDEX i = 0; i < specs.GetSize(); ++i)
    if (!AddRouteEntry(specs[i]))
      ok = FALSE;
  return ok;
}

std::vector<OpalManager::RouteEntry> OpalManager::GetRouteTable() const {
  PWaitAndSignal lock(routeMutex);
  std::vector<RouteEntry> table;
  for (const auto& route : routeTable)
    table.push_back(route->entry);
  return table;
}

PString OpalManager::ApplyRouteTable(const PString& sourcePrefix, const PString& destination) {
  // The address without a leading "<prefix>:" of an attached endpoint.
  PString address = destination;
  // Only the prefix of an attached endpoint is cut off. With "sip" attached, "sip:100" becomes
  // "100"; an address such as "host:5060" stays whole as long as no endpoint is called "host".
  PINDEX colon = destination.Find(':');
  if (colon != P_MAX_INDEX && !FindEndPoint(destination.Left(colon)).IsNULL())
    address = destination.Mid(colon + 1);
  // The text to match starts with the prefix of the side the call comes from: source "pc" and
  // address "100" give "pc:100".
  std::string search = (sourcePrefix + ":" + address).str();

  std::vector<std::shared_ptr<CompiledRoute>> table;
  {
    PWaitAndSignal lock(routeMutex);
    // Copies only the shared pointers. The compiled patterns stay alive for the search below even
    // if SetRouteTable clears the table meanwhile.
    table = routeTable;
  }
  // The first match wins, so specific patterns have to stand before general ones.
  for (const auto& route : table) {
    if (!route->Matches(search))
      continue;
    PString result = route->entry.destination;
    // Replaces each "<da>" with the address: "sip:<da>@gw" and "100" give "sip:100@gw".
    result.Replace("<da>", address, TRUE);
    return result;
  }
  return PString();
}

// ---- ports

void OpalManager::SetTCPPorts(unsigned base, unsigned max) {
  tcpPorts.Set(base, max);
}

void OpalManager::SetUDPPorts(unsigned base, unsigned max) {
  udpPorts.Set(base, max);
  // The call takes both ranges at once, so SetRtpIpPorts repeats it after its own change. The
  // values are read back through the getters and not taken from the arguments, which Set may have
  // clamped.
  natMethods->SetPortRanges(GetUDPPortBase(), GetUDPPortMax(), GetRtpIpPortBase(),
                            GetRtpIpPortMax());
}

void OpalManager::SetRtpIpPorts(unsigned base, unsigned max) {
  // RTP conventionally takes the even port and RTCP the odd one after it, so a base of 5001 is
  // moved up to 5002.
  if (base != 0 && (base & 1) != 0)
    ++base;  // pairs start on an even port
  rtpIpPorts.Set(base, max);
  natMethods->SetPortRanges(GetUDPPortBase(), GetUDPPortMax(), GetRtpIpPortBase(),
                            GetRtpIpPortMax());
}

void OpalManager::SetAudioJitterDelay(unsigned minDelay, unsigned maxDelay) {
  if (minDelay > maxDelay) {
    PTRACE(2, "OpalMan\tAudio jitter minimum " << minDelay << " ms above the maximum " << maxDelay
                                               << " ms: the maximum becomes " << minDelay << " ms");
    maxDelay = minDelay;
  }
  // With the maximum written first, raising both values does not let a reader see the new minimum
  // above the old maximum.
  maxAudioJitterDelay = maxDelay;
  minAudioJitterDelay = minDelay;
}

// ---- NAT

BOOL OpalManager::SetSTUNServer(const PString& servers) {
  // The old methods go first, so an empty server list leaves NAT switched off.
  natMethods->RemoveAllMethods();
  {
    PWaitAndSignal lock(stunMutex);
    stunServers = servers;
  }
  // FALSE keeps neighbouring separators apart, so "a;;b" has an empty entry in the middle, which
  // the loop skips.
  PStringArray list = servers.Tokenise(";", FALSE);
  // Nothing is asked here (the engine's command thread sets them): a server's name is looked up
  // on a look-up thread, and the servers are asked when a request first needs their answer.
  for (PINDEX i = 0; i < list.GetSize(); ++i) {
    PString server = list[i].Trim();
    if (server.IsEmpty())
      continue;
    PSTUNClient* client = new PSTUNClient(server, GetUDPPortBase(), GetUDPPortMax(),
                                          GetRtpIpPortBase(), GetRtpIpPortMax());
    PSafePtr<PNatMethod> method(client);
    client->safeAutoDelete = TRUE;
    natMethods->AddMethod(method);
    PTRACE(3, "OPAL\tSTUN server \"" << server << "\" is NAT method " << i + 1);
  }
  return TRUE;
}

PString OpalManager::GetSTUNServer() const {
  PWaitAndSignal lock(stunMutex);
  return stunServers;
}

BOOL OpalManager::UsesNatFor(const PIPSocket::Address& remote) const {
  // An address that is not valid counts as outside the local network, so the NAT methods apply to
  // it.
  return natMethods->GetMethodCount() > 0 && !(remote.IsValid() && IsLocalAddress(remote));
}

PSafePtr<PNatMethod> OpalManager::GetNatMethod(const PIPSocket::Address& remote) const {
  if (!UsesNatFor(remote))
    return PSafePtr<PNatMethod>();
  return natMethods->GetMethod();
}

PSafePtr<PNatMethod> OpalManager::GetKnownNatMethod(const PIPSocket::Address& remote) const {
  if (!UsesNatFor(remote))
    return PSafePtr<PNatMethod>();
  return natMethods->GetKnownMethod();
}

PTimeInterval OpalManager::GetExternalAddressMaxAge() {
  // The first argument is milliseconds and the second seconds.
  return PTimeInterval(0, kExternalAddressMaxAgeSeconds);
}

BOOL OpalManager::IsLocalAddress(const PIPSocket::Address& ip) const {
  // The range tests are cheap and come first. The interface table is read only for other
  // addresses, to recognise this machine's own; a neighbour with a public address in the same
  // subnet does not count as local.
  if (ip.IsLoopback() || ip.IsRFC1918())
    return TRUE;
  if (ip[0] == 169 && ip[1] == 254)
    return TRUE;  // link-local, RFC 3927
  PIPSocket::InterfaceTable table;
  if (PIPSocket::GetInterfaceTable(table))
    for (const auto& entry : table)
      if (entry.GetAddress() == ip)
        return TRUE;
  return FALSE;
}

BOOL OpalManager::TranslateIPAddress(PIPSocket::Address& local, const PIPSocket::Address& remote) {
  // Only a private address needs translating: RFC 1918 or link-local.
  if (!local.IsRFC1918() && !(local[0] == 169 && local[1] == 254))
    return FALSE;
  PSafePtr<PNatMethod> method = GetKnownNatMethod(remote);
  if (method.IsNULL())
    return FALSE;
  // What the method learned last serves now; one grown old is asked anew for the next use.
  PIPSocket::Address external;
  PTimeInterval age;
  const bool known = method->GetKnownExternalAddress(external, age) && external.IsValid();
  // A refresh starts when nothing is known and also when the answer is old. An address 90 seconds
  // old is still used for this call while a new one is fetched; with none known, `local` stays
  // unchanged and the result is FALSE.
  if (!known || age > GetExternalAddressMaxAge())
    natMethods->RefreshInBackground(GetExternalAddressMaxAge());
  if (!known)
    return FALSE;
  PTRACE(4, "OpalMan\tTranslated " << local << " to " << external << " for " << remote);
  local = external;
  return TRUE;
}

// ---- names

PString OpalManager::GetDefaultUserName() const {
  // Returned by value, so the copy is finished before the lock is released and a later change of
  // the name does not touch it.
  PWaitAndSignal lock(namesMutex);
  return defaultUserName;
}

void OpalManager::SetDefaultUserName(const PString& name) {
  PWaitAndSignal lock(namesMutex);
  defaultUserName = name;
}

PString OpalManager::GetDefaultDisplayName() const {
  PWaitAndSignal lock(namesMutex);
  return defaultDisplayName;
}

void OpalManager::SetDefaultDisplayName(const PString& name) {
  PWaitAndSignal lock(namesMutex);
  defaultDisplayName = name;
}

// Runs on the garbage thread, once before it first sleeps and again after a wake-up that does not
// end it.
void OpalManager::GarbageCollection() {
  // Objects delete themselves with their last reference: this finds nothing to do. It takes no
  // safe pointer to an endpoint, since an endpoint enters the list from its base constructor.
  activeCalls.DeleteObjectsToBeRemoved();
}
