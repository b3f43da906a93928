/*
 * Launches a pulseaudio daemon for one test and works its null sink through the pactl command
 * line. Start points the environment at a socket in the temporary folder, launches the server,
 * then polls SinkVolumePercent until it yields a number, so success means that a client got
 * through the socket and found the sink.
 */
#include "interop/support/pulseaudio_peer.h"

#include "support/run_program.h"
#include "support/wait.h"

namespace interop {

PulseAudioPeer::PulseAudioPeer() = default;

PulseAudioPeer::~PulseAudioPeer() {
  // Runs before any member is destroyed, so the server ends while its folder and the environment
  // settings still exist.
  process.Stop();
}

bool PulseAudioPeer::Start(std::string& error) {
  const std::string socket = dir.Path() + "/native";
  runtime = std::make_unique<talvox::test::ScopedEnv>("PULSE_RUNTIME_PATH", dir.Path().c_str());
  server = std::make_unique<talvox::test::ScopedEnv>("PULSE_SERVER", ("unix:" + socket).c_str());
  // Without -n the default configuration would load further modules; --daemonize=no keeps the
  // server as the very child that process can signal and wait for.
  if (!process.Start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                      "--disallow-exit", "--use-pid-file=no", "--disable-shm=yes",
                      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                      "--load=module-null-sink sink_name=talvox"},
                     dir.Path() + "/pulseaudio.log", error))
    return false;
  // A volume of 0 counts as an answer; only -1 keeps the wait going.
  if (!talvox::test::WaitUntil([&] { return SinkVolumePercent() >= 0; })) {
    error = "pulseaudio did not answer: " + process.ReadLog();
    return false;
  }
  return true;
}

int PulseAudioPeer::SinkVolumePercent() {
  const talvox::test::ProgramResult result =
      talvox::test::RunProgram({"pactl", "get-sink-volume", "talvox"});
  if (!result.started || result.exitCode != 0)
    return -1;
  // "Volume: front-left: 65536 / 100% / 0.00 dB, ...": the first number after a slash.
  for (size_t slash = result.output.find('/'); slash != std::string::npos;
       slash = result.output.find('/', slash + 1)) {
    // In "65536 / 100% / 0.00 dB" the first slash leads to 100, followed by a per cent sign, so
    // 100 is returned. A number with anything else behind it, such as the 0 of "0.00", is passed
    // over.
    size_t digits = result.output.find_first_not_of(" \t", slash + 1);
    size_t end = result.output.find_first_not_of("0123456789", digits);
    if (digits != std::string::npos && end != std::string::npos && end > digits &&
        result.output[end] == '%')
      return std::stoi(result.output.substr(digits, end - digits));
  }
  return -1;
}

bool PulseAudioPeer::SetSinkVolumePercent(int value) {
  const talvox::test::ProgramResult result =
      talvox::test::RunProgram({"pactl", "set-sink-volume", "talvox", std::to_string(value) + "%"});
  return result.started && result.exitCode == 0;
}

}  // namespace interop
