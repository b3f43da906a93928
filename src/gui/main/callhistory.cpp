#include "gui/main/callhistory.h"

PObject::Comparison CCallRecord::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const CCallRecord*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  return other->start.Compare(start);
}

bool CCallHistory::AddRecord(const PString& group, CCallRecord* record) {
  if (PAssertNULL(record) == nullptr)
    return false;
  record->SetSafeAutoDelete();
  PWriteWaitAndSignal lock(mutex);
  PSafePtr<CCallHistoryGroup> found = GetGroup(group);
  if (found.IsNULL()) {
    auto* made = new CCallHistoryGroup;
    made->SetSafeAutoDelete();
    found = made;
    groups.SetAt(group, made);
  }
  return found->records.Append(record) != P_MAX_INDEX;
}

PSafePtr<CCallHistoryGroup> CCallHistory::GetGroup(const PString& group) const {
  PReadWaitAndSignal lock(mutex);
  return const_cast<PSafeDictionary<PString, CCallHistoryGroup>&>(groups).FindWithLock(
      group, PSafeReference);
}

bool CCallHistory::RemoveAll() {
  PWriteWaitAndSignal lock(mutex);
  groups.RemoveAll();
  return true;
}
