// Session description parsing: whatever decodes encodes as a description that decodes again to
// the same text. The media formats of each line, answered with the line's own numbers, read
// back from our answer as the same formats on the same numbers.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "opal/mediafmts.h"
#include "sip/sdp.h"

namespace {

bool SameFormats(const OpalMediaFormatList& a, const OpalMediaFormatList& b) {
  if (a.GetSize() != b.GetSize())
    return false;
  for (PINDEX i = 0; i < a.GetSize(); ++i)
    if (a[i] != b[i] || a[i].GetPayloadType() != b[i].GetPayloadType())
      return false;
  return true;
}

void AnswerEachLine(const SDPSessionDescription& offer) {
  for (const SDPMediaDescription& md : offer.GetMediaDescriptions()) {
    const OpalMediaFormatList formats = md.GetMediaFormats(1);
    OpalRTPPayloadMap map;
    md.CreateRTPMap(1, map);
    SDPMediaDescription answer(OpalTransportAddress("udp$192.0.2.1:5004"));
    answer.AddMediaFormats(formats, 1, map);
    answer.AddMediaFormat(GetOpalRFC2833(), map);
    SDPSessionDescription sdp(OpalTransportAddress("udp$192.0.2.1:5004"));
    sdp.AddMediaDescription(answer);
    SDPSessionDescription back;
    if (!back.Decode(sdp.Encode()) || back.GetMediaDescriptions().size() != 1 ||
        !SameFormats(back.GetMediaDescriptions()[0].GetMediaFormats(1), formats))
      std::abort();
  }
}

}  // namespace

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
  AnswerEachLine(sdp);
  return 0;
}
