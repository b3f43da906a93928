// The call leg's PDU queue and its one handler thread ("SIP Handler:%x"): every message of the
// leg is handled there, one at a time, in the order the readers queued them.
//
// The thread holds a reference to the leg from its start to its end. Release stops it with a
// bounded wait (10 s); a thread frozen in a handler is let go of and left to delete itself when
// it returns: it keeps the leg until then, so the leg's last reference goes on it. The handler
// thread never waits for itself: when its own handler stops it, the thread object is handed to
// itself and goes when its body returns.
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"

namespace {
// How long stopping the handler waits for a message it is still handling.
constexpr PInt64 kHandlerStopWaitMs = 10000;
}  // namespace

void SIPConnection::QueuePDU(SIP_PDU* pdu) {
  if (!PAssert(pdu != nullptr, PNullPointerReference))
    return;

  if (GetPhase() >= ReleasedPhase) {
    if (pdu->GetMethod() == SIP_PDU::NumMethods) {
      PTRACE(4, "SIP\tProcessing PDU: " << *pdu);
      OnReceivedPDU(*pdu);
    } else {
      PTRACE(4, "SIP\tIgnoring PDU: " << *pdu);
    }
    return;
  }

  PTRACE(4, "SIP\tQueueing PDU: " << *pdu);
  pduQueue.Enqueue(pdu);
  pduSemaphore.Signal();

  PWaitAndSignal lock(pduHandlerMutex);
  if (pduHandler == nullptr) {
    // The thread's own reference; none is taken (and no thread started) for a leg on its way
    // out.
    if (SafeReference())
      StartPDUHandler();
  }
}

void SIPConnection::StartPDUHandler() {
  PWaitAndSignal lock(pduHandlerMutex);
  if (pduHandler != nullptr)
    return;
  PTRACE(3, "SIP\tCreating PduHandler thread for " << *this << "...");
  pduHandler =
      PThread::Create(PCREATE_NOTIFIER(HandlePDUsThreadMain), 0, PThread::NoAutoDeleteThread,
                      PThread::NormalPriority, "SIP Handler:%x", 65536);
}

PThread* SIPConnection::GetPDUHandler() const {
  PWaitAndSignal lock(const_cast<PCriticalSection&>(pduHandlerMutex));
  return pduHandler;
}

void SIPConnection::HandlePDUsThreadMain(PThread&, INT) {
  PTRACE(2, "SIP\tPDU handler thread started.");
  while (GetPhase() != ReleasedPhase) {
    PTRACE(4, "SIP\tAwaiting next PDU.");
    pduSemaphore.Wait();
    if (!LockReadOnly())
      break;
    PSafePtr<SIP_PDU> pdu = pduQueue.Dequeue(PSafeReference);
    if (!pdu.IsNULL())
      OnReceivedPDU(*pdu);
    UnlockReadOnly();
  }
  PTRACE(2, "SIP\tPDU handler thread finished.");
  // May delete the leg, whose destructor then runs here.
  SafeDereference();
}

void SIPConnection::StopPDUHandler() {
  PWaitAndSignal lock(pduHandlerMutex);
  if (pduHandler == nullptr)
    return;
  PTRACE(3, "SIP\tTerminating PduHandler thread for " << *this << "...");
  pduSemaphore.Signal();

  // The thread holds its own reference to the leg (taken when it was started) until its last
  // statement, so a handler frozen past the wait is left to end on its own; the leg then goes
  // on that thread when it lets go, and the thread object with it.
  PThreadStop stop;
  stop.wait = PTimeInterval(kHandlerStopWaitMs);
  stop.what = "SIP PduHandler thread";
  switch (stop.Release(pduHandler)) {
    case PThreadStop::Ended: PTRACE(3, "SIP\tPduHandler thread terminated for " << *this); break;
    case PThreadStop::LeftRunning:
      PAssertAlways("SIP\tPduHandler thread not terminated.");
      PTRACE(3, "SIP\tPduHandler thread freezed " << *this);
      break;
    default: break;
  }
}
