/*
 * Judges text typed into settings pages and builds the messages shown when it fails.
 * FindBadAddress splits a list, passes each entry to IsHostAndPort, which leaves the part before
 * the colon to IsHost, and returns the first failure for BadAddressText to quote. The functions
 * share no state.
 */
#include "gui/setup/setupvalues.h"

#include <QString>
#include <string>
#include <vector>

#include "gui/dialogtext.h"

namespace setupvalues {

// Trimming comes before the empty test, so " a ; ;b:5060" gives "a" and "b:5060".
PStringArray SplitAddressList(const PString& list) {
  PStringArray entries;
  for (const PString& entry : list.Tokenise(";")) {
    const PString trimmed = entry.Trim();
    if (!trimmed.IsEmpty())
      entries.AppendString(trimmed);
  }
  return entries;
}

namespace {

// Signs, spaces and empty text fail, so a caller that also limits the length can use std::stoi
// without it throwing.
bool IsDigits(const std::string& text) {
  if (text.empty())
    return false;
  for (char c : text)
    if (c < '0' || c > '9')
      return false;
  return true;
}

bool IsDnsLabel(const std::string& label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-')
      return false;
  }
  return true;
}

// A name whose labels are all numbers is read as an IPv4 address, and must be a whole one.
bool IsHost(const std::string& host) {
  if (host.empty() || host.size() > 253)
    return false;
  std::vector<std::string> labels;
  size_t start = 0;
  // Empty pieces are kept: "a..b" gives "a", "" and "b", and IsDnsLabel then refuses the empty
  // one, as it does for a dot at the end.
  for (;;) {
    const size_t dot = host.find('.', start);
    labels.push_back(
        host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  bool numeric = true;
  for (const std::string& label : labels)
    numeric = numeric && IsDigits(label);
  if (numeric) {
    if (labels.size() != 4)
      return false;
    // The length test runs first, so std::stoi sees three digits at most.
    for (const std::string& label : labels)
      if (label.size() > 3 || std::stoi(label) > 255)
        return false;
    return true;
  }
  for (const std::string& label : labels)
    if (!IsDnsLabel(label))
      return false;
  return true;
}

}  // namespace

// The first colon splits the entry. A second one stays in the port and fails IsDigits, so IPv6
// addresses are refused, as is "host:" with its empty port.
bool IsHostAndPort(const PString& entry) {
  const std::string& text = entry.str();
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    return IsHost(text);
  const std::string port = text.substr(colon + 1);
  if (!IsDigits(port) || port.size() > 5)
    return false;
  const int number = std::stoi(port);
  return number >= 1 && number <= 65535 && IsHost(text.substr(0, colon));
}

// A list without entries has no bad one, so a caller that needs an address must test for that
// itself.
std::optional<PString> FindBadAddress(const PString& list) {
  for (const PString& entry : SplitAddressList(list))
    if (!IsHostAndPort(entry))
      return entry;
  return std::nullopt;
}

PString BadAddressText(const PString& field, const PString& bad) {
  return field + ": \"" + bad +
         "\" is not a host name or IPv4 address with an optional port (1-65535).";
}

PString ControlCharacterText(const PString& field) {
  return field + " may not hold control characters.";
}

bool HasControlCharacter(const QString& text) {
  return dialogtext::HasControlCharacter(text);
}

// Two passes let an equal entry win over an earlier longer one: for "Mic" in {"Mic 2", "Mic"} the
// result is 1, not 0.
int FindDeviceEntry(const QStringList& entries, const PString& device) {
  const QString name = dialogtext::ToQt(device);
  for (int i = 0; i < entries.size(); ++i)
    if (entries[i].compare(name, Qt::CaseInsensitive) == 0)
      return i;
  for (int i = 0; i < entries.size(); ++i)
    if (entries[i].startsWith(name, Qt::CaseInsensitive))
      return i;
  return -1;
}

bool Refused(PString& reason, const char* key) {
  reason = PString("the settings store refused to write ") + key + ".";
  return false;
}

}  // namespace setupvalues
