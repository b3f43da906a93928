/*
 * Brings up registrar, peer and program in a fixed order, then answers questions about a call from
 * three records: the program's trace, bob's log and the speaker's WAV. Start must succeed before
 * the other methods mean anything. Trace times are turned into positions in the WAV, and those
 * positions are what the tone check takes.
 */
#include "system/support/peer_scene.h"

#include <chrono>

#include "interop/support/tone_check.h"
#include "support/wait.h"

namespace systest {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

bool PeerScene::Start(const Options& options, std::string& error) {
  // Kamailio comes first, as bob and the account both need its address.
  if (!registrar.Start(options.registrar, error))
    return false;
  if (!interop::WriteTone(talvox.File("mic.wav"), kOurTone, 10) ||
      !interop::WriteTone(talvox.File("bob.wav"), kBobsTone, 60)) {
    error = "cannot write the tone files";
    return false;
  }
  interop::BaresipPeer::Options bobs;
  bobs.registrarPort = registrar.GetPort();
  bobs.source = talvox.File("bob.wav");
  bobs.autoAnswer = options.bobAnswers;
  if (!bob.Start(bobs, error))
    return false;
  if (!talvox.SetAccount(Registrar(), "alice", "secret")) {
    error = "cannot store the account";
    return false;
  }
  talvox.SetSoundFiles(talvox.File("mic.wav"), Speaker());
  // Runs after the scene's own settings, so it can override them, and before the program starts
  // and reads them.
  if (options.settings)
    options.settings(talvox);
  if (!talvox.Start(error))
    return false;
  if (!talvox.WaitOnline()) {
    error = "the program did not get on-line: " + talvox.Trace() + talvox.Log();
    return false;
  }
  if (!WaitUntil([&] { return Bound("bob"); }, 15s)) {
    error = "bob did not register: " + bob.Log();
    return false;
  }
  return true;
}

bool PeerScene::Bound(const std::string& user) const {
  return registrar.IsBound(user);
}

bool PeerScene::BobDials(size_t n) {
  if (bob.Command("dial", "sip:alice@" + Registrar()).empty())
    return false;
  // n counts from the program's start, so a second call needs n = 2.
  return WaitUntil([&] { return !talvox.IncomingToken(n).empty(); }, 15s);
}

size_t PeerScene::BobSaw(const std::string& text) const {
  return TalvoxInstance::Occurrences(bob.Log(), text);
}

bool PeerScene::WaitBobSaw(const std::string& text, size_t times) const {
  return WaitUntil([&] { return BobSaw(text) >= times; }, 15s, 20ms);
}

long long PeerScene::SpeakerTime(const std::string& text, size_t n) const {
  const long long opened = talvox.TracedAt("Opened 'wav,path=" + Speaker() + "' for playing");
  const long long at = talvox.TracedAt(text, n);
  if (opened < 0 || at < 0)
    return -1;
  constexpr long long kDay = 24LL * 3600 * 1000;
  // Opened at 23:59:59.500 and traced at 00:00:01.000 gives 1000 - 86399500 + 86400000 = 1500 ms.
  return (at - opened + kDay) % kDay;  // across midnight too
}

long long PeerScene::SpeakerTimeFrom(const std::string& text, long long fromMs) const {
  // Ends at the latest when the lines run out, as SpeakerTime then gives -1.
  for (size_t n = 1;; ++n) {
    const long long at = SpeakerTime(text, n);
    if (at < 0 || at >= fromMs)
      return at;
  }
}

long long PeerScene::FarAudioFrom(long long fromMs) const {
  return SpeakerTimeFrom(", receiving SSRC ", fromMs);
}

double PeerScene::Heard(double hz, long long fromMs, long long toMs) const {
  return interop::Share(interop::ReadSamples(Speaker()), hz, fromMs, toMs);
}

}  // namespace systest
