#include "ptlibex/msgqueue.h"

#include <memory>
#include <ostream>

#include "ptlib/ptrace.h"

// ---------------------------------------------------------------------------------------------
// PMessage

PMessage::PMessage(const PString& name) : name(name) {}

void PMessage::PrintOn(std::ostream& strm) const {
  strm << "PMessage[" << name << ":" << static_cast<const void*>(this) << "]";
}

// ---------------------------------------------------------------------------------------------
// PMsgQueue

PMsgQueue::PMsgQueue(PINDEX maxSize) : maxSize(maxSize) {
  list.DisallowDeleteObjects();
}

PMsgQueue::~PMsgQueue() = default;

bool PMsgQueue::SendMsg(PMessage* message) {
  if (message == nullptr)
    return false;
  PWaitAndSignal lock(mutex);
  if (maxSize != 0 && list.GetSize() >= maxSize) {
    PTRACE(3, "[PMsgQueue::SendMsg] Queue is full. New message is ignored.");
    return false;
  }
  list.Enqueue(message);
  newMessage.Signal();
  return true;
}

PMessage* PMsgQueue::ReceiveMsg(const PTimeInterval& timeout) {
  for (;;) {
    {
      PWaitAndSignal lock(mutex);
      if (PMessage* message = list.Dequeue())
        return message;
      if (wakeRequested) {
        wakeRequested = false;
        return nullptr;
      }
    }
    // Signals may collapse and a wake-up may find the queue emptied by another receiver: the
    // head is always tried again, and each empty find waits the full timeout again.
    if (!newMessage.Wait(timeout))
      return nullptr;
  }
}

void PMsgQueue::WakeReceiver() {
  PWaitAndSignal lock(mutex);
  wakeRequested = true;
  newMessage.Signal();
}

void PMsgQueue::SetMaxSize(PINDEX size) {
  PWaitAndSignal lock(mutex);
  maxSize = size;
}

PINDEX PMsgQueue::GetMaxSize() const {
  PWaitAndSignal lock(mutex);
  return maxSize;
}

PINDEX PMsgQueue::GetSize() const {
  PWaitAndSignal lock(mutex);
  return list.GetSize();
}

// ---------------------------------------------------------------------------------------------
// PMsgQueueProcessor

PMsgQueueProcessor::PMsgQueueProcessor(PObject* target)
    : PThread(1024, NoAutoDeleteThread, NormalPriority, "PMsgQueueProcessor"), queue(10000),
      target(target), running(false), loopEnded(false) {}

PMsgQueueProcessor::~PMsgQueueProcessor() {
  Stop(0);
  // The owner is meant to stop the thread with a real wait first. If it did not, the loop must
  // not outlive the queue and the target it is using: wait for it here.
  if (PThread::Current() != this && !IsSuspended() && !IsTerminated())
    WaitForTermination();

  while (PMessage* message = queue.ReceiveMsg(0)) {
    PTRACE(3, "[PMsgQueueProcessor destructor] Deleting message without processing:" << *message);
    delete message;
  }
}

void PMsgQueueProcessor::Main() {
  for (;;) {
    while (running.load()) {
      // Stop wakes the wait: nothing else needs the loop to look up.
      std::unique_ptr<PMessage> message(queue.ReceiveMsg(PMaxTimeInterval));
      if (message)
        ProcessMessage(message.get());
    }
    PWaitAndSignal lock(stateMutex);
    if (!running.load()) {
      loopEnded = true;
      return;  // messages still queued stay in the queue
    }
    // A Start came in after the loop saw the stop: carry on.
  }
}

bool PMsgQueueProcessor::PostMsg(PMessage* message) {
  if (message == nullptr)
    return false;
  PTRACE(5, "[PMsgQueueProcessor::PostMsg] New message: " << *message);
  if (!running.load())
    PTRACE(5, "[PMsgQueueProcessor::PostMsg] Warning! MsgQueueProcessor is suspended!");
  if (queue.SendMsg(message))
    return true;
  PTRACE(3, "[PMsgQueueProcessor::PostMsg] Warning! Cannot put message in the queue. Message will "
            "be deleted without processing!");
  delete message;
  return false;
}

bool PMsgQueueProcessor::Start() {
  PWaitAndSignal lock(stateMutex);
  running = true;
  if (loopEnded) {
    // The loop has returned (or is returning) from Main: run the thread again.
    WaitForTermination();
    loopEnded = false;
    Restart();
  } else {
    Resume();  // also the first start of a thread created suspended
  }
  return true;
}

bool PMsgQueueProcessor::Stop(const PTimeInterval& timeout) {
  running = false;
  if (PThread::Current() == this)
    return true;
  queue.WakeReceiver();
  return WaitForTermination(timeout) != FALSE;
}

void PMsgQueueProcessor::ProcessMessage(PMessage* message) {
  message->Process(target);
}

// ---------------------------------------------------------------------------------------------
// PMsgQueueToMFC

namespace {

// A bridge message that never reached its window (the window was destroyed with it queued).
void DisposeUndelivered(UINT, WPARAM wParam, LPARAM) {
  delete reinterpret_cast<PMessage*>(wParam);
}

}  // namespace

PMsgQueueToMFC::PMsgQueueToMFC(HWND window, UINT messageId)
    : window(window), messageId(messageId) {}

bool PMsgQueueToMFC::SendMsg(PMessage* message) {
  PostMsg(message);
  return true;
}

bool PMsgQueueToMFC::PostMsg(PMessage* message) {
  if (message == nullptr)
    return false;
  HWND target = window.load();
  if (target != nullptr &&
      PostMessage(target, messageId, reinterpret_cast<WPARAM>(message), 0, &DisposeUndelivered))
    return true;
  delete message;
  return false;
}

void PMsgQueueToMFC::ProcessMessage(WPARAM wParam, LPARAM, PObject* target) {
  if (wParam == 0) {
    PTRACE(1, "[PMsgQueueToMFC::ProcessMessage] Error: Received message is not PMessage");
    return;
  }
  std::unique_ptr<PMessage> message(reinterpret_cast<PMessage*>(wParam));
  message->Process(target);
}
