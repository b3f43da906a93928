/*
 * Turns a server entry or address into a target, fetches its page with one GET and scans the
 * answer for a number or a run of hexadecimal digits. ParseBalanceServer or ParseLookupUrl fills
 * the target, FetchWebPage has BuildLookupUrl check and encode it before anything is sent, and
 * ScanWebResponse reads the body that comes back. Apart from one cached locale, the functions keep
 * no state between calls.
 */
#include "gui/web/weblookup.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "engine/settings.h"
#include "ptlib/httpclient.h"
#include "ptlib/url.h"

namespace {

constexpr char kSpaces[] = " \t\n\r\v\f";
constexpr char kHexDigits[] = "1234567890abcdefABCDEF";

char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view TrimSpaces(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(kSpaces);
  if (begin == std::string_view::npos)
    return std::string_view();
  return text.substr(begin, text.find_last_not_of(kSpaces) - begin + 1);
}

// Where the text after the first occurrence of the pattern starts (letter case ignored for
// ASCII); npos when the pattern is not there.
std::size_t AfterPattern(std::string_view text, std::string_view pattern) {
  const auto same = [](char a, char b) { return LowerAscii(a) == LowerAscii(b); };
  // The searcher needs characters that compare equal to hash equal, so the hash folds case just as
  // the comparison does; otherwise a match that differs in case could be skipped.
  const auto hash = [](char c) { return std::hash<char>()(LowerAscii(c)); };
  const std::boyer_moore_horspool_searcher searcher(pattern.begin(), pattern.end(), hash, same);
  const auto found = std::search(text.begin(), text.end(), searcher);
  if (found == text.end())
    return std::string_view::npos;
  return std::size_t(found - text.begin()) + pattern.size();
}

std::string_view SkipMarkup(std::string_view text) {
  text = TrimSpaces(text);
  while (!text.empty() && text.front() == '<') {
    // A "<" without a closing ">" ends the loop and stays in the text; "<b><i> 12</i>" becomes
    // "12</i>".
    const std::size_t close = text.find('>', 1);
    if (close == std::string_view::npos)
      break;
    text = TrimSpaces(text.substr(close + 1));
  }
  return text;
}

// strtod in the "C" locale, whatever the process's locale is.
double ReadCLocale(const std::string& text) {
  // Made once on the first call and kept for the life of the process; initialising a local static
  // is thread-safe, so several look-up threads may arrive together.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c);
}

bool IsPlainHost(const PString& host) {
  if (host.IsEmpty())
    return false;
  for (char c : host.str())
    if (!(IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  return true;
}

}  // namespace

// Measures the longest prefix that is a valid number and converts only that, so strtod never sees
// words like "inf". For "12.5e3abc" the prefix is "12.5e3" and the number 12500. On false, number
// keeps its old value.
bool ReadLeadingNumber(std::string_view text, double& number) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  const std::size_t intStart = i;
  while (i < text.size() && IsDigit(text[i]))
    ++i;
  const std::size_t intDigits = i - intStart;
  std::size_t fracDigits = 0;
  if (i < text.size() && text[i] == '.') {
    std::size_t j = i + 1;
    while (j < text.size() && IsDigit(text[j]))
      ++j;
    fracDigits = j - i - 1;
    if (intDigits > 0 || fracDigits > 0)
      i = j;
  }
  if (intDigits == 0 && fracDigits == 0)
    return false;
  // "0x1f" is a hexadecimal number to strtod, and no number of ours.
  if (intDigits == 1 && text[intStart] == '0' && i == intStart + 1 && i < text.size() &&
      (text[i] == 'x' || text[i] == 'X'))
    return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t k = i + 1;
    if (k < text.size() && (text[k] == '+' || text[k] == '-'))
      ++k;
    // The exponent joins only when it has a digit: "5e+" leaves i before the "e" and reads as 5.
    if (k < text.size() && IsDigit(text[k])) {
      while (k < text.size() && IsDigit(text[k]))
        ++k;
      i = k;
    }
  }
  // The copy gives strtod_l the terminating null that a string_view does not promise.
  const double value = ReadCLocale(std::string(text.substr(0, i)));
  if (!std::isfinite(value))
    return false;  // too large for a double
  number = value;
  return true;
}

ScanResult ScanWebResponse(std::string_view body, std::string_view pattern, ScanKind kind) {
  ScanResult result;
  if (body.empty())
    return result;
  std::string_view text = body;
  if (!pattern.empty()) {
    const std::size_t after = AfterPattern(text, pattern);
    if (after == std::string_view::npos)
      return result;
    text.remove_prefix(after);
  }
  text = SkipMarkup(text);

  switch (kind) {
    case ScanKind::Balance: {
      const std::size_t first = text.find_first_of("-0123456789");
      // With a pattern, "EUR 1,234.50" splits into the prefix "EUR" and the number 1234.5; without
      // one nothing is cut, so the same text has no value.
      if (!pattern.empty() && first != std::string_view::npos && first != 0) {
        result.prefix = PString(TrimSpaces(text.substr(0, first)));
        text.remove_prefix(first);
      }
      std::string digits(text);
      digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
      result.found = ReadLeadingNumber(TrimSpaces(digits), result.number);
      break;
    }
    case ScanKind::Rate: result.found = ReadLeadingNumber(text, result.number); break;
    case ScanKind::Nonce: {
      const std::size_t first = text.find_first_of(kHexDigits);
      if (first != std::string_view::npos) {
        const std::string_view run = text.substr(first);
        result.nonce = PString(TrimSpaces(run.substr(0, run.find_first_not_of(kHexDigits))));
      }
      result.found = true;
      break;
    }
  }
  // A prefix may have been set before the number proved unreadable.
  if (!result.found)
    result.prefix.MakeEmpty();
  return result;
}

namespace {

// "https://" (as written) asks for TLS on 443; the scheme itself, whatever it is, goes.
PString TakeScheme(const PString& text, WebTarget& target, WORD& port) {
  const PString trimmed = text.Trim();
  if (trimmed.str().rfind("https://", 0) == 0) {
    target.secure = true;
    port = 443;
  }
  const PINDEX scheme = trimmed.Find("://");
  return scheme == P_MAX_INDEX ? trimmed : trimmed.Mid(scheme + 3);
}

// Cuts ":port" off the host; the port is its digits up to another character, kept to 16 bits.
void TakePort(PString& host, WORD& port) {
  const PINDEX colon = host.Find(':');
  if (colon == P_MAX_INDEX)
    return;
  // Masking at each digit keeps the value modulo 65536 and stops a long run of digits from
  // overflowing: "65616" gives 80.
  unsigned value = 0;
  for (PINDEX i = colon + 1; i < host.GetLength() && IsDigit(host[i]); ++i)
    value = (value * 10 + unsigned(host[i] - '0')) & 0xFFFF;
  port = WORD(value);
  host = host.Left(colon);
}

}  // namespace

WebTarget ParseBalanceServer(const PString& entry) {
  WebTarget target;
  WORD port = 0;
  target.host = TakeScheme(entry, target, port);
  TakePort(target.host, port);
  target.port = port == 0 ? 80 : port;
  if (target.port == 443)
    target.secure = true;
  return target;
}

WebTarget ParseLookupUrl(const PString& url) {
  WebTarget target;
  WORD port = 0;
  const PString text = TakeScheme(url, target, port);
  const PINDEX slash = text.Find('/');
  if (slash != P_MAX_INDEX) {
    target.host = text.Left(slash);
    target.page = text.Mid(slash);
  }
  TakePort(target.host, port);
  target.port = port == 0 ? 80 : port;
  return target;
}

PString EncodeNumberForUrl(const PString& number) {
  return PURL::TranslateString(number);
}

PString BuildLookupUrl(const WebTarget& target, PString& reason) {
  if (!IsPlainHost(target.host)) {
    reason = "the host is not a plain name or IPv4 address";
    return PString();
  }
  static const char hex[] = "0123456789ABCDEF";
  std::string page;
  if (target.page.IsEmpty() || target.page[0] != '/')
    page += '/';
  // As unsigned char, bytes from 0x80 up compare as large values and the shift gives an index of 0
  // to 15: 0xC3 becomes "%C3". A "%" passes unchanged, so a number that is already percent-encoded
  // is not encoded twice.
  for (unsigned char c : target.page.str()) {
    if (c < 0x20 || c == 0x7F) {
      reason = "the page holds a control character";
      return PString();
    }
    // A blank would end the request line, "#" the part that is sent at all.
    if (c == ' ' || c == '#' || c >= 0x80) {
      page += '%';
      page += hex[c >> 4];
      page += hex[c & 0x0F];
    } else {
      page += char(c);
    }
  }
  return PString(target.secure ? "https://" : "http://") + target.host + ":" +
         PString(unsigned(target.port)) + PString(page);
}

PString BasicAuthorization(const PString& login, const PString& password) {
  const std::string credentials = (login + ":" + password).str();
  std::u16string units;
  // Going through unsigned char stops a byte such as 0xE9 from being sign-extended to 0xFFE9 where
  // char is signed.
  for (unsigned char c : credentials)
    units += char16_t(c);
  const std::u16string encoded = EncodeBase64(units);
  return PString("Basic ") + PString(std::string(encoded.begin(), encoded.end()));
}

bool FetchWebPage(const WebTarget& target, const PString& authorization,
                  const WebLookupLimits& limits, const std::function<bool()>& shouldAbort,
                  std::string& body, PString& reason) {
  // Cleared first, so each failure below leaves the body empty instead of holding an earlier
  // answer.
  body.clear();
  const PString url = BuildLookupUrl(target, reason);
  if (url.IsEmpty())
    return false;

  // A new client each pass: nothing of one pass is kept for the next.
  PHTTPClient client;
  client.SetConnectTimeout(limits.connectTimeout);
  client.SetRequestTimeout(limits.requestTimeout);
  client.SetAbortCheck(shouldAbort);
  PStringToString headers;
  if (!authorization.IsEmpty())
    headers.SetAt("Authorization", authorization);
  int status = 0;
  PString text;
  if (!client.GetDocument(PURL(url), headers, status, text, FALSE)) {
    reason = client.GetLastError();
    return false;
  }
  // Integer division keeps the class of the status: 204 gives 2 and passes, 302 gives 3 and fails.
  if (status / 100 != 2) {
    reason = psprintf("answered %d", status);
    return false;
  }
  body = std::move(text.str());
  return true;
}
