// The call manager: the endpoints by prefix, the active calls by token, the route table that
// decides where a call goes, the local port ranges and the NAT set-up.
//
// Port ranges (defaults below; a base of 0 means "any free port the system gives"):
//   TCP 0-0 (signalling over TCP binds any free port), UDP 0-0 (likewise; the listener keeps its
//   own port), RTP 5000-5999. GetNext*Port hands out the ports of a range in turn, back to the
//   base after the maximum. The UDP and RTP ranges are also passed on to the NAT methods.
//
// Media formats: the order and the mask are lists of format-name patterns ("*" for any run of
// characters, case ignored; empty entries ignored). AdjustMediaFormats removes every format
// that matches the mask unless it also matches the order, then sorts what is left by the order
// (OpalMediaFormatList::Remove and Reorder). With the mask "*" only the formats the order names
// remain, in its order; with an empty mask the others follow the ordered ones.
//
// Routing: each entry is "<pattern> = <destination>". The pattern is a regular expression matched
// against the whole text "<source prefix>:<address>", where <address> is the destination
// address without a leading "<prefix>:" of an attached endpoint; in the destination "<da>"
// stands for that address. "pc:.* = sip:<da>" sends every call of the "pc" endpoint to
// "sip:<the dialled address>".
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "codec/echocancel.h"
#include "codec/silencedetect.h"
#include "opal/call.h"
#include "opal/connection.h"
#include "opal/endpoint.h"
#include "opal/mediafmt.h"
#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"
#include "ptlib/socket.h"

class OpalMediaPatch;
class OpalMediaStream;
class PNatMethod;
class PNatStrategy;
class PThread;

class OpalManager : public PObject {
  PCLASSINFO(OpalManager, PObject);

public:
  OpalManager();
  // Clears every call (waiting), shuts the endpoints down and stops the garbage thread.
  ~OpalManager() override;

  // ---- endpoints
  // Called by OpalEndPoint's constructor; a second endpoint with the same prefix is refused.
  BOOL AttachEndPoint(OpalEndPoint* endpoint);
  // Shuts the endpoint down and lets go of it.
  BOOL DetachEndPoint(const PString& prefix);
  BOOL DetachEndPoint(OpalEndPoint* endpoint);
  PSafePtr<OpalEndPoint> FindEndPoint(const PString& prefix) const;
  std::vector<PSafePtr<OpalEndPoint>> GetEndPoints() const;

  // ---- calls
  // A new call for this manager; engines override it for their class. The caller holds it with
  // a safe pointer and sets its safeAutoDelete (the manager counts it from its first connection).
  virtual OpalCall* CreateCall();
  // Makes a call from partyA to partyB: the call's token goes to `token` before any callback of
  // the call runs. FALSE (the call cleared) when partyA's endpoint cannot make its connection.
  virtual BOOL SetUpCall(const PString& partyA, const PString& partyB, PString& token,
                         void* userData = nullptr);
  // The connection for `party` ("<prefix>:..."): by the endpoint of that prefix.
  virtual BOOL MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr);

  PSafePtr<OpalCall> FindCallWithLock(const PString& token,
                                      PSafetyMode mode = PSafeReadWrite) const;
  BOOL HasCall(const PString& token) const {
    return !FindCallWithLock(token, PSafeReference).IsNULL();
  }
  // Calls not yet removed: a call counts until its OnClearedCall has returned.
  PINDEX GetActiveCallCount() const { return activeCalls.GetSize(); }
  PStringArray GetAllCalls() const;  // tokens

  // Clears the call; `sync`, when given, is signalled once the call has been cleared. FALSE when
  // there is no such call.
  virtual BOOL ClearCall(const PString& token,
                         OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser,
                         PSyncPoint* sync = nullptr);
  // ClearCall and wait for it.
  virtual BOOL
  ClearCallSynchronous(const PString& token,
                       OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser);
  // Clears every call; with wait, returns once none is active (do not wait on a thread that the
  // clearing needs, such as a release thread).
  virtual void
  ClearAllCalls(OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser,
                BOOL wait = TRUE);

  // ---- progress of connections and calls (defaults pass it on to the call)
  virtual BOOL OnIncomingConnection(OpalConnection& connection);
  // Routes the connection's destination (GetDestinationAddress, else the call's party B, else
  // "*") and makes the other party; FALSE when nothing routes. A call without parties (one that
  // came in) gets the caller as party A and the route as party B.
  virtual BOOL OnRouteConnection(OpalConnection& connection);
  virtual void OnAlerting(OpalConnection& connection);
  // AnswerCallPending: the other party answers (its SetConnected).
  virtual OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection& connection,
                                                          const PString& caller);
  virtual void OnConnected(OpalConnection& connection);
  virtual void OnEstablished(OpalConnection& connection);
  virtual void OnReleased(OpalConnection& connection);
  virtual void OnHold(OpalConnection& connection);
  virtual BOOL OnForwarded(OpalConnection& connection, const PString& remoteParty);
  virtual void OnEstablishedCall(OpalCall& call);
  // The call is still counted as active while this runs.
  virtual void OnClearedCall(OpalCall& call);
  virtual void OnUserInputString(OpalConnection& connection, const PString& value);
  virtual void OnUserInputTone(OpalConnection& connection, char tone, int duration);
  // Audio from the far end was first detected on the connection.
  virtual void OnAudioSignalDetected(OpalConnection& connection);

  // ---- media formats (any thread)
  void SetMediaFormatOrder(const PStringArray& order);
  PStringArray GetMediaFormatOrder() const;
  void SetMediaFormatMask(const PStringArray& mask);
  PStringArray GetMediaFormatMask() const;
  // Applies the mask and the order to the formats a connection offers or accepts.
  virtual void AdjustMediaFormats(const OpalConnection& connection,
                                  OpalMediaFormatList& mediaFormats) const;

  // ---- routing
  struct RouteEntry {
    PString pattern;
    PString destination;
  };
  // "<pattern> = <destination>" (blanks around both trimmed); FALSE for a text without "=" or an
  // invalid regular expression.
  BOOL AddRouteEntry(const PString& spec);
  // Replaces the table; FALSE (and the entries that were valid kept) when an entry is refused.
  BOOL SetRouteTable(const PStringArray& specs);
  std::vector<RouteEntry> GetRouteTable() const;
  // The party that `destination` routes to from the endpoint `sourcePrefix`; empty when no entry
  // matches.
  virtual PString ApplyRouteTable(const PString& sourcePrefix, const PString& destination);

  // ---- port ranges
  WORD GetTCPPortBase() const { return tcpPorts.GetBase(); }
  WORD GetTCPPortMax() const { return tcpPorts.GetMax(); }
  void SetTCPPorts(unsigned base, unsigned max);
  WORD GetNextTCPPort() { return tcpPorts.GetNext(); }
  WORD GetUDPPortBase() const { return udpPorts.GetBase(); }
  WORD GetUDPPortMax() const { return udpPorts.GetMax(); }
  void SetUDPPorts(unsigned base, unsigned max);
  WORD GetNextUDPPort() { return udpPorts.GetNext(); }
  WORD GetRtpIpPortBase() const { return rtpIpPorts.GetBase(); }
  WORD GetRtpIpPortMax() const { return rtpIpPorts.GetMax(); }
  void SetRtpIpPorts(unsigned base, unsigned max);
  // RTP ports come in pairs (data, control): the next even port of the range.
  WORD GetNextRtpPort() { return rtpIpPorts.GetNext(2); }
  BYTE GetRtpIpTypeofService() const { return rtpIpTypeofService; }
  void SetRtpIpTypeofService(unsigned tos) { rtpIpTypeofService = BYTE(tos); }

  // ---- media
  // A new patch for the source stream (engines override it for their own class).
  virtual OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source);

  // ---- audio filters of calls set up afterwards (any thread): silence detection (none until
  // set) and echo cancellation (none until set).
  void SetSilenceDetectParams(const OpalSilenceDetector::Params& params);
  OpalSilenceDetector::Params GetSilenceDetectParams() const;
  void SetEchoCancelParams(const OpalEchoCanceler::Params& params);
  OpalEchoCanceler::Params GetEchoCancelParams() const;

  // ---- audio jitter buffer, milliseconds (0 and 200 until set): new RTP media streams take
  // them. A minimum above the maximum raises the maximum.
  void SetAudioJitterDelay(unsigned minDelay, unsigned maxDelay);
  unsigned GetMinAudioJitterDelay() const { return minAudioJitterDelay; }
  unsigned GetMaxAudioJitterDelay() const { return maxAudioJitterDelay; }

  // ---- NAT
  // The methods may have to ask the network (ptlib/natmethod.h): GetNatMethod and the strategy's
  // Ask wait for the answers and serve only threads where a request waits for them (a look-up
  // thread, a SIP thread, a NatAsk thread), never the engine's command thread; every other
  // function here answers at once from what the methods have learned.
  //
  // ";"-separated STUN servers ("host[:port]"), in order of preference: one STUN client each,
  // replacing the methods there were. An empty text leaves no NAT method. Asks no one (a name is
  // looked up on a look-up thread).
  BOOL SetSTUNServer(const PString& servers);
  PString GetSTUNServer() const;
  PNatStrategy& GetNatMethods() const { return *natMethods; }
  // The same, for threads of their own that may outlive this manager.
  std::shared_ptr<PNatStrategy> ShareNatMethods() const { return natMethods; }
  // Whether a NAT method is asked for `remote`: there are methods, and `remote` is not a valid
  // address that IsLocalAddress counts as local.
  BOOL UsesNatFor(const PIPSocket::Address& remote) const;
  // For a remote that UsesNatFor: the strategy's first available method, the methods asked for
  // it (null when none).
  virtual PSafePtr<PNatMethod>
  GetNatMethod(const PIPSocket::Address& remote = PIPSocket::Address::GetAny()) const;
  // The same from what the methods know, asking no one.
  PSafePtr<PNatMethod> GetKnownNatMethod(const PIPSocket::Address& remote) const;
  // How long an external address learned serves before it is asked anew (a minute).
  static PTimeInterval GetExternalAddressMaxAge();
  // Loopback, RFC 1918, link-local (169.254/16) and the host's own interface addresses.
  virtual BOOL IsLocalAddress(const PIPSocket::Address& ip) const;
  // The address to announce to `remote` for the local address `local`: a private local address
  // becomes the external address the known NAT method for `remote` learned last (asked anew in
  // the background, for the next use, when older than GetExternalAddressMaxAge); otherwise
  // `local` stays. TRUE when it was translated. Asks no one.
  virtual BOOL TranslateIPAddress(PIPSocket::Address& local, const PIPSocket::Address& remote);

  // ---- names given to new endpoints (the user name: the process's login name until set)
  PString GetDefaultUserName() const;
  void SetDefaultUserName(const PString& name);
  PString GetDefaultDisplayName() const;
  void SetDefaultDisplayName(const PString& name);

  // One pass of the garbage collection that the "OpalGarbage" thread runs each time it is woken.
  void GarbageCollection();

private:
  friend class OpalCall;
  friend class OpalConnection;
  void InternalAddCall(OpalCall& call);
  void InternalRemoveCall(OpalCall& call);
  // Release threads in progress: the destructor waits for them, since they call into the manager
  // and may delete the connection, which lets go of its endpoint and call.
  void InternalReleaseStarted() { ++releasesInProgress; }
  void InternalReleaseEnded() { --releasesInProgress; }
  std::atomic<int> releasesInProgress{0};

  class PortRange {
  public:
    PortRange(WORD base, WORD max) { Set(base, max); }
    void Set(unsigned base, unsigned max);
    WORD GetBase() const { return firstPort.load(); }
    WORD GetMax() const { return lastPort.load(); }
    WORD GetNext(unsigned step = 1);

  private:
    PCriticalSection mutex;
    std::atomic<WORD> firstPort{0}, lastPort{0};
    WORD nextPort = 0;
  };

  class GarbageThread;

  PortRange tcpPorts{0, 0};
  PortRange udpPorts{0, 0};
  PortRange rtpIpPorts{5000, 5999};
  std::atomic<BYTE> rtpIpTypeofService{0};
  std::atomic<unsigned> minAudioJitterDelay{0};
  std::atomic<unsigned> maxAudioJitterDelay{200};

  mutable PCriticalSection audioParamsMutex;
  OpalSilenceDetector::Params silenceDetectParams;
  OpalEchoCanceler::Params echoCancelParams;

  mutable PCriticalSection namesMutex;
  PString defaultUserName;
  PString defaultDisplayName;

  PSafeList<OpalEndPoint> endpointList;  // deletes the endpoints on removal
  PSafeDictionary<PString, OpalCall> activeCalls;
  PSyncPoint callRemoved;

  mutable PCriticalSection mediaFormatMutex;
  PStringArray mediaFormatOrder;
  PStringArray mediaFormatMask;

  mutable PCriticalSection routeMutex;
  struct CompiledRoute;
  std::vector<std::shared_ptr<CompiledRoute>> routeTable;

  std::shared_ptr<PNatStrategy> natMethods;
  mutable PCriticalSection stunMutex;
  PString stunServers;

  std::atomic<bool> garbageStop{false};
  PSyncPoint garbageWake;
  PThread* garbageThread = nullptr;
};
