// The scene of the call tests driven by a peer: kamailio with alice and bob, the program
// registered as alice (its microphone playing 700 Hz, its speaker written to a WAV file), and bob
// (baresip) registered at the same kamailio, playing 1300 Hz and recording what he receives.
// What bob does (dial, answer, hold, transfer, hang up) goes through his control socket; the
// program is driven only through its hive and its own control socket.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "interop/support/baresip_peer.h"
#include "interop/support/kamailio_registrar.h"
#include "system/support/talvox_instance.h"

namespace systest {

class PeerScene {
public:
  static constexpr double kOurTone = 700, kBobsTone = 1300;

  struct Options {
    bool bobAnswers = true;  // bob's auto-answer
    interop::KamailioRegistrar::Options registrar;
    // Settings written to the program's hive before its start, after the scene's own.
    std::function<void(TalvoxInstance&)> settings;
  };

  // Starts kamailio, bob and the program, and waits until both are registered. False with
  // error otherwise (a peer that cannot be started fails the test).
  bool Start(const Options& options, std::string& error);

  std::string Registrar() const { return registrar.HostPort(); }
  bool Bound(const std::string& user) const;
  // bob calls alice through kamailio; true once the program has traced the n-th incoming call.
  bool BobDials(size_t n = 1);
  size_t BobSaw(const std::string& text) const;
  bool WaitBobSaw(const std::string& text, size_t times = 1) const;

  // Where in our speaker's WAV the program was when it wrote the n-th trace line holding text:
  // milliseconds from the first opening of the speaker, where the file starts; -1 when either
  // line is missing.
  long long SpeakerTime(const std::string& text, size_t n = 1) const;
  // The same for the first such line at or after a time of the WAV; -1 when there is none.
  long long SpeakerTimeFrom(const std::string& text, long long fromMs) const;
  // When the far end's audio of a media session began to come in: the first packet the session
  // took from its sender, at or after a time of the WAV (-1 when none came). The far end starts
  // sending only once it has the answer, which a busy peer takes long to act on, and a session
  // may need a few packets to take a sender whose description names another address; until
  // then no audio can be heard, whatever state the call is in.
  long long FarAudioFrom(long long fromMs) const;
  std::string Speaker() const { return talvox.File("speaker.wav"); }
  // The share of 20 ms frames of our speaker's WAV, between two of its times, that carry a tone.
  double Heard(double hz, long long fromMs, long long toMs) const;

  interop::KamailioRegistrar registrar;
  TalvoxInstance talvox{"scene"};
  interop::BaresipPeer bob;
};

}  // namespace systest
