// iLBC frame layout (RFC 3951 sections 3.8 and 3.9): the two frame modes and the quantiser
// indices that one frame carries, with their packing into the payload bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ilbc {

constexpr int kSubLen = 40;       // samples per sub-block
constexpr int kStateLen = 80;     // two sub-blocks hold the start state
constexpr int kStages = 3;        // codebook stages per target
constexpr int kCbMemLen = 147;    // adaptive codebook memory of a sub-block
constexpr int kStateMemLen = 85;  // codebook memory used for the rest of the start state
constexpr int kMaxBlockLen = 240;
constexpr int kMaxSub = 6;
constexpr int kMaxCodedSub = 4;
constexpr int kMaxLsfSets = 2;
constexpr int kMaxStateShort = 58;

struct ModeInfo {
  int frameMs;        // 20 or 30
  int blockLen;       // 160 or 240 samples
  int nsub;           // sub-blocks per frame
  int ncoded;         // sub-blocks coded by the adaptive codebook (all but the start state's two)
  int lsfSets;        // LSF vectors per frame
  int stateShortLen;  // scalar-quantised samples of the start state
  int bytes;          // payload size
  int bits;           // bits actually used
  int startBits;      // bits of the start-state position
};

const ModeInfo& Mode20();
const ModeInfo& Mode30();

struct FrameParams {
  int lsf[kMaxLsfSets * 3] = {};
  int start = 1;       // 1-based position of the start state (sub-blocks start-1 and start)
  int stateFirst = 1;  // 1: the scalar part opens the 80-sample state; 0: it closes it
  int scale = 0;       // index of the state's maximum amplitude
  int state[kMaxStateShort] = {};
  int extraCb[kStages] = {};
  int extraGain[kStages] = {};
  int cb[kMaxCodedSub][kStages] = {};
  int gain[kMaxCodedSub][kStages] = {};
};

// Writes the frame into out (mode.bytes bytes). Indices must be in range.
void PackFrame(const ModeInfo& mode, const FrameParams& p, uint8_t* out);

// Reads a frame of mode.bytes bytes. Returns false when the frame is marked unusable
// (padding bit set) or carries an impossible start-state position.
bool UnpackFrame(const ModeInfo& mode, const uint8_t* in, FrameParams& p);

}  // namespace ilbc
