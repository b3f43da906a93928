// Session description parsing: whatever decodes encodes as a description that decodes again to
// the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sip/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65535)
    return 0;
  SDPSessionDescription sdp;
  if (!sdp.Decode(PString(std::string(reinterpret_cast<const char*>(data), size))))
    return 0;
  PString text = sdp.Encode();
  SDPSessionDescription again;
  if (!again.Decode(text) || again.Encode() != text)
    std::abort();
  for (unsigned session = 0; session <= 4; ++session)
    (void)sdp.GetDirection(session);
  for (const SDPMediaDescription& md : sdp.GetMediaDescriptions())
    for (const SDPMediaFormat& f : md.GetSDPMediaFormats())
      (void)f.GetNTEString();
  return 0;
}
