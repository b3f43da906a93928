#include "codec/silencedetect.h"

#include <algorithm>

#include "codec/audiolevel.h"
#include "ptlib/ptrace.h"

namespace {
constexpr unsigned kNoLevel = 127;  // the highest code: a period's minimum before any block
}

OpalSilenceDetector::OpalSilenceDetector() : receiveHandler(PCREATE_NOTIFIER(ReceivedPacket)) {
  Reset();
}

void OpalSilenceDetector::SetParameters(const Params& newParams) {
  PWaitAndSignal lock(mutex);
  params = newParams;
  params.signalDeadband = std::max(params.signalDeadband, 0);
  params.silenceDeadband = std::max(params.silenceDeadband, 0);
  Reset();
  PTRACE(4, "Silence\tParameters set: mode " << params.mode << ", threshold " << params.threshold
                                             << ", deadbands " << params.signalDeadband << "/"
                                             << params.silenceDeadband << ", period "
                                             << params.adaptivePeriod);
}

OpalSilenceDetector::Params OpalSilenceDetector::GetParameters() const {
  PWaitAndSignal lock(mutex);
  return params;
}

BOOL OpalSilenceDetector::IsSilent() const {
  PWaitAndSignal lock(mutex);
  return params.mode != NoSilenceDetection && inSilence;
}

void OpalSilenceDetector::Reset() {
  inSilence = true;
  signalRun = silenceRun = periodUnits = 0;
  periodMinimum = kNoLevel;
  completedPeriods = 0;
  nextPeriod = 0;
}

bool OpalSilenceDetector::CurrentThreshold(unsigned& threshold) const {
  if (params.mode == FixedSilenceDetection) {
    threshold = params.threshold;
    return true;
  }
  if (completedPeriods == 0) {
    threshold = params.threshold;
    return threshold != 0;
  }
  threshold = *std::min_element(periodMinima, periodMinima + completedPeriods) + kFloorMargin;
  return true;
}

void OpalSilenceDetector::TrackFloor(unsigned level, unsigned units) {
  periodMinimum = std::min(periodMinimum, level);
  periodUnits += units;
  // A period of 0 or less makes every block a period of its own.
  const int64_t period = std::max(params.adaptivePeriod, 0);
  while (periodUnits >= period) {
    periodMinima[nextPeriod] = periodMinimum;
    nextPeriod = (nextPeriod + 1) % kFloorPeriods;
    completedPeriods = std::min(completedPeriods + 1, kFloorPeriods);
    periodMinimum = kNoLevel;
    if (period == 0) {
      periodUnits = 0;
      break;
    }
    periodUnits -= period;
  }
}

void OpalSilenceDetector::ReceivedPacket(RTP_DataFrame& frame, INT) {
  const PINDEX size = frame.GetPayloadSize();
  if (size < 2)
    return;

  PWaitAndSignal lock(mutex);
  if (params.mode == NoSilenceDetection)
    return;

  const unsigned level = GetLevelCode(frame.GetPayloadPtr(), size);
  const unsigned units = GetDurationUnits(size);
  unsigned threshold = 0;
  const bool judged = CurrentThreshold(threshold);
  if (params.mode == AdaptiveSilenceDetection)
    TrackFloor(level, units);

  if (!judged || level > threshold) {
    silenceRun = 0;
    signalRun += units;
    if (inSilence && (!judged || signalRun >= params.signalDeadband)) {
      inSilence = false;
      PTRACE(4, "Silence\tSignal: level " << level << " above " << threshold);
    }
  } else {
    signalRun = 0;
    silenceRun += units;
    if (!inSilence && silenceRun >= params.silenceDeadband) {
      inSilence = true;
      PTRACE(4, "Silence\tSilence: level " << level << " at or below " << threshold);
    }
  }
  // The runs only need to reach a deadband; keep them from growing without end.
  signalRun = std::min<int64_t>(signalRun, INT32_MAX);
  silenceRun = std::min<int64_t>(silenceRun, INT32_MAX);

  if (inSilence)
    frame.SetPayloadSize(0);
}

unsigned OpalPCM16SilenceDetector::GetLevelCode(const BYTE* payload, PINDEX size) const {
  return PCM16LevelCode(PCM16MeanLevel(payload, size));
}
