// G.729 Annex A and G.723.1 (6.3 kbit/s) transcoders over the speech-codec kit
// (platform/codeckit.h), one frame per ConvertFrame call:
//
//   Opal_IPP_G729_PCM   "G.729"   -> "PCM-16"   10 -> 160 bytes   "IPP_G729A_FP"
//   Opal_IPP_PCM_G729   "PCM-16"  -> "G.729"    160 -> 10 bytes
//   Opal_IPP_G723_PCM   "G.723.1" -> "PCM-16"   24 -> 480 bytes   "IPP_G723.1"
//   Opal_IPP_PCM_G723   "PCM-16"  -> "G.723.1"  480 -> 24 bytes
//
// Voice-activity detection is off and the bit rate is the first of the codec's table. The
// decoders take, from a packet: G.729 speech frames of 10 bytes and one final 2-byte silence
// description (Annex B); G.723.1 frames of the length the first byte's two low bits give (0:
// 24 bytes, 1: 20, 2: 4 silence description, 3: 1 untransmitted). Anything else fails the
// packet.
//
// A codec that cannot be set up stays in place and fails every frame; OpalTranscoder::Create
// never hands such an object out (see opal/transcoders.h).
#pragma once

#include <memory>

#include "opal/transcoders.h"
#include "platform/codeckit.h"
#include "ptlib/mutex.h"

class Opal_IppCodec : public OpalFramedTranscoder {
  PCLASSINFO(Opal_IppCodec, OpalFramedTranscoder);

public:
  // Sets the codec up at once; a failure leaves it uninitialised, with a level-1 trace.
  Opal_IppCodec(const OpalMediaFormat& inputMediaFormat, const OpalMediaFormat& outputMediaFormat,
                PINDEX inputBytesPerFrame, PINDEX outputBytesPerFrame, BOOL vad,
                unsigned bitRateIndex);
  ~Opal_IppCodec() override;

  BOOL ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output, PINDEX& created) override;
  // The status name of the step that failed at set-up; empty when the codec is ready.
  PString GetSetUpError() const override;

  // "NoError", "BadDataPointer" ...; "UnknownError" for a code the kit does not define.
  static const char* GetStatusName(int status);
  // The transcoders' check for "G.729" and "G.723.1" (an OpalCodecProbe): the kit's answer
  // without a coder made or a library loaded, in words (a library that was not found); empty
  // when they can be set up.
  static PString Probe(const OpalMediaFormat& codec);

protected:
  void FreeBanks();

  bool initialised = false;
  bool encoder = false;
  OpalMediaFormat codecFormat;  // the format that is not "PCM-16"
  int setUpStatus = codeckit::NotInitialized;

  const codeckit::CodecFxns* codec = nullptr;
  codeckit::CodecInfo info{};
  codeckit::Options options{};
  int bankCount = 0;
  codeckit::MemBank* banks = nullptr;
  codeckit::Handle handle = nullptr;
  // Sized once for the largest output the kit announces; allocated without being filled, so
  // that only what is written takes memory.
  std::unique_ptr<BYTE[]> outputBuffer;
  PINDEX outputBufferSize = 0;
  codeckit::PCMStream pcm{};
  codeckit::Bitstream bitstream{};

  PCriticalSection mutex;
};

class Opal_IPP_G729_PCM : public Opal_IppCodec {
  PCLASSINFO(Opal_IPP_G729_PCM, Opal_IppCodec);

public:
  Opal_IPP_G729_PCM();
  // Only 10-byte speech frames and 2-byte silence descriptions.
  BOOL ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output, PINDEX& created) override;
};

class Opal_IPP_PCM_G729 : public Opal_IppCodec {
  PCLASSINFO(Opal_IPP_PCM_G729, Opal_IppCodec);

public:
  Opal_IPP_PCM_G729();
};

class Opal_IPP_G723_PCM : public Opal_IppCodec {
  PCLASSINFO(Opal_IPP_G723_PCM, Opal_IppCodec);

public:
  Opal_IPP_G723_PCM();
  // One frame of the length its first byte gives, cut to the bytes present.
  BOOL ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output, PINDEX& created) override;
};

class Opal_IPP_PCM_G723 : public Opal_IppCodec {
  PCLASSINFO(Opal_IPP_PCM_G723, Opal_IppCodec);

public:
  Opal_IPP_PCM_G723();
};
