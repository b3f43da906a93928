// SIP URL parsing: whatever parses prints as a URL that parses again to the same text and
// compares equal.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sip/sipurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096)
    return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  SIPURL url;
  if (!url.Parse(text.c_str()))
    return 0;
  url.SetPassword(PString());  // never printed, so not part of the comparison
  PString quoted = url.AsQuotedString();
  SIPURL again(quoted);
  if (again.IsEmpty() || again.AsQuotedString() != quoted || !(again == url))
    std::abort();
  (void)url.GetHostAddress();
  url.AdjustForRequestURI();
  SIPURL request(url.AsString());
  if (request.IsEmpty())
    std::abort();
  return 0;
}
