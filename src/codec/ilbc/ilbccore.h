// Building blocks shared by the iLBC encoder and decoder (RFC 3951 sections 3 and 4):
// LSF dequantisation and interpolation, start-state reconstruction and the adaptive
// codebook with its augmented and filtered vectors.
#pragma once

#include "codec/ilbc/ilbcdsp.h"
#include "codec/ilbc/ilbcframe.h"

namespace ilbc {

// LSF vectors of a frame from their split indices, stabilised.
void DequantizeLsf(const ModeInfo& mode, const int* idx, float* lsf);

// Predictor of every sub-block, interpolated from the previous frame's last LSF vector
// (lsfOld) and this frame's vectors. a receives mode.nsub rows of kLpcLen.
void InterpolateLsf(const ModeInfo& mode, const float* lsfOld, const float* lsf, float* a);

// Start-state excitation from its scalar indices (RFC 3951 section 4.2).
void ConstructState(const float* a, int scale, const int* idx, int len, float* out);

// Number of vectors of a codebook built on lMem samples of memory for targets of len.
int CodebookSize(int lMem, int len);
// Memory filtered by the codebook-expansion filter (same length as mem).
void FilterCodebookMemory(const float* mem, int lMem, float* out);
// Codebook vector index (0 <= index < CodebookSize) of length len; filtered is the memory
// passed through FilterCodebookMemory.
void CodebookVector(const float* mem, const float* filtered, int lMem, int len, int index,
                    float* out);

// Gain of one stage from its index; prev is the previous stage's gain (1.0 before stage 1).
float DequantizeGain(int stage, int index, float prev);

// Excitation of one target: sum over stages of gain times codebook vector.
void ConstructExcitation(const float* mem, int lMem, int len, const int* cb, const int* gain,
                         float* out);

// The first coded sub-block's second and third stages have 7-bit indices addressing a
// subset of the 256-vector codebook.
int ExpandFirstIndex(int coded);
int CompressFirstIndex(int full);  // -1 when the vector is outside the subset

// Whole-frame residual from the frame's parameters and sub-block predictors.
void DecodeResidual(const ModeInfo& mode, const FrameParams& p, const float* a, float* residual);

}  // namespace ilbc
