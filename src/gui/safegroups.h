// Named groups of safe objects, each group made when its first entry comes, as the call history
// and the contacts keep them. Entries, groups and the store are safe objects: an entry or group
// stays valid for whoever holds a safe pointer to it after it left the store.
#pragma once

#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"

template <class Group>
class SafeGroups {
public:
  // Takes the entry over (it deletes itself once nothing refers to it) and appends it to the
  // group's list. False for a null entry (with an assertion) or when the list refuses it.
  template <class List, class Entry>
  bool Add(const PString& name, List Group::*list, Entry* entry) {
    if (PAssertNULL(entry) == nullptr)
      return false;
    entry->SetSafeAutoDelete();
    PWriteWaitAndSignal lock(mutex);
    PSafePtr<Group> found = Find(name);
    if (found.IsNULL()) {
      auto* made = new Group;
      made->SetSafeAutoDelete();
      found = made;
      groups.SetAt(name, made);
    }
    return ((*found).*list).Append(entry) != P_MAX_INDEX;
  }

  // A reference to the group (no lock held on it); null when there is none.
  PSafePtr<Group> Find(const PString& name) const {
    PReadWaitAndSignal lock(mutex);
    return const_cast<PSafeDictionary<PString, Group>&>(groups).FindWithLock(name, PSafeReference);
  }

  // Every group leaves the store; holders of a group or entry keep theirs.
  void RemoveAll() {
    PWriteWaitAndSignal lock(mutex);
    groups.RemoveAll();
  }

private:
  mutable PReadWriteMutex mutex;
  PSafeDictionary<PString, Group> groups;
};
