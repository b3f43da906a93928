// URLs in the generic syntax of RFC 3986: scheme "://" [user [":" password] "@"] host [":" port]
// path ["?" query] ["#" fragment]. The parts are kept as written (percent-encoded); a text
// without a scheme takes the default one ("http"), so "www.example.com/x" and
// "localhost:8080/x" name web pages.
//
// Web-service addresses carry passwords and digests in their user part, paths and queries:
// printing a URL masks its password as "****", and the forms for traces (HostPortOnly,
// LocationOnly) leave out the user part and the query.
#pragma once

#include <iosfwd>

#include "ptlib/object.h"
#include "ptlib/pstring.h"

class PURL : public PObject {
  PCLASSINFO(PURL, PObject);

public:
  enum UrlFormat {
    FullURL,       // everything, the password included
    HostPortOnly,  // "scheme://host:port", the port always written
    LocationOnly,  // "scheme://host[:port]/path": no user part, query or fragment
    PathOnly,      // "/path[?query]", what a request line carries
  };

  PURL() = default;
  PURL(const char* text, const char* defaultScheme = "http");
  PURL(const PString& text, const char* defaultScheme = "http");

  // Replaces the URL with the parsed text (leading and trailing blanks ignored). FALSE, and an
  // empty URL, for a text that is empty or has a port that is not a number up to 65535.
  BOOL Parse(const PString& text, const char* defaultScheme = "http");

  BOOL IsEmpty() const { return scheme_.IsEmpty(); }
  PString AsString(UrlFormat format = FullURL) const;

  const PString& GetScheme() const { return scheme_; }  // lower case
  PString GetUserName() const { return UntranslateString(user_); }
  PString GetPassword() const { return UntranslateString(password_); }
  const PString& GetHostName() const { return host_; }
  // The port written in the URL, else the scheme's own (80 for http, 443 for https, else 0).
  WORD GetPort() const;
  const PString& GetPathStr() const { return path_; }  // as written, percent-encoded
  const PString& GetQuery() const { return query_; }   // as written, without the "?"
  const PString& GetFragment() const { return fragment_; }

  // The query's variables, decoded ("+" stands for a blank); a later duplicate wins.
  PStringToString GetQueryVars() const;
  // Replaces the query with the variables in key order, each name and value percent-encoded;
  // no variables: no query.
  void SetQueryVars(const PStringToString& vars);
  void SetQuery(const PString& encodedQuery) { query_ = encodedQuery; }

  // Percent-encodes every byte except the unreserved characters of RFC 3986.
  static PString TranslateString(const PString& text);
  // Decodes "%XX" (and, with plusIsBlank, "+"); a "%" without two hex digits stays as it is.
  static PString UntranslateString(const PString& text, bool plusIsBlank = false);

  Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new PURL(*this); }
  // The full URL with a password shown as "****".
  void PrintOn(std::ostream& strm) const override;

private:
  PString Format(UrlFormat format, bool maskPassword) const;

  PString scheme_;
  bool hasAuthority_ = false;  // "//" followed the scheme
  PString user_;
  PString password_;
  bool hasPassword_ = false;
  PString host_;
  int port_ = 0;  // 0: none written
  PString path_;
  PString query_;
  bool hasQuery_ = false;
  PString fragment_;
  bool hasFragment_ = false;
};
