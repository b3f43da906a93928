// Media patches: how a sink is set up (transcoders, packet sizes, the jitter buffer), what the
// patch thread hands each sink, and the two filter chains.
#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "opal/support/media_fixtures.h"
#include "ptlib/thread.h"
#include "support/blocked_thread.h"
#include "support/manual_clock.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

// Formats no transcoder touches are built on first use.
const OpalMediaFormat& kWideband = GetOpalL16_MONO_16KHZ();

using talvox::test::ManualClock;
using talvox::test::TestMediaStream;
using talvox::test::TestRtpSession;
using talvox::test::TestSoundChannel;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;
using talvox::test::WaitUntilBlockedIn;

RTP_DataFrame Frame(DWORD timestamp, PINDEX size, RTP_DataFrame::PayloadTypes type,
                    BYTE fill = 0x11) {
  RTP_DataFrame frame(size);
  std::memset(frame.GetPayloadPtr(), fill, size_t(size));
  frame.SetTimestamp(timestamp);
  frame.SetPayloadType(type);
  return frame;
}

// A patch held the way a call holds one: handed to its reference count.
PSafePtr<OpalMediaPatch> MakePatch(OpalMediaStream& source) {
  auto* patch = new OpalMediaPatch(source);
  patch->safeAutoDelete = TRUE;
  return PSafePtr<OpalMediaPatch>(patch);
}

PSafePtr<TestMediaStream> MakeStream(const OpalMediaFormat& format, BOOL source,
                                     bool synchronous = false) {
  auto* stream = new TestMediaStream(format, source, synchronous);
  stream->safeAutoDelete = TRUE;
  stream->Open();  // as a connection opens its streams before the call patches them
  return PSafePtr<TestMediaStream>(stream);
}

// ---- sink set-up

struct SinkRow {
  const char* name;
  const char* from;
  const char* to;
  bool kept;
  PINDEX sourceSize;     // the source's data size afterwards
  PINDEX sinkSize;       // the sink's
  const char* delivers;  // GetSinkFormat
};

const SinkRow kSinkRows[] = {
    {"PcmToG711OneTranscoder", "PCM-16", "G.711-uLaw-64k", true, 320, 160, "G.711-uLaw-64k"},
    {"PcmToGsmTwoFramesAPacket", "PCM-16", "GSM-06.10", true, 640, 66, "GSM-06.10"},
    {"PcmToG729TwoFramesAPacket", "PCM-16", "G.729", true, 320, 20, "G.729"},
    {"G711ToGsmThroughPcm", "G.711-uLaw-64k", "GSM-06.10", true, 320, 66, "GSM-06.10"},
    {"DynamicPayloadTypeKeepsOneFrame", "PCM-16", "iLBC-13k3", true, 480, 50, "iLBC-13k3"},
    {"DirectSinkLeavesTheSourceSize", "G.711-uLaw-64k", "G.711-uLaw-64k", true, 400, 400, ""},
    {"NoTranscoderPath", "PCM-16", "Linear-16-Mono-16kHz", false, 800, 16, ""},
};

class SinkSetUp : public ::testing::TestWithParam<SinkRow> {};

TEST_P(SinkSetUp, SizesAndTranscoders) {
  const SinkRow& row = GetParam();
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat(row.from), TRUE);
  PSafePtr<TestMediaStream> sink = MakeStream(OpalMediaFormat(row.to), FALSE);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);

  EXPECT_EQ(patch->AddSink(sink), row.kept ? TRUE : FALSE);
  EXPECT_EQ(patch->GetSinkCount(), row.kept ? 1 : 0);
  EXPECT_EQ(sink->GetPatch() == patch, row.kept);
  EXPECT_EQ(source->GetDataSize(), row.sourceSize);
  EXPECT_EQ(sink->GetDataSize(), row.sinkSize);
  EXPECT_EQ(patch->GetSinkFormat().GetName(), PString(row.delivers));
  source->Close();
}

INSTANTIATE_TEST_SUITE_P(Rows, SinkSetUp, ::testing::ValuesIn(kSinkRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PatchSinks, ARefusedDataSizeLeavesNoSinkBehind) {
  TraceCapture trace(3);
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  PSafePtr<TestMediaStream> sink = MakeStream(OpalMediaFormat("GSM-06.10"), FALSE);
  sink->RefuseDataSize(true);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  EXPECT_FALSE(patch->AddSink(sink));
  EXPECT_EQ(patch->GetSinkCount(), 0);
  EXPECT_TRUE(sink->GetPatch().IsNULL());
  EXPECT_TRUE(trace.Contains("cannot support data size 66"));
  source->Close();
}

TEST(PatchSinks, MisuseIsRefused) {
  PAssertCapture asserts;
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  PSafePtr<TestMediaStream> other = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  EXPECT_FALSE(patch->AddSink(nullptr));
  EXPECT_FALSE(patch->AddSink(other));
  EXPECT_NE(asserts.Last().find("Attempt to set source stream as sink!"), std::string::npos);
  patch->RemoveSink(nullptr);
  EXPECT_EQ(asserts.Count(), 3u);
  source->Close();
}

// An RTP source feeding a device-paced sink gets the jitter buffer, sized in clock units.
TEST(PatchSinks, RtpSourceWithSynchronousSinkGetsTheJitterBuffer) {
  auto* session = new TestRtpSession(1);
  session->safeAutoDelete = TRUE;
  PSafePtr<TestRtpSession> hold(session);
  auto* rtp = new OpalRTPMediaStream(OpalMediaFormat("G.711-uLaw-64k"), TRUE, *session, 40, 120);
  rtp->safeAutoDelete = TRUE;
  PSafePtr<OpalMediaStream> source(rtp);
  PSafePtr<TestMediaStream> sink = MakeStream(OpalMediaFormat("PCM-16"), FALSE, true);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  ASSERT_TRUE(patch->AddSink(sink));
  ASSERT_TRUE(source->Start());
  ASSERT_TRUE(WaitUntil([&] { return session->GetJitterSettings().set; }));
  TestRtpSession::JitterSettings jitter = session->GetJitterSettings();
  EXPECT_EQ(jitter.minDelay, 320u);
  EXPECT_EQ(jitter.maxDelay, 960u);
  EXPECT_EQ(jitter.unitsPerMs, 8u);
  EXPECT_EQ(jitter.stackSize, 30000);
  source->Close();
  EXPECT_FALSE(patch->IsRunning());
}

// ---- what the thread hands the sinks

TEST(PatchFlow, EachSinkGetsItsOwnFormatAndAFailedSinkStops) {
  ManualClock clock;
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  PSafePtr<TestMediaStream> direct = MakeStream(OpalMediaFormat("PCM-16"), FALSE);
  PSafePtr<TestMediaStream> encoded = MakeStream(OpalMediaFormat("G.711-uLaw-64k"), FALSE);
  PSafePtr<TestMediaStream> failing = MakeStream(OpalMediaFormat("G.711-uLaw-64k"), FALSE);
  direct->SetDataSize(2000);
  failing->FailWrites(true);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  ASSERT_TRUE(patch->AddSink(direct));
  ASSERT_TRUE(patch->AddSink(encoded));
  ASSERT_TRUE(patch->AddSink(failing));
  for (int i = 0; i < 3; ++i)
    source->Push(Frame(DWORD(160 * i), 320, RTP_DataFrame::MaxPayloadType, BYTE(i + 1)));
  ASSERT_TRUE(source->Start());
  // Well within the pace's lead: the three frames go out without the clock moving (empty ones
  // follow them).
  const bool allOut = WaitUntil([&] { return encoded->WrittenCount() >= 3; });
  std::vector<RTP_DataFrame> plain = direct->Written(), coded = encoded->Written();
  source->Close();
  ASSERT_TRUE(allOut);

  ASSERT_GE(plain.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(plain[i].GetPayloadSize(), 320);
    EXPECT_EQ(coded[i].GetPayloadSize(), 160);
    EXPECT_EQ(coded[i].GetPayloadType(), RTP_DataFrame::PCMU);
    EXPECT_EQ(coded[i].GetTimestamp(), DWORD(160 * i));
  }
  EXPECT_EQ(failing->WrittenCount(), 0u);
}

// The thread ends when a read fails or the last sink goes; the patch stays usable for Close.
TEST(PatchFlow, AFailedReadOrTheLastSinkRemovedEndsTheThread) {
  for (bool failRead : {true, false}) {
    SCOPED_TRACE(failRead ? "failed read" : "last sink removed");
    TraceCapture trace(2);
    PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
    PSafePtr<TestMediaStream> sink = MakeStream(OpalMediaFormat("PCM-16"), FALSE);
    PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
    sink->SetDataSize(2000);
    ASSERT_TRUE(patch->AddSink(sink));
    ASSERT_TRUE(source->Start());
    ASSERT_TRUE(sink->Start());
    ASSERT_TRUE(WaitUntil([&] { return sink->WrittenCount() > 0; }));
    if (failRead)
      source->FailReads(true);
    else
      EXPECT_TRUE(sink->Close());
    EXPECT_TRUE(WaitUntil([&] { return !patch->IsRunning(); }));
    EXPECT_EQ(patch->GetSinkCount(), failRead ? 1 : 0);
    EXPECT_EQ(trace.Contains("failed, thread ends"), failRead);
    source->Close();
  }
}

// ---- filter chains

// Records each call and can clear the flag or wait.
class FilterProbe : public PObject {
  PCLASSINFO(FilterProbe, PObject);

public:
  void Record(const char* name, RTP_DataFrame& frame, INT arg, bool stop) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::string(name) + ":" + std::to_string(frame.GetPayloadSize()));
    if (stop)
      *FilterContinueFlag(arg) = FALSE;
  }
  PDECLARE_NOTIFIER(RTP_DataFrame, FilterProbe, First) { Record("first", note, extra, stopFirst); }
  PDECLARE_NOTIFIER(RTP_DataFrame, FilterProbe, Second) {
    Record("second", note, extra, stopSecond);
  }
  PDECLARE_NOTIFIER(RTP_DataFrame, FilterProbe, Third) { Record("third", note, extra, false); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> stopFirst{false}, stopSecond{false};
};

TEST(PatchFilters, RunInOrderAndAClearedFlagStopsTheChain) {
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  FilterProbe probe;
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, First));
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, Second));
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, Third));

  RTP_DataFrame frame(10);
  EXPECT_TRUE(patch->FilterFrame(frame, OpalMediaFormat("PCM-16")));
  probe.stopSecond = true;
  EXPECT_FALSE(patch->FilterFrame(frame, OpalMediaFormat("PCM-16")));
  EXPECT_EQ(probe.Calls(), (std::vector<std::string>{"first:10", "second:10", "third:10",
                                                     "first:10", "second:10"}));
  source->Close();
}

TEST(PatchFilters, TheSameFilterAndStageIsAddedOnce) {
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  FilterProbe probe;
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, First), OpalMediaFormat("PCM-16"));
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, First), OpalMediaFormat("PCM-16"));
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, First));
  patch->AddPlayedFilter(PCREATE_NOTIFIER2(&probe, Second));
  patch->AddPlayedFilter(PCREATE_NOTIFIER2(&probe, Second));

  RTP_DataFrame frame(4);
  patch->FilterFrame(frame, OpalMediaFormat("PCM-16"));
  patch->FilterPlayedFrame(frame, OpalMediaFormat("PCM-16"));
  EXPECT_EQ(probe.Calls(), (std::vector<std::string>{"first:4", "first:4", "second:4"}));
  source->Close();
}

// Stages: frames fresh from a PCM-16 source and frames the first transcoder decodes are both
// PCM-16; an encoded stage sees each encoder output, and clearing its flag stops nothing.
TEST(PatchFilters, StagesSeeTheirFormatAtEveryStep) {
  ManualClock clock;
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("G.711-uLaw-64k"), TRUE);
  PSafePtr<TestMediaStream> sink = MakeStream(OpalMediaFormat("GSM-06.10"), FALSE);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  ASSERT_TRUE(patch->AddSink(sink));
  FilterProbe probe;
  probe.stopSecond = true;
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, First));  // every format
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, Third), OpalMediaFormat("PCM-16"));
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, Second), OpalMediaFormat("GSM-06.10"));
  source->Push(Frame(0, 320, RTP_DataFrame::PCMU, 0xff));
  ASSERT_TRUE(source->Start());
  ASSERT_TRUE(WaitUntil([&] { return sink->WrittenCount() >= 1; }));
  std::vector<std::string> calls = probe.Calls();
  source->Close();

  // G.711 from the source, PCM-16 from the decoder, GSM from the encoder (written all the same);
  // the empty frames read after it come later.
  ASSERT_GE(calls.size(), 5u);
  calls.resize(5);
  EXPECT_EQ(calls, (std::vector<std::string>{"first:320", "first:640", "third:640", "first:66",
                                             "second:66"}));
  EXPECT_EQ(sink->Written()[0].GetPayloadSize(), 66);
}

// A frame a filter stops on its first pass reaches no sink, but its round counts for the pace
// all the same: a filter that drops every frame does not set the thread spinning. The clock
// stands still, so the thread stops once it is past the lead, until the test moves the clock.
TEST(PatchFilters, AStoppedFrameIsDroppedAndItsRoundStillPaced) {
  ManualClock clock;
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  PSafePtr<TestMediaStream> sink = MakeStream(OpalMediaFormat("G.711-uLaw-64k"), FALSE);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  ASSERT_TRUE(patch->AddSink(sink));
  FilterProbe probe;
  probe.stopFirst = true;
  patch->AddFilter(PCREATE_NOTIFIER2(&probe, First));
  source->Push(Frame(0, 320, RTP_DataFrame::MaxPayloadType));
  ASSERT_TRUE(source->Start());
  // 20 ms for the scripted frame, then 10 ms for each empty read: the 20th read puts the thread
  // 210 ms ahead, past the 200 ms lead.
  ASSERT_TRUE(WaitUntil([&] { return source->GetReads() >= 20; }));
  EXPECT_TRUE(WaitUntilBlockedIn(source->ReaderThread(), {SYS_futex}));
  EXPECT_EQ(source->GetReads(), 20u);
  EXPECT_EQ(sink->WrittenCount(), 0u);

  probe.stopFirst = false;  // the next empty frame goes out untouched
  clock.Advance(10);
  ASSERT_TRUE(WaitUntil([&] { return sink->WrittenCount() == 1; }));
  EXPECT_EQ(sink->Written()[0].GetPayloadSize(), 0);
  EXPECT_TRUE(WaitUntilBlockedIn(source->ReaderThread(), {SYS_futex}));
  EXPECT_EQ(source->GetReads(), 21u);
  source->Close();
}

// The played-audio chain sees every block the sound channel took, once, with exactly its bytes.
TEST(PatchFilters, PlayedChainRunsOncePerChannelWrite) {
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  auto* channel = new TestSoundChannel(false);
  auto* sinkStream = new OpalAudioMediaStream(OpalMediaFormat("PCM-16"), 1, FALSE, 2, channel);
  sinkStream->safeAutoDelete = TRUE;
  PSafePtr<OpalMediaStream> sink(sinkStream);
  PSafePtr<TestSoundChannel> device(channel);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  ASSERT_TRUE(patch->AddSink(sink));
  ASSERT_TRUE(sink->Open());

  struct Played : PObject {
    PDECLARE_NOTIFIER(RTP_DataFrame, Played, OnPlayed) {
      (void)extra;
      bytes.insert(bytes.end(), note.GetPayloadPtr(), note.GetPayloadPtr() + note.GetPayloadSize());
      ++calls;
    }
    std::vector<BYTE> bytes;
    int calls = 0;
  } played;
  patch->AddPlayedFilter(PCREATE_NOTIFIER2(&played, OnPlayed));

  std::vector<int16_t> ramp(240);
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = int16_t(i * 50);
  RTP_DataFrame frame(480);
  std::memcpy(frame.GetPayloadPtr(), ramp.data(), 480);
  frame.SetPayloadType(RTP_DataFrame::MaxPayloadType);
  ASSERT_TRUE(sink->WritePacket(frame));

  EXPECT_EQ(played.calls, int(device->WriteSizes().size()));
  EXPECT_EQ(talvox::test::BytesToSamples(played.bytes.data(), played.bytes.size()),
            device->Played());
  sink->Close();
  source->Close();
}

// Printing gives up on the sinks rather than wait for a busy patch lock.
TEST(PatchPrinting, PrintsTheSinksOrStopsAfterTwentyMilliseconds) {
  PSafePtr<TestMediaStream> source = MakeStream(OpalMediaFormat("PCM-16"), TRUE);
  PSafePtr<TestMediaStream> a = MakeStream(OpalMediaFormat("G.711-uLaw-64k"), FALSE);
  PSafePtr<TestMediaStream> b = MakeStream(OpalMediaFormat("G.711-ALaw-64k"), FALSE);
  PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
  ASSERT_TRUE(patch->AddSink(a));
  std::ostringstream one;
  one << *patch;
  EXPECT_EQ(one.str(),
            "Patch TestMediaStream-Source-PCM-16 -> TestMediaStream-Sink-G.711-uLaw-64k");
  ASSERT_TRUE(patch->AddSink(b));

  struct Blocker : PObject {
    PDECLARE_NOTIFIER(RTP_DataFrame, Blocker, Hold) {
      (void)note;
      (void)extra;
      inside = true;
      while (!release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> inside{false}, release{false};
  } blocker;
  patch->AddFilter(PCREATE_NOTIFIER2(&blocker, Hold));
  source->Push(Frame(0, 320, RTP_DataFrame::MaxPayloadType));
  ASSERT_TRUE(source->Start());
  ASSERT_TRUE(WaitUntil([&] { return blocker.inside.load(); }));
  std::ostringstream busy;
  busy << *patch;  // the patch thread holds the lock in the filter
  EXPECT_EQ(busy.str(), "Patch TestMediaStream-Source-PCM-16");
  blocker.release = true;
  source->Close();

  std::ostringstream two;
  two << *patch;
  EXPECT_EQ(two.str(), "Patch TestMediaStream-Source-PCM-16");  // closed: no sinks left
}

// ---- closing

// However the closing starts (the sound-card source stream at a call's release, or the patch
// itself), each sound-card stream is closed once: its channel is closed and nothing is reported
// as a failed close.
TEST(OpalMediaPatchClose, EachSoundCardStreamIsClosedOnce) {
  enum Closer { SourceStream, ThePatch };
  const struct {
    const char* name;
    Closer closer;
  } rows[] = {{"source stream", SourceStream}, {"patch", ThePatch}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto* recorder = new TestSoundChannel(false);
    auto* player = new TestSoundChannel(false);
    auto* sourceStream = new OpalAudioMediaStream(GetOpalPCM16(), 1, TRUE, 2, recorder);
    sourceStream->safeAutoDelete = TRUE;
    PSafePtr<OpalMediaStream> source(sourceStream);
    auto* sinkStream = new OpalAudioMediaStream(GetOpalPCM16(), 1, FALSE, 2, player);
    sinkStream->safeAutoDelete = TRUE;
    PSafePtr<OpalMediaStream> sink(sinkStream);
    ASSERT_TRUE(source->Open());
    ASSERT_TRUE(sink->Open());
    PSafePtr<OpalMediaPatch> patch = MakePatch(*source);
    ASSERT_TRUE(patch->AddSink(sink));

    TraceCapture trace(1);
    if (row.closer == SourceStream)
      EXPECT_TRUE(source->Close());
    else
      patch->Close();
    EXPECT_TRUE(sink->Close());
    trace.Stop();

    EXPECT_FALSE(recorder->IsOpen());
    EXPECT_FALSE(player->IsOpen());
    EXPECT_EQ(trace.Count("Media\tClosing raw media stream"), 2u) << trace.Text();
    EXPECT_EQ(trace.Count("Failed to close raw media stream"), 0u) << trace.Text();
  }
}

}  // namespace
