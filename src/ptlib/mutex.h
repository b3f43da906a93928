// Synchronisation objects: recursive critical section, a mutex that lends its waiters' priority
// to its holder, timed mutex, read/write mutex that a thread may nest, auto-reset sync point and
// counting semaphore, with their scope guards.
#pragma once

#include <pthread.h>

#include "ptlib/object.h"
#include "ptlib/ptime.h"
// Anything that can be waited for and signalled.
class PSync : public PObject {
  PCLASSINFO(PSync, PObject);

public:
  virtual void Wait() = 0;
  virtual void Signal() = 0;
};

// Recursive mutual exclusion. A copy is a new, unlocked section (so that objects holding one
// stay copyable).
class PCriticalSection : public PSync {
  PCLASSINFO(PCriticalSection, PSync);

public:
  PCriticalSection() = default;
  PCriticalSection(const PCriticalSection&) : PSync() {}
  PCriticalSection& operator=(const PCriticalSection&) { return *this; }
  ~PCriticalSection() override { pthread_mutex_destroy(&mutex_); }

  void Wait() override { pthread_mutex_lock(&mutex_); }
  void Signal() override { pthread_mutex_unlock(&mutex_); }
  void Enter() { pthread_mutex_lock(&mutex_); }
  void Leave() { pthread_mutex_unlock(&mutex_); }
  BOOL Try() { return pthread_mutex_trylock(&mutex_) == 0; }

  // For std::lock_guard / std::unique_lock.
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

private:
  pthread_mutex_t mutex_ = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
};

// Mutual exclusion, not recursive, for what a real-time thread waits for while an ordinary one
// may hold it: the holder runs at the priority of the highest thread waiting until it lets go
// (priority inheritance), so that no thread of a priority in between keeps the holder, and with
// it the waiter, off the processor. Where the system refuses such a mutex it is a plain one, and
// the trace says so once (level 2). A lock or unlock the system refuses (a mutex not held) is
// reported as an assertion with the system's error.
class PInheritingMutex {
public:
  PInheritingMutex();
  PInheritingMutex(const PInheritingMutex&) = delete;
  PInheritingMutex& operator=(const PInheritingMutex&) = delete;
  ~PInheritingMutex();

  // For std::lock_guard / std::unique_lock.
  void lock();
  void unlock();
  bool try_lock();

private:
  pthread_mutex_t mutex_;
};

// Recursive mutex with a timed wait.
class PTimedMutex : public PSync {
  PCLASSINFO(PTimedMutex, PSync);

public:
  PTimedMutex();
  PTimedMutex(const PTimedMutex&);
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment): a copy is a new, unlocked mutex
  PTimedMutex& operator=(const PTimedMutex&) { return *this; }
  ~PTimedMutex() override;

  void Wait() override;
  // True when the mutex was taken within the timeout.
  BOOL Wait(const PTimeInterval& timeout);
  void Signal() override;
  // True when Wait would block the calling thread now.
  BOOL WillBlock() const;

  void lock() { Wait(); }
  void unlock() { Signal(); }

private:
  struct Impl;
  Impl* impl_;
};

typedef PTimedMutex PMutex;

// Many readers or one writer. A thread may nest: read inside read, write inside write, read
// inside write, and take the write lock while it holds a read lock, which succeeds once it is the
// only reader. Waiting writers hold back new (non-nested) readers. No time-outs.
class PReadWriteMutex : public PObject {
  PCLASSINFO(PReadWriteMutex, PObject);

public:
  PReadWriteMutex();
  PReadWriteMutex(const PReadWriteMutex&) = delete;
  PReadWriteMutex& operator=(const PReadWriteMutex&) = delete;
  ~PReadWriteMutex() override;

  void StartRead();
  void EndRead();
  void StartWrite();
  void EndWrite();

private:
  struct Impl;
  Impl* impl_;
};

// Auto-reset event: Signal releases one waiter (or the next one to wait).
class PSyncPoint : public PSync {
  PCLASSINFO(PSyncPoint, PSync);

public:
  explicit PSyncPoint(BOOL initialState = FALSE);
  PSyncPoint(const PSyncPoint&) = delete;
  PSyncPoint& operator=(const PSyncPoint&) = delete;
  ~PSyncPoint() override;

  void Wait() override;
  // True when signalled within the timeout.
  BOOL Wait(const PTimeInterval& timeout);
  void Signal() override;
  // True when a Wait would return at once (does not reset).
  BOOL IsSignalled() const;

private:
  struct Impl;
  Impl* impl_;
};

// Counting semaphore; Signal beyond the maximum is ignored.
class PSemaphore : public PSync {
  PCLASSINFO(PSemaphore, PSync);

public:
  PSemaphore(unsigned initial, unsigned maximum);
  PSemaphore(const PSemaphore&) = delete;
  PSemaphore& operator=(const PSemaphore&) = delete;
  ~PSemaphore() override;

  void Wait() override;
  BOOL Wait(const PTimeInterval& timeout);
  void Signal() override;
  BOOL WillBlock() const;
  unsigned GetInitialVal() const { return initial_; }
  unsigned GetMaxCountVal() const { return maximum_; }

private:
  struct Impl;
  Impl* impl_;
  unsigned initial_;
  unsigned maximum_;
};

// Holds a PSync for the lifetime of the guard.
class PWaitAndSignal {
public:
  explicit PWaitAndSignal(const PSync& sync, BOOL wait = TRUE) : sync_(const_cast<PSync&>(sync)) {
    if (wait)
      sync_.Wait();
  }
  ~PWaitAndSignal() { sync_.Signal(); }
  PWaitAndSignal(const PWaitAndSignal&) = delete;
  PWaitAndSignal& operator=(const PWaitAndSignal&) = delete;

private:
  PSync& sync_;
};

class PReadWaitAndSignal {
public:
  explicit PReadWaitAndSignal(const PReadWriteMutex& rw, BOOL start = TRUE)
      : rw_(const_cast<PReadWriteMutex&>(rw)) {
    if (start)
      rw_.StartRead();
  }
  ~PReadWaitAndSignal() { rw_.EndRead(); }
  PReadWaitAndSignal(const PReadWaitAndSignal&) = delete;
  PReadWaitAndSignal& operator=(const PReadWaitAndSignal&) = delete;

private:
  PReadWriteMutex& rw_;
};

class PWriteWaitAndSignal {
public:
  explicit PWriteWaitAndSignal(const PReadWriteMutex& rw, BOOL start = TRUE)
      : rw_(const_cast<PReadWriteMutex&>(rw)) {
    if (start)
      rw_.StartWrite();
  }
  ~PWriteWaitAndSignal() { rw_.EndWrite(); }
  PWriteWaitAndSignal(const PWriteWaitAndSignal&) = delete;
  PWriteWaitAndSignal& operator=(const PWriteWaitAndSignal&) = delete;

private:
  PReadWriteMutex& rw_;
};
