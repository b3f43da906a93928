// A machine without libavcodec: G.723.1 is left out cleanly, as any codec that cannot be set
// up, the trace names the library that is missing, and every other codec stays. Its own executable:
// the library's file is named before the once-per-process check of the codecs and the first G.723.1
// coder.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "opal/mediafmts.h"
#include "opal/transcoders.h"
#include "platform/codeckit.h"
#include "support/trace_capture.h"

using talvox::test::TraceCapture;

TEST(WithoutLibavcodec, G7231IsLeftOutAndTheOthersStay) {
  codeckit::SetG7231Library("libavcodec-absent.so.0");
  TraceCapture trace(3);

  std::ostringstream offered;
  offered << OpalTranscoder::GetPossibleFormats(OpalMediaFormatList(GetOpalPCM16()));
  EXPECT_EQ(offered.str(), "PCM-16,G.711-uLaw-64k,G.711-ALaw-64k,G.729,GSM-06.10,G.726-40k,"
                           "G.726-32k,G.726-24k,G.726-16k,iLBC-13k3,iLBC-15k2");
  EXPECT_FALSE(OpalTranscoder::IsAvailable(GetOpalG7231()));
  EXPECT_EQ(trace.Count("Codec\tG.723.1 unavailable: libavcodec-absent.so.0 was not found\n"), 1u)
      << trace.Text();
  EXPECT_EQ(trace.Count("unavailable"), 1u) << trace.Text();

  // Asked for all the same (a peer that sends it unasked): no transcoder, no crash.
  for (bool encoder : {true, false}) {
    std::unique_ptr<OpalTranscoder> t(encoder
                                          ? OpalTranscoder::Create(GetOpalPCM16(), GetOpalG7231())
                                          : OpalTranscoder::Create(GetOpalG7231(), GetOpalPCM16()));
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_EQ(trace.Count("IPP_Codec Create 'G.723.1' codec error: NotInitialized "
                        "(libavcodec-absent.so.0: cannot open shared object file"),
            2u)
      << trace.Text();
  EXPECT_NE(std::unique_ptr<OpalTranscoder>(OpalTranscoder::Create(GetOpalPCM16(), GetOpalG729())),
            nullptr);
}
