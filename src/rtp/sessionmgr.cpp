#include "rtp/sessionmgr.h"

RTP_SessionManager::RTP_SessionManager() {
  sessions.DisallowDeleteObjects();
}

RTP_SessionManager::RTP_SessionManager(const RTP_SessionManager& other)
    : PObject(), sessions(other.sessions) {
  sessions.DisallowDeleteObjects();
}

RTP_SessionManager& RTP_SessionManager::operator=(const RTP_SessionManager& other) {
  if (this != &other)
    sessions = other.sessions;
  return *this;
}

RTP_SessionManager::~RTP_SessionManager() {
  sessions.RemoveAll();
}

PSafePtr<RTP_Session> RTP_SessionManager::UseSession(unsigned sessionID, PSafetyMode mode) const {
  return sessions.FindWithLock(sessionID, mode);
}

BOOL RTP_SessionManager::AddSession(RTP_Session* session) {
  if (session == nullptr)
    return FALSE;
  return sessions.SetAt(session->GetSessionID(), session);
}

void RTP_SessionManager::ReleaseSession(unsigned sessionID) {
  sessions.RemoveAt(sessionID);
}

void RTP_SessionManager::RemoveAll() {
  sessions.RemoveAll();
}
