// A call's media: which formats a connection's source and the other party's sink take, when
// the streams start, what happens when nothing fits, and streams used from another thread
// while the call opens and closes them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "opal/call.h"
#include "opal/connection.h"
#include "opal/endpoint.h"
#include "opal/manager.h"
#include "opal/mediafmts.h"
#include "opal/mediastrm.h"
#include "opal/patch.h"
#include "opal/support/media_fixtures.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::TestMediaStream;
using talvox::test::TestSoundChannel;
using talvox::test::TraceCapture;
using talvox::test::WaitUntil;

const OpalMediaFormat& kWideband = GetOpalL16_MONO_16KHZ();

OpalMediaFormatList Formats(std::initializer_list<const char*> names) {
  OpalMediaFormatList list;
  for (const char* name : names)
    list += OpalMediaFormat(name);
  return list;
}

// A party whose streams are stand-ins (or, with `sound`, sound-card streams on a channel that
// neither waits nor records anything useful).
class MediaConnection : public OpalConnection {
public:
  MediaConnection(OpalCall& call, OpalEndPoint& ep, const PString& token,
                  const OpalMediaFormatList& formats, bool sound = false)
      : OpalConnection(call, ep, token), formats_(formats), sound_(sound) {}

  OpalMediaFormatList GetMediaFormats() const override { return formats_; }
  OpalMediaStream* CreateMediaStream(const OpalMediaFormat& format, unsigned sessionID,
                                     BOOL isSource) override {
    if (sound_)
      return new OpalAudioMediaStream(format, sessionID, isSource, 2, new TestSoundChannel(false));
    return new TestMediaStream(format, isSource);
  }
  void OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) override {
    std::lock_guard<std::mutex> lock(mutex);
    patched.push_back(isSource != FALSE);
    startedWhenPatched.push_back(patch.GetSource()->IsStarted() != FALSE);
    OpalConnection::OnPatchMediaStream(isSource, patch);
  }

  std::mutex mutex;
  std::vector<bool> patched;
  std::vector<bool> startedWhenPatched;

private:
  OpalMediaFormatList formats_;
  bool sound_;
};

// A party that puts its telephone-event filters on the patches of its streams, as a SIP leg
// does, and says when its deletion begins.
class ToneConnection : public MediaConnection {
public:
  ToneConnection(OpalCall& call, OpalEndPoint& ep, const PString& token,
                 const OpalMediaFormatList& formats, std::atomic<bool>& deleted)
      : MediaConnection(call, ep, token, formats), deleted_(deleted) {}
  ~ToneConnection() override { deleted_ = true; }
  void OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) override {
    MediaConnection::OnPatchMediaStream(isSource, patch);
    AttachRFC2833HandlerToPatch(isSource, patch);
  }

private:
  std::atomic<bool>& deleted_;
};

class NoEndPoint : public OpalEndPoint {
public:
  NoEndPoint(OpalManager& manager, const char* prefix) : OpalEndPoint(manager, prefix, 0) {}
  BOOL MakeConnection(OpalCall&, const PString&, void*) override { return FALSE; }
};

// Can close a source the moment before the call patches it, as a release running meanwhile does.
class MediaManager : public OpalManager {
public:
  OpalMediaPatch* CreateMediaPatch(OpalMediaStream& source) override {
    if (closeSourceFirst.load())
      source.Close();
    return OpalManager::CreateMediaPatch(source);
  }
  std::atomic<bool> closeSourceFirst{false};
};

class MediaCall : public ::testing::Test {
protected:
  MediaCall() : endpoint(new NoEndPoint(manager, "t")) {}
  void SetUp() override {
    call = manager.CreateCall();
    call->safeAutoDelete = TRUE;
    callRef = call;
  }
  void Make(const OpalMediaFormatList& aFormats, const OpalMediaFormatList& bFormats,
            bool sound = false) {
    a = new MediaConnection(*call, *endpoint, "a", aFormats, sound);
    endpoint->AddConnection(a);
    b = new MediaConnection(*call, *endpoint, "b", bFormats);
    endpoint->AddConnection(b);
  }
  void TearDown() override {
    if (a != nullptr) {
      call->RemoveMediaStreams();
      call->Clear();
      EXPECT_TRUE(WaitUntil([&] { return call->IsCleared(); }));
    }
    a = b = nullptr;
  }

  MediaManager manager;
  NoEndPoint* endpoint = nullptr;  // the manager's
  OpalCall* call = nullptr;
  PSafePtr<OpalCall> callRef;
  MediaConnection* a = nullptr;  // the call's
  MediaConnection* b = nullptr;
};

TEST_F(MediaCall, SourceAndSinkFormatsAndStartAfterPatching) {
  const struct {
    const char* name;
    OpalMediaFormatList aFormats, wanted, bFormats;
    const char *source, *sink;
  } rows[] = {
      {"direct", Formats({"G.711-uLaw-64k", "PCM-16"}), Formats({"G.711-uLaw-64k"}),
       Formats({"G.711-uLaw-64k"}), "G.711-uLaw-64k", "G.711-uLaw-64k"},
      {"first wanted format reached", Formats({"PCM-16"}), Formats({"GSM-06.10", "G.711-uLaw-64k"}),
       Formats({"G.711-uLaw-64k", "GSM-06.10"}), "PCM-16", "G.711-uLaw-64k"},
      {"through an intermediate format", Formats({"G.711-ALaw-64k"}), Formats({"GSM-06.10"}),
       Formats({"GSM-06.10"}), "G.711-ALaw-64k", "GSM-06.10"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    Make(row.aFormats, row.bFormats);
    ASSERT_TRUE(call->OpenSourceMediaStreams(*b, row.wanted, 1));
    PSafePtr<OpalMediaStream> source = a->GetMediaStream(1, TRUE);
    PSafePtr<OpalMediaStream> sink = b->GetMediaStream(1, FALSE);
    ASSERT_FALSE(source.IsNULL());
    ASSERT_FALSE(sink.IsNULL());
    EXPECT_EQ(source->GetMediaFormat().GetName(), PString(row.source));
    EXPECT_EQ(sink->GetMediaFormat().GetName(), PString(row.sink));
    EXPECT_TRUE(source->IsStarted() && sink->IsStarted());
    EXPECT_EQ(a->patched, std::vector<bool>{true});
    EXPECT_EQ(b->patched, std::vector<bool>{false});
    EXPECT_EQ(a->startedWhenPatched, std::vector<bool>{false});
    EXPECT_TRUE(call->IsMediaBypassPossible(1) == FALSE);
  }
}

TEST_F(MediaCall, NothingIsKeptWhenNoFormatOrNoSinkFits) {
  const struct {
    const char* name;
    OpalMediaFormatList aFormats, wanted, bFormats;
    const char* trace;
  } rows[] = {
      {"no format reaches", Formats({"Linear-16-Mono-16kHz"}), Formats({"G.711-uLaw-64k"}),
       Formats({"G.711-uLaw-64k"}), "OpalCon\tNo format of "},
      {"no sink", Formats({"PCM-16"}), Formats({"G.711-uLaw-64k"}), Formats({}),
       "OpalCon\tNo sink for source stream "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    TraceCapture trace(2);
    Make(row.aFormats, row.bFormats);
    EXPECT_FALSE(a->OpenSourceMediaStream(row.wanted, 1));
    EXPECT_TRUE(a->GetMediaStream(1, TRUE).IsNULL());
    EXPECT_TRUE(b->GetMediaStream(1, FALSE).IsNULL());
    EXPECT_TRUE(trace.Contains(row.trace)) << trace.Text();
  }
}

TEST_F(MediaCall, ReleasingAConnectionClosesItsStreams) {
  Make(Formats({"PCM-16"}), Formats({"G.711-uLaw-64k"}));
  ASSERT_TRUE(a->OpenSourceMediaStream(Formats({"G.711-uLaw-64k"}), 1));
  PSafePtr<OpalMediaStream> source = a->GetMediaStream(1, TRUE);
  PSafePtr<OpalMediaStream> sink = b->GetMediaStream(1, FALSE);
  a->Release();
  EXPECT_TRUE(WaitUntil([&] { return !source->IsOpen() && !sink->IsOpen(); }));
}

// The release closed the source before the call's patch held it, so it closed no patch: the
// source is not opened again by the start, and no patch thread runs on with it.
TEST_F(MediaCall, ASourceClosedWhileItIsPatchedStaysClosed) {
  Make(Formats({"PCM-16"}), Formats({"G.711-uLaw-64k"}));
  manager.closeSourceFirst = true;
  EXPECT_FALSE(a->OpenSourceMediaStream(Formats({"G.711-uLaw-64k"}), 1));
  EXPECT_TRUE(a->GetMediaStream(1, TRUE).IsNULL());
  EXPECT_TRUE(b->GetMediaStream(1, FALSE).IsNULL()) << "the sink made for it goes too";
}

// A party leaves a call that goes on (a leg replaced by a transfer): its sink leaves the patch of
// another party's source, which runs on for the sink that stays. The filter the leaving party
// put on that patch must leave with it, before its handler is deleted: a tone it was sending
// then marks no frame any more, and the patch thread never calls into the deleted handler (which
// ASan and TSan report at once).
TEST_F(MediaCall, APartyLeavingACallThatGoesOnTakesItsFiltersOffTheOthersPatch) {
  const OpalMediaFormatList g711 = Formats({"G.711-uLaw-64k"});
  std::atomic<bool> deleted{false};
  a = new MediaConnection(*call, *endpoint, "a", Formats({"PCM-16"}));
  endpoint->AddConnection(a);
  b = new ToneConnection(*call, *endpoint, "b", g711, deleted);
  endpoint->AddConnection(b);
  auto* c = new MediaConnection(*call, *endpoint, "c", g711);
  endpoint->AddConnection(c);
  ASSERT_TRUE(a->OpenSourceMediaStream(g711, 1));
  PSafePtr<OpalMediaStream> stream = c->GetMediaStream(1, FALSE);
  auto* toC = dynamic_cast<TestMediaStream*>(static_cast<OpalMediaStream*>(stream));
  ASSERT_NE(toC, nullptr);

  constexpr auto kEvents = RTP_DataFrame::PayloadTypes(101);
  auto eventsSince = [&](size_t from) {
    const std::vector<RTP_DataFrame> written = toC->Written();
    size_t n = 0;
    for (size_t i = from; i < written.size(); ++i)
      n += written[i].GetPayloadType() == kEvents ? 1 : 0;
    return n;
  };
  b->GetRFC2833Handler()->SetPayloadType(kEvents);
  ASSERT_TRUE(b->SendUserInputTone('5', 600000));  // still being sent when b leaves
  // The filter runs on the patch's frames of its stage, c's too: it is live.
  ASSERT_TRUE(WaitUntil([&] { return eventsSince(0) > 0; }));

  b->Release();
  ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }));
  b = nullptr;
  const size_t left = toC->WrittenCount();
  ASSERT_TRUE(WaitUntil([&] { return toC->WrittenCount() >= left + 20; })) << "the call went on";
  EXPECT_EQ(eventsSince(left), 0u);
}

// Opening, patching, starting and closing again and again while another thread pauses the
// streams and asks for their level and names.
TEST_F(MediaCall, StreamsUsedFromAnotherThreadWhileTheCallOpensAndClosesThem) {
  Make(Formats({"PCM-16"}), Formats({"G.711-uLaw-64k"}), true);
  std::atomic<bool> stop{false};
  std::thread prober([&] {
    bool pause = false;
    while (!stop.load()) {
      a->PauseMediaStreams(pause = !pause);
      PSafePtr<OpalMediaStream> stream = a->GetMediaStream(1, TRUE);
      if (stream.IsNULL())
        continue;
      if (auto* raw = dynamic_cast<OpalRawMediaStream*>(static_cast<OpalMediaStream*>(stream)))
        raw->GetAverageSignalLevel();
      std::ostringstream text;
      text << *stream;
      PSafePtr<OpalMediaPatch> patch = stream->GetPatch();
      if (!patch.IsNULL())
        text << *patch;
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(a->OpenSourceMediaStream(Formats({"G.711-uLaw-64k"}), 1));
    a->RemoveMediaStreams();
    b->RemoveMediaStreams();
  }
  stop = true;
  prober.join();
}

}  // namespace
