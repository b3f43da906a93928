// The calls the user placed, kept in memory by group ("Dialed" is the only group in use). The
// window adds one record for every number dialled and one per recent number at start;
// "cmd:clear-history" empties it. Records, groups and the store are safe objects: a record stays
// valid for whoever holds a safe pointer to it after it was removed.
#pragma once

#include "gui/safegroups.h"
#include "ptlib/pstring.h"
#include "ptlib/ptime.h"
#include "ptlib/safecoll.h"

// One call. Records sort newest first.
class CCallRecord : public PSafeObject {
  PCLASSINFO(CCallRecord, PSafeObject);

public:
  CCallRecord(const PString& name, const PString& number, const PTime& start,
              const PTimeInterval& duration)
      : name(name), number(number), start(start), duration(duration) {}

  // A later start sorts first; equal starts compare equal.
  Comparison Compare(const PObject& obj) const override;

  PString name;
  PString number;
  PTime start;
  PTimeInterval duration;
};

class CCallHistoryGroup : public PSafeObject {
  PCLASSINFO(CCallHistoryGroup, PSafeObject);

public:
  PSafeSortedList<CCallRecord> records;
};

class CCallHistory : public PSafeObject {
  PCLASSINFO(CCallHistory, PSafeObject);

public:
  static constexpr const char* DialedGroup = "Dialed";

  // Takes the record over (it deletes itself once nothing refers to it). False for a null record
  // (with an assertion) or when the group refuses it.
  bool AddRecord(const PString& group, CCallRecord* record);
  // A reference to the group (no lock held on it); null when there is none.
  PSafePtr<CCallHistoryGroup> GetGroup(const PString& group) const;
  // Every group leaves the store; holders of a group or record keep theirs. Always true.
  bool RemoveAll();

private:
  SafeGroups<CCallHistoryGroup> groups;
};
