// NAT methods and the NAT strategy.
#include "ptlib/natmethod.h"

#include <utility>

#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

PNatMethod::PNatMethod() = default;

PNatMethod::~PNatMethod() = default;

PNatMethod::RTPSupportTypes PNatMethod::GetRTPSupport(BOOL force) {
  switch (GetNatType(force)) {
    case OpenNat:
    case ConeNat: return RTPSupported;
    case SymmetricNat:
    case BlockedNat: return RTPUnsupported;
    case RestrictedNat:
    case PortRestrictedNat:
    case SymmetricFirewall: return RTPIfSendMedia;
    default: return RTPUnknown;
  }
}

BOOL PNatMethod::IsAvailable() {
  return FALSE;
}

BOOL PNatMethod::GetKnownExternalAddress(PIPSocket::Address& address, PTimeInterval& age) {
  age = PTimeInterval(0);
  return GetExternalAddress(address);
}

void PNatMethod::SetPortRanges(WORD portBase, WORD portMax, WORD portPairBase, WORD portPairMax) {
  {
    PWaitAndSignal lock(singlePortInfo.mutex);
    singlePortInfo.basePort = portBase;
    if (portBase == 0)
      singlePortInfo.maxPort = 0;
    else if (portMax == 0)
      singlePortInfo.maxPort = WORD(portBase + 99);
    else if (portMax < portBase)
      singlePortInfo.maxPort = portBase;
    else
      singlePortInfo.maxPort = portMax;
    singlePortInfo.currentPort = singlePortInfo.basePort;
  }

  PWaitAndSignal lock(pairedPortInfo.mutex);
  if (portPairBase == 0) {
    pairedPortInfo.basePort = 0;
    pairedPortInfo.maxPort = 0;
  } else {
    // RTP takes the even port of a pair.
    pairedPortInfo.basePort = WORD((portPairBase + 1) & 0xfffe);
    if (portPairMax == 0)
      pairedPortInfo.maxPort = WORD(pairedPortInfo.basePort + 99);
    else if (portPairMax < portPairBase)
      pairedPortInfo.maxPort = portPairBase;
    else
      pairedPortInfo.maxPort = portPairMax;
  }
  pairedPortInfo.currentPort = pairedPortInfo.basePort;
}

PString PNatMethod::GetName() const {
  return PString();
}

PString PNatMethod::GetNatTypeString(NatTypes type) {
  static const char* const names[NumNatTypes] = {
      "Unknown NAT",   "Open NAT",           "Cone NAT", "Restricted NAT",    "Port Restricted NAT",
      "Symmetric NAT", "Symmetric Firewall", "Blocked",  "Partially Blocked",
  };
  unsigned value = unsigned(type);
  if (value < NumNatTypes)
    return names[value];
  return psprintf("<NATType %u>", value);
}

// ---------------------------------------------------------------------------------------------

PNatStrategy::PNatStrategy() {
  natlist.AllowDeleteObjects();
}

// The list's destructor removes every method without waiting.
PNatStrategy::~PNatStrategy() = default;

void PNatStrategy::AddMethod(const PSafePtr<PNatMethod>& method) {
  natlist.Append(method);
}

std::vector<PSafePtr<PNatMethod>> PNatStrategy::Snapshot() {
  // The iterator holds the list's read lock while it walks: the methods are asked afterwards.
  std::vector<PSafePtr<PNatMethod>> methods;
  for (PSafeList<PNatMethod>::iterator it = natlist.begin(); it != natlist.end(); ++it) {
    PSafePtr<PNatMethod> method = *it;
    if (!method.IsNULL())
      methods.push_back(method);
  }
  return methods;
}

PSafePtr<PNatMethod> PNatStrategy::GetMethod() {
  PINDEX count = 0;
  for (PSafePtr<PNatMethod>& method : Snapshot()) {
    const BOOL available = method->IsAvailable();
    PTRACE(6, "Nat Method " << count++ << " " << method->GetName()
                            << " Ready: " << (available ? 1 : 0));
    if (available)
      return method;
  }
  PTRACE(6, "No NAT Methods!");
  return PSafePtr<PNatMethod>();
}

PSafePtr<PNatMethod> PNatStrategy::GetKnownMethod() {
  for (PSafePtr<PNatMethod>& method : Snapshot())
    if (method->IsKnownAvailable())
      return method;
  return PSafePtr<PNatMethod>();
}

PSafePtr<PNatMethod> PNatStrategy::Ask(const PTimeInterval& maxAge) {
  PWaitAndSignal lock(askMutex);
  PSafePtr<PNatMethod> method = GetMethod();
  PIPSocket::Address external;
  if (!method.IsNULL() && !method->GetExternalAddress(external, maxAge))
    PTRACE(2, "NAT\tNo external address from " << method->GetName());
  return method;
}

namespace {

class AskThread : public PThread {
  PCLASSINFO(AskThread, PThread);

public:
  explicit AskThread(std::function<void()> body)
      : PThread(65536, AutoDeleteThread, NormalPriority, "NatAsk:%x"), body(std::move(body)) {}
  void Main() override { body(); }

private:
  std::function<void()> body;
};

}  // namespace

void PNatStrategy::AskInBackground(const PTimeInterval& maxAge, std::function<void()> done) {
  std::shared_ptr<PNatStrategy> self = shared_from_this();
  (new AskThread([self, maxAge, done = std::move(done)] {
    self->Ask(maxAge);
    if (done)
      done();
  }))->Resume();
}

void PNatStrategy::RefreshInBackground(const PTimeInterval& maxAge) {
  if (refreshing.exchange(true))
    return;
  std::shared_ptr<PNatStrategy> self = shared_from_this();
  AskInBackground(maxAge, [self] { self->refreshing = false; });
}

void PNatStrategy::SetPortRanges(WORD portBase, WORD portMax, WORD portPairBase, WORD portPairMax) {
  for (PSafeList<PNatMethod>::iterator it = natlist.begin(); it != natlist.end(); ++it) {
    PSafePtr<PNatMethod> method = *it;
    if (!method.IsNULL())
      method->SetPortRanges(portBase, portMax, portPairBase, portPairMax);
  }
}

void PNatStrategy::RemoveAllMethods() {
  natlist.RemoveAll(TRUE);
}
