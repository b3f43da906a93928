#include "codec/ilbc/ilbcengine.h"

#include <cmath>

#include "codec/ilbc/ilbcdecoder.h"
#include "codec/ilbc/ilbcencoder.h"

namespace {

const ilbc::ModeInfo& ModeFor(int frameMs) {
  return frameMs == 20 ? ilbc::Mode20() : ilbc::Mode30();
}

int16_t ToPcm(float v) {
  float r = std::nearbyint(v);
  if (r > 32767.0f)
    return 32767;
  if (r < -32768.0f)
    return -32768;
  if (!(r == r))
    return 0;
  return static_cast<int16_t>(r);
}

}  // namespace

ILBCEngine::ILBCEngine(int frameMs, bool enhance)
    : frameMs_(frameMs == 20 ? 20 : 30),
      encoder_(std::make_unique<ilbc::Encoder>(ModeFor(frameMs_))),
      decoder_(std::make_unique<ilbc::Decoder>(ModeFor(frameMs_), enhance)) {}

ILBCEngine::~ILBCEngine() = default;

const char* ILBCEngine::GetName() const {
  return frameMs_ == 20 ? "iLBC-15k2" : "iLBC-13k3";
}

unsigned ILBCEngine::GetSamplesPerFrame() const {
  return static_cast<unsigned>(ModeFor(frameMs_).blockLen);
}

unsigned ILBCEngine::GetBytesPerFrame() const {
  return static_cast<unsigned>(ModeFor(frameMs_).bytes);
}

int ILBCEngine::Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) {
  const ilbc::ModeInfo& mode = ModeFor(frameMs_);
  if (!pcm || !out || samples != static_cast<size_t>(mode.blockLen) ||
      outSize < static_cast<size_t>(mode.bytes))
    return -1;
  float in[ilbc::kMaxBlockLen];
  for (int n = 0; n < mode.blockLen; ++n)
    in[n] = pcm[n];
  ilbc::FrameParams p;
  encoder_->Encode(in, p);
  ilbc::PackFrame(mode, p, out);
  return mode.bytes;
}

int ILBCEngine::Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) {
  const ilbc::ModeInfo& mode = ModeFor(frameMs_);
  if (!pcm || pcmSize < static_cast<size_t>(mode.blockLen))
    return -1;
  if (data && size != static_cast<size_t>(mode.bytes))
    return -1;
  if (!data && size != 0)
    return -1;
  float out[ilbc::kMaxBlockLen];
  ilbc::FrameParams p;
  // An unusable frame (padding bit set, impossible start position) is concealed.
  bool usable = data && ilbc::UnpackFrame(mode, data, p);
  decoder_->Decode(usable ? &p : nullptr, out);
  for (int n = 0; n < mode.blockLen; ++n)
    pcm[n] = ToPcm(out[n]);
  return mode.blockLen;
}
