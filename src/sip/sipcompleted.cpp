#include "sip/sipcompleted.h"

#include <algorithm>
#include <vector>

#include "ptlib/ptrace.h"

namespace {
// The next repeat of an answer that repeats no more (acknowledged, or sent reliably).
constexpr PInt64 kNoRepeat = 0;
}  // namespace

SIPCompletedInvites::SIPCompletedInvites(TransportRelease release) : release(std::move(release)) {
  timer.SetNotifier(PCREATE_NOTIFIER(OnTimer));
}

SIPCompletedInvites::~SIPCompletedInvites() {
  timer.Stop(TRUE);
}

PString SIPCompletedInvites::KeyOf(const SIP_PDU& pdu) {
  const SIPMIMEInfo& mime = pdu.GetMIME();
  return mime.GetCallID() + " " + PString(mime.GetCSeqIndex());
}

void SIPCompletedInvites::Add(const SIP_PDU& response, const PSafePtr<OpalTransport>& transport,
                              const OpalTransportAddress& to, const PTimeInterval& t1,
                              const PTimeInterval& t2, const PTimeInterval& ackTimeout) {
  auto answer = std::make_shared<Answer>();
  answer->response = response;
  answer->transport = transport;
  answer->to = to;
  const PInt64 now = PClock::TickMilliseconds();
  answer->interval = std::max<PInt64>(1, t1.GetMilliSeconds());
  answer->maxInterval = std::max(answer->interval, t2.GetMilliSeconds());
  const bool repeats = !transport.IsNULL() && !transport->IsReliable();
  answer->nextRepeat = repeats ? now + answer->interval : kNoRepeat;
  answer->end = now + std::max<PInt64>(1, ackTimeout.GetMilliSeconds());

  std::lock_guard<std::mutex> lock(mutex);
  if (closed) {
    PTRACE(4, "SIP\tAnswer " << response.GetStatusCode() << " to " << response.GetMIME().GetCallID()
                             << " not kept: shutting down");
    return;
  }
  answers[KeyOf(response)] = answer;
  ArmLocked(now);
}

BOOL SIPCompletedInvites::OnReceived(const SIP_PDU& request) {
  const SIP_PDU::Methods method = request.GetMethod();
  if (method != SIP_PDU::Method_INVITE && method != SIP_PDU::Method_ACK)
    return FALSE;
  std::shared_ptr<Answer> answer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = answers.find(KeyOf(request));
    if (it == answers.end())
      return FALSE;
    answer = it->second;
    if (method == SIP_PDU::Method_ACK) {
      PTRACE(3, "SIP\tACK for " << answer->response.GetStatusCode() << " to "
                                << request.GetMIME().GetCallID() << ": repeats end");
      answer->nextRepeat = kNoRepeat;
      return TRUE;
    }
  }
  PTRACE(2, "SIP\tRepeated INVITE " << request.GetMIME().GetCallID() << " answered "
                                    << answer->response.GetStatusCode() << " again");
  Write(*answer);
  return TRUE;
}

BOOL SIPCompletedInvites::GetAnswerTo(const SIP_PDU& cancel, PString& to) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = answers.find(KeyOf(cancel));
  if (it == answers.end())
    return FALSE;
  to = it->second->response.GetMIME().GetTo();
  return TRUE;
}

void SIPCompletedInvites::Write(Answer& answer) {
  if (answer.transport.IsNULL())
    return;
  SIP_PDU copy(answer.response);
  if (!copy.WriteTo(*answer.transport, answer.to, copy.GetReceivedLocalAddress()))
    PTRACE(2, "SIP\tCould not repeat " << copy.GetStatusCode() << " to " << answer.to);
}

void SIPCompletedInvites::Close() {
  std::vector<std::shared_ptr<Answer>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    for (auto& [key, answer] : answers)
      dropped.push_back(answer);
    answers.clear();
  }
  timer.Stop(TRUE);
  Release(dropped);
}

void SIPCompletedInvites::Release(std::vector<std::shared_ptr<Answer>>& dropped) {
  for (auto& answer : dropped) {
    PSafePtr<OpalTransport> transport = answer->transport;
    answer.reset();
    if (!transport.IsNULL() && release)
      release(transport);
  }
  dropped.clear();
}

size_t SIPCompletedInvites::GetSize() const {
  std::lock_guard<std::mutex> lock(mutex);
  return answers.size();
}

void SIPCompletedInvites::ArmLocked(PInt64 now) {
  PInt64 earliest = 0;
  for (const auto& [key, answer] : answers) {
    PInt64 due = answer->end;
    if (answer->nextRepeat != kNoRepeat)
      due = std::min(due, answer->nextRepeat);
    if (earliest == 0 || due < earliest)
      earliest = due;
  }
  if (earliest == 0 || closed)
    timer.Stop(FALSE);
  else
    timer = PTimeInterval(std::max<PInt64>(1, earliest - now));
}

void SIPCompletedInvites::OnTimer(PTimer&, INT) {
  std::vector<std::shared_ptr<Answer>> due;
  std::vector<std::shared_ptr<Answer>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const PInt64 now = PClock::TickMilliseconds();
    for (auto it = answers.begin(); it != answers.end();) {
      Answer& answer = *it->second;
      if (answer.end <= now) {
        PTRACE(3, "SIP\tNo ACK for " << answer.response.GetStatusCode() << " to "
                                     << answer.response.GetMIME().GetCallID() << ": dropped");
        dropped.push_back(it->second);
        it = answers.erase(it);
        continue;
      }
      if (answer.nextRepeat != kNoRepeat && answer.nextRepeat <= now) {
        due.push_back(it->second);
        answer.interval = std::min(answer.interval * 2, answer.maxInterval);
        answer.nextRepeat = now + answer.interval;
      }
      ++it;
    }
    ArmLocked(now);
  }
  for (auto& answer : due) {
    PTRACE(3, "SIP\tRepeating " << answer->response.GetStatusCode() << " to "
                                << answer->response.GetMIME().GetCallID());
    Write(*answer);
  }
  Release(dropped);
}
