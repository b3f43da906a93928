// The echo-canceller kit over speexdsp and webrtc-audio-processing 0.3. Each canceller lives
// in the one memory bank its caller allocates; the libraries' own states hang off it and are
// ended by Release.
#include "platform/echokit.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "platform/codeckit.h"

namespace echokit {

using codeckit::BadDataPointer;
using codeckit::InvalidHandler;
using codeckit::NoError;
using codeckit::NotInitialized;
using codeckit::UnsupportedEchoTail;
using codeckit::UnsupportedPCMType;

namespace {

constexpr int kMaxTailMs = 200;
constexpr uint32_t kSpeexMagic = 0x53505845;   // "SPXE"
constexpr uint32_t kWebrtcMagic = 0x57525443;  // "WRTC"

const Options kDefaults = {0, 8000, 16, kMaxTailMs, {1, 1, 0, 1, 0, 1}, 1};

int CheckOptions(const Options* o) {
  if (o == nullptr)
    return BadDataPointer;
  if ((o->sampleRate != 8000 && o->sampleRate != 16000) || o->bitsPerSample != 16 ||
      o->channels != 1)
    return UnsupportedPCMType;
  if (o->echoTailMs < 1 || o->echoTailMs > kMaxTailMs)
    return UnsupportedEchoTail;
  return NoError;
}

int NumAlloc(const Options* o, int* banks) {
  if (o == nullptr || banks == nullptr)
    return BadDataPointer;
  *banks = 1;
  return NoError;
}

// ---------------------------------------------------------------------------------------------
// speexdsp: the adaptive filter removes the linear echo, the preprocessor's residual-echo
// suppressor (fed with the filter's state) takes out what the filter leaves. That suppressor
// works inside the preprocessor's noise suppression, so that stays on; gain control and
// dereverberation stay off.

struct SpeexState {
  uint32_t magic;
  Options options;
  int frame;
  SpeexEchoState* echo;
  SpeexPreprocessState* pre;
};

SpeexState* SpeexFrom(Handle h) {
  auto* s = static_cast<SpeexState*>(h);
  return (s != nullptr && s->magic == kSpeexMagic) ? s : nullptr;
}

int SpeexGetInfo(Handle h, Info* info) {
  if (info == nullptr)
    return BadDataPointer;
  info->name = "speex";
  SpeexState* s = SpeexFrom(h);
  info->defaults = s != nullptr ? s->options : kDefaults;
  return NoError;
}

int SpeexMemAlloc(const Options* o, MemBank* banks) {
  if (o == nullptr || banks == nullptr)
    return BadDataPointer;
  banks[0].bytes = sizeof(SpeexState);
  return NoError;
}

int SpeexInit(const Options* o, const MemBank* banks, Handle* handle) {
  if (banks == nullptr || handle == nullptr || banks[0].mem == nullptr ||
      banks[0].bytes < static_cast<int>(sizeof(SpeexState)))
    return BadDataPointer;
  if (int rc = CheckOptions(o); rc != NoError)
    return rc;
  auto* s = new (banks[0].mem) SpeexState{kSpeexMagic, *o, o->sampleRate / 100, nullptr, nullptr};
  s->echo = speex_echo_state_init(s->frame, o->sampleRate * o->echoTailMs / 1000);
  s->pre = speex_preprocess_state_init(s->frame, o->sampleRate);
  if (s->echo == nullptr || s->pre == nullptr) {
    if (s->echo != nullptr)
      speex_echo_state_destroy(s->echo);
    if (s->pre != nullptr)
      speex_preprocess_state_destroy(s->pre);
    s->magic = 0;
    return NotInitialized;
  }
  int rate = o->sampleRate;
  speex_echo_ctl(s->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  int off = 0;
  speex_preprocess_ctl(s->pre, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(s->pre, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  speex_preprocess_ctl(s->pre, SPEEX_PREPROCESS_SET_ECHO_STATE, s->echo);
  *handle = s;
  return NoError;
}

int SpeexCancel(Handle h, const short* near, const short* far, short* out) {
  SpeexState* s = SpeexFrom(h);
  if (s == nullptr)
    return InvalidHandler;
  if (near == nullptr || far == nullptr || out == nullptr)
    return BadDataPointer;
  spx_int16_t tmp[160];  // one 10 ms frame at 16000 Hz at most
  speex_echo_cancellation(s->echo, near, far, tmp);
  speex_preprocess_run(s->pre, tmp);
  std::memcpy(out, tmp, s->frame * sizeof(short));
  return NoError;
}

int SpeexRelease(Handle h) {
  SpeexState* s = SpeexFrom(h);
  if (s == nullptr)
    return InvalidHandler;
  speex_preprocess_state_destroy(s->pre);
  speex_echo_state_destroy(s->echo);
  s->magic = 0;
  return NoError;
}

const EchoFxns kSpeexFxns = {SpeexGetInfo, NumAlloc,    SpeexMemAlloc,
                             SpeexInit,    SpeexCancel, SpeexRelease};

// ---------------------------------------------------------------------------------------------
// webrtc-audio-processing 0.3: the full-band AEC with its extended filter and delay-agnostic
// mode, since the caller reports no device delay (the far frame handed in is already aligned
// to within the tail).

struct WebrtcState {
  uint32_t magic;
  Options options;
  int frame;
  webrtc::AudioProcessing* apm;
  webrtc::AudioFrame* farFrame;
  webrtc::AudioFrame* nearFrame;
};

WebrtcState* WebrtcFrom(Handle h) {
  auto* s = static_cast<WebrtcState*>(h);
  return (s != nullptr && s->magic == kWebrtcMagic) ? s : nullptr;
}

int WebrtcGetInfo(Handle h, Info* info) {
  if (info == nullptr)
    return BadDataPointer;
  info->name = "webrtc";
  WebrtcState* s = WebrtcFrom(h);
  info->defaults = s != nullptr ? s->options : kDefaults;
  return NoError;
}

int WebrtcMemAlloc(const Options* o, MemBank* banks) {
  if (o == nullptr || banks == nullptr)
    return BadDataPointer;
  banks[0].bytes = sizeof(WebrtcState);
  return NoError;
}

void WebrtcFree(WebrtcState* s) {
  delete s->apm;
  delete s->farFrame;
  delete s->nearFrame;
  s->magic = 0;
}

int WebrtcInit(const Options* o, const MemBank* banks, Handle* handle) {
  if (banks == nullptr || handle == nullptr || banks[0].mem == nullptr ||
      banks[0].bytes < static_cast<int>(sizeof(WebrtcState)))
    return BadDataPointer;
  if (int rc = CheckOptions(o); rc != NoError)
    return rc;
  auto* s = new (banks[0].mem)
      WebrtcState{kWebrtcMagic, *o, o->sampleRate / 100, nullptr, nullptr, nullptr};
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  s->apm = webrtc::AudioProcessing::Create(config);
  s->farFrame = new (std::nothrow) webrtc::AudioFrame;
  s->nearFrame = new (std::nothrow) webrtc::AudioFrame;
  if (s->apm == nullptr || s->farFrame == nullptr || s->nearFrame == nullptr) {
    WebrtcFree(s);
    return NotInitialized;
  }
  // The 16-bit interfaces want the capture, output and far-end rates set alike up front.
  const int rate = o->sampleRate;
  if (s->apm->Initialize(rate, rate, rate, webrtc::AudioProcessing::kMono,
                         webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono) != 0) {
    WebrtcFree(s);
    return NotInitialized;
  }
  webrtc::EchoCancellation* aec = s->apm->echo_cancellation();
  if (aec->Enable(true) != 0 || aec->enable_drift_compensation(false) != 0 ||
      aec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression) != 0) {
    WebrtcFree(s);
    return NotInitialized;
  }
  for (webrtc::AudioFrame* f : {s->farFrame, s->nearFrame}) {
    f->sample_rate_hz_ = o->sampleRate;
    f->num_channels_ = 1;
    f->samples_per_channel_ = s->frame;
  }
  *handle = s;
  return NoError;
}

int WebrtcCancel(Handle h, const short* near, const short* far, short* out) {
  WebrtcState* s = WebrtcFrom(h);
  if (s == nullptr)
    return InvalidHandler;
  if (near == nullptr || far == nullptr || out == nullptr)
    return BadDataPointer;
  std::memcpy(s->farFrame->data_, far, s->frame * sizeof(short));
  std::memcpy(s->nearFrame->data_, near, s->frame * sizeof(short));
  if (s->apm->AnalyzeReverseStream(s->farFrame) != 0)
    return codeckit::NoOperation;
  s->apm->set_stream_delay_ms(0);
  if (s->apm->ProcessStream(s->nearFrame) != 0)
    return codeckit::NoOperation;
  std::memcpy(out, s->nearFrame->data_, s->frame * sizeof(short));
  return NoError;
}

int WebrtcRelease(Handle h) {
  WebrtcState* s = WebrtcFrom(h);
  if (s == nullptr)
    return InvalidHandler;
  WebrtcFree(s);
  return NoError;
}

const EchoFxns kWebrtcFxns = {WebrtcGetInfo, NumAlloc,     WebrtcMemAlloc,
                              WebrtcInit,    WebrtcCancel, WebrtcRelease};

}  // namespace

// Measured by bench_aec on a synthetic room (echo delays of 50 to 150 ms, double talk): both
// engines reach about 20 dB of ERLE at a similar, small CPU cost, but webrtc's suppressor
// also takes 11 to 15 dB off the near talker during double talk where speex takes 1 to 4 dB.
// A phone call needs the near talker through, so speex is the default.
const char* DefaultEchoEngine() {
  return "speex";
}

const EchoFxns* GetEchoFxns(const char* name) {
  if (name == nullptr)
    return nullptr;
  if (std::strcmp(name, "IPP_EC_FP") == 0)
    name = DefaultEchoEngine();
  if (std::strcmp(name, "speex") == 0)
    return &kSpeexFxns;
  if (std::strcmp(name, "webrtc") == 0)
    return &kWebrtcFxns;
  return nullptr;
}

}  // namespace echokit
