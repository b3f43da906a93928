// The call leg's PDU queue and its one handler thread ("SIP Handler:%x"): every message of the
// leg is handled there, one at a time, in the order the readers queued them.
//
// The thread holds a reference to the leg from its start to its end. Release stops it with a
// bounded wait (10 s); a thread frozen in a handler stays referenced and the destructor tries
// again. The handler thread never waits for itself: when the leg's last reference goes on it
// (the destructor runs there) or its own handler stops it, the thread object is handed to
// itself and goes when its body returns.
#include "ptlib/ptrace.h"
#include "sip/sipcon.h"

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

  if (PThread::Current() == pduHandler) {
    // Waiting here would wait for ourselves: the thread object goes with the thread.
    if (!pduHandler->SetAutoDelete(PThread::AutoDeleteThread))
      PTRACE(1, "SIP\tPduHandler thread ended while stopping itself");
    pduHandler = nullptr;
    return;
  }

  if (!pduHandler->WaitForTermination(10000)) {
    PAssertAlways("SIP\tPduHandler thread not terminated.");
    PTRACE(3, "SIP\tPduHandler thread freezed " << *this);
    return;
  }
  delete pduHandler;
  pduHandler = nullptr;
  PTRACE(3, "SIP\tPduHandler thread terminated for " << *this);
}
