// NAT traversal methods behind one interface, and the strategy that keeps them in order of
// preference and hands out the first one that is available.
//
// A method may have to ask the network to know whether it is available and what the external
// address is (a STUN client asks its server: seconds when the server or its name server is
// silent). So there are two ways to ask: the plain functions may wait for the network and serve
// only where a request waits for their answer; the Known ones answer at once from what was
// learned, for every other caller (the engine's command thread among them).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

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
  // What the method knows without asking anyone: whether it is available, and the external
  // address it learned last with how long ago (FALSE when it has none). A method that has to ask
  // the network to know overrides them; the defaults ask IsAvailable and GetExternalAddress, as
  // for a method that knows at once.
  virtual BOOL IsKnownAvailable() { return IsAvailable(); }
  virtual BOOL GetKnownExternalAddress(PIPSocket::Address& address, PTimeInterval& age);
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

// Held by a shared pointer: the threads that ask in the background (AskInBackground) hold it too,
// and are never waited for.
class PNatStrategy : public PObject, public std::enable_shared_from_this<PNatStrategy> {
  PCLASSINFO(PNatStrategy, PObject);

public:
  PNatStrategy();
  ~PNatStrategy() override;
  PNatStrategy(const PNatStrategy&) = delete;
  PNatStrategy& operator=(const PNatStrategy&) = delete;

  // Appends the method (the list takes a reference of its own).
  void AddMethod(const PSafePtr<PNatMethod>& method);
  PINDEX GetMethodCount() const { return natlist.GetSize(); }
  // A reference-only pointer to the first available method, or null. Each method is asked in
  // list order (IsAvailable: it may wait for the network) with the list let go, so that
  // RemoveAllMethods never waits for an answer.
  PSafePtr<PNatMethod> GetMethod();
  // The first method known to be available (IsKnownAvailable), asking no one.
  PSafePtr<PNatMethod> GetKnownMethod();
  // GetMethod, and the method found asked for its external address when the one it knows is
  // older than maxAge: what a request that carries the translated address needs before it
  // leaves. One asker at a time, so that the next finds the answers of the one before.
  PSafePtr<PNatMethod> Ask(const PTimeInterval& maxAge);
  // Ask on a thread of its own ("NatAsk:%x"), then `done` on that thread (when set).
  void AskInBackground(const PTimeInterval& maxAge, std::function<void()> done);
  // AskInBackground without a call-back, unless such an ask is under way already: a known
  // answer grown old is asked anew for the next use while this one is used.
  void RefreshInBackground(const PTimeInterval& maxAge);
  // Passes the ranges to every method, in list order.
  void SetPortRanges(WORD portBase, WORD portMax = 0, WORD portPairBase = 0, WORD portPairMax = 0);
  // Removes every method at once; a method still held elsewhere is deleted when let go.
  void RemoveAllMethods();

private:
  std::vector<PSafePtr<PNatMethod>> Snapshot();

  PSafeList<PNatMethod> natlist;
  PCriticalSection askMutex;  // held by one asker at a time, never while the list is held
  std::atomic<bool> refreshing{false};
};
