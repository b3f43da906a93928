// Threads: a PThread object runs Main on its own operating-system thread.
#pragma once

#include <pthread.h>

#include "ptlib/notifier.h"
#include "ptlib/object.h"
#include "ptlib/pstring.h"
#include "ptlib/ptime.h"

// Priorities. Above normal are the threads that must keep pace with a sound device or the
// network (media patches, the tone player, the RTP receive thread, the speaker watchdog): woken
// late by a busy machine they starve the speaker, which then plays silence. They take the
// real-time round-robin class (priority 2 for the highest, 1 for high: before every ordinary
// thread of any process, after a sound server's own) where the process may, at most the priority
// its RLIMIT_RTPRIO allows (a limit of 1 gives both 1), else the lowest nice value its limit
// allows down to -10 and -5; the first thread that cannot have its priority says so in the
// trace. Below normal is nice 5 and 10. A program a raised thread starts runs at normal priority
// (SCHED_RESET_ON_FORK), and so does a thread it starts.
// Every round of a raised thread's loop waits on a device, the network or the clock (PMediaPace,
// ptlib/timer.h, for a loop that moves media through calls that may return at once): in the
// real-time class, a loop that goes round without waiting keeps every ordinary thread off its
// processor.
class PThread : public PObject {
  PCLASSINFO(PThread, PObject);

public:
  enum Priority { LowestPriority, LowPriority, NormalPriority, HighPriority, HighestPriority };
  enum AutoDeleteFlag { AutoDeleteThread, NoAutoDeleteThread };

  // The thread starts suspended: Resume runs it. A "%x" in the name is replaced by the thread
  // object's address in hexadecimal. The stack size is a minimum (see thread.cpp).
  PThread(PINDEX stackSize, AutoDeleteFlag deletion = AutoDeleteThread,
          Priority priority = NormalPriority, const PString& threadName = PString());
  // Waits for the thread to end (unless called on the thread itself).
  ~PThread() override;

  // A thread calling notifier(thread, parameter). With startNow it runs at once, otherwise it
  // waits for Resume. An auto-delete thread deletes itself when it ends: the pointer returned
  // must then not be used after the thread may have ended.
  static PThread* Create(const PNotifier& notifier, INT parameter = 0,
                         AutoDeleteFlag deletion = AutoDeleteThread,
                         Priority priority = NormalPriority, const PString& threadName = PString(),
                         PINDEX stackSize = 65536, BOOL startNow = TRUE);

  virtual void Main() = 0;

  // Starts a thread that was created suspended (no effect on a started one).
  virtual void Resume();
  // Runs Main again on a new operating-system thread after the previous run has ended.
  virtual void Restart();
  BOOL IsSuspended() const;
  virtual BOOL IsTerminated() const;
  // Waits for the end of the thread; false when the timeout passed first (or when the thread
  // would wait for itself).
  void WaitForTermination() const;
  BOOL WaitForTermination(const PTimeInterval& maxWait) const;

  void SetThreadName(const PString& name);
  PString GetThreadName() const;
  // Applies at once to a running thread (also to one not started by PThread, through Current).
  void SetPriority(Priority priority);
  Priority GetPriority() const;
  // FALSE when the thread has already ended: the flag stays as it was and the object still
  // belongs to the caller. TRUE otherwise; with AutoDeleteThread a running thread may then be
  // gone at any moment.
  BOOL SetAutoDelete(AutoDeleteFlag deletion = AutoDeleteThread);
  BOOL IsAutoDelete() const;
  PINDEX GetStackSize() const { return stackSize_; }
  pthread_t GetThreadId() const;
  static pthread_t GetCurrentThreadId() { return pthread_self(); }

  // The PThread of the calling thread (threads not made here get an object of their own).
  static PThread* Current();
  static void Sleep(const PTimeInterval& delay);
  static void Yield();

protected:
  struct ExternalTag {};
  // An object standing for an already running thread.
  explicit PThread(ExternalTag, const PString& threadName);
  // Makes an object made with ExternalTag the one that Current returns on the calling thread.
  static void MakeCurrent(PThread* thread);

private:
  static void* ThreadFunction(void* arg);
  void StartLocked();
  PString FormatName(const PString& name) const;

  struct State;
  State* state_;
  PINDEX stackSize_;
};

// The one rule for letting go of a thread object one owns (made with NoAutoDeleteThread) after
// telling it to stop. The caller has already woken it (closed its socket, signalled its event).
//  - On the thread itself: it cannot wait for itself, so the object deletes itself when Main
//    returns (OwnThread).
//  - A thread never started is deleted at once (Ended).
//  - Otherwise the end is waited for, at most wait, and the object deleted (Ended).
//  - A thread still running after wait is traced at level 1 with what and then, by the policy,
//    either waited for until it ends (WaitOn: it uses what its owner is about to let go of) or
//    left to delete itself when it ends (LeaveRunning: it holds references to all it uses and
//    is never deleted while it runs); the result says LeftRunning for the latter.
// thread is null afterwards, so the owner can never touch the object again.
struct PThreadStop {
  enum Policy { LeaveRunning, WaitOn };
  enum Result { None, Ended, OwnThread, LeftRunning };

  PTimeInterval wait = PTimeInterval(10000);
  Policy policy = LeaveRunning;
  const char* what = "Thread";  // named in the trace when the wait runs out

  Result Release(PThread*& thread) const;
};
