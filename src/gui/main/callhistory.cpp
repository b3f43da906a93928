/*
 * Files call records into named groups, leaving the group handling to SafeGroups.
 */
#include "gui/main/callhistory.h"

PObject::Comparison CCallRecord::Compare(const PObject& obj) const {
  const auto* other = dynamic_cast<const CCallRecord*>(&obj);
  if (other == nullptr)
    return PObject::Compare(obj);
  // The operands are swapped: 10:00 in other against 9:00 here gives "greater", so this older
  // record sorts after it.
  return other->start.Compare(start);
}

bool CCallHistory::AddRecord(const PString& group, CCallRecord* record) {
  return groups.Add(group, &CCallHistoryGroup::records, record);
}

PSafePtr<CCallHistoryGroup> CCallHistory::GetGroup(const PString& group) const {
  return groups.Find(group);
}

bool CCallHistory::RemoveAll() {
  groups.RemoveAll();
  return true;
}
