// Silence detection on the microphone's blocks: a block judged silent leaves with an empty
// payload, so that nothing is encoded or sent for it.
//
// The detector compares each block's level code (codec/audiolevel.h: the µ-law magnitude code
// of the mean absolute sample, about 16 codes per 6 dB) with a threshold:
//   - mode 0 (none): every block passes untouched;
//   - mode 1 (fixed): the given threshold;
//   - mode 2 (adaptive): the noise floor, the lowest level code of the last four completed
//     adaptive periods (4 x 4800 units = 2.4 s at 8000 Hz), plus 24 codes (about 9 dB). Until
//     the first period completes the given threshold is used when it is not 0; otherwise every
//     block passes then.
// A hang-over keeps short pauses and word endings: the detector moves to "signal" once the
// level has been above the threshold for the signal deadband (80 units, 10 ms) and back to
// "silence" once it has been at or below it for the silence deadband (3200 units, 400 ms).
// Only blocks in the silence state are emptied. Durations are RTP timestamp units, one per
// sample; negative deadbands count as 0. The detector starts, and starts again after
// SetParameters, in the silence state with no noise floor.
#pragma once

#include <cstdint>

#include "ptlib/mutex.h"
#include "ptlib/notifier.h"
#include "rtp/rtpframe.h"

class OpalSilenceDetector : public PObject {
  PCLASSINFO(OpalSilenceDetector, PObject);

public:
  enum Mode { NoSilenceDetection, FixedSilenceDetection, AdaptiveSilenceDetection, NumModes };

  struct Params {
    Mode mode = NoSilenceDetection;
    unsigned threshold = 0;   // level code
    int signalDeadband = 80;  // units
    int silenceDeadband = 3200;
    int adaptivePeriod = 4800;
  };

  OpalSilenceDetector();

  // The filter to put on the microphone patch (stage: the detector's linear format).
  const PNotifier& GetReceiveHandler() const { return receiveHandler; }

  void SetParameters(const Params& params);
  Params GetParameters() const;

  // Whether the detector is in the silence state (it empties blocks).
  BOOL IsSilent() const;

protected:
  // Level code of a payload with at least one sample, and its length in timestamp units.
  virtual unsigned GetLevelCode(const BYTE* payload, PINDEX size) const = 0;
  virtual unsigned GetDurationUnits(PINDEX size) const = 0;

  PDECLARE_NOTIFIER(RTP_DataFrame, OpalSilenceDetector, ReceivedPacket);

private:
  static constexpr int kFloorPeriods = 4;
  static constexpr unsigned kFloorMargin = 24;

  void Reset();
  // The threshold for the next block; false when there is none yet (every block passes).
  bool CurrentThreshold(unsigned& threshold) const;
  void TrackFloor(unsigned level, unsigned units);

  PNotifier receiveHandler;
  mutable PCriticalSection mutex;  // guards everything below
  Params params;
  bool inSilence = true;
  int64_t signalRun = 0;
  int64_t silenceRun = 0;
  int64_t periodUnits = 0;
  unsigned periodMinimum = 0;
  unsigned periodMinima[kFloorPeriods] = {};
  int completedPeriods = 0;  // up to kFloorPeriods
  int nextPeriod = 0;        // where the next completed period's minimum goes
};

// The detector of "PCM-16": 16-bit host-order samples, one timestamp unit each.
class OpalPCM16SilenceDetector : public OpalSilenceDetector {
  PCLASSINFO(OpalPCM16SilenceDetector, OpalSilenceDetector);

protected:
  unsigned GetLevelCode(const BYTE* payload, PINDEX size) const override;
  unsigned GetDurationUnits(PINDEX size) const override { return unsigned(size / 2); }
};
