#include "codec/tonesgenerator.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "codec/audiolevel.h"
#include "ptlib/ptrace.h"

namespace {
constexpr unsigned kSignalThreshold = 10;
}

OpalTonesGenerator::OpalTonesGenerator()
    : receiveHandler(PCREATE_NOTIFIER(ReceivedPacket)), threshold(kSignalThreshold) {
  PTRACE(3, "TonesGenerator\tHandler created");
}

OpalTonesGenerator::~OpalTonesGenerator() {
  PTRACE(3, "TonesGenerator\tHandler destroyed");
}

int OpalTonesGenerator::GetAverageLevel(const BYTE* buffer, PINDEX size) {
  return PCM16MeanLevel(buffer, size);
}

BOOL OpalTonesGenerator::PlayTones(const PString& text) {
  for (char c : text)
    PlayTone(c);
  return TRUE;
}

BOOL OpalTonesGenerator::PlayTone(char tone) {
  PWaitAndSignal lock(mutex);
  // The key itself stays out of the trace: keys pressed in a call are often a PIN.
  PTRACE(3, "TonesGenerator\tPlaying DTMF tone *");
  tones.AddTone(char(std::toupper(static_cast<unsigned char>(tone))), ToneMs);
  tones.AddSilence(PauseMs);
  return TRUE;
}

BOOL OpalTonesGenerator::Stop() {
  PWaitAndSignal lock(mutex);
  return StopLocked();
}

BOOL OpalTonesGenerator::StopLocked() {
  if (!tones.IsEmpty()) {
    PTRACE(3, "TonesGenerator\tStopped tone");
    tones.Clear();
    playPosition = 0;
  }
  return TRUE;
}

void OpalTonesGenerator::MixTone(const short* tone, const BYTE* input, BYTE* output, PINDEX count) {
  for (PINDEX i = 0; i < count; ++i) {
    int16_t in;
    std::memcpy(&in, input + 2 * i, sizeof in);
    const int16_t out = int16_t(tone[i] / 2 + in / 2);
    std::memcpy(output + 2 * i, &out, sizeof out);
  }
}

void OpalTonesGenerator::ReceivedPacket(RTP_DataFrame& frame, INT) {
  // Less than one sample is neither measured nor mixed.
  const PINDEX samples = frame.GetPayloadSize() / 2;
  if (samples == 0)
    return;

  PWaitAndSignal lock(mutex);
  if (tones.IsEmpty())
    return;

  BYTE* payload = frame.GetPayloadPtr();
  if (!signalSeen && PCM16LevelCode(GetAverageLevel(payload, frame.GetPayloadSize())) > threshold) {
    PTRACE(3, "TonesGenerator\tThere is a signal inside incoming voice stream. Tone will be "
              "stopped.");
    signalSeen = true;
  }

  for (PINDEX i = 0; i < samples;) {
    if (playPosition >= tones.GetSize()) {
      StopLocked();
      break;
    }
    const PINDEX k = std::min(tones.GetSize() - playPosition, samples - i);
    const PTones& queued = tones;
    MixTone(queued.GetPointer() + playPosition, payload + 2 * i, payload + 2 * i, k);
    i += k;
    playPosition += k;
  }
}
