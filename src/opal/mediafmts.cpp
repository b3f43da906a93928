/*
 * Builds the fixed set of media formats and ties the codecs among them to their transcoders. Each
 * accessor constructs its format on first call, which also enters it in the format register, and
 * then returns that same object. The registration objects at the end call the accessors while
 * static objects are being initialised, so the codec formats and PCM-16 are registered by then.
 * The 16 and 32 kHz linear formats and the telephone events take part in no registration here, so
 * they are built when their accessor is first called.
 */
#include "opal/mediafmts.h"

#include "opal/codecs.h"
#include "opal/ippcodec.h"
#include "opal/transcoders.h"

// Referred to by the code that looks formats and transcoders up, so that this file (and the
// registrations below, which run at process start) is linked wherever those are used.
void OpalLinkCatalogue() {}

// A frame is 8 clock units at 8000 Hz, or 1 ms, so the 30 transmit frames make 30 ms of sound and
// the rate comes to 16 * 8 * 8000 / 8 = 128000 bit/s.
const OpalAudioFormat& GetOpalPCM16() {
  static const OpalAudioFormat f("PCM-16", RTP_DataFrame::MaxPayloadType, "", 16, 8, 240, 30, 256,
                                 8000);
  return f;
}

const OpalAudioFormat& GetOpalL16_MONO_16KHZ() {
  static const OpalAudioFormat f("Linear-16-Mono-16kHz", RTP_DataFrame::MaxPayloadType, "", 16, 4,
                                 120, 15, 256, 16000);
  return f;
}

const OpalAudioFormat& GetOpalL16_MONO_32KHZ() {
  static const OpalAudioFormat f("Linear-16-Mono-32kHz", RTP_DataFrame::MaxPayloadType, "", 16, 2,
                                 60, 7, 256, 32000);
  return f;
}

const OpalAudioFormat& GetOpalG711_ULAW_64K() {
  static const OpalAudioFormat f("G.711-uLaw-64k", RTP_DataFrame::PCMU, "PCMU", 8, 8, 160, 20, 256,
                                 8000);
  return f;
}

const OpalAudioFormat& GetOpalG711_ALAW_64K() {
  static const OpalAudioFormat f("G.711-ALaw-64k", RTP_DataFrame::PCMA, "PCMA", 8, 8, 160, 20, 256,
                                 8000);
  return f;
}

// Frames last 80 / 8000 s = 10 ms, so 2 transmit frames fill a 20 ms packet and 24 receive frames
// cover 240 ms.
const OpalAudioFormat& GetOpalG729() {
  static const OpalAudioFormat f("G.729", RTP_DataFrame::G729, "G729", 10, 80, 24, 2, 256, 8000);
  return f;
}

// 240 clock units are 30 ms, and 24 * 8 * 8000 / 240 gives 6400 bit/s.
const OpalAudioFormat& GetOpalG7231() {
  static const OpalAudioFormat f("G.723.1", RTP_DataFrame::G723, "G723", 24, 240, 8, 1, 256, 8000);
  return f;
}

// The maximum is 7 here, not 256, so setting either frames-per-packet option to 8 is refused.
const OpalAudioFormat& GetOpalGSM0610() {
  static const OpalAudioFormat f("GSM-06.10", RTP_DataFrame::GSM, "GSM", 33, 160, 7, 2, 7, 8000);
  return f;
}

// Several formats share DynamicBase, so before negotiation the payload type alone doesn't identify
// one; use the name.
const OpalAudioFormat& GetOpalG726_40K() {
  static const OpalAudioFormat f("G.726-40k", RTP_DataFrame::DynamicBase, "G726-40", 5, 8, 250, 30,
                                 256, 8000);
  return f;
}

const OpalAudioFormat& GetOpalG726_32K() {
  static const OpalAudioFormat f("G.726-32k", RTP_DataFrame::G726_32, "G726-32", 4, 8, 250, 30, 256,
                                 8000);
  return f;
}

const OpalAudioFormat& GetOpalG726_24K() {
  static const OpalAudioFormat f("G.726-24k", RTP_DataFrame::DynamicBase, "G726-24", 3, 8, 250, 30,
                                 256, 8000);
  return f;
}

const OpalAudioFormat& GetOpalG726_16K() {
  static const OpalAudioFormat f("G.726-16k", RTP_DataFrame::DynamicBase, "G726-16", 2, 8, 250, 30,
                                 256, 8000);
  return f;
}

// The computed rate is cut to a whole number: 50 * 8 * 8000 / 240 = 13333 bit/s.
const OpalAudioFormat& GetOpaliLBC_13k3() {
  static const OpalAudioFormat f("iLBC-13k3", RTP_DataFrame::DynamicBase, "iLBC", 50, 240, 7, 3,
                                 256, 8000);
  return f;
}

// Frames are 20 ms here against 30 ms for iLBC-13k3, so 4 transmit frames make 80 ms where 3 of
// the other make 90 ms.
const OpalAudioFormat& GetOpaliLBC_15k2() {
  static const OpalAudioFormat f("iLBC-15k2", RTP_DataFrame::DynamicBase, "iLBC-15k2", 38, 160, 7,
                                 4, 256, 8000);
  return f;
}

// Uses the plain constructor, so the bit rate is given rather than computed and there are no
// frames-per-packet options; setting one returns FALSE.
const OpalMediaFormat& GetOpalRFC2833() {
  static const OpalMediaFormat f("UserInput/RFC2833", 0, RTP_DataFrame::PayloadTypes(101),
                                 "telephone-event", TRUE, 640, 4, 1200, 8000);
  return f;
}

// ---------------------------------------------------------------------------------------------
// The registrations, in this order at process start: each codec's decoder, then its encoder.
// Each lookup makes a new transcoder; the workers own none.

namespace {

template <class Transcoder>
using Registration = OpalTranscoderFactory::Worker<Transcoder>;

// The object's name is made from the class name, so registering the same class twice fails to
// compile.
#define OPAL_REGISTER(cls, input, output)                                                          \
  const Registration<cls> cls##_Registration(OpalMediaFormatPair(input(), output()))

// Objects in one source file are initialised from top to bottom, so moving a line changes the
// order of registration and of GetRegisteredNames(). Within this first pair either format may be
// registered first, as C++ leaves the order of evaluating the two arguments open.
OPAL_REGISTER(Opal_G711_uLaw_PCM, GetOpalG711_ULAW_64K, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_G711_uLaw, GetOpalPCM16, GetOpalG711_ULAW_64K);
OPAL_REGISTER(Opal_G711_ALaw_PCM, GetOpalG711_ALAW_64K, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_G711_ALaw, GetOpalPCM16, GetOpalG711_ALAW_64K);
OPAL_REGISTER(Opal_IPP_G723_PCM, GetOpalG7231, GetOpalPCM16);
OPAL_REGISTER(Opal_IPP_PCM_G723, GetOpalPCM16, GetOpalG7231);
OPAL_REGISTER(Opal_IPP_G729_PCM, GetOpalG729, GetOpalPCM16);
OPAL_REGISTER(Opal_IPP_PCM_G729, GetOpalPCM16, GetOpalG729);
OPAL_REGISTER(Opal_GSM0610_PCM, GetOpalGSM0610, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_GSM0610, GetOpalPCM16, GetOpalGSM0610);
OPAL_REGISTER(Opal_G726_40_PCM, GetOpalG726_40K, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_G726_40, GetOpalPCM16, GetOpalG726_40K);
OPAL_REGISTER(Opal_G726_32_PCM, GetOpalG726_32K, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_G726_32, GetOpalPCM16, GetOpalG726_32K);
OPAL_REGISTER(Opal_G726_24_PCM, GetOpalG726_24K, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_G726_24, GetOpalPCM16, GetOpalG726_24K);
OPAL_REGISTER(Opal_G726_16_PCM, GetOpalG726_16K, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_G726_16, GetOpalPCM16, GetOpalG726_16K);
OPAL_REGISTER(Opal_iLBC_13k3_PCM, GetOpaliLBC_13k3, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_iLBC_13k3, GetOpalPCM16, GetOpaliLBC_13k3);
OPAL_REGISTER(Opal_iLBC_15k2_PCM, GetOpaliLBC_15k2, GetOpalPCM16);
OPAL_REGISTER(Opal_PCM_iLBC_15k2, GetOpalPCM16, GetOpaliLBC_15k2);

#undef OPAL_REGISTER

// The kit's codecs are checked without being made: G.723.1's would load libavcodec.
const OpalCodecProbeRegistration g7231Probe("G.723.1", Opal_IppCodec::Probe);
const OpalCodecProbeRegistration g729Probe("G.729", Opal_IppCodec::Probe);

}  // namespace
