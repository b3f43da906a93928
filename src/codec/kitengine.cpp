#include "codec/kitengine.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/codeckit.h"

// One kit coder: its banks and handle.
struct KitSpeechEngine::Coder {
  const codeckit::CodecFxns* fxns = nullptr;
  codeckit::CodecInfo info{};
  std::vector<codeckit::MemBank> banks;
  codeckit::Handle handle = nullptr;
  int status = codeckit::NotInitialized;

  Coder(const char* name, int direction) {
    fxns = codeckit::GetCodecFxns(name);
    if (fxns == nullptr)
      return;
    if ((status = fxns->GetInfo(nullptr, &info)) != codeckit::NoError)
      return;
    codeckit::Options options = info.defaults;
    options.direction = direction;
    options.law = 0;
    options.vad = 0;
    options.bitRate = info.rates[0];
    int count = 0;
    if ((status = fxns->NumAlloc(&options, &count)) != codeckit::NoError)
      return;
    banks.assign(count, codeckit::MemBank{nullptr, 0});
    if ((status = fxns->MemAlloc(&options, banks.data())) != codeckit::NoError)
      return;
    for (auto& bank : banks) {
      // Aligned for any object the kit places there.
      bank.mem = std::aligned_alloc(64, (static_cast<size_t>(bank.bytes) + 63) / 64 * 64);
      if (bank.mem == nullptr) {
        status = codeckit::NotInitialized;
        return;
      }
    }
    status = fxns->Init(&options, banks.data(), &handle);
    if (status != codeckit::NoError)
      handle = nullptr;
  }

  ~Coder() {
    if (handle != nullptr)
      fxns->Release(handle);
    for (auto& bank : banks)
      std::free(bank.mem);
  }
};

KitSpeechEngine::KitSpeechEngine(Codec codec) : m_codec(codec) {
  const char* name = codec == G729A ? "IPP_G729A_FP" : "IPP_G723.1";
  m_encoder = std::make_unique<Coder>(name, codeckit::Encode);
  m_decoder = std::make_unique<Coder>(name, codeckit::Decode);
}

KitSpeechEngine::~KitSpeechEngine() = default;

bool KitSpeechEngine::IsReady() const {
  return m_encoder->handle != nullptr && m_decoder->handle != nullptr;
}

unsigned KitSpeechEngine::G7231FrameLength(uint8_t firstByte) {
  static const unsigned kLengths[4] = {24, 20, 4, 1};
  return kLengths[firstByte & 3];
}

int KitSpeechEngine::Encode(const int16_t* pcm, size_t samples, uint8_t* out, size_t outSize) {
  if (m_encoder->handle == nullptr) {
    m_lastStatus = m_encoder->status;
    return -1;
  }
  if (pcm == nullptr || out == nullptr || samples != GetSamplesPerFrame() ||
      outSize < GetBytesPerFrame())
    return -1;
  codeckit::PCMStream in{const_cast<char*>(reinterpret_cast<const char*>(pcm)),
                         static_cast<int>(samples * 2),
                         {8000, 16, 1},
                         0};
  codeckit::Bitstream bits{reinterpret_cast<char*>(out), 0, 0, 0};
  int rc = m_encoder->fxns->Encode(m_encoder->handle, &in, &bits);
  if (rc != codeckit::NoError) {
    m_lastStatus = rc;
    return -1;
  }
  return bits.bytes;
}

int KitSpeechEngine::Decode(const uint8_t* data, size_t size, int16_t* pcm, size_t pcmSize) {
  if (m_decoder->handle == nullptr) {
    m_lastStatus = m_decoder->status;
    return -1;
  }
  if (pcm == nullptr || pcmSize < GetSamplesPerFrame() || (data == nullptr && size != 0))
    return -1;
  codeckit::Bitstream bits{const_cast<char*>(reinterpret_cast<const char*>(data)),
                           static_cast<int>(size), codeckit::FrameUntransmitted, 0};
  if (data != nullptr) {
    if (m_codec == G729A) {
      if (size == 10)
        bits.frameType = codeckit::FrameSpeech;
      else if (size == 2)
        bits.frameType = codeckit::FrameSID;
      else
        return -1;
    } else if (size == 0 || size != G7231FrameLength(data[0])) {
      return -1;
    }
  }
  codeckit::PCMStream out{reinterpret_cast<char*>(pcm), 0, {8000, 16, 1}, 0};
  int rc = m_decoder->fxns->Decode(m_decoder->handle, &bits, &out);
  if (rc != codeckit::NoError) {
    m_lastStatus = rc;
    return -1;
  }
  return out.bytes / 2;
}
