// Checks and choices the setup pages share: address lists typed by the user, account texts,
// picking a stored device in a list, and the reason a page gives for a refused write.
#pragma once

#include <QStringList>
#include <optional>

#include "ptlib/pstring.h"

class QString;

namespace setupvalues {

// The entries of a ";"-separated address list, each trimmed, empty ones dropped.
PStringArray SplitAddressList(const PString& list);
// "host" or "host:port": a DNS name or a dotted IPv4 address, the port 1-65535.
bool IsHostAndPort(const PString& entry);
// The first entry of the list that is not a host with an optional port.
std::optional<PString> FindBadAddress(const PString& list);

// The message for an address list field whose entry `bad` is wrong; the field's name first.
PString BadAddressText(const PString& field, const PString& bad);
// The message for a login or password field holding a control character.
PString ControlCharacterText(const PString& field);
bool HasControlCharacter(const QString& text);

// The list entry for a stored device name: the entry equal to it (case-blind), else the first
// entry that begins with it, else -1.
int FindDeviceEntry(const QStringList& entries, const PString& device);

// Sets `reason` for a setting the store refused to write; false, for `return Refused(...)`.
bool Refused(PString& reason, const char* key);

}  // namespace setupvalues
