// A machine without libavcodec: the engine's start says that G.723.1 is unavailable, and why,
// beside the codec order, before any call. Its own executable: the codecs are checked once per
// process, and the library's file is named before that.
#include <gtest/gtest.h>

#include "engine/engine_fixture.h"
#include "platform/codeckit.h"
#include "support/trace_capture.h"

namespace {

using enginetest::EngineFixture;
using talvox::test::TraceCapture;

class CodecsAtStartTest : public EngineFixture {};

TEST_F(CodecsAtStartTest, WithoutLibavcodecTheStartSaysG7231IsUnavailable) {
  codeckit::SetG7231Library("libavcodec-absent.so.0");
  TraceCapture trace(3);
  Initialize();
  trace.Stop();

  const std::string text = trace.Text();
  const size_t order = text.find("Codec order: ");
  const size_t reason =
      text.find("Codec\tG.723.1 unavailable: libavcodec-absent.so.0 was not found\n");
  const size_t summary = text.find("\nCodecs unavailable: G.723.1\n");
  ASSERT_NE(order, std::string::npos) << text;
  ASSERT_NE(reason, std::string::npos) << text;
  ASSERT_NE(summary, std::string::npos) << text;
  EXPECT_LT(order, reason) << text;
  EXPECT_LT(reason, summary) << text;
  // Once, and no other codec left out.
  EXPECT_EQ(trace.Count("Codec\tG.723.1 unavailable"), 1u) << text;
}

}  // namespace
