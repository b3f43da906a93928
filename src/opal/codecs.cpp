/*
 * Converts audio between 16-bit PCM and G.711, G.726, GSM 06.10 and iLBC. The G.711 classes hand
 * their samples straight to conversion functions. G.726 and the framed codecs each have one base
 * class that owns an engine and serves both directions: its constructor compares the input format
 * with "PCM-16" to choose encoder or decoder, and orders the sizes for the parent class to match.
 * Macros then define the constructors of the concrete classes.
 */
#include "opal/codecs.h"

#include <cstring>

#include "codec/g711.h"
#include "codec/g726engine.h"
#include "codec/speechengines.h"
#include "opal/mediafmts.h"
#include "ptlib/ptrace.h"

namespace {

// G.726 goes through its engine in blocks of this many samples: a multiple of 8, so every block
// starts on a byte boundary of the packed stream.
constexpr unsigned kG726Block = 160;

}  // namespace

// ---------------------------------------------------------------------------------------------
// G.711

Opal_G711_uLaw_PCM::Opal_G711_uLaw_PCM()
    : OpalStreamedTranscoder(GetOpalG711_ULAW_64K(), GetOpalPCM16(), 8, 16) {}

BOOL Opal_G711_uLaw_PCM::ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) {
  G711_ULaw2Linear(input, samples, output);
  return TRUE;
}

Opal_PCM_G711_uLaw::Opal_PCM_G711_uLaw()
    : OpalStreamedTranscoder(GetOpalPCM16(), GetOpalG711_ULAW_64K(), 16, 8) {}

// Reads two bytes per sample and writes one, as the 16 and 8 bits in the constructor say.
BOOL Opal_PCM_G711_uLaw::ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) {
  G711_Linear2ULaw(input, samples, output);
  return TRUE;
}

Opal_G711_ALaw_PCM::Opal_G711_ALaw_PCM()
    : OpalStreamedTranscoder(GetOpalG711_ALAW_64K(), GetOpalPCM16(), 8, 16) {}

BOOL Opal_G711_ALaw_PCM::ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) {
  G711_ALaw2Linear(input, samples, output);
  return TRUE;
}

Opal_PCM_G711_ALaw::Opal_PCM_G711_ALaw()
    : OpalStreamedTranscoder(GetOpalPCM16(), GetOpalG711_ALAW_64K(), 16, 8) {}

BOOL Opal_PCM_G711_ALaw::ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) {
  G711_Linear2ALaw(input, samples, output);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------
// G.726

Opal_G726_Transcoder::Opal_G726_Transcoder(const OpalMediaFormat& inputMediaFormat,
                                           const OpalMediaFormat& outputMediaFormat,
                                           unsigned bitRate)
    : OpalStreamedTranscoder(inputMediaFormat, outputMediaFormat,
                             inputMediaFormat == "PCM-16" ? 16 : bitRate / 8000,
                             inputMediaFormat == "PCM-16" ? bitRate / 8000 : 16),
      engine(std::make_unique<G726Engine>(bitRate)), encoder(inputMediaFormat == "PCM-16") {}

Opal_G726_Transcoder::~Opal_G726_Transcoder() = default;

PString Opal_G726_Transcoder::GetSetUpError() const {
  return engine ? PString() : PString("no G.726 coder");
}

// Works in blocks that fit the local buffer, with done as the position in both streams. At 5 bits
// per sample, 240 samples make blocks of 160 and 80; the second starts at PCM byte 320 and packed
// byte 160 / 8 * 5 = 100. Zero samples succeed without any coding.
BOOL Opal_G726_Transcoder::ConvertSamples(const BYTE* input, unsigned samples, BYTE* output) {
  const unsigned bits = engine->GetBitsPerSample();
  int16_t pcm[kG726Block];
  for (unsigned done = 0; done < samples;) {
    const unsigned n = samples - done < kG726Block ? samples - done : kG726Block;
    // Rounded up to whole bytes, which can matter only for a last block that is not a multiple of
    // 8: 10 samples of 3 bits take 30 bits, so 4 bytes.
    const unsigned packed = (n * bits + 7) / 8;
    if (encoder) {
      std::memcpy(pcm, input + 2 * done, 2 * n);
      if (engine->EncodeSamples(pcm, n, output + done / 8 * bits, packed) < 0)
        return FALSE;
    } else {
      // Anything other than n samples is a failure, so no unset part of pcm reaches the output.
      if (engine->DecodeBytes(input + done / 8 * bits, packed, pcm, kG726Block) != int(n))
        return FALSE;
      std::memcpy(output + 2 * done, pcm, 2 * n);
    }
    done += n;
  }
  return TRUE;
}

// The rate in kbit/s is pasted into the class names and in front of 000u, so 40 gives the decoder
// Opal_G726_40_PCM, the encoder Opal_PCM_G726_40 and 40000 bit/s, which is 5 bits per sample.
#define OPAL_G726_DEFINE(rate, accessor)                                                           \
  Opal_G726_##rate##_PCM::Opal_G726_##rate##_PCM()                                                 \
      : Opal_G726_Transcoder(accessor(), GetOpalPCM16(), rate##000u) {}                            \
  Opal_PCM_G726_##rate::Opal_PCM_G726_##rate()                                                     \
      : Opal_G726_Transcoder(GetOpalPCM16(), accessor(), rate##000u) {}

OPAL_G726_DEFINE(40, GetOpalG726_40K)
OPAL_G726_DEFINE(32, GetOpalG726_32K)
OPAL_G726_DEFINE(24, GetOpalG726_24K)
OPAL_G726_DEFINE(16, GetOpalG726_16K)

// ---------------------------------------------------------------------------------------------
// GSM 06.10 and iLBC

OpalSpeechEngineTranscoder::OpalSpeechEngineTranscoder(const OpalMediaFormat& inputMediaFormat,
                                                       const OpalMediaFormat& outputMediaFormat,
                                                       const char* engineName,
                                                       unsigned samplesPerFrame,
                                                       unsigned bytesPerFrame)
    : OpalFramedTranscoder(
          inputMediaFormat, outputMediaFormat,
          PINDEX(inputMediaFormat == "PCM-16" ? samplesPerFrame * 2 : bytesPerFrame),
          PINDEX(inputMediaFormat == "PCM-16" ? bytesPerFrame : samplesPerFrame * 2)),
      engine(CreateSpeechEngine(engineName)), encoder(inputMediaFormat == "PCM-16"),
      samplesPerFrame(samplesPerFrame) {
  // The frame sizes above are the catalogue's; an engine of other sizes would overrun them.
  if (engine && (engine->GetSamplesPerFrame() != samplesPerFrame ||
                 engine->GetBytesPerFrame() != bytesPerFrame)) {
    PTRACE(1, "Codec\tEngine " << engineName << " has other frame sizes than " << *this);
    // Without an engine GetSetUpError reports the failure and ConvertFrame returns FALSE before it
    // touches a buffer.
    engine.reset();
  }
}

OpalSpeechEngineTranscoder::~OpalSpeechEngineTranscoder() = default;

PString OpalSpeechEngineTranscoder::GetSetUpError() const {
  return engine ? PString() : PString("no coder");
}

// On entry consumed is the size of the input frame and, when encoding, created is the room in
// output. On success created becomes the number of bytes written; a frame that the coder refuses
// sets it to 0.
BOOL OpalSpeechEngineTranscoder::ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output,
                                              PINDEX& created) {
  if (!engine)
    return FALSE;
  int16_t pcm[480];  // the longest frame: 30 ms
  int result;
  if (encoder) {
    // Stays negative when the PCM is not exactly one frame, 320 bytes for 160 samples, so a frame
    // of another size takes the refusal path below without reaching the encoder.
    result = -1;
    if (consumed == PINDEX(samplesPerFrame * 2)) {
      std::memcpy(pcm, input, size_t(consumed));
      result = engine->Encode(pcm, samplesPerFrame, output, size_t(created));
    }
    if (result >= 0)
      created = result;
  } else {
    result = engine->Decode(input, size_t(consumed), pcm, samplesPerFrame);
    if (result >= 0) {
      std::memcpy(output, pcm, size_t(result) * 2);
      created = result * 2;
    }
  }
  if (result < 0) {
    unsigned leftOut = 0;
    // Names the coded format in either direction, since the other one is PCM-16 and would not tell
    // the codecs apart.
    PTRACE_IF(2, AllowFailureTrace(leftOut),
              "Codec\t" << (encoder ? GetOutputFormat() : GetInputFormat())
                        << (encoder ? " encoder" : " decoder") << " refused a frame of " << consumed
                        << " bytes" << OpalLeftOut{leftOut});
    created = 0;
    return FALSE;
  }
  return TRUE;
}

#define OPAL_ENGINE_DEFINE(cls, in, out, name, samples, bytes)                                     \
  cls::cls() : OpalSpeechEngineTranscoder(in(), out(), name, samples, bytes) {}

// Rows come in decoder and encoder pairs that must carry the same engine name and sizes. At 8000
// samples a second, 240 samples last 30 ms and 50 bytes make 13.3 kbit/s, while 160 last 20 ms and
// 38 bytes make 15.2.
OPAL_ENGINE_DEFINE(Opal_GSM0610_PCM, GetOpalGSM0610, GetOpalPCM16, "GSM-06.10", 160, 33)
OPAL_ENGINE_DEFINE(Opal_PCM_GSM0610, GetOpalPCM16, GetOpalGSM0610, "GSM-06.10", 160, 33)
OPAL_ENGINE_DEFINE(Opal_iLBC_13k3_PCM, GetOpaliLBC_13k3, GetOpalPCM16, "iLBC-13k3", 240, 50)
OPAL_ENGINE_DEFINE(Opal_PCM_iLBC_13k3, GetOpalPCM16, GetOpaliLBC_13k3, "iLBC-13k3", 240, 50)
OPAL_ENGINE_DEFINE(Opal_iLBC_15k2_PCM, GetOpaliLBC_15k2, GetOpalPCM16, "iLBC-15k2", 160, 38)
OPAL_ENGINE_DEFINE(Opal_PCM_iLBC_15k2, GetOpalPCM16, GetOpaliLBC_15k2, "iLBC-15k2", 160, 38)
