// An endpoint: one kind of party (sound card "pc", SIP "sip", ...) attached to a manager under its
// prefix. It makes the connections of its kind, keeps the active ones by token, listens for
// incoming signalling and is the transport manager of every transport made for it (answering
// from its manager's port ranges and NAT set-up).
//
// Endpoints are made with new; the constructor attaches the endpoint to its manager, and
// OpalManager::DetachEndPoint (or the manager's destruction) shuts it down and lets go of it, so
// it is deleted when the last safe pointer to it goes.
#pragma once

#include "opal/connection.h"
#include "opal/listener.h"
#include "opal/transportaddr.h"
#include "opal/transportmgr.h"
#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"

class OpalCall;
class OpalManager;
class OpalTransport;

class OpalEndPoint : public PSafeObject, public OpalTransportManager {
  PCLASSINFO(OpalEndPoint, PSafeObject);

public:
  enum Attributes { SupportsE164 = 1 };

  OpalEndPoint(OpalManager& manager, const PCaselessString& prefix, unsigned attributes);
  ~OpalEndPoint() override;

  // The prefix name.
  void PrintOn(std::ostream& strm) const override;

  // Stops the listeners. The manager calls it when it detaches the endpoint; idempotent.
  virtual void ShutDown();

  // ---- listeners
  // Starts a listener for each address (an empty list means GetDefaultListeners). An address
  // without a port gets the default signalling port. TRUE when at least one started.
  BOOL StartListeners(const PStringArray& interfaces);
  BOOL StartListener(const OpalTransportAddress& address);
  // Takes an open listener of the caller's making (handler: ListenerCallback).
  BOOL StartListener(OpalListener* listener);
  BOOL RemoveListener(OpalListener* listener);  // NULL removes every listener
  // GetDefaultTransport followed by "*:" and the default signalling port; empty when that is 0.
  virtual PStringArray GetDefaultListeners() const;
  virtual PString GetDefaultTransport() const { return "tcp$"; }
  PINDEX GetListenerCount() const { return listeners.GetSize(); }
  PSafePtr<OpalListener> GetListener(PINDEX index, PSafetyMode mode = PSafeReference) const;
  // The local addresses of the listeners, in order.
  PStringArray GetListenerAddresses() const;

  // Runs NewIncomingConnection for a transport that a listener made (INT: the OpalTransport*).
  PDECLARE_NOTIFIER(OpalListener, OpalEndPoint, ListenerCallback);
  // Serves a transport made by a listener; FALSE when it was not taken.
  virtual BOOL NewIncomingConnection(OpalTransport* transport);

  // ---- connections
  // Makes this endpoint's connection for `party` in `call`; FALSE when it cannot.
  virtual BOOL MakeConnection(OpalCall& call, const PString& party, void* userData = nullptr) = 0;
  // Enters a new, fully built connection into connectionsActive under its token (with
  // connectionsMutex), then hands it to its call. Whoever creates a connection calls this at
  // once; once the call has it, another party's release may end it, so a creator that goes on
  // using it holds a reference first.
  void AddConnection(OpalConnection* connection);
  // Exact token, else the first whose token up to its last "@" equals the asked token's.
  PSafePtr<OpalConnection> GetConnectionWithLock(const PString& token,
                                                 PSafetyMode mode = PSafeReadWrite) const;
  PStringArray GetAllConnections() const;  // tokens
  virtual BOOL HasConnection(const PString& token);
  PINDEX GetConnectionCount() const { return connectionsActive.GetSize(); }

  // Hooks of the connections' progress; by default each passes it on to the manager.
  virtual void OnNewConnection(OpalCall& call, OpalConnection& connection);
  virtual BOOL OnSetUpConnection(OpalConnection& connection);
  virtual BOOL OnIncomingConnection(OpalConnection& connection);
  virtual void OnAlerting(OpalConnection& connection);
  virtual OpalConnection::AnswerCallResponse OnAnswerCall(OpalConnection& connection,
                                                          const PString& caller);
  virtual void OnConnected(OpalConnection& connection);
  virtual void OnEstablished(OpalConnection& connection);
  // Forgets the connection, then tells the manager.
  virtual void OnReleased(OpalConnection& connection);
  virtual void OnHold(OpalConnection& connection);
  virtual BOOL OnForwarded(OpalConnection& connection, const PString& remoteParty);
  virtual void OnUserInputString(OpalConnection& connection, const PString& value);
  virtual void OnUserInputTone(OpalConnection& connection, char tone, int duration);
  virtual void OnAudioSignalDetected(OpalConnection& connection);

  // Clearing through the manager.
  virtual BOOL ClearCall(const PString& token,
                         OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser,
                         PSyncPoint* sync = nullptr);
  virtual BOOL
  ClearCallSynchronous(const PString& token,
                       OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser);
  // Releases every connection of this endpoint; with wait, until none is left.
  virtual void
  ClearAllCalls(OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser,
                BOOL wait = TRUE);

  virtual void SetSharedInfoString(const PString& key, const PString& value);
  virtual PString GetSharedInfoString(const PString& key) const;

  // ---- settings
  OpalManager& GetManager() const { return manager; }
  const PCaselessString& GetPrefixName() const { return prefixName; }
  unsigned GetAttributes() const { return attributeBits; }
  PString GetDefaultLocalPartyName() const;
  void SetDefaultLocalPartyName(const PString& name);
  PString GetDefaultDisplayName() const;
  void SetDefaultDisplayName(const PString& name);
  void SetDefaultSignalPort(WORD port) { defaultSignalPort = port; }
  OpalConnection::SendUserInputModes GetSendUserInputMode() const {
    return defaultSendUserInputMode;
  }
  void SetSendUserInputMode(OpalConnection::SendUserInputModes mode);

  // ---- OpalTransportManager, answered from the manager
  WORD GetDefaultSignalPort() const override { return defaultSignalPort; }
  WORD GetTCPPortBase() const override;
  WORD GetTCPPortMax() const override;
  WORD GetNextTCPPort() override;
  WORD GetUDPPortBase() const override;
  WORD GetUDPPortMax() const override;
  WORD GetNextUDPPort() override;
  PSafePtr<PNatMethod> GetNatMethod(const PIPSocket::Address& remote) override;

  // The active connections by token. Insertions are made with connectionsMutex held.
  PSafeDictionary<PString, OpalConnection> connectionsActive;
  PCriticalSection connectionsMutex;

protected:
  OpalManager& manager;
  PCaselessString prefixName;
  unsigned attributeBits;
  std::atomic<WORD> defaultSignalPort{0};
  std::atomic<OpalConnection::SendUserInputModes> defaultSendUserInputMode{
      OpalConnection::SendUserInputAsProtocolDefault};

  mutable PCriticalSection namesMutex;
  PString defaultLocalPartyName;
  PString defaultDisplayName;

  PSafeList<OpalListener> listeners;  // deletes the listeners on removal

private:
  mutable PCriticalSection sharedInfoMutex;
  PStringToString sharedInfo;
  std::atomic<bool> shutDown{false};
};
