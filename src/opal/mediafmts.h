// The media formats of this system: three linear PCM formats of the sound card, eleven codecs
// and the RFC 2833 telephone events. Each accessor builds its format on first use and returns
// the same object for the rest of the process.
//
//   name                    PT  encoding   bytes/frame  frame time  clock  rx/tx/max frames
//   "PCM-16"                127 -          16           8           8000   240/30/256
//   "Linear-16-Mono-16kHz"  127 -          16           4           16000  120/15/256
//   "Linear-16-Mono-32kHz"  127 -          16           2           32000  60/7/256
//   "G.711-uLaw-64k"        0   PCMU       8            8           8000   160/20/256
//   "G.711-ALaw-64k"        8   PCMA       8            8           8000   160/20/256
//   "G.729"                 18  G729       10           80          8000   24/2/256
//   "G.723.1"               4   G723       24           240         8000   8/1/256
//   "GSM-06.10"             3   GSM        33           160         8000   7/2/7
//   "G.726-40k"             96  G726-40    5            8           8000   250/30/256
//   "G.726-32k"             2   G726-32    4            8           8000   250/30/256
//   "G.726-24k"             96  G726-24    3            8           8000   250/30/256
//   "G.726-16k"             96  G726-16    2            8           8000   250/30/256
//   "iLBC-13k3"             96  iLBC       50           240         8000   7/3/256
//   "iLBC-15k2"             96  iLBC-15k2  38           160         8000   7/4/256
// Payload type 127 stands for none, 96 for a dynamic type that negotiation replaces. The
// 16 and 32 kHz linear formats keep 16 bytes a frame with shorter frame times; no payload type,
// encoding name or transcoder reaches them.
//
// "UserInput/RFC2833" is a plain format of no session: payload type 101, "telephone-event",
// 4 bytes a frame, frame time 1200 (150 ms), 640 bit/s.
//
// At process start each codec is registered in the transcoder factory both ways against
// "PCM-16", its decoder first, in the order of the table; so "PCM-16" and every codec exist
// before main.
#pragma once

#include "opal/mediafmt.h"

const OpalAudioFormat& GetOpalPCM16();
const OpalAudioFormat& GetOpalL16_MONO_16KHZ();
const OpalAudioFormat& GetOpalL16_MONO_32KHZ();
const OpalAudioFormat& GetOpalG711_ULAW_64K();
const OpalAudioFormat& GetOpalG711_ALAW_64K();
const OpalAudioFormat& GetOpalG729();
const OpalAudioFormat& GetOpalG7231();
const OpalAudioFormat& GetOpalGSM0610();
const OpalAudioFormat& GetOpalG726_40K();
const OpalAudioFormat& GetOpalG726_32K();
const OpalAudioFormat& GetOpalG726_24K();
const OpalAudioFormat& GetOpalG726_16K();
const OpalAudioFormat& GetOpaliLBC_13k3();
const OpalAudioFormat& GetOpaliLBC_15k2();
const OpalMediaFormat& GetOpalRFC2833();
