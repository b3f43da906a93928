// The RTP sessions of one call leg (or of one INVITE's offer) by session id. The manager holds a
// reference to each session and deletes none: a session goes when its last reference goes and
// its creator has set safeAutoDelete.
#pragma once

#include <vector>

#include "ptlib/mutex.h"
#include "ptlib/safecoll.h"
#include "rtp/rtpsession.h"

class RTP_SessionManager : public PObject {
  PCLASSINFO(RTP_SessionManager, PObject);

public:
  RTP_SessionManager();
  // The other manager's sessions, each with a reference of this manager's own.
  RTP_SessionManager(const RTP_SessionManager& other);
  RTP_SessionManager& operator=(const RTP_SessionManager& other);
  ~RTP_SessionManager() override;

  // The session of the id (read-only unless another mode is asked), null when there is none.
  PSafePtr<RTP_Session> UseSession(unsigned sessionID, PSafetyMode mode = PSafeReadOnly) const;
  // Adds the session under its id, replacing one held there. FALSE for null or a session being
  // removed.
  BOOL AddSession(RTP_Session* session);
  // Lets go of the session of the id.
  void ReleaseSession(unsigned sessionID);
  void RemoveAll();
  PINDEX GetSize() const { return sessions.GetSize(); }
  std::vector<unsigned> GetSessionIDs() const { return sessions.GetKeys(); }

  // For callers that must keep several steps together (look up, create, add).
  PMutex& GetMutex() { return mutex; }

private:
  mutable PSafeDictionary<unsigned, RTP_Session> sessions;
  PMutex mutex;
};
