#include "ptlib/indchan.h"

#include <cerrno>

PIndirectChannel::PIndirectChannel() = default;

PIndirectChannel::~PIndirectChannel() {
  Close();
}

PObject::Comparison PIndirectChannel::Compare(const PObject& obj) const {
  const PIndirectChannel* other = dynamic_cast<const PIndirectChannel*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return GreaterThan;
  PChannel* ourRead = readChannel;
  PChannel* ourWrite = writeChannel;
  PChannel* theirRead = other->readChannel;
  PChannel* theirWrite = other->writeChannel;
  return ourRead == theirRead && ourWrite == theirWrite ? EqualTo : GreaterThan;
}

BOOL PIndirectChannel::Open(PChannel* newRead, PChannel* newWrite, BOOL autoDeleteRead,
                            BOOL autoDeleteWrite) {
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    PChannel* oldRead = readChannel;
    PChannel* oldWrite = writeChannel;
    if (oldRead != nullptr)
      oldRead->Close();
    if (oldWrite != nullptr && oldWrite != oldRead)
      oldWrite->Close();
    if (oldRead != nullptr && readAutoDelete)
      oldRead->safeAutoDelete = TRUE;
    if (oldWrite != nullptr && oldWrite != oldRead && writeAutoDelete)
      oldWrite->safeAutoDelete = TRUE;
    // Dropping the old references here deletes a marked sub-channel that nothing else holds.
    readChannel = newRead;
    readAutoDelete = autoDeleteRead;
    writeChannel = newWrite;
    writeAutoDelete = autoDeleteWrite;
  }
  return IsOpen() && OnOpen();
}

BOOL PIndirectChannel::Close() {
  BOOL result = TRUE;
  {
    // Closing the sub-channels under the read lock ends reads blocked in them.
    PReadWaitAndSignal lock(channelPointerMutex);
    PChannel* r = readChannel;
    PChannel* w = writeChannel;
    if (r != nullptr)
      result = r->Close();
    if (w != nullptr && w != r)
      result = w->Close() && result;
  }
  PSafePtr<PChannel> oldRead, oldWrite;
  {
    PWriteWaitAndSignal lock(channelPointerMutex);
    oldRead = readChannel;
    oldWrite = writeChannel;
    readChannel = static_cast<PChannel*>(nullptr);
    writeChannel = static_cast<PChannel*>(nullptr);
    PChannel* r = oldRead;
    PChannel* w = oldWrite;
    if (r != nullptr && readAutoDelete)
      r->safeAutoDelete = TRUE;
    if (w != nullptr && w != r && writeAutoDelete)
      w->safeAutoDelete = TRUE;
  }
  // The copies go here, outside the lock: a marked sub-channel that nothing else holds is deleted.
  return result;
}

BOOL PIndirectChannel::Read(void* buf, PINDEX len) {
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* r = readChannel;
  if (r == nullptr) {
    lastReadCount = 0;
    return SetErrorValues(NotOpen, EBADF, LastReadError);
  }
  r->SetReadTimeout(GetReadTimeout());
  BOOL ok = r->Read(buf, len);
  SetErrorValues(r->GetErrorCode(LastReadError), r->GetErrorNumber(LastReadError), LastReadError);
  lastReadCount = r->GetLastReadCount();
  return ok;
}

BOOL PIndirectChannel::Write(const void* buf, PINDEX len) {
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* w = writeChannel;
  if (w == nullptr) {
    lastWriteCount = 0;
    return SetErrorValues(NotOpen, EBADF, LastWriteError);
  }
  w->SetWriteTimeout(GetWriteTimeout());
  BOOL ok = w->Write(buf, len);
  SetErrorValues(w->GetErrorCode(LastWriteError), w->GetErrorNumber(LastWriteError),
                 LastWriteError);
  lastWriteCount = w->GetLastWriteCount();
  return ok;
}

BOOL PIndirectChannel::IsOpen() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* r = readChannel;
  PChannel* w = writeChannel;
  if (r != nullptr && r == w)
    return r->IsOpen();
  BOOL open = r != nullptr ? r->IsOpen() : FALSE;
  if (w != nullptr)
    open = w->IsOpen() || open;
  return open;
}

BOOL PIndirectChannel::Shutdown(ShutdownValue option) {
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* r = readChannel;
  PChannel* w = writeChannel;
  if (r != nullptr && r == w)
    return r->Shutdown(option);
  BOOL ok = r != nullptr ? r->Shutdown(option) : FALSE;
  if (w != nullptr)
    ok = w->Shutdown(option) || ok;
  return ok;
}

PString PIndirectChannel::GetName() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* r = readChannel;
  PChannel* w = writeChannel;
  if (r != nullptr && r == w)
    return r->GetName();
  PString name = "R<";
  if (r != nullptr)
    name += r->GetName();
  name += "> T<";
  if (w != nullptr)
    name += w->GetName();
  name += ">";
  return name;
}

PChannel* PIndirectChannel::GetBaseReadChannel() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* r = readChannel;
  return r != nullptr ? r->GetBaseReadChannel() : nullptr;
}

PChannel* PIndirectChannel::GetBaseWriteChannel() const {
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* w = writeChannel;
  return w != nullptr ? w->GetBaseWriteChannel() : nullptr;
}

PString PIndirectChannel::GetErrorText(ErrorGroup group) const {
  // Under the read lock, so that a sub-channel cannot be replaced and deleted meanwhile.
  PReadWaitAndSignal lock(channelPointerMutex);
  PChannel* r = readChannel;
  PChannel* w = writeChannel;
  if (r != nullptr)
    return r->GetErrorText(group);
  if (w != nullptr)
    return w->GetErrorText(group);
  return PChannel::GetErrorText(group);
}
