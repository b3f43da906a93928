// The encoder's quantisers of the excitation (RFC 3951 sections 3.5 and 3.6): the scalar
// start state and the three-stage adaptive codebook.
#pragma once

#include "codec/ilbc/ilbccore.h"

namespace ilbc {

// Scale index and scalar indices of the start state: residual holds its len samples, a and
// aWeight the synthesis and weighting filters of the two sub-blocks it lies in.
void SearchState(const float* residual, const float* a, const float* aWeight, int len,
                 bool stateFirst, int* scale, int* idx);

// Three-stage search of one target (len samples) against a codebook built on lMem samples of
// decoded excitation, both seen through the weighting filter aWeight. target selects the row
// of the search-range table (0: the rest of the start state, 1...: the coded sub-blocks).
void SearchCodebook(const float* mem, int lMem, const float* target, int len, const float* aWeight,
                    int targetRow, int* cb, int* gain);

}  // namespace ilbc
