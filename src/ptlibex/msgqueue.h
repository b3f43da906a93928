// Command and event messages, the bounded queue that carries them between threads, the thread
// that runs them against one target (the engine thread), and the bridge that posts them to a
// window.
//
// Ownership of a message: the sender allocates it with new and posts it; from then on the sender
// never touches it again, whether or not it was queued. While it waits in a queue the queue holds
// the only pointer but never deletes it. The consumer that takes it out (the processor's thread,
// the processor's destructor, or the bridge's ProcessMessage) deletes it, after Process or
// unprocessed. A message that cannot be queued or posted is deleted by whoever refused it.
#pragma once

#include <atomic>
#include <iosfwd>

#include "platform/window.h"
#include "ptlib/contain.h"
#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlib/ptime.h"
#include "ptlib/thread.h"

class PMessage : public PObject {
  PCLASSINFO(PMessage, PObject);

public:
  explicit PMessage(const PString& name);

  // "PMessage[<name>:<address>]".
  void PrintOn(std::ostream& strm) const override;

  // Performs the request or applies the report on the target; the consumer deletes the message
  // afterwards.
  virtual void Process(PObject* target) = 0;

  const PString& GetName() const { return name; }

protected:
  PString name;
};

class PMsgQueueBase : public PObject {
  PCLASSINFO(PMsgQueueBase, PObject);

public:
  virtual bool SendMsg(PMessage* message) = 0;
};

// A bounded, thread-safe FIFO of message pointers with a blocking receive.
class PMsgQueue : public PMsgQueueBase {
  PCLASSINFO(PMsgQueue, PMsgQueueBase);

public:
  // maxSize 0 means no limit.
  explicit PMsgQueue(PINDEX maxSize = 0);
  // Deletes nothing: messages still queued belong to whoever empties the queue.
  ~PMsgQueue() override;

  // True when the message was added (the queue holds it now); false when the queue is full
  // (the message stays with the caller).
  bool SendMsg(PMessage* message) override;

  // The oldest message, now owned by the caller; NULL when none arrived within the timeout, or
  // when WakeReceiver was called and no message is queued.
  virtual PMessage* ReceiveMsg(const PTimeInterval& timeout);

  // Ends the receive in progress (or else the next one) as if its time were up, unless a
  // message is there to take: lets a receiver wait without a limit and still be stopped.
  void WakeReceiver();

  void SetMaxSize(PINDEX maxSize);
  PINDEX GetMaxSize() const;
  PINDEX GetSize() const;

protected:
  mutable PCriticalSection mutex;
  PQueue<PMessage> list;       // guarded by mutex
  PINDEX maxSize;              // guarded by mutex
  PSyncPoint newMessage;       // signalled once per message added, and by WakeReceiver
  bool wakeRequested = false;  // guarded by mutex
};

// A thread that takes the messages of its own queue one at a time, in queue order, and runs
// each against one fixed target. It sleeps until a message or a stop comes: an idle processor
// never wakes.
class PMsgQueueProcessor : public PThread {
  PCLASSINFO(PMsgQueueProcessor, PThread);

public:
  // Created suspended and not running; the queue holds at most 10000 messages.
  explicit PMsgQueueProcessor(PObject* target);
  // Stops the loop and waits for the thread if the owner has not, then deletes every message
  // still queued, unprocessed, with a trace line each.
  ~PMsgQueueProcessor() override;

  void Main() override;

  // Queues a message for the thread, from any thread; the processor owns it from now on.
  // Returns true when it was queued, false when the queue refused it (it is deleted at once).
  virtual bool PostMsg(PMessage* message);

  // Makes the loop run: resumes the thread, or runs it again after a completed stop. Always true.
  virtual bool Start();

  // Asks the loop to end (a loop waiting for a message ends at once) and waits up to the timeout
  // for the thread. From the processor's own thread it returns true at once and the loop ends
  // after the message in progress.
  virtual bool Stop(const PTimeInterval& timeout);

  // Runs one message against the target; a subclass may do more.
  virtual void ProcessMessage(PMessage* message);

  // The queue; the owner may lower its maximum before starting the thread.
  PMsgQueue& GetQueue() { return queue; }

  bool IsRunning() const { return running.load(); }

protected:
  PMsgQueue queue;
  PObject* target;            // not owned
  std::atomic<bool> running;  // written by Start/Stop on any thread, read by the loop

private:
  // Serialises the loop's decision to end with Start's decision to resume or restart, so that
  // a Start racing with the end of the loop never leaves a stopped thread behind.
  PCriticalSection stateMutex;
  bool loopEnded;  // guarded by stateMutex
};

// The engine-to-window bridge: posts each message pointer to a window; the window thread hands
// it back to ProcessMessage, which runs and deletes it.
class PMsgQueueToMFC : public PMsgQueueBase {
  PCLASSINFO(PMsgQueueToMFC, PMsgQueueBase);

public:
  PMsgQueueToMFC(HWND window, UINT messageId);

  // Posts the message and returns true in every case: the bridge has taken it over either way.
  bool SendMsg(PMessage* message) override;

  // Posts the message to the window (wParam = the message, lParam = 0). Returns false when no
  // window is set or the window is gone; the message is deleted unprocessed then. A message still
  // queued when its window is destroyed is deleted too.
  bool PostMsg(PMessage* message);

  // On the window thread, from the window's handler of the message number: runs the message
  // against the target and deletes it.
  void ProcessMessage(WPARAM wParam, LPARAM lParam, PObject* target);

  // The owner stores its window handle once the window exists; posts may run on other threads.
  void SetWindow(HWND window) { this->window.store(window); }
  HWND GetWindow() const { return window.load(); }
  UINT GetMessageId() const { return messageId; }

protected:
  std::atomic<HWND> window;
  const UINT messageId;
};
