// Channels: the base of every stream of bytes (files, sockets, sound devices, indirect channels).
//
// A channel is a reference-counted safe object. The base class keeps the operating-system
// handle, the read and write time-outs, the last read and write counts and the last error of
// each error group. For descriptor-based channels it also offers the waits that honour the
// time-outs: a blocked Read or Write waits in poll(), and Close from another thread wakes it and
// waits for it to leave before the descriptor is closed (so a descriptor number that the system
// hands out again is never read by a late reader).
//
// The destructor closes a descriptor that is still open. A subclass whose handle is not a
// descriptor (a sound device marks itself open with 0) closes itself in its own destructor.
#pragma once

#include <atomic>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "ptlib/pstring.h"
#include "ptlib/ptime.h"
#include "ptlib/safecoll.h"

class PChannel : public PSafeObject {
  PCLASSINFO(PChannel, PSafeObject);

public:
  enum Errors {
    NoError,
    NotFound,
    FileExists,
    DiskFull,
    AccessDenied,
    DeviceInUse,
    BadParameter,
    NoMemory,
    NotOpen,
    Timeout,
    Interrupted,
    BufferTooSmall,
    Miscellaneous,
    ProtocolFailure,
    NumNormalisedErrors
  };
  enum ErrorGroup { LastReadError, LastWriteError, LastGeneralError, NumErrorGroups };
  enum ShutdownValue { ShutdownRead = 0, ShutdownWrite = 1, ShutdownReadAndWrite = 2 };

  PChannel();
  ~PChannel() override;
  PChannel(const PChannel&) = delete;
  PChannel& operator=(const PChannel&) = delete;

  virtual PString GetName() const { return PString(); }
  int GetHandle() const { return os_handle; }
  virtual BOOL IsOpen() const { return os_handle >= 0; }

  // Time-outs: PMaxTimeInterval (the default) waits for ever, 0 does not wait at all.
  PTimeInterval GetReadTimeout() const { return PTimeInterval(readTimeoutMs); }
  void SetReadTimeout(const PTimeInterval& t) { readTimeoutMs = t.GetMilliSeconds(); }
  PTimeInterval GetWriteTimeout() const { return PTimeInterval(writeTimeoutMs); }
  void SetWriteTimeout(const PTimeInterval& t) { writeTimeoutMs = t.GetMilliSeconds(); }

  // Reads up to len bytes; true when at least one was read (GetLastReadCount says how many).
  virtual BOOL Read(void* buf, PINDEX len);
  PINDEX GetLastReadCount() const { return lastReadCount; }
  // The next byte, or -1.
  virtual int ReadChar();
  // Reads exactly len bytes unless an error or the end comes first.
  BOOL ReadBlock(void* buf, PINDEX len);
  PString ReadString(PINDEX len);

  // Writes all len bytes; true when all were written (GetLastWriteCount says how many were).
  virtual BOOL Write(const void* buf, PINDEX len);
  PINDEX GetLastWriteCount() const { return lastWriteCount; }
  BOOL WriteChar(int c);
  BOOL WriteString(const PString& str);

  virtual BOOL Close();
  virtual BOOL Shutdown(ShutdownValue option);

  // The channel that does the reading or writing at the bottom of a chain (this one here).
  virtual PChannel* GetBaseReadChannel() const;
  virtual PChannel* GetBaseWriteChannel() const;

  // The last error of a group; NumErrorGroups means the last error of any group.
  Errors GetErrorCode(ErrorGroup group = NumErrorGroups) const;
  int GetErrorNumber(ErrorGroup group = NumErrorGroups) const;
  virtual PString GetErrorText(ErrorGroup group = NumErrorGroups) const;
  // The system's text for an error number, or the text of the code when the number is 0.
  static PString GetErrorText(Errors lastError, int osError = 0);

  // One wait over several descriptor channels until one of them has something to read (or an
  // error to report): the index of a ready one. Else P_MAX_INDEX and in `error` why: Timeout,
  // Interrupted when one of them was closed meanwhile, NotOpen when none was open. Channels
  // closed already are left out.
  static PINDEX WaitReadable(const std::vector<PChannel*>& channels, const PTimeInterval& timeout,
                             Errors& error);

  // Records an error for a group (and as the last error of any group); true for NoError.
  BOOL SetErrorValues(Errors errorCode, int osError, ErrorGroup group = LastGeneralError);
  // A system call's result: -1 records errno, anything else clears the group's error.
  BOOL ConvertOSError(int status, ErrorGroup group = LastGeneralError);
  static Errors ErrorFromErrno(int osError);

protected:
  enum IoBlock { ReadBlocked, WriteBlocked, AcceptBlocked };

  // For descriptor channels. PXBeginIo returns the descriptor and counts the caller as in
  // progress (-1, with NotOpen in the group, when closed); PXEndIo ends that. Between the two,
  // PXWaitIo waits for the descriptor to be ready within the time-out, false (with Timeout or,
  // when the channel is closed meanwhile, Interrupted) otherwise.
  int PXBeginIo(ErrorGroup group);
  void PXEndIo();
  BOOL PXWaitIo(int fd, IoBlock kind, PInt64 timeoutMs, ErrorGroup group);
  // As PXWaitIo, with the outcome the caller's alone (several threads may wait on one channel):
  // NoError when ready, else why (Interrupted also when the caller's own `alsoWake` descriptor
  // becomes readable), with the system's error number in `osError` when asked. The channel's
  // error values are left alone.
  Errors PXWaitReady(int fd, IoBlock kind, PInt64 timeoutMs, int alsoWake = -1,
                     int* osError = nullptr);
  // As PXWaitIo for reading, on several channels at once (each inside its own PXBeginIo, with
  // the descriptor it gave): NoError with the flags saying which can be read, Timeout, or
  // Interrupted when any of them closes meanwhile or `alsoWake` becomes readable. The channels'
  // error values are left alone.
  static Errors PXWaitAny(PChannel* const channels[], const int fds[], BOOL ready[], size_t count,
                          PInt64 timeoutMs, int alsoWake = -1);
  // The body of a descriptor channel's Write: waits for room within the write time-out and
  // hands what is left of the buffer to writeSome until all of it has gone.
  BOOL PXWriteAll(const void* buf, PINDEX len,
                  ssize_t (*writeSome)(int fd, const void* buf, size_t n));
  // Closes the descriptor: wakes the waiting callers, waits until none is left, then closes.
  BOOL PXClose();

  std::atomic<int> os_handle{-1};
  std::atomic<PINDEX> lastReadCount{0};
  std::atomic<PINDEX> lastWriteCount{0};
  std::atomic<PInt64> readTimeoutMs;
  std::atomic<PInt64> writeTimeoutMs;

private:
  std::atomic<int> lastErrorCode[NumErrorGroups + 1];
  std::atomic<int> lastErrorNumber[NumErrorGroups + 1];
  struct IoGate;
  std::unique_ptr<IoGate> gate_;
};
