// The transcoders of the waveform and RFC codecs, each one direction between a codec and
// "PCM-16" (host-order 16-bit samples at 8000 Hz):
//   G.711 µ-law and A-law : streamed, 8 <-> 16 bits a sample, over the G.711 coder functions
//   G.726 40/32/24/16k    : streamed, 5/4/3/2 <-> 16 bits a sample, over G726Engine, packed
//                           as RFC 3551 "G726-xx" payloads
//   GSM 06.10             : framed, 33 <-> 320 bytes, over Gsm0610Engine
//   iLBC 13.3 / 15.2 kbit/s: framed, 50 <-> 480 bytes (30 ms) and 38 <-> 320 bytes (20 ms),
//                           over ILBCEngine
// The G.729 and G.723.1 transcoders sit over the speech-codec kit (opal/ippcodec.h).
#pragma once

#include <memory>

#include "opal/transcoders.h"

class G726Engine;
class SpeechEngine;

// ---- G.711

class Opal_G711_uLaw_PCM : public OpalStreamedTranscoder {
  PCLASSINFO(Opal_G711_uLaw_PCM, OpalStreamedTranscoder);

public:
  Opal_G711_uLaw_PCM();

protected:
  BOOL ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) override;
};

class Opal_PCM_G711_uLaw : public OpalStreamedTranscoder {
  PCLASSINFO(Opal_PCM_G711_uLaw, OpalStreamedTranscoder);

public:
  Opal_PCM_G711_uLaw();

protected:
  BOOL ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) override;
};

class Opal_G711_ALaw_PCM : public OpalStreamedTranscoder {
  PCLASSINFO(Opal_G711_ALaw_PCM, OpalStreamedTranscoder);

public:
  Opal_G711_ALaw_PCM();

protected:
  BOOL ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) override;
};

class Opal_PCM_G711_ALaw : public OpalStreamedTranscoder {
  PCLASSINFO(Opal_PCM_G711_ALaw, OpalStreamedTranscoder);

public:
  Opal_PCM_G711_ALaw();

protected:
  BOOL ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) override;
};

// ---- G.726

// One direction of one G.726 rate over its own engine.
class Opal_G726_Transcoder : public OpalStreamedTranscoder {
  PCLASSINFO(Opal_G726_Transcoder, OpalStreamedTranscoder);

public:
  ~Opal_G726_Transcoder() override;
  PString GetSetUpError() const override;

protected:
  Opal_G726_Transcoder(const OpalMediaFormat& inputMediaFormat,
                       const OpalMediaFormat& outputMediaFormat, unsigned bitRate);
  BOOL ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) override;

private:
  std::unique_ptr<G726Engine> engine;
  bool encoder;
};

#define OPAL_G726_CLASSES(rate)                                                                    \
  class Opal_G726_##rate##_PCM : public Opal_G726_Transcoder {                                     \
    PCLASSINFO(Opal_G726_##rate##_PCM, Opal_G726_Transcoder);                                      \
                                                                                                   \
  public:                                                                                          \
    Opal_G726_##rate##_PCM();                                                                      \
  };                                                                                               \
  class Opal_PCM_G726_##rate : public Opal_G726_Transcoder {                                       \
    PCLASSINFO(Opal_PCM_G726_##rate, Opal_G726_Transcoder);                                        \
                                                                                                   \
  public:                                                                                          \
    Opal_PCM_G726_##rate();                                                                        \
  };

OPAL_G726_CLASSES(40)
OPAL_G726_CLASSES(32)
OPAL_G726_CLASSES(24)
OPAL_G726_CLASSES(16)

// ---- framed codecs over a speech engine

// One direction of a framed codec over its own engine: whole PCM frames of the engine's
// samples in, the engine's frames out, or the other way.
class OpalSpeechEngineTranscoder : public OpalFramedTranscoder {
  PCLASSINFO(OpalSpeechEngineTranscoder, OpalFramedTranscoder);

public:
  ~OpalSpeechEngineTranscoder() override;
  BOOL ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output, PINDEX& created) override;
  PString GetSetUpError() const override;

protected:
  OpalSpeechEngineTranscoder(const OpalMediaFormat& inputMediaFormat,
                             const OpalMediaFormat& outputMediaFormat, const char* engineName,
                             unsigned samplesPerFrame, unsigned bytesPerFrame);

private:
  std::unique_ptr<SpeechEngine> engine;
  bool encoder;
  unsigned samplesPerFrame;
};

#define OPAL_ENGINE_CLASS(cls)                                                                     \
  class cls : public OpalSpeechEngineTranscoder {                                                  \
    PCLASSINFO(cls, OpalSpeechEngineTranscoder);                                                   \
                                                                                                   \
  public:                                                                                          \
    cls();                                                                                         \
  };

OPAL_ENGINE_CLASS(Opal_GSM0610_PCM)
OPAL_ENGINE_CLASS(Opal_PCM_GSM0610)
OPAL_ENGINE_CLASS(Opal_iLBC_13k3_PCM)
OPAL_ENGINE_CLASS(Opal_PCM_iLBC_13k3)
OPAL_ENGINE_CLASS(Opal_iLBC_15k2_PCM)
OPAL_ENGINE_CLASS(Opal_PCM_iLBC_15k2)

#undef OPAL_G726_CLASSES
#undef OPAL_ENGINE_CLASS
