// A PulseAudio server of the test's own, with one null sink ("talvox") as its default sink, on a
// socket in a temporary folder. While it runs, this process's clients (ALSA's "pulse" device,
// pactl) reach it through PULSE_SERVER.
#pragma once

#include <memory>
#include <string>

#include "interop/support/peer_process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace interop {

class PulseAudioPeer {
public:
  PulseAudioPeer();
  ~PulseAudioPeer();

  // False (with the reason) when the server does not come up.
  bool Start(std::string& error);
  // The sink's volume in per cent of its first channel, as pactl reports it; -1 on failure.
  int SinkVolumePercent();
  bool SetSinkVolumePercent(int percent);

private:
  talvox::test::TempDir dir{"pulse"};
  std::unique_ptr<talvox::test::ScopedEnv> server;
  std::unique_ptr<talvox::test::ScopedEnv> runtime;
  PeerProcess process;
};

}  // namespace interop
