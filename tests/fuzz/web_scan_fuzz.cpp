// Web answers and look-up addresses: any body and pattern scan without harm, a found number is
// always finite, a nonce is hexadecimal only, and an address is either refused or safe to put in
// a request line.
//
// Input: byte 0 picks the kind, byte 1 the pattern's length; then the pattern, then the body.
// The same bytes also serve as a server entry and a look-up address.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gui/web/weblookup.h"

namespace {

void CheckUrl(const WebTarget& target) {
  PString reason;
  const PString url = BuildLookupUrl(target, reason);
  if (url.IsEmpty() == reason.IsEmpty())
    std::abort();
  for (unsigned char c : url.str())
    if (c <= 0x20 || c == 0x7f || c == '#' || c >= 0x80)
      std::abort();
  // The authority is exactly the host and port: nothing in the page can move the request.
  if (!url.IsEmpty()) {
    const std::string authority = target.host.str() + ":" + std::to_string(target.port) + "/";
    const std::size_t start = url.str().find("://") + 3;
    if (url.str().compare(start, authority.size(), authority) != 0)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2)
    return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ScanKind kind = ScanKind(data[0] % 3);
  const std::size_t patternLength = std::min<std::size_t>(data[1], size - 2);
  const std::string_view pattern = input.substr(2, patternLength);
  const std::string_view body = input.substr(2 + patternLength);

  const ScanResult result = ScanWebResponse(body, pattern, kind);
  if (result.found && !std::isfinite(result.number))
    std::abort();
  if (!result.found && (!result.prefix.IsEmpty() || !result.nonce.IsEmpty()))
    std::abort();
  if (kind == ScanKind::Nonce &&
      result.nonce.str().find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    std::abort();
  if (!result.prefix.IsEmpty() && (kind != ScanKind::Balance || pattern.empty()))
    std::abort();

  const PString text{std::string(body)};
  CheckUrl(ParseLookupUrl(text));
  WebTarget entry = ParseBalanceServer(text);
  entry.page = PString(std::string(pattern));
  CheckUrl(entry);
  if (EncodeNumberForUrl(text).str().find_first_not_of(
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%") !=
      std::string::npos)
    std::abort();
  return 0;
}
