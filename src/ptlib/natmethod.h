// NAT traversal methods behind one interface, and the strategy that keeps them in order of
// preference and hands out the first one that is available.
#pragma once

#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlib/ptime.h"
#include "ptlib/safecoll.h"
#include "ptlib/socket.h"

class PNatMethod : public PSafeObject {
  PCLASSINFO(PNatMethod, PSafeObject);

public:
  enum NatTypes : int {  // any int, so a value read from outside is never out of range
    UnknownNat,
    OpenNat,
    ConeNat,
    RestrictedNat,
    PortRestrictedNat,
    SymmetricNat,
    SymmetricFirewall,
    BlockedNat,
    PartialBlockedNat,
    NumNatTypes
  };

  // How well RTP gets through the NAT.
  enum RTPSupportTypes {
    RTPSupported = 0,    // open or full cone: media flows both ways
    RTPUnknown = 1,      // not (yet) known, or only partly reachable
    RTPUnsupported = 2,  // symmetric or blocked: the mapped address is of no use to the peer
    RTPIfSendMedia = 3   // restricted: media flows once we have sent to the peer first
  };

  PNatMethod();
  ~PNatMethod() override;

  virtual NatTypes GetNatType(BOOL force = FALSE) = 0;
  virtual RTPSupportTypes GetRTPSupport(BOOL force = FALSE);
  // The external address, reused from a cache while younger than maxAge.
  virtual BOOL GetExternalAddress(PIPSocket::Address& externalAddress,
                                  const PTimeInterval& maxAge = PTimeInterval(1000)) = 0;
  // A socket whose local address and port are the external ones; the caller owns it.
  virtual BOOL CreateSocket(PUDPSocket*& socket,
                            const PIPSocket::Address& binding = PIPSocket::Address::GetAny(),
                            WORD localPort = 0) = 0;
  // An RTP (even port) and RTCP (next odd port) pair; the caller owns both.
  virtual BOOL
  CreateSocketPair(PUDPSocket*& socket1, PUDPSocket*& socket2,
                   const PIPSocket::Address& binding = PIPSocket::Address::GetAny()) = 0;
  virtual BOOL IsAvailable();
  // Ranges of local ports: single sockets (base, max) and RTP pairs (pairBase, pairMax).
  // Sums wrap in 16 bits.
  virtual void SetPortRanges(WORD portBase, WORD portMax = 0, WORD portPairBase = 0,
                             WORD portPairMax = 0);
  virtual PString GetName() const;

  static PString GetNatTypeString(NatTypes type);
  PString GetNatTypeName(BOOL force = FALSE) { return GetNatTypeString(GetNatType(force)); }

protected:
  struct PortInfo {
    PCriticalSection mutex;  // held during a port search and while the range is set
    WORD basePort = 0;
    WORD maxPort = 0;
    WORD currentPort = 0;
  };

  PortInfo singlePortInfo;
  PortInfo pairedPortInfo;
};

class PNatStrategy : public PObject {
  PCLASSINFO(PNatStrategy, PObject);

public:
  PNatStrategy();
  ~PNatStrategy() override;
  PNatStrategy(const PNatStrategy&) = delete;
  PNatStrategy& operator=(const PNatStrategy&) = delete;

  // Appends the method (the list takes a reference of its own).
  void AddMethod(const PSafePtr<PNatMethod>& method);
  // A reference-only pointer to the first available method, or null.
  PSafePtr<PNatMethod> GetMethod();
  // Passes the ranges to every method, in list order.
  void SetPortRanges(WORD portBase, WORD portMax = 0, WORD portPairBase = 0, WORD portPairMax = 0);
  // Removes every method at once; a method still held elsewhere is deleted when let go.
  void RemoveAllMethods();

private:
  PSafeList<PNatMethod> natlist;
};
