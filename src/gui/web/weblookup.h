// The web look-up that the balance, rate and nonce threads share: where to ask (parsed from a
// server entry or an address template), one GET of the page, and the scan of the answer.
//
// Request: "http[s]://host:port" followed by the page. The host must be a plain name or an IPv4
// address (letters, digits, ".", "-", "_") and the page must hold no control character, or the
// pass ends as an error: a password or number expanded into the address must never split the
// request or change where it goes. Blanks, "#" and bytes above 127 in the page are
// percent-encoded. Only a 2xx answer is scanned; any other status ends the pass as an error.
// The body is kept as bytes.
//
// Scan (pattern letter case ignored, ASCII only):
//   1. an empty body has no value;
//   2. with a pattern, the text after its first occurrence (none: no value);
//   3. white space trimmed, then leading markup skipped: while the text starts with "<" and a
//      ">" follows, everything up to that ">" goes and the rest is trimmed again;
//   4. by kind:
//      balance  from the first of "-0123456789": with a pattern, the text before it (trimmed)
//               is the currency prefix; every "," is then removed (a thousands separator, so
//               "12,50" reads 1250); the leading number is the balance;
//      rate     the leading number (commas stay);
//      nonce    from the first hexadecimal digit the run of hexadecimal digits, possibly empty
//               (no digit at all gives the empty nonce, which still counts as found).
// Numbers: optional sign, digits, optional "." and digits, optional exponent, read the same in
// every locale. Text that does not begin with such a number ("N/A", "$0.05", "inf", "nan",
// "0x1f") has no value, and neither has one too large for a double; one too small reads 0.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "ptlib/pstring.h"
#include "ptlib/ptime.h"

enum class ScanKind { Balance, Rate, Nonce };

struct ScanResult {
  bool found = false;
  double number = 0;  // balance or rate
  PString prefix;     // balance: the currency text before the number
  PString nonce;
};

ScanResult ScanWebResponse(std::string_view body, std::string_view pattern, ScanKind kind);

// The number at the start of the text (see above); false when there is none.
bool ReadLeadingNumber(std::string_view text, double& number);

// Where one request goes.
struct WebTarget {
  PString host;
  WORD port = 80;
  bool secure = false;
  PString page;
};

// A "BalanceServer" entry: [scheme "://"] host [":" port]. "https://" (as written, lower case)
// means TLS on port 443; a port is the digits after ":" up to another character, kept to 16
// bits; 0 becomes 80, and 443 means TLS. The page is left empty.
WebTarget ParseBalanceServer(const PString& entry);

// A rate or nonce address: [scheme "://"] host [":" port] "/" page. As above, except that an
// explicit port 443 leaves TLS off. Without a "/" after the host, the host stays empty.
WebTarget ParseLookupUrl(const PString& url);

// "{NUMBER}" of the rate address: every byte but letters, digits and "-._~" percent-encoded.
PString EncodeNumberForUrl(const PString& number);

// The request URL of a target; empty, with the reason, when the host or page is unsafe.
PString BuildLookupUrl(const WebTarget& target, PString& reason);

// "Basic " and the Base64 of "login:password" (one byte per character).
PString BasicAuthorization(const PString& login, const PString& password);

struct WebLookupLimits {
  PTimeInterval connectTimeout{0, 10};
  PTimeInterval requestTimeout{0, 30};
};

// One GET of the target's page with a new client. authorization, when not empty, is the value
// of an Authorization header. True with the body of a 2xx answer; otherwise false with the
// reason (which names neither page nor header). shouldAbort is asked about once a second while
// the request runs.
bool FetchWebPage(const WebTarget& target, const PString& authorization,
                  const WebLookupLimits& limits, const std::function<bool()>& shouldAbort,
                  std::string& body, PString& reason);
