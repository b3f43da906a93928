// The level measure of the audio filters: the mean absolute value of a frame's 16-bit samples,
// and that mean as a 7-bit magnitude code, the G.711 µ-law byte of the mean with every bit
// inverted (0 to 127, about 16 codes per 6 dB). With this code a mean of 84 or more is above
// 10, the threshold at which the far end counts as heard.
#pragma once

#include "ptlib/object.h"

// Mean absolute sample value over the whole samples of a payload (host-order 16-bit samples at
// any alignment; an odd last byte is not a sample). 0 for less than one sample.
int PCM16MeanLevel(const BYTE* payload, PINDEX bytes);

unsigned PCM16LevelCode(int meanLevel);
