#include "opal/support/room_call.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "codec/g711.h"
#include "opal/call.h"
#include "opal/manager.h"
#include "opal/mediafmts.h"
#include "opal/patch.h"
#include "opal/pcss.h"
#include "opal/support/media_fixtures.h"
#include "opal/support/network_leg.h"
#include "opal/support/room_sound.h"
#include "ptlib/ptime.h"
#include "support/wait.h"

namespace talvox::test {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kAudioSession = 1;
constexpr size_t kPacketSamples = 160;
constexpr int kDefaultMinBufferMs = 80;

// What the connection's microphone patch gives out, and the time spent in the echo canceller.
struct Tap {
  std::mutex mutex;
  std::vector<int16_t> out;
  std::atomic<int64_t> echoNanoseconds{0};
};

class RoomEndPoint : public OpalPCSSEndPoint {
  PCLASSINFO(RoomEndPoint, OpalPCSSEndPoint);

public:
  RoomEndPoint(OpalManager& manager, RoomSound& sound) : OpalPCSSEndPoint(manager), sound(sound) {}
  PSoundChannel* CreateSoundChannel(const OpalPCSSConnection&, const OpalMediaFormat&,
                                    BOOL isSource) override {
    return isSource ? sound.NewMicrophone() : sound.NewLoudspeaker();
  }

private:
  RoomSound& sound;
};

// The sound-card connection with the named echo engine, and filters of its own around the
// connection's: the microphone chain's first and last, the played chain's first and last.
class RoomConnection : public OpalPCSSConnection {
  PCLASSINFO(RoomConnection, OpalPCSSConnection);

public:
  RoomConnection(OpalCall& call, OpalPCSSEndPoint& ep, const char* engine, Tap& tap)
      : OpalPCSSConnection(call, ep, "room", "room"), tap(tap) {
    echoCanceler = std::make_unique<OpalEchoCanceler>(engine);
  }

  void OnPatchMediaStream(BOOL isSource, OpalMediaPatch& patch) override {
    const bool audio = patch.GetSource()->GetSessionID() == kAudioSession;
    const OpalMediaFormat& pcm = GetOpalPCM16();
    if (audio && isSource)
      patch.AddFilter(PCREATE_NOTIFIER(NearStart), pcm);
    else if (audio)
      patch.AddPlayedFilter(PCREATE_NOTIFIER(FarStart), pcm);
    OpalPCSSConnection::OnPatchMediaStream(isSource, patch);
    if (audio && isSource)
      patch.AddFilter(PCREATE_NOTIFIER(NearEnd), pcm);
    else if (audio)
      patch.AddPlayedFilter(PCREATE_NOTIFIER(FarEnd), pcm);
  }

private:
  PDECLARE_NOTIFIER(RTP_DataFrame, RoomConnection, NearStart);
  PDECLARE_NOTIFIER(RTP_DataFrame, RoomConnection, NearEnd);
  PDECLARE_NOTIFIER(RTP_DataFrame, RoomConnection, FarStart);
  PDECLARE_NOTIFIER(RTP_DataFrame, RoomConnection, FarEnd);
  void AddTime(Clock::time_point since) {
    tap.echoNanoseconds +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
  }

  Tap& tap;
  Clock::time_point nearStart, farStart;  // each on its own patch thread
};

void RoomConnection::NearStart(RTP_DataFrame&, INT) {
  nearStart = Clock::now();
}

void RoomConnection::NearEnd(RTP_DataFrame& frame, INT) {
  AddTime(nearStart);
  const auto* samples = reinterpret_cast<const int16_t*>(frame.GetPayloadPtr());
  std::lock_guard<std::mutex> lock(tap.mutex);
  tap.out.insert(tap.out.end(), samples, samples + frame.GetPayloadSize() / 2);
}

void RoomConnection::FarStart(RTP_DataFrame&, INT) {
  farStart = Clock::now();
}

void RoomConnection::FarEnd(RTP_DataFrame&, INT) {
  AddTime(farStart);
}

std::vector<RTP_DataFrame> G711Packets(const std::vector<int16_t>& far) {
  std::vector<RTP_DataFrame> packets;
  for (size_t at = 0; at + kPacketSamples <= far.size(); at += kPacketSamples) {
    RTP_DataFrame frame{PINDEX(kPacketSamples)};
    frame.SetPayloadType(RTP_DataFrame::PCMU);
    frame.SetTimestamp(DWORD(at));
    G711_Linear2ULaw(reinterpret_cast<const uint8_t*>(&far[at]), kPacketSamples,
                     frame.GetPayloadPtr());
    packets.push_back(frame);
  }
  return packets;
}

// The canceller starts with the first block read once the first block played is the minimum
// buffer time old (the block's time stamp is taken when its write returns), or as old as the
// loudspeaker last said a block had yet to wait to be heard, when that is shorter; it pairs that
// block's first sample with the first sample played.
bool FindCancellerLag(const RoomSound& sound, int minBufferMs, size_t* lag) {
  const std::vector<RoomSound::Block> writes = sound.Writes();
  if (writes.empty())
    return false;
  size_t last = 0;  // the last write returned by the read's return: what the canceller was told
  for (const RoomSound::Block& read : sound.Reads()) {
    while (last + 1 < writes.size() && writes[last + 1].returnedMs <= read.returnedMs)
      ++last;
    const int64_t waited = int64_t(writes[last].start / 8) - writes[last].returnedMs;
    const int64_t minimum = waited > 0 ? std::min<int64_t>(minBufferMs, waited) : minBufferMs;
    if (read.returnedMs - writes.front().returnedMs >= minimum) {
      *lag = read.start - writes.front().start;
      return read.start >= writes.front().start;
    }
  }
  return false;
}

}  // namespace

RoomCallResult RunRoomCall(testaudio::Room room, const RoomCallSettings& settings) {
  RoomCallResult result;
  if (!PClock::IsManual()) {
    result.failure = "the process clock is not manual";
    return result;
  }
  if (settings.far.size() < settings.micSamples + 8000) {
    result.failure = "the far end's speech ends before the call";
    return result;
  }
  RoomSound sound(std::move(room), settings.loudspeakerLeadMs);
  Tap tap;
  {
    std::optional<ClockDriver> driver;  // gone after the manager
    OpalManager manager;
    manager.SetEchoCancelParams(settings.echo);
    auto* endpoint = new RoomEndPoint(manager, sound);  // the manager's
    OpalCall* call = manager.CreateCall();
    call->safeAutoDelete = TRUE;
    PSafePtr<OpalCall> callRef(call);
    auto* pc = new RoomConnection(*call, *endpoint, settings.engine, tap);
    endpoint->AddConnection(pc);
    auto* leg = new NetworkLeg(*call, *endpoint);
    endpoint->AddConnection(leg);
    leg->SetScript(G711Packets(settings.far));

    // The speaker patch (leg to sound card), then the microphone patch.
    if (!call->OpenSourceMediaStreams(*leg, leg->GetMediaFormats(), kAudioSession) ||
        !call->OpenSourceMediaStreams(*pc, pc->GetMediaFormats(), kAudioSession))
      result.failure = "the call's audio patches did not open";
    auto tapped = [&] {
      std::lock_guard<std::mutex> lock(tap.mutex);
      return tap.out.size();
    };
    while (result.failure.empty() && tapped() < settings.micSamples)
      if (!sound.Step())
        result.failure = "a patch thread stopped moving";
    result.underrunSamples = sound.UnderrunSamples();

    // A patch thread that meets an empty frame pauses on the clock: keep it moving.
    driver.emplace();
    call->Clear();
    if (!WaitUntil([&] { return call->IsCleared(); }) && result.failure.empty())
      result.failure = "the call did not clear";
  }

  const std::vector<RoomSound::Block> reads = sound.Reads();
  if (result.failure.empty() && (reads.empty() || reads.front().start != 0))
    result.failure = "the microphone did not start with the call";
  result.played = sound.Played();
  result.mic = sound.Recorded();
  result.out = std::move(tap.out);
  result.mic.resize(std::min(result.mic.size(), settings.micSamples));
  result.out.resize(std::min(result.out.size(), settings.micSamples));
  result.echoSeconds = double(tap.echoNanoseconds.load()) * 1e-9;
  const int minBufferMs =
      settings.echo.minBufferTime == 0 ? kDefaultMinBufferMs : settings.echo.minBufferTime;
  if (!FindCancellerLag(sound, minBufferMs, &result.cancellerLag) && result.failure.empty())
    result.failure = "the canceller's pairing could not be found";
  return result;
}

}  // namespace talvox::test
