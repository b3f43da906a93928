#include "ptlib/mutex.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "ptlib/clockwait.h"
#include "ptlib/ptrace.h"

// ---------------------------------------------------------------------------------------------
// PInheritingMutex

namespace {

// The system's error as an assertion about the mutex.
void Refused(const char* what, int error) {
  PAssertAlways2("PInheritingMutex",
                 std::string(what) + " refused by the system: " + std::strerror(error));
}

}  // namespace

PInheritingMutex::PInheritingMutex() {
  pthread_mutexattr_t attributes;
  int refused = pthread_mutexattr_init(&attributes);
  if (refused == 0) {
    refused = pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
    if (refused == 0)
      refused = pthread_mutex_init(&mutex_, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  if (refused == 0)
    return;
  // Once for the process: every such mutex falls back alike.
  static std::atomic<bool> told{false};
  if (!told.exchange(true))
    PTRACE(2, "PTLib\tMutexes cannot lend their priority (" << std::strerror(refused)
                                                            << "): a real-time thread may wait "
                                                               "behind an ordinary one holding "
                                                               "its lock");
  if (const int error = pthread_mutex_init(&mutex_, nullptr); error != 0)
    Refused("A plain mutex", error);
}

PInheritingMutex::~PInheritingMutex() {
  if (const int error = pthread_mutex_destroy(&mutex_); error != 0)
    Refused("Destroying the mutex", error);
}

void PInheritingMutex::lock() {
  if (const int error = pthread_mutex_lock(&mutex_); error != 0)
    Refused("Locking", error);
}

void PInheritingMutex::unlock() {
  if (const int error = pthread_mutex_unlock(&mutex_); error != 0)
    Refused("Unlocking", error);
}

bool PInheritingMutex::try_lock() {
  const int error = pthread_mutex_trylock(&mutex_);
  if (error != 0 && error != EBUSY)
    Refused("Locking", error);
  return error == 0;
}

// ---------------------------------------------------------------------------------------------
// PTimedMutex

struct PTimedMutex::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::thread::id owner;
  unsigned count = 0;
};

PTimedMutex::PTimedMutex() : impl_(new Impl) {}
PTimedMutex::PTimedMutex(const PTimedMutex&) : PSync(), impl_(new Impl) {}
PTimedMutex::~PTimedMutex() {
  delete impl_;
}

void PTimedMutex::Wait() {
  Wait(PMaxTimeInterval);
}

BOOL PTimedMutex::Wait(const PTimeInterval& timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  std::thread::id self = std::this_thread::get_id();
  if (impl_->count > 0 && impl_->owner == self) {
    ++impl_->count;
    return TRUE;
  }
  if (!ptlib_detail::ClockWait(impl_->cv, lock, timeout, [this] { return impl_->count == 0; }))
    return FALSE;
  impl_->owner = self;
  impl_->count = 1;
  return TRUE;
}

void PTimedMutex::Signal() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->count == 0 || impl_->owner != std::this_thread::get_id()) {
    PAssertAlways2(GetClass(), "Signal of a mutex not held by this thread");
    return;
  }
  if (--impl_->count == 0) {
    impl_->owner = std::thread::id();
    impl_->cv.notify_one();
  }
}

BOOL PTimedMutex::WillBlock() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->count > 0 && impl_->owner != std::this_thread::get_id();
}

// ---------------------------------------------------------------------------------------------
// PReadWriteMutex

struct PReadWriteMutex::Impl {
  struct Nest {
    unsigned reads = 0;
    unsigned writes = 0;
    bool countedAsReader = false;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::thread::id, Nest> nests;  // threads holding the lock (nodes never move)
  unsigned readers = 0;                   // threads counted as readers
  unsigned writersWaiting = 0;
  std::thread::id writer;  // thread holding the write lock
};

PReadWriteMutex::PReadWriteMutex() : impl_(new Impl) {}

PReadWriteMutex::~PReadWriteMutex() {
  bool locked;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    locked = impl_->readers > 0 || impl_->writer != std::thread::id();
  }
  if (locked)
    PAssertAlways2(GetClass(), "Read/write mutex destroyed while locked");
  delete impl_;
}

void PReadWriteMutex::StartRead() {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  Impl::Nest& me = d.nests[std::this_thread::get_id()];
  if (me.reads > 0 || me.writes > 0) {
    ++me.reads;  // nested: this thread already has access
    return;
  }
  d.cv.wait(lock, [&d] { return d.writer == std::thread::id() && d.writersWaiting == 0; });
  ++d.readers;
  me.countedAsReader = true;
  me.reads = 1;
}

void PReadWriteMutex::EndRead() {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  auto it = d.nests.find(std::this_thread::get_id());
  if (it == d.nests.end() || it->second.reads == 0) {
    lock.unlock();
    PAssertAlways2(GetClass(), "EndRead without StartRead");
    return;
  }
  Impl::Nest& me = it->second;
  if (--me.reads == 0) {
    if (me.countedAsReader) {
      me.countedAsReader = false;
      --d.readers;
      d.cv.notify_all();
    }
    if (me.writes == 0)
      d.nests.erase(it);
  }
}

void PReadWriteMutex::StartWrite() {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  std::thread::id self = std::this_thread::get_id();
  Impl::Nest& me = d.nests[self];
  if (me.writes > 0) {
    ++me.writes;
    return;
  }
  // A thread that holds a read lock gets the write lock once it is the only reader.
  ++d.writersWaiting;
  d.cv.wait(lock, [&d, &me] {
    return d.writer == std::thread::id() && d.readers == (me.countedAsReader ? 1u : 0u);
  });
  --d.writersWaiting;
  d.writer = self;
  me.writes = 1;
}

void PReadWriteMutex::EndWrite() {
  Impl& d = *impl_;
  std::unique_lock<std::mutex> lock(d.mutex);
  std::thread::id self = std::this_thread::get_id();
  auto it = d.nests.find(self);
  if (it == d.nests.end() || it->second.writes == 0 || d.writer != self) {
    lock.unlock();
    PAssertAlways2(GetClass(), "EndWrite without StartWrite");
    return;
  }
  Impl::Nest& me = it->second;
  if (--me.writes == 0) {
    d.writer = std::thread::id();
    if (me.reads > 0 && !me.countedAsReader) {
      // reads taken inside the write lock now stand on their own
      me.countedAsReader = true;
      ++d.readers;
    }
    if (me.reads == 0)
      d.nests.erase(it);
    d.cv.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// PSyncPoint

struct PSyncPoint::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};

PSyncPoint::PSyncPoint(BOOL initialState) : impl_(new Impl) {
  impl_->signalled = initialState != FALSE;
}
PSyncPoint::~PSyncPoint() {
  delete impl_;
}

void PSyncPoint::Wait() {
  Wait(PMaxTimeInterval);
}

BOOL PSyncPoint::Wait(const PTimeInterval& timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!ptlib_detail::ClockWait(impl_->cv, lock, timeout, [this] { return impl_->signalled; }))
    return FALSE;
  impl_->signalled = false;
  return TRUE;
}

void PSyncPoint::Signal() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->signalled = true;
  impl_->cv.notify_one();
}

BOOL PSyncPoint::IsSignalled() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->signalled;
}

// ---------------------------------------------------------------------------------------------
// PSemaphore

struct PSemaphore::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  unsigned count = 0;
};

PSemaphore::PSemaphore(unsigned initial, unsigned maximum)
    : impl_(new Impl), initial_(initial), maximum_(maximum > 0 ? maximum : 1) {
  impl_->count = initial < maximum_ ? initial : maximum_;
}

PSemaphore::~PSemaphore() {
  delete impl_;
}

void PSemaphore::Wait() {
  Wait(PMaxTimeInterval);
}

BOOL PSemaphore::Wait(const PTimeInterval& timeout) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (!ptlib_detail::ClockWait(impl_->cv, lock, timeout, [this] { return impl_->count > 0; }))
    return FALSE;
  --impl_->count;
  return TRUE;
}

void PSemaphore::Signal() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->count < maximum_) {
    ++impl_->count;
    impl_->cv.notify_one();
  }
}

BOOL PSemaphore::WillBlock() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->count == 0;
}
