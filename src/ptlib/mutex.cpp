#include "ptlib/mutex.h"

#include "ptlib/clockwait.h"

// ---------------------------------------------------------------------------------------------
// PTimedMutex

void PTimedMutex::Wait() { Wait(PMaxTimeInterval); }

BOOL PTimedMutex::Wait(const PTimeInterval& timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  std::thread::id self = std::this_thread::get_id();
  if (count_ > 0 && owner_ == self) {
    ++count_;
    return TRUE;
  }
  if (!ptlib_detail::ClockWait(cv_, lock, timeout, [this] { return count_ == 0; }))
    return FALSE;
  owner_ = self;
  count_ = 1;
  return TRUE;
}

void PTimedMutex::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ == 0 || owner_ != std::this_thread::get_id()) {
    PAssertAlways2(GetClass(), "Signal of a mutex not held by this thread");
    return;
  }
  if (--count_ == 0) {
    owner_ = std::thread::id();
    cv_.notify_one();
  }
}

BOOL PTimedMutex::WillBlock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_ > 0 && owner_ != std::this_thread::get_id();
}

// ---------------------------------------------------------------------------------------------
// PReadWriteMutex

PReadWriteMutex::~PReadWriteMutex() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (readers_ > 0 || writer_ != std::thread::id())
    PAssertAlways2(GetClass(), "Read/write mutex destroyed while locked");
}

void PReadWriteMutex::StartRead() {
  std::unique_lock<std::mutex> lock(mutex_);
  Nest& me = nests_[std::this_thread::get_id()];
  if (me.reads > 0 || me.writes > 0) {
    ++me.reads;  // nested: this thread already has access
    return;
  }
  cv_.wait(lock, [this] { return writer_ == std::thread::id() && writersWaiting_ == 0; });
  // `me` stays valid: std::map never moves its nodes
  ++readers_;
  me.countedAsReader = true;
  me.reads = 1;
}

void PReadWriteMutex::EndRead() {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = nests_.find(std::this_thread::get_id());
  if (it == nests_.end() || it->second.reads == 0) {
    PAssertAlways2(GetClass(), "EndRead without StartRead");
    return;
  }
  Nest& me = it->second;
  if (--me.reads == 0) {
    if (me.countedAsReader) {
      me.countedAsReader = false;
      --readers_;
      cv_.notify_all();
    }
    if (me.writes == 0)
      nests_.erase(it);
  }
}

void PReadWriteMutex::StartWrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::thread::id self = std::this_thread::get_id();
  Nest& me = nests_[self];
  if (me.writes > 0) {
    ++me.writes;
    return;
  }
  ++writersWaiting_;
  cv_.wait(lock, [this, &me] {
    return writer_ == std::thread::id() && readers_ == (me.countedAsReader ? 1u : 0u);
  });
  --writersWaiting_;
  writer_ = self;
  me.writes = 1;
}

void PReadWriteMutex::EndWrite() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::thread::id self = std::this_thread::get_id();
  auto it = nests_.find(self);
  if (it == nests_.end() || it->second.writes == 0 || writer_ != self) {
    PAssertAlways2(GetClass(), "EndWrite without StartWrite");
    return;
  }
  Nest& me = it->second;
  if (--me.writes == 0) {
    writer_ = std::thread::id();
    if (me.reads > 0 && !me.countedAsReader) {
      // reads taken inside the write lock now stand on their own
      me.countedAsReader = true;
      ++readers_;
    }
    if (me.reads == 0)
      nests_.erase(it);
    cv_.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// PSyncPoint

void PSyncPoint::Wait() { Wait(PMaxTimeInterval); }

BOOL PSyncPoint::Wait(const PTimeInterval& timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ptlib_detail::ClockWait(cv_, lock, timeout, [this] { return signalled_; }))
    return FALSE;
  signalled_ = false;
  return TRUE;
}

void PSyncPoint::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = true;
  cv_.notify_one();
}

BOOL PSyncPoint::IsSignalled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

// ---------------------------------------------------------------------------------------------
// PSemaphore

PSemaphore::PSemaphore(unsigned initial, unsigned maximum)
    : count_(initial), initial_(initial), maximum_(maximum) {
  if (maximum_ == 0)
    maximum_ = 1;
  if (count_ > maximum_)
    count_ = maximum_;
}

void PSemaphore::Wait() { Wait(PMaxTimeInterval); }

BOOL PSemaphore::Wait(const PTimeInterval& timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ptlib_detail::ClockWait(cv_, lock, timeout, [this] { return count_ > 0; }))
    return FALSE;
  --count_;
  return TRUE;
}

void PSemaphore::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count_ < maximum_) {
    ++count_;
    cv_.notify_one();
  }
}

BOOL PSemaphore::WillBlock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_ == 0;
}
