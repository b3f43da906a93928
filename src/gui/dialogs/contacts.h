// The quick-dial entries of the settings section "SpeedDial", kept in memory in group
// "Contacts" in the order the section lists them. Rebuilt at start and after the entries were
// edited; safe objects as the call history's.
#pragma once

#include "gui/safegroups.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"

class PConfig;

class CContact : public PSafeObject {
  PCLASSINFO(CContact, PSafeObject);

public:
  CContact(const PString& name, const PString& number) : name(name), number(number) {}

  PString name;  // the quick-dial title
  PString number;
};

class CContactsGroup : public PSafeObject {
  PCLASSINFO(CContactsGroup, PSafeObject);

public:
  PSafeList<CContact> contacts;  // in insertion order
};

class CContactsList : public PSafeObject {
  PCLASSINFO(CContactsList, PSafeObject);

public:
  static constexpr const char* ContactsGroup = "Contacts";

  // Takes the contact over; false for a null contact (with an assertion) or a refused one.
  bool AddContact(const PString& group, CContact* contact);
  PSafePtr<CContactsGroup> GetGroup(const PString& group) const;
  bool RemoveAll();

private:
  SafeGroups<CContactsGroup> groups;
};

// Empties the list and fills group "Contacts" from section "SpeedDial" of store, one contact per
// key (title = key, number = value) in the order listed. A value that is not text or holds
// control characters is skipped with a level-2 trace.
void LoadContactsFrom(CContactsList& list, const PConfig& store);
