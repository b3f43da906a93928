// The speech-codec kit over Debian's coders: G.729 Annex A over bcg729, G.723.1 over libavcodec.
// A coder lives in the one memory bank its caller allocates; the libraries' own contexts hang
// off it and are ended by Release.
//
// libavcodec is opened (dlopen) by the first G.723.1 coder, not linked: it brings some seventy
// libraries of its own, whose loading and binding cost more than a whole call without echo
// cancelling, for a codec few calls use. Probe answers whether a coder could be made without
// loading anything (see codeckit_libav.cpp).
#include "platform/codeckit.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/codeckit_libav.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <libavutil/channel_layout.h>
}

namespace codeckit {

const char* GetStatusName(int status) {
  switch (status) {
    case NoError: return "NoError";
    case StateNotChanged: return "StateNotChanged";
    case BadDataPointer: return "BadDataPointer";
    case UnsupportedVADType: return "UnsupportedVADType";
    case UnsupportedFrameType: return "UnsupportedFrameType";
    case UnsupportedBitRate: return "UnsupportedBitRate";
    case UnsupportedPCMType: return "UnsupportedPCMType";
    case NoOperation: return "NoOperation";
    case InvalidHandler: return "InvalidHandler";
    case NotInitialized: return "NotInitialized";
    case UnsupportedEchoTail: return "UnsupportedEchoTail";
    default: return "UnknownError";
  }
}

namespace {

// CodecInfo hands out this object's address, so it must live as long as the program and can't be a
// local of GetInfo.
const PCMType kPcm8k = {8000, 16, 1};

// A forced Init status, one for each codec. NoError means none is forced. Init and Probe read
// these, perhaps on another thread than the one in SetInitFailure, hence the atomics.
std::atomic<int> g729InitFailure{NoError};
std::atomic<int> g723InitFailure{NoError};
// A state's first field holds its codec's magic from Init to Release. G729From and G723From
// compare it, so a handle of the other codec or of an ended coder gives InvalidHandler while its
// bank still exists.
constexpr uint32_t kG729Magic = 0x47373239;  // "G729"
constexpr uint32_t kG723Magic = 0x47373233;  // "G723"

// Doesn't look at vad: the two codecs allow different values, so each Init checks that field
// itself.
bool ValidOptions(const Options* o, const int* rates, int rateCount) {
  if (o == nullptr || (o->direction != Encode && o->direction != Decode) || o->law != 0)
    return false;
  for (int i = 0; i < rateCount; ++i)
    if (rates[i] == o->bitRate)
      return true;
  return false;
}

// Every coder lives in one bank.
int NumAlloc(const Options* o, int* banks) {
  if (o == nullptr || banks == nullptr)
    return BadDataPointer;
  *banks = 1;
  return NoError;
}

// ---------------------------------------------------------------------------------------------
// G.729 Annex A

constexpr int kG729Samples = 80;
// 10 bytes are 80 bits for 80 samples, and 80 samples last 10 ms at 8000 Hz, which makes the 8000
// bit/s of the rate table.
constexpr int kG729Bytes = 10;
constexpr int kG729SidBytes = 2;
const int kG729Rates[] = {8000};

// Init sets either enc or dec, as `encoder` says, and leaves the other null. Encode and Decode
// test `encoder` before they use their pointer.
struct G729State {
  uint32_t magic;
  bool encoder;
  bcg729EncoderChannelContextStruct* enc;
  bcg729DecoderChannelContextStruct* dec;
};

G729State* G729From(Handle h) {
  auto* s = static_cast<G729State*>(h);
  return (s != nullptr && s->magic == kG729Magic) ? s : nullptr;
}

// The handle is ignored, so this can be asked with nullptr before a coder exists.
int G729GetInfo(Handle, CodecInfo* info) {
  if (info == nullptr)
    return BadDataPointer;
  info->name = "IPP_G729A_FP";
  info->maxBitstreamBytes = kG729Bytes;
  info->framePcmBytes = kG729Samples * 2;
  info->pcmTypes = &kPcm8k;
  info->pcmTypeCount = 1;
  info->rates = kG729Rates;
  info->rateCount = 1;
  info->defaults = Options{Encode, 0, 8000, 0};
  return NoError;
}

// Fills in the size only. The caller allocates the memory, sets banks[0].mem and passes the same
// bank to Init.
int G729MemAlloc(const Options* o, MemBank* banks) {
  if (o == nullptr || banks == nullptr)
    return BadDataPointer;
  banks[0].bytes = sizeof(G729State);
  return NoError;
}

// The forced failure comes before the argument checks, so a test gets its status whatever it
// passes. *handle is written on success only. The bank's memory must be aligned for G729State,
// because the state is built in place.
int G729Init(const Options* o, const MemBank* banks, Handle* handle) {
  if (int failure = g729InitFailure.load(); failure != NoError)
    return failure;
  if (banks == nullptr || handle == nullptr || banks[0].mem == nullptr ||
      banks[0].bytes < static_cast<int>(sizeof(G729State)))
    return BadDataPointer;
  // A wrong rate is reported first: bitRate 6300 with law 1 gives UnsupportedBitRate. Null
  // options, an unknown direction or a law other than 0 give UnsupportedPCMType.
  if (!ValidOptions(o, kG729Rates, 1))
    return o != nullptr && o->bitRate != 8000 ? UnsupportedBitRate : UnsupportedPCMType;
  if (o->vad != 0 && o->vad != 1)
    return UnsupportedVADType;
  auto* s = new (banks[0].mem) G729State{kG729Magic, o->direction == Encode, nullptr, nullptr};
  if (s->encoder)
    s->enc = initBcg729EncoderChannel(static_cast<uint8_t>(o->vad));
  else
    s->dec = initBcg729DecoderChannel();
  if (s->enc == nullptr && s->dec == nullptr) {
    // Without its magic the bank no longer passes for a coder, should the caller try it as a
    // handle.
    s->magic = 0;
    return NotInitialized;
  }
  *handle = s;
  return NoError;
}

// Encoding counts whole frames: 500 bytes of PCM hold 500 / 160 = 3 frames, so 30 bytes. Decoding
// gives an upper bound: 20 bytes might be 10 silence descriptions, and one more frame is added, so
// 11 * 160 = 1760 bytes. That extra frame also leaves room for concealment when inBytes is 0.
int G729OutSize(const Options* o, int, int inBytes, int* outBytes) {
  if (o == nullptr || outBytes == nullptr || inBytes < 0)
    return BadDataPointer;
  if (o->direction == Encode)
    *outBytes = inBytes / (kG729Samples * 2) * kG729Bytes;
  else  // every 2-byte piece could be a silence description
    *outBytes = (inBytes / kG729SidBytes + 1) * kG729Samples * 2;
  return NoError;
}

int G729Encode(Handle h, PCMStream* in, Bitstream* out) {
  G729State* s = G729From(h);
  if (s == nullptr || !s->encoder)
    return InvalidHandler;
  if (in == nullptr || out == nullptr || in->buffer == nullptr || out->buffer == nullptr ||
      in->bytes < kG729Samples * 2)
    return BadDataPointer;
  // The stream buffer is a char pointer that need not be aligned for int16_t, so the samples go
  // through a local array.
  int16_t pcm[kG729Samples];
  std::memcpy(pcm, in->buffer, sizeof(pcm));
  uint8_t len = 0;
  uint8_t bits[kG729Bytes] = {};
  // The encoder sets len. With voice-activity detection on it may be 2 for a silence description
  // or 0 when nothing is to be sent, and the frame type below follows from it.
  bcg729Encoder(s->enc, pcm, bits, &len);
  std::memcpy(out->buffer, bits, len);
  // Input beyond one frame is left alone; the caller moves on by these 160 bytes.
  in->bytes = kG729Samples * 2;
  out->bytes = len;
  out->frameType = len == kG729Bytes      ? FrameSpeech
                   : len == kG729SidBytes ? FrameSID
                                          : FrameUntransmitted;
  out->bitRate = 8000;
  return NoError;
}

int G729Decode(Handle h, Bitstream* in, PCMStream* out) {
  G729State* s = G729From(h);
  if (s == nullptr || s->encoder)
    return InvalidHandler;
  if (in == nullptr || out == nullptr || out->buffer == nullptr)
    return BadDataPointer;
  uint8_t bits[kG729Bytes] = {};
  uint8_t erasure = 0, sid = 0, len = 0;
  // A missing buffer asks for concealment whatever the frame type says. len stays 0, so nothing is
  // copied from the buffer and in->bytes ends as 0.
  if (in->buffer == nullptr || in->frameType == FrameUntransmitted) {
    erasure = 1;
  } else if (in->frameType == FrameSpeech) {
    // A speech frame may be followed by more data, of which 10 bytes are used. A silence
    // description must be exactly 2 bytes long.
    if (in->bytes < kG729Bytes)
      return BadDataPointer;
    len = kG729Bytes;
  } else if (in->frameType == FrameSID) {
    if (in->bytes != kG729SidBytes)
      return BadDataPointer;
    len = kG729SidBytes;
    sid = 1;
  } else {
    return UnsupportedFrameType;
  }
  if (len > 0)
    std::memcpy(bits, in->buffer, len);
  int16_t pcm[kG729Samples];
  // The 0 before pcm tells bcg729 that a silence description has the Annex B layout, not that of
  // an RFC 3389 comfort-noise payload.
  bcg729Decoder(s->dec, bits, len, erasure, sid, 0, pcm);
  std::memcpy(out->buffer, pcm, sizeof(pcm));
  in->bytes = len;
  out->bytes = sizeof(pcm);
  out->type = kPcm8k;
  return NoError;
}

// Ends the library's context but leaves the bank to the caller. With the magic cleared, a second
// Release on a bank that still exists returns InvalidHandler instead of closing the context twice.
int G729Release(Handle h) {
  G729State* s = G729From(h);
  if (s == nullptr)
    return InvalidHandler;
  if (s->enc != nullptr)
    closeBcg729EncoderChannel(s->enc);
  if (s->dec != nullptr)
    closeBcg729DecoderChannel(s->dec);
  s->magic = 0;
  return NoError;
}

// The entries are matched by position, so they must keep the order of the fields in CodecFxns.
const CodecFxns kG729Fxns = {G729GetInfo, NumAlloc,   G729MemAlloc, G729Init,
                             G729OutSize, G729Encode, G729Decode,   G729Release};

// ---------------------------------------------------------------------------------------------
// G.723.1 at 6.3 kbit/s

constexpr int kG723Samples = 240;
// 24 bytes every 30 ms come to 6400 bit/s, yet the rate is named 6300. Options are compared with
// 6300.
constexpr int kG723Bytes = 24;
const int kG723Rates[] = {6300};

// When encoding, packet receives libavcodec's data. When decoding, it points into `input` for the
// length of one send.
struct G723State {
  uint32_t magic;
  bool encoder;
  const Libav* lib;
  AVCodecContext* ctx;
  AVFrame* frame;
  AVPacket* packet;
  // libavcodec may read past the end of a packet, so the largest frame is followed by the padding
  // it demands, which Decode keeps zeroed.
  uint8_t input[kG723Bytes + AV_INPUT_BUFFER_PADDING_SIZE];
};

G723State* G723From(Handle h) {
  auto* s = static_cast<G723State*>(h);
  return (s != nullptr && s->magic == kG723Magic) ? s : nullptr;
}

int G723GetInfo(Handle, CodecInfo* info) {
  if (info == nullptr)
    return BadDataPointer;
  info->name = "IPP_G723.1";
  info->maxBitstreamBytes = kG723Bytes;
  info->framePcmBytes = kG723Samples * 2;
  info->pcmTypes = &kPcm8k;
  info->pcmTypeCount = 1;
  info->rates = kG723Rates;
  info->rateCount = 1;
  info->defaults = Options{Encode, 0, 6300, 0};
  return NoError;
}

int G723MemAlloc(const Options* o, MemBank* banks) {
  if (o == nullptr || banks == nullptr)
    return BadDataPointer;
  banks[0].bytes = sizeof(G723State);
  return NoError;
}

// Also clears up after a half-finished Init: libav's free functions accept a null object and set
// the pointer to null. `lib` must be set already.
void G723Free(G723State* s) {
  s->lib->packetFree(&s->packet);
  s->lib->frameFree(&s->frame);
  s->lib->freeContext(&s->ctx);
  s->magic = 0;
}

// The options are checked before LoadLibav, so a refused request doesn't load the libraries. The
// bank is first written once the codec has been found.
int G723Init(const Options* o, const MemBank* banks, Handle* handle) {
  if (int failure = g723InitFailure.load(); failure != NoError)
    return failure;
  if (banks == nullptr || handle == nullptr || banks[0].mem == nullptr ||
      banks[0].bytes < static_cast<int>(sizeof(G723State)))
    return BadDataPointer;
  if (!ValidOptions(o, kG723Rates, 1))
    return o != nullptr && o->bitRate != 6300 ? UnsupportedBitRate : UnsupportedPCMType;
  if (o->vad != 0)
    return UnsupportedVADType;  // libavcodec's encoder has no silence compression
  const Libav* lib = LoadLibav();
  if (lib == nullptr)
    return NotInitialized;
  const bool encoder = o->direction == Encode;
  const AVCodec* codec =
      encoder ? lib->findEncoder(AV_CODEC_ID_G723_1) : lib->findDecoder(AV_CODEC_ID_G723_1);
  if (codec == nullptr)
    return NotInitialized;
  auto* s = new (banks[0].mem) G723State{};
  s->magic = kG723Magic;
  s->encoder = encoder;
  s->lib = lib;
  s->ctx = lib->allocContext(codec);
  s->frame = lib->frameAlloc();
  s->packet = lib->packetAlloc();
  if (s->ctx == nullptr || s->frame == nullptr || s->packet == nullptr) {
    G723Free(s);
    return NotInitialized;
  }
  // These must be set before the context is opened, since opening checks them against what the
  // codec supports.
  s->ctx->sample_rate = 8000;
  s->ctx->ch_layout = AV_CHANNEL_LAYOUT_MONO;
  s->ctx->sample_fmt = AV_SAMPLE_FMT_S16;
  s->ctx->bit_rate = 6300;
  if (lib->open(s->ctx, codec, nullptr) < 0) {
    G723Free(s);
    return NotInitialized;
  }
  *handle = s;
  return NoError;
}

// Works like G729OutSize: 960 bytes of PCM make 2 frames, so 48 bytes. For decoding, 24 bytes
// might be 24 one-byte frames, and with one more the bound is 25 * 480 = 12000 bytes.
int G723OutSize(const Options* o, int, int inBytes, int* outBytes) {
  if (o == nullptr || outBytes == nullptr || inBytes < 0)
    return BadDataPointer;
  if (o->direction == Encode)
    *outBytes = inBytes / (kG723Samples * 2) * kG723Bytes;
  else  // the shortest frame is one byte
    *outBytes = (inBytes + 1) * kG723Samples * 2;
  return NoError;
}

// Copies one decoded or received frame of 16-bit mono samples out of an AVFrame.
bool CopySamples(const AVFrame* f, int16_t* pcm, int samples) {
  // The callers' arrays hold exactly `samples` values, so a frame of another length is refused,
  // not cut or padded.
  if (f->nb_samples != samples)
    return false;
  switch (f->format) {
    case AV_SAMPLE_FMT_S16:
    // With a single channel the packed and the planar layout are the same, and data[0] holds the
    // samples.
    case AV_SAMPLE_FMT_S16P: std::memcpy(pcm, f->data[0], samples * sizeof(int16_t)); return true;
    case AV_SAMPLE_FMT_FLT:
    case AV_SAMPLE_FMT_FLTP: {
      const float* src = reinterpret_cast<const float*>(f->data[0]);
      for (int i = 0; i < samples; ++i) {
        // Full scale 1.0 becomes 32768, one more than int16_t can hold, so it is limited to 32767;
        // -1.0 becomes -32768 and fits. The limits come before the cast because casting a float
        // out of range is undefined.
        float v = src[i] * 32768.0f;
        pcm[i] = static_cast<int16_t>(v > 32767.0f ? 32767 : v < -32768.0f ? -32768 : v);
      }
      return true;
    }
    default: return false;
  }
}

int G723Encode(Handle h, PCMStream* in, Bitstream* out) {
  G723State* s = G723From(h);
  if (s == nullptr || !s->encoder)
    return InvalidHandler;
  if (in == nullptr || out == nullptr || in->buffer == nullptr || out->buffer == nullptr ||
      in->bytes < kG723Samples * 2)
    return BadDataPointer;
  // frameGetBuffer works out the buffer's size from the sample count, format and channel layout,
  // so they are set first. The buffer is made on the first call and used again afterwards.
  s->frame->nb_samples = kG723Samples;
  s->frame->format = AV_SAMPLE_FMT_S16;
  s->frame->sample_rate = 8000;
  if (s->lib->channelLayoutCopy(&s->frame->ch_layout, &s->ctx->ch_layout) < 0)
    return NotInitialized;
  if (s->frame->data[0] == nullptr && s->lib->frameGetBuffer(s->frame, 0) < 0)
    return NotInitialized;
  // The encoder may still hold a reference to the last frame's buffer. This gives the frame a
  // buffer of its own in that case, so the copy below can't change samples still in use.
  if (s->lib->frameMakeWritable(s->frame) < 0)
    return NotInitialized;
  std::memcpy(s->frame->data[0], in->buffer, kG723Samples * 2);
  if (s->lib->sendFrame(s->ctx, s->frame) < 0)
    return NoOperation;
  int rc = s->lib->receivePacket(s->ctx, s->packet);
  // One frame in must give one 24-byte packet out. The packet is released only if one was
  // received.
  if (rc < 0 || s->packet->size != kG723Bytes) {
    if (rc >= 0)
      s->lib->packetUnref(s->packet);
    return NoOperation;
  }
  std::memcpy(out->buffer, s->packet->data, kG723Bytes);
  s->lib->packetUnref(s->packet);
  in->bytes = kG723Samples * 2;
  out->bytes = kG723Bytes;
  // A G.723.1 frame tells its kind in its first byte, and G723Decode doesn't read frameType.
  out->frameType = 0;
  out->bitRate = 6300;
  return NoError;
}

int G723Decode(Handle h, Bitstream* in, PCMStream* out) {
  G723State* s = G723From(h);
  if (s == nullptr || s->encoder)
    return InvalidHandler;
  if (in == nullptr || out == nullptr || out->buffer == nullptr)
    return BadDataPointer;
  // Indexed by the two low bits of the first byte: 0x06 & 3 is 2, so that frame is 4 bytes long.
  // The caller's byte count only has to reach that length.
  static const int kSizes[4] = {24, 20, 4, 1};
  int len;
  // Clears what a longer earlier frame left behind, so the padding after this one is zero.
  std::memset(s->input, 0, sizeof(s->input));
  if (in->buffer == nullptr) {
    // Nothing arrived: go on as after an untransmitted frame (the decoder's comfort noise).
    s->input[0] = 3;
    len = 1;
  } else {
    if (in->bytes < 1)
      return BadDataPointer;
    len = kSizes[static_cast<uint8_t>(in->buffer[0]) & 3];
    if (in->bytes < len)
      return BadDataPointer;
    std::memcpy(s->input, in->buffer, len);
  }
  // The packet borrows `input` without owning it, so libavcodec makes its own copy on sending. The
  // pointer is taken back right after, before any return, so the packet never frees or reuses that
  // memory.
  s->packet->data = s->input;
  s->packet->size = len;
  int rc = s->lib->sendPacket(s->ctx, s->packet);
  s->packet->data = nullptr;
  s->packet->size = 0;
  if (rc < 0)
    return BadDataPointer;
  rc = s->lib->receiveFrame(s->ctx, s->frame);
  if (rc < 0)
    return NoOperation;
  int16_t pcm[kG723Samples];
  // The samples are copied while the frame still holds them, and the frame is released before the
  // result is tested, so both outcomes let go of it.
  bool ok = CopySamples(s->frame, pcm, kG723Samples);
  s->lib->frameUnref(s->frame);
  if (!ok)
    return UnsupportedPCMType;
  std::memcpy(out->buffer, pcm, sizeof(pcm));
  in->bytes = in->buffer == nullptr ? 0 : len;
  out->bytes = sizeof(pcm);
  out->type = kPcm8k;
  return NoError;
}

int G723Release(Handle h) {
  G723State* s = G723From(h);
  if (s == nullptr)
    return InvalidHandler;
  G723Free(s);
  return NoError;
}

const CodecFxns kG723Fxns = {G723GetInfo, NumAlloc,   G723MemAlloc, G723Init,
                             G723OutSize, G723Encode, G723Decode,   G723Release};

}  // namespace

const CodecFxns* GetCodecFxns(const char* name) {
  if (name == nullptr)
    return nullptr;
  if (std::strcmp(name, "IPP_G729A_FP") == 0)
    return &kG729Fxns;
  if (std::strcmp(name, "IPP_G723.1") == 0)
    return &kG723Fxns;
  return nullptr;
}

// G.729 is linked in, so only a forced failure can speak against it. For G.723.1 a forced failure
// goes before the search for the library.
int Probe(const char* name) {
  if (name != nullptr && std::strcmp(name, "IPP_G729A_FP") == 0)
    return g729InitFailure.load();
  if (name != nullptr && std::strcmp(name, "IPP_G723.1") == 0) {
    if (int failure = g723InitFailure.load(); failure != NoError)
      return failure;
    return LibavFound() ? NoError : NotInitialized;
  }
  return InvalidHandler;
}

std::string ProbeReason(const char* name) {
  const int status = Probe(name);
  if (status == NoError)
    return std::string();
  // The library's own words fit only when the library is the cause, so a forced NotInitialized is
  // left out here. If the files turned up since Probe looked, the text is empty and the status
  // name is used.
  if (status == NotInitialized && name != nullptr && std::strcmp(name, "IPP_G723.1") == 0 &&
      g723InitFailure.load() == NoError) {
    if (std::string problem = LibavProblem(); !problem.empty())
      return problem;
  }
  return GetStatusName(status);
}

// Coders already set up go on working, because only Init and Probe read these values. An unknown
// name changes nothing.
void SetInitFailure(const char* name, int status) {
  if (name != nullptr && std::strcmp(name, "IPP_G729A_FP") == 0)
    g729InitFailure = status;
  else if (name != nullptr && std::strcmp(name, "IPP_G723.1") == 0)
    g723InitFailure = status;
}

}  // namespace codeckit
