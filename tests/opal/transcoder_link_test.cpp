// A program that names nothing of the codec layer but the transcoder lookup still finds every
// registration: the registrations live in a static library, where a linker keeps only the
// objects a program refers to.
#include <gtest/gtest.h>

#include <memory>

#include "opal/transcoders.h"

TEST(TranscoderLink, RegistrationsSurviveStaticLinking) {
  const char* const codecs[] = {"G.711-uLaw-64k", "G.711-ALaw-64k", "G.723.1",   "G.729",
                                "GSM-06.10",      "G.726-40k",      "G.726-32k", "G.726-24k",
                                "G.726-16k",      "iLBC-13k3",      "iLBC-15k2"};
  for (const char* codec : codecs) {
    std::unique_ptr<OpalTranscoder> decoder(
        OpalTranscoder::Create(OpalMediaFormat(codec), OpalMediaFormat("PCM-16")));
    std::unique_ptr<OpalTranscoder> encoder(
        OpalTranscoder::Create(OpalMediaFormat("PCM-16"), OpalMediaFormat(codec)));
    EXPECT_NE(decoder, nullptr) << codec;
    EXPECT_NE(encoder, nullptr) << codec;
  }
}
