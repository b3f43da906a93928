// NAT methods and the NAT strategy.
#include "ptlib/natmethod.h"

#include "ptlib/ptrace.h"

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

PSafePtr<PNatMethod> PNatStrategy::GetMethod() {
  // The iterator holds the list's read lock for the whole walk.
  PINDEX count = 0;
  for (PSafeList<PNatMethod>::iterator it = natlist.begin(); it != natlist.end(); ++it, ++count) {
    PSafePtr<PNatMethod> method = *it;
    if (method.IsNULL())
      continue;
    PTRACE(6, "Nat Method " << count << " " << method->GetName()
                            << " Ready: " << (method->IsAvailable() ? 1 : 0));
    if (method->IsAvailable())
      return method;
  }
  PTRACE(6, "No NAT Methods!");
  return PSafePtr<PNatMethod>();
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
