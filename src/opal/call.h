// A call: the connections of its parties (in order of creation), its token and how it ended.
//
// The manager counts a call as active from its first connection on, and until every connection
// has been released and OnCleared has run, so it still counts the call during OnClearedCall.
// Calls are made with new (OpalManager::CreateCall); whoever makes one holds it with a safe
// pointer and sets safeAutoDelete, so that it is deleted when the manager, its connections and
// every safe pointer have let go of it. A call that gets no connection is cleared by its maker.
#pragma once

#include <atomic>
#include <vector>

#include "opal/connection.h"
#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"

class OpalManager;

class OpalCall : public PSafeObject {
  PCLASSINFO(OpalCall, PSafeObject);

public:
  explicit OpalCall(OpalManager& manager);
  ~OpalCall() override;

  // "Call[<token>]".
  void PrintOn(std::ostream& strm) const override;

  OpalManager& GetManager() const { return manager; }
  const PString& GetToken() const { return myToken; }

  // The calling party (A) and the called one (B): as SetUpCall was given them ("pc:*",
  // "sip:..."), or for a call that came in, the caller's address and the party it was routed to.
  PString GetPartyA() const;
  PString GetPartyB() const;
  void SetPartyA(const PString& party);
  void SetPartyB(const PString& party);

  // The connection at `index` in creation order, locked as asked; null when there is none (or it
  // refused the lock).
  PSafePtr<OpalConnection> GetConnection(PINDEX index, PSafetyMode mode = PSafeReadWrite) const;
  PINDEX GetConnectionCount() const;
  // The first connection that is not `connection`; null when there is none.
  PSafePtr<OpalConnection> GetOtherPartyConnection(const OpalConnection& connection) const;

  // Releases every connection with `reason` (the call's end reason when it has none yet). `sync`,
  // when given, is signalled once the call has been cleared (at once if it was already).
  void Clear(OpalConnection::CallEndReason reason = OpalConnection::EndedByLocalUser,
             PSyncPoint* sync = nullptr);
  BOOL IsClearing() const { return clearing.load(); }
  BOOL IsCleared() const { return cleared.load(); }

  // NumCallEndReasons (27) while none is set.
  OpalConnection::CallEndReason GetCallEndReason() const { return callEndReason.load(); }
  // Sets the reason when none is set yet.
  void SetCallEndReason(OpalConnection::CallEndReason reason);

  // The last SIP status of a failed request of the call, as the SIP leg reports it.
  std::atomic<int> lastSIPStatusCode{0};  // 0 until a status is set
  PString GetLastStatusText() const;
  // Sets both the code and the text.
  void SetLastStatus(int code, const PString& text);

  // ---- progress, called by the manager for one of the call's connections
  // Sets up every other connection (SetUpConnection) that has not started yet.
  virtual BOOL OnSetUp(OpalConnection& connection);
  virtual void OnAlerting(OpalConnection& connection);
  virtual void OnConnected(OpalConnection& connection);
  virtual void OnEstablished(OpalConnection& connection);
  // Called for every released connection; clears the rest of the call.
  virtual void OnReleased(OpalConnection& connection);
  // When every connection is established: tells the manager (OnEstablishedCall). Once per call,
  // and once more after each replacement of a leg (a transfer), when the new leg connects.
  virtual void OnEstablishedCall();
  // Once, when the last connection has gone: tells the manager (OnClearedCall).
  virtual void OnCleared();

  BOOL IsEstablished() const { return established.load(); }

  // ---- media
  // Every connection but `connection` opens a source for the session towards it (their
  // OpenSourceMediaStream with `mediaFormats`, the formats `connection` takes); TRUE when one
  // did.
  virtual BOOL OpenSourceMediaStreams(const OpalConnection& connection,
                                      const OpalMediaFormatList& mediaFormats, unsigned sessionID);
  // Patches a source of `sourceConnection`: the manager makes the patch (handed to its
  // reference count), each other connection opens a sink for it, every connection is told
  // (OnPatchMediaStream), and only then do the source and its sinks start, so nothing flows
  // before the filters are in place. FALSE when no sink could be added: the source is closed
  // with its patch.
  virtual BOOL PatchMediaStreams(const OpalConnection& sourceConnection, OpalMediaStream& source);
  // Closes and unlists the streams of every connection.
  virtual void RemoveMediaStreams();
  // The formats of every connection but `connection` (with it too when asked), each named once,
  // in the order of the connections and of their lists.
  virtual OpalMediaFormatList GetMediaFormats(const OpalConnection& connection,
                                              BOOL includeSpecifiedConnection) const;
  // The media of a call always passes through its patches.
  virtual BOOL IsMediaBypassPossible(unsigned sessionID) const;

private:
  friend class OpalEndPoint;
  // From OpalEndPoint::AddConnection, once the connection is fully built.
  void AddConnection(OpalConnection* connection);
  void FinishClearing();

  OpalManager& manager;
  PString myToken;

  mutable PCriticalSection partyMutex;
  PString partyA, partyB;
  PString lastStatusText;

  PSafeList<OpalConnection> connectionsActive;  // deletes its objects on removal
  PCriticalSection releaseMutex;                // removal and the test for the last one
  std::atomic<OpalConnection::CallEndReason> callEndReason{OpalConnection::NumCallEndReasons};
  std::atomic<bool> clearing{false};
  std::atomic<bool> cleared{false};
  std::atomic<bool> established{false};
  std::atomic<bool> clearedDone{false};
  std::atomic<bool> registered{false};

  PCriticalSection syncMutex;
  std::vector<PSyncPoint*> clearedSyncs;
};
