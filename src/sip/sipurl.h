// SIP and SIPS URLs (RFC 3261 19.1) with an optional display name and the parameters that
// follow a name-addr in a header ("field parameters", e.g. ";tag=" behind the ">").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "opal/transportaddr.h"
#include "ptlib/pstring.h"

class SIPURL : public PObject {
  PCLASSINFO(SIPURL, PObject);

public:
  SIPURL() = default;
  // Parses; a text without a scheme of its own gets defaultScheme ("sip" when NULL).
  SIPURL(const char* str, const char* defaultScheme = nullptr);
  SIPURL(const PString& str, const char* defaultScheme = nullptr);
  // "sip:<name>@<host of address>[:port]": name may already hold "@host" (then the address only
  // gives the port); port 0 takes the address's port.
  SIPURL(const PString& name, const OpalTransportAddress& address, WORD port = 0);
  SIPURL(const char* name, const OpalTransportAddress& address, WORD port = 0)
      : SIPURL(PString(name), address, port) {}

  // Accepts "display <uri>;params", "<uri>;params" and a bare "uri;params". FALSE (and an empty
  // URL) when the text is malformed.
  BOOL Parse(const char* str, const char* defaultScheme = nullptr);

  BOOL IsEmpty() const { return scheme_.empty(); }

  // Equality as RFC 3261 19.1.4 compares URIs; unequal URLs are ordered by their text.
  Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new SIPURL(*this); }
  // The quoted form, with "****" in place of a password.
  void PrintOn(std::ostream& strm) const override;

  // The URI alone: "sip:user@host:port;params?headers". A password is never written out: it is
  // only available through GetPassword (RFC 3261 19.1.1 advises against passwords in URIs).
  PString AsString() const;
  // "\"display\" <uri>;field-params", or "<uri>;field-params" without a display name.
  PString AsQuotedString() const;

  PString GetScheme() const { return PString(scheme_); }
  void SetScheme(const PString& s) { scheme_ = s.str(); }
  PString GetDisplayName() const { return PString(display_); }
  void SetDisplayName(const PString& s) { display_ = s.str(); }
  PString GetUserName() const { return PString(user_); }
  void SetUserName(const PString& s) { user_ = s.str(); }
  PString GetPassword() const { return PString(password_); }
  void SetPassword(const PString& s) { password_ = s.str(); }
  PString GetHostName() const { return PString(host_); }
  void SetHostName(const PString& s) { host_ = s.str(); }
  WORD GetPort() const { return port_; }  // 0: not given
  void SetPort(WORD port) { port_ = port; }
  PString GetHeaders() const { return PString(headers_); }  // the text after "?"
  void SetHeaders(const PString& s) { headers_ = s.str(); }

  // Parameters, names compared without letter case. Get/Has look at the URI's own parameters
  // first, then at the field parameters. "lr" and other flags have an empty value.
  BOOL HasParameter(const PString& name) const;
  PString GetParameter(const PString& name) const;
  // Replaces the parameter where it is; a new "tag", "expires" or "q" becomes a field parameter,
  // any other a URI parameter.
  void SetParameter(const PString& name, const PString& value = PString());
  void RemoveParameter(const PString& name);
  PStringToString GetParamVars() const;       // URI parameters
  PStringToString GetFieldParamVars() const;  // parameters behind the ">"

  // Where requests for this URL go: "<transport>$<maddr or host>:<port>", transport from the
  // "transport" parameter (default udp), port 5060 (5061 for sips) when not given.
  OpalTransportAddress GetHostAddress() const;

  // Makes the URL fit for a Request-URI (RFC 3261 12.2.1.1 / 19.1.1): drops the display name,
  // the field parameters, the headers and the parameters tag, expires, q and method.
  void AdjustForRequestURI();

  using Params = std::vector<std::pair<std::string, std::string>>;

private:
  bool ParseURI(std::string_view uri, const char* defaultScheme);
  void AppendURI(std::string& out, bool maskPassword) const;
  void AppendQuoted(std::string& out, bool maskPassword) const;

  std::string display_;
  std::string scheme_;
  std::string user_;      // unescaped
  std::string password_;  // unescaped
  std::string host_;      // IPv6 literals keep their brackets
  WORD port_ = 0;
  Params params_;
  Params fieldParams_;
  std::string headers_;
};
