// The header fields of a SIP message, in the order they arrived or were added. Names compare
// without letter case; compact names (RFC 3261 7.3.3) are stored under their full names.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ptlib/pstring.h"

class SIPURL;

class SIPMIMEInfo : public PObject {
  PCLASSINFO(SIPMIMEInfo, PObject);

public:
  // Bounds of a header block read from the network.
  static constexpr size_t MaxFields = 256;

  SIPMIMEInfo() = default;

  PObject* Clone() const override { return new SIPMIMEInfo(*this); }
  // "Name: value\r\n" per field.
  void PrintOn(std::ostream& strm) const override;

  // Reads the header lines of a message (everything between the start line and the blank line,
  // without that blank line). Lines may end in CRLF or LF; a line that starts with a blank
  // continues the one before. False with a reason when a line is malformed, a control byte
  // appears, a single-value header (Call-ID, CSeq, From, To, Max-Forwards, Content-Length,
  // Content-Type) occurs twice, or there are more than MaxFields fields (a Content-Length may
  // come as one more, since a message is printed with one).
  bool Parse(std::string_view block, std::string& error);

  // ---- generic access
  PINDEX GetSize() const { return PINDEX(fields_.size()); }
  PString GetNameAt(PINDEX i) const;
  PString GetValueAt(PINDEX i) const;
  void SetValueAt(PINDEX i, const PString& value);
  BOOL Contains(const PString& name) const { return Find(name.str()) != nullptr; }
  // The stored value of the first field of that name, null when there is none; valid until the
  // fields change.
  const std::string* FindValue(std::string_view name) const;
  // The first entry of GetList(name) (as the typed list getters split the fields) without
  // building the list; false when there is none.
  bool GetFirstListEntry(std::string_view name, std::string_view& entry) const;
  // Value of the first field of that name; dflt when there is none.
  PString Get(const PString& name, const char* dflt = "") const;
  // Values of every field of that name, in order.
  PStringArray GetAll(const PString& name) const;
  // Replaces the first field of that name (removing later ones) or appends a new field.
  void Set(const PString& name, const PString& value);
  // Appends a field even when one of that name exists.
  void Add(const PString& name, const PString& value);
  BOOL Remove(const PString& name);
  // The full form of a compact name, the usual spelling of a known name, else name itself.
  static PString CanonicalName(const PString& name);

  // ---- typed access ("" when absent)
  PString GetCallID() const { return Get("Call-ID"); }
  void SetCallID(const PString& v) { Set("Call-ID", v); }
  PString GetCSeq() const { return Get("CSeq"); }
  void SetCSeq(const PString& v) { Set("CSeq", v); }
  // The number of the CSeq header, 0 when absent or malformed.
  unsigned GetCSeqIndex() const;
  PString GetFrom() const { return Get("From"); }
  void SetFrom(const PString& v) { Set("From", v); }
  PString GetTo() const { return Get("To"); }
  void SetTo(const PString& v) { Set("To", v); }
  PString GetContact() const { return Get("Contact"); }
  void SetContact(const PString& v) { Set("Contact", v); }
  void SetContact(const SIPURL& url);
  PString GetVia() const { return GetList("Via").ToString(", "); }
  void SetVia(const PString& v) { Set("Via", v); }
  PStringList GetViaList() const { return GetList("Via"); }
  void SetViaList(const PStringList& v) { SetList("Via", v); }
  PStringList GetRoute() const { return GetList("Route"); }
  void SetRoute(const PStringList& v) { SetList("Route", v); }
  PStringList GetRecordRoute() const { return GetList("Record-Route"); }
  void SetRecordRoute(const PStringList& v) { SetList("Record-Route", v); }
  PStringList GetContactList() const { return GetList("Contact"); }
  // Expires and Min-Expires in seconds; dflt when absent or not a number; at most 2^32-1.
  unsigned GetExpires(unsigned dflt = UINT_MAX) const { return GetUnsigned("Expires", dflt); }
  void SetExpires(unsigned v) { Set("Expires", PString(v)); }
  unsigned GetMinExpires(unsigned dflt = UINT_MAX) const {
    return GetUnsigned("Min-Expires", dflt);
  }
  void SetMinExpires(unsigned v) { Set("Min-Expires", PString(v)); }
  PString GetEvent() const { return Get("Event"); }
  void SetEvent(const PString& v) { Set("Event", v); }
  PString GetSubscriptionState() const { return Get("Subscription-State"); }
  void SetSubscriptionState(const PString& v) { Set("Subscription-State", v); }
  PString GetUserAgent() const { return Get("User-Agent"); }
  void SetUserAgent(const PString& v) { Set("User-Agent", v); }
  PString GetReferTo() const { return Get("Refer-To"); }
  void SetReferTo(const PString& v) { Set("Refer-To", v); }
  PString GetReferredBy() const { return Get("Referred-By"); }
  void SetReferredBy(const PString& v) { Set("Referred-By", v); }
  PString GetContentType() const { return Get("Content-Type"); }
  void SetContentType(const PString& v) { Set("Content-Type", v); }
  // Content-Length as written; -1 when absent or not a number.
  PINDEX GetContentLength() const;
  void SetContentLength(PINDEX v) { Set("Content-Length", PString(v)); }
  PString GetAllow() const { return Get("Allow"); }
  void SetAllow(const PString& v) { Set("Allow", v); }
  void SetAccept(const PString& v) { Set("Accept", v); }
  PString GetMaxForwards() const { return Get("Max-Forwards"); }
  void SetMaxForwards(unsigned v) { Set("Max-Forwards", PString(v)); }
  PString GetWWWAuthenticate() const { return Get("WWW-Authenticate"); }
  void SetWWWAuthenticate(const PString& v) { Set("WWW-Authenticate", v); }
  PString GetProxyAuthenticate() const { return Get("Proxy-Authenticate"); }
  void SetProxyAuthenticate(const PString& v) { Set("Proxy-Authenticate", v); }
  PString GetAuthorization() const { return Get("Authorization"); }
  void SetAuthorization(const PString& v) { Set("Authorization", v); }
  PString GetProxyAuthorization() const { return Get("Proxy-Authorization"); }
  void SetProxyAuthorization(const PString& v) { Set("Proxy-Authorization", v); }

  // Parameters of a header value: those behind the ">" of a name-addr, else behind its first
  // ";", outside quotes. Names compare without letter case; the value comes without quotes.
  static BOOL HasFieldParameter(const PString& paramName, const PString& fieldValue);
  static PString GetFieldParameter(const PString& paramName, const PString& fieldValue);
  // Replaces the parameter's value or appends ";name=value" (";name" for an empty value).
  static void SetFieldParameter(const PString& paramName, PString& fieldValue,
                                const PString& newValue);

  // Writes every field as "Name: value\r\n"; the Content-Length field, when bodyLength is not
  // negative, shows bodyLength (and is appended when absent).
  void Append(std::string& out, long bodyLength) const;

private:
  struct Field {
    std::string name;
    std::string value;
  };
  const Field* Find(std::string_view name) const;
  PStringList GetList(const char* name) const;
  void SetList(const char* name, const PStringList& list);
  unsigned GetUnsigned(const char* name, unsigned dflt) const;

  std::vector<Field> fields_;
};
