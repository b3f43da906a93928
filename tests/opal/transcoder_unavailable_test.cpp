// A codec that cannot be set up never makes a silent call: no transcoder of it is handed out,
// and it is neither offered nor accepted. Its own executable, since the check of the codecs runs
// once per process, on first use, and must find the kit failing.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "opal/mediafmts.h"
#include "opal/transcoders.h"
#include "platform/codeckit.h"
#include "support/trace_capture.h"

using talvox::test::TraceCapture;

namespace {

std::string Names(const OpalMediaFormatList& list) {
  std::ostringstream s;
  s << list;
  return s.str();
}

}  // namespace

TEST(UnavailableCodec, KitSetUpFailureLeavesTheCodecOut) {
  codeckit::SetInitFailure("IPP_G729A_FP", codeckit::NotInitialized);
  TraceCapture trace(3);

  EXPECT_EQ(std::unique_ptr<OpalTranscoder>(OpalTranscoder::Create(GetOpalG729(), GetOpalPCM16())),
            nullptr);
  EXPECT_EQ(std::unique_ptr<OpalTranscoder>(OpalTranscoder::Create(GetOpalPCM16(), GetOpalG729())),
            nullptr);
  EXPECT_NE(std::unique_ptr<OpalTranscoder>(OpalTranscoder::Create(GetOpalPCM16(), GetOpalG7231())),
            nullptr);
  EXPECT_EQ(trace.Count("IPP_Codec Create 'G.729' codec error: NotInitialized"), 2u)
      << trace.Text();

  OpalMediaFormatList soundCard(GetOpalPCM16());
  EXPECT_EQ(Names(OpalTranscoder::GetPossibleFormats(soundCard)),
            "PCM-16,G.711-uLaw-64k,G.711-ALaw-64k,G.723.1,GSM-06.10,G.726-40k,G.726-32k,"
            "G.726-24k,G.726-16k,iLBC-13k3,iLBC-15k2");
  // Offered by a peer: not accepted either, and no way around it through PCM-16.
  OpalMediaFormatList offered(GetOpalG729());
  offered += GetOpalG711_ULAW_64K();
  EXPECT_EQ(Names(OpalTranscoder::GetPossibleFormats(offered)).find("G.729"), std::string::npos);
  OpalMediaFormat middle;
  EXPECT_FALSE(
      OpalTranscoder::FindIntermediateFormat(GetOpalG729(), GetOpalG711_ULAW_64K(), middle));
  EXPECT_FALSE(OpalTranscoder::IsAvailable(GetOpalG729()));
  EXPECT_TRUE(OpalTranscoder::IsAvailable(GetOpalPCM16()));

  EXPECT_EQ(trace.Count("Codec\tG.729 unavailable: NotInitialized\n"), 1u) << trace.Text();
  EXPECT_EQ(trace.Count("unavailable"), 1u) << "G.723.1 and PCM-16 stay";
  codeckit::SetInitFailure("IPP_G729A_FP", codeckit::NoError);
}
