// Calls over G.711 between the running program and baresip through kamailio, both ways, each
// law on its own: the program offers or accepts only the one its codec settings leave in, and
// the audio gets through both ways.
#include <gtest/gtest.h>

#include "system/support/codec_call.h"

namespace {

using systest::CodecCall;
using systest::CodecCallTest;

TEST_P(CodecCallTest, AudioGoesBothWays) {
  RunCall();
}

INSTANTIATE_TEST_SUITE_P(G711, CodecCallTest,
                         ::testing::Values(CodecCall{"G.711-uLaw-64k", "PCMU", true},
                                           CodecCall{"G.711-uLaw-64k", "PCMU", false},
                                           CodecCall{"G.711-ALaw-64k", "PCMA", true},
                                           CodecCall{"G.711-ALaw-64k", "PCMA", false}),
                         [](const auto& info) { return systest::PrintToString(info.param); });

}  // namespace
