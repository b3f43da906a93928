// A channel that passes its reads to one sub-channel and its writes to another (often the same
// one). The sub-channels are held by safe pointers; a sub-channel handed over with auto-delete
// is marked for deletion when it is replaced or the channel is closed, and goes when its last
// holder lets go of it.
#pragma once

#include "ptlib/channel.h"
#include "ptlib/mutex.h"

class PIndirectChannel : public PChannel {
  PCLASSINFO(PIndirectChannel, PChannel);

public:
  PIndirectChannel();
  ~PIndirectChannel() override;

  // Equal when both sub-channels are the same objects (asserts for another kind of object).
  Comparison Compare(const PObject& obj) const override;

  // The caller keeps its own reference to (or still owns) each new sub-channel during the call.
  // The old sub-channels are closed first. True when the new ones are open and OnOpen agrees.
  BOOL Open(PChannel& channel) { return Open(&channel, FALSE); }
  BOOL Open(PChannel* channel, BOOL autoDelete = TRUE) {
    return Open(channel, channel, autoDelete, autoDelete);
  }
  BOOL Open(PChannel* readChannel, PChannel* writeChannel, BOOL autoDeleteRead = TRUE,
            BOOL autoDeleteWrite = TRUE);

  PChannel* GetReadChannel() const { return readChannel; }
  PChannel* GetWriteChannel() const { return writeChannel; }

  BOOL IsOpen() const override;
  PString GetName() const override;
  PChannel* GetBaseReadChannel() const override;
  PChannel* GetBaseWriteChannel() const override;
  // The read time-out goes to the read sub-channel; its error and count come back.
  BOOL Read(void* buf, PINDEX len) override;
  BOOL Write(const void* buf, PINDEX len) override;
  BOOL Close() override;
  BOOL Shutdown(ShutdownValue option) override;
  PString GetErrorText(ErrorGroup group = NumErrorGroups) const override;
  using PChannel::GetErrorText;

protected:
  virtual BOOL OnOpen() { return TRUE; }

  PSafePtr<PChannel> readChannel;
  BOOL readAutoDelete = FALSE;
  PSafePtr<PChannel> writeChannel;
  BOOL writeAutoDelete = FALSE;
  PReadWriteMutex channelPointerMutex;
};
