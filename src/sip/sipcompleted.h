// The final answers other than 2xx that call legs gave to INVITEs, kept by the endpoint after the
// leg itself has gone, and the endpoint's own refusals of INVITEs that no leg took: the Completed
// state of RFC 3261's server INVITE transaction (17.2.1).
//
// Over UDP a refusal (486, 603, 487, 302 ...) is written again until its ACK comes: first t1
// after it left, then at intervals doubling up to t2 (timer G), on the program's own retry
// timers ("SIP"/"RetryTimeoutMin" and "RetryTimeoutMax", the settings the 200 OK repeats use).
// The answer is kept for the ACK time-out after it first left (timer H); until then an ACK of it
// is absorbed (it only ends the repeats) and a repeated INVITE of it gets the same answer again,
// never a new call. Over a reliable transport nothing is repeated, but ACK and repeated INVITE
// are still taken.
//
// An answer is known by its Call-ID and CSeq number: a repeated INVITE and the ACK of a non-2xx
// answer carry both unchanged (17.1.1.3), and so does a CANCEL of the INVITE (9.1), which then
// finds its INVITE answered already (9.2).
//
// Closed (the endpoint shuts down) it forgets every answer and keeps none from then on: its timer
// never runs again, so it never reaches the endpoint's members while they are destroyed.
//
// Engine defaults (3 s, 8 s, ACK time-out 16 s): the answer at 0, 3 and 9 s, kept until 16 s.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "opal/transports.h"
#include "ptlib/safecoll.h"
#include "ptlib/timer.h"
#include "sip/sippdu.h"

class SIPCompletedInvites {
public:
  // Lets go of a transport an answer held: the endpoint closes it when no one else uses it.
  using TransportRelease = std::function<void(PSafePtr<OpalTransport>&)>;

  explicit SIPCompletedInvites(TransportRelease release);
  ~SIPCompletedInvites();
  SIPCompletedInvites(const SIPCompletedInvites&) = delete;
  SIPCompletedInvites& operator=(const SIPCompletedInvites&) = delete;

  // Keeps `response`, a final answer above 299 to an INVITE that has just been written on
  // `transport` to `to`. Once closed nothing is kept.
  void Add(const SIP_PDU& response, const PSafePtr<OpalTransport>& transport,
           const OpalTransportAddress& to, const PTimeInterval& t1, const PTimeInterval& t2,
           const PTimeInterval& ackTimeout);
  // An INVITE or ACK that belongs to a kept answer is taken here: TRUE when it was (the INVITE
  // got the answer again, the ACK ended the repeats).
  BOOL OnReceived(const SIP_PDU& request);
  // The To header of the answer kept for the INVITE that `cancel` cancels; FALSE when none is.
  BOOL GetAnswerTo(const SIP_PDU& cancel, PString& to) const;
  // Forgets every answer and takes no more (the endpoint shuts down): nothing is written any
  // more, the transports are let go of, and the timer has stopped when this returns.
  void Close();
  size_t GetSize() const;

private:
  struct Answer {
    SIP_PDU response;
    PSafePtr<OpalTransport> transport;
    OpalTransportAddress to;
    PInt64 interval = 0;  // to the next repeat
    PInt64 maxInterval = 0;
    PInt64 nextRepeat = 0;  // on the process clock; 0: no more repeats
    PInt64 end = 0;
  };
  static void Write(Answer& answer);
  void Release(std::vector<std::shared_ptr<Answer>>& dropped);
  static PString KeyOf(const SIP_PDU& pdu);
  // Aims the timer at the earliest repeat or end of all answers; called with the mutex held.
  void ArmLocked(PInt64 now);
  PDECLARE_NOTIFIER(PTimer, SIPCompletedInvites, OnTimer);

  TransportRelease release;
  mutable std::mutex mutex;
  std::map<PString, std::shared_ptr<Answer>> answers;
  bool closed = false;  // under mutex
  PTimer timer;
};
