/*
 * Turns the stored quick-dial section into contact objects in memory. LoadContactsFrom empties the
 * list, walks the section's keys in order and passes each accepted pair to AddContact, which files
 * it in the shared groups container.
 */
#include "gui/dialogs/contacts.h"

#include "gui/utf8.h"
#include "platform/registry.h"
#include "ptlib/config.h"
#include "ptlib/ptrace.h"

bool CContactsList::AddContact(const PString& group, CContact* contact) {
  return groups.Add(group, &CContactsGroup::contacts, contact);
}

PSafePtr<CContactsGroup> CContactsList::GetGroup(const PString& group) const {
  return groups.Find(group);
}

bool CContactsList::RemoveAll() {
  groups.RemoveAll();
  return true;
}

void LoadContactsFrom(CContactsList& list, const PConfig& store) {
  static const char* const section = "SpeedDial";
  list.RemoveAll();
  const PStringArray keys = store.GetKeys(section);
  for (PINDEX i = 0; i < keys.GetSize(); ++i) {
    talvox::platform::RegistryValue value;
    // A failed read and a value of another type end alike: this key is traced and skipped, and the
    // loop goes on.
    if (!store.GetValue(section, keys[i], value) ||
        value.type != talvox::platform::RegistryValue::Type::String) {
      PTRACE(2, "Main\tQuick-dial entry " << keys[i] << " is not text, skipped");
      continue;
    }
    if (utf8::HasControlCharacter(value.text) || utf8::HasControlCharacter(keys[i].str())) {
      PTRACE(2, "Main\tQuick-dial entry " << keys[i] << " holds control characters, skipped");
      continue;
    }
    // Ownership passes with the pointer, so a refused contact is not deleted here.
    list.AddContact(CContactsList::ContactsGroup, new CContact(keys[i], PString(value.text)));
  }
}
