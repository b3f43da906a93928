// The network party of a test call: stand-in streams (TestMediaStream) of G.711 µ-law, and the
// telephone-event handler (payload type 101) on its audio patches, as a call leg attaches it.
#pragma once

#include <utility>
#include <vector>

#include "opal/connection.h"
#include "opal/mediafmts.h"
#include "opal/patch.h"
#include "opal/support/media_fixtures.h"

namespace talvox::test {

class NetworkLeg : public OpalConnection {
public:
  static constexpr auto kEventType = RTP_DataFrame::PayloadTypes(101);

  NetworkLeg(OpalCall& call, OpalEndPoint& ep) : OpalConnection(call, ep, "leg") {
    rfc2833Handler->SetPayloadType(kEventType);
  }
  // Frames the audio source hands out before anything else, so that a patch thread finds the
  // far end's audio from its first read (set before the streams open).
  void SetScript(std::vector<RTP_DataFrame> frames) { script = std::move(frames); }

  OpalMediaFormatList GetMediaFormats() const override { return GetOpalG711_ULAW_64K(); }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned,
                                     BOOL isSource) override {
    auto* stream = new TestMediaStream(format, isSource);
    if (isSource)
      for (const RTP_DataFrame& frame : script)
        stream->Push(frame);
    return stream;
  }
  void OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) override {
    OpalConnection::OnPatchMediaStream(isSource, patch);
    if (patch.GetSource()->GetSessionID() == 1)
      AttachRFC2833HandlerToPatch(isSource, patch);
  }
  OpalRFC2833Proto& Events() { return *rfc2833Handler; }

private:
  std::vector<RTP_DataFrame> script;
};

}  // namespace talvox::test
