// Calls over GSM 06.10 between the running program and baresip through kamailio, both ways: the
// program's codec settings leave only GSM in, and the audio gets through both ways.
#include <gtest/gtest.h>

#include "system/support/codec_call.h"

namespace {

using systest::CodecCall;
using systest::CodecCallTest;

TEST_P(CodecCallTest, AudioGoesBothWays) {
  RunCall();
}

INSTANTIATE_TEST_SUITE_P(Gsm, CodecCallTest,
                         ::testing::Values(CodecCall{"GSM-06.10", "GSM", true},
                                           CodecCall{"GSM-06.10", "GSM", false}),
                         [](const auto& info) { return systest::PrintToString(info.param); });

}  // namespace
