/*
 * Converts between 16-bit PCM and G.729 or G.723.1 by driving a codec kit through its table of
 * functions. The base constructor does the whole set-up: it looks up the functions, reads the
 * codec's info, allocates the memory banks, initialises the codec and sizes the output buffer, and
 * `initialised` turns true only at the end. ConvertFrame then codes one frame under the mutex into
 * the object's own buffer and copies the result to the caller. The four subclasses supply the
 * formats and frame sizes, and the two decoders check or trim the packet before the base sees it.
 */
#include "opal/ippcodec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "opal/mediafmts.h"
#include "ptlib/ptrace.h"

namespace {

// The frame lengths G.723.1 gives its first byte's two low bits.
const PINDEX kG7231FrameLengths[4] = {24, 20, 4, 1};

constexpr PINDEX kG729SpeechBytes = 10;
constexpr PINDEX kG729SidBytes = 2;

}  // namespace

const char* Opal_IppCodec::GetStatusName(int status) {
  return codeckit::GetStatusName(status);
}

namespace {

// Chooses by RTP payload type, not by format name. Other types give nullptr, which the callers
// pass to the kit as it is.
const char* KitName(const OpalMediaFormat& codec) {
  switch (codec.GetPayloadType()) {
    case RTP_DataFrame::G729: return "IPP_G729A_FP";
    case RTP_DataFrame::G723: return "IPP_G723.1";
    default: return nullptr;
  }
}

}  // namespace

PString Opal_IppCodec::Probe(const OpalMediaFormat& codec) {
  return PString(codeckit::ProbeReason(KitName(codec)));
}

Opal_IppCodec::Opal_IppCodec(const OpalMediaFormat& inputMediaFormat,
                             const OpalMediaFormat& outputMediaFormat, PINDEX inputBytesPerFrame,
                             PINDEX outputBytesPerFrame, BOOL vad, unsigned bitRateIndex)
    : OpalFramedTranscoder(inputMediaFormat, outputMediaFormat, inputBytesPerFrame,
                           outputBytesPerFrame) {
  // With neither side PCM-16 there is no direction to choose. The early return leaves
  // `initialised` false, so ConvertFrame fails each frame.
  if (inputMediaFormat != "PCM-16" && outputMediaFormat != "PCM-16") {
    PAssertAlways("Unsupported media format");
    PTRACE(1, "Opal_IppCodec\tUnsupported transcoding media format pair (at least one of them "
              "should be PCM-16): "
                  << inputMediaFormat << " --> " << outputMediaFormat);
    return;
  }
  // PCM-16 on the input side means encoding. The other side becomes codecFormat, and that alone
  // picks the kit's codec below.
  encoder = inputMediaFormat == "PCM-16";
  codecFormat = encoder ? outputMediaFormat : inputMediaFormat;

  codec = codeckit::GetCodecFxns(KitName(codecFormat));
  // This exit comes before any kit call, so setUpStatus keeps its initial NotInitialized.
  if (codec == nullptr) {
    PTRACE(1, "IPP_Codec Create error: Unsupported codec type " << codecFormat);
    return;
  }

  // Keeps the status for GetSetUpError and traces it. The kit's reason is added in brackets only
  // if it says more than the status name does.
  auto fail = [this](int status) {
    setUpStatus = status;
    const std::string reason = codeckit::ProbeReason(KitName(codecFormat));
    PTRACE(1, "IPP_Codec Create '"
                  << codecFormat << "' codec error: " << GetStatusName(status)
                  << (reason.empty() || reason == GetStatusName(status) ? std::string()
                                                                        : " (" + reason + ")"));
  };

  int status = codec->GetInfo(nullptr, &info);
  if (status != codeckit::NoError) {
    fail(status);
    return;
  }
  // Starting from the kit's defaults leaves the options not set here at values the kit chose.
  options = info.defaults;
  options.direction = encoder ? codeckit::Encode : codeckit::Decode;
  options.vad = vad ? 1 : 0;
  options.law = 0;
  // An index beyond the table falls back to the first entry: with two rates, index 5 picks
  // rates[0]. Without a table the default rate stays.
  if (info.rates != nullptr && info.rateCount > 0)
    options.bitRate = info.rates[bitRateIndex < unsigned(info.rateCount) ? bitRateIndex : 0];

  int outputSize = 0;
  // NumAlloc gives the number of banks and MemAlloc their sizes; only then can the memory be
  // allocated and passed to Init. Each step runs only while the status is still NoError.
  status = codec->NumAlloc(&options, &bankCount);
  if (status == codeckit::NoError && bankCount < 0)
    status = codeckit::BadDataPointer;
  if (status == codeckit::NoError) {
    // At least one entry is requested, because calloc may answer a request for zero with null,
    // which would look like a failure here.
    banks = static_cast<codeckit::MemBank*>(
        std::calloc(size_t(std::max(bankCount, 1)), sizeof(codeckit::MemBank)));
    status = banks != nullptr ? codec->MemAlloc(&options, banks) : codeckit::NotInitialized;
  }
  for (int i = 0; status == codeckit::NoError && i < bankCount; ++i) {
    // Aligned for whatever the kit keeps there.
    const size_t bytes = (size_t(std::max(banks[i].bytes, 1)) + 63) / 64 * 64;
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 1 to 64
    // bytes become 64, and 65 become 128. A size of zero or less counts as 1.
    banks[i].mem = std::aligned_alloc(64, bytes);
    if (banks[i].mem == nullptr)
      status = codeckit::NotInitialized;
    else
      std::memset(banks[i].mem, 0, bytes);
  }
  if (status == codeckit::NoError)
    status = codec->Init(&options, banks, &handle);
  if (status == codeckit::NoError) {
    // The size is asked for at least 8000 input bytes, so with the subclasses' frames of 10 to 480
    // bytes the figure passed is 8000.
    status = codec->GetOutStreamSize(&options, options.bitRate,
                                     int(std::max<PINDEX>(inputBytesPerFrame, 8000)), &outputSize);
    if (status == codeckit::NoError && outputSize < PINDEX(outputBytesPerFrame))
      status = codeckit::BadDataPointer;  // no room for the one frame a call makes
  }
  if (status == codeckit::NoError) {
    // With nothrow a failed allocation becomes a status and goes through the same clean-up as the
    // kit's own errors.
    outputBuffer.reset(new (std::nothrow) BYTE[size_t(outputSize)]);
    if (!outputBuffer)
      status = codeckit::NotInitialized;
  }
  // The handle was initialised on the banks, so it is released before they are freed.
  if (status != codeckit::NoError) {
    if (handle != nullptr)
      codec->Release(handle);
    handle = nullptr;
    FreeBanks();
    fail(status);
    return;
  }
  outputBufferSize = outputSize;

  PTRACE(3, "IPP_Codec Create '" << codecFormat << "' codec success. Max output size = "
                                 << outputSize << " bytes");
  if (info.pcmTypes != nullptr && info.pcmTypeCount > 0)
    pcm.type = info.pcmTypes[0];
  pcm.bitRate = options.bitRate;
  bitstream.bitRate = options.bitRate;
  // For G.729 decoding ConvertFrame sets this again with each packet; for G.723.1 this is the only
  // place that sets it.
  bitstream.frameType = codecFormat.GetPayloadType() == RTP_DataFrame::G729
                            ? codeckit::FrameSpeech
                            : codeckit::FrameUntransmitted;
  // The output side of the kit's call is tied to the object's buffer once; ConvertFrame only
  // points the input side at the caller's data.
  if (encoder)
    bitstream.buffer = reinterpret_cast<char*>(outputBuffer.get());
  else
    pcm.buffer = reinterpret_cast<char*>(outputBuffer.get());
  setUpStatus = codeckit::NoError;
  initialised = true;
}

Opal_IppCodec::~Opal_IppCodec() {
  // Waits for a conversion still running. The lock ends with this body, before the mutex member
  // itself is destroyed.
  PWaitAndSignal lock(mutex);
  initialised = false;
  if (handle != nullptr && codec != nullptr)
    codec->Release(handle);
  handle = nullptr;
  FreeBanks();
}

// Resets the pointer and the count, so the destructor's call after a failed set-up finds nothing
// left to free.
void Opal_IppCodec::FreeBanks() {
  if (banks != nullptr)
    for (int i = 0; i < bankCount; ++i)
      std::free(banks[i].mem);
  std::free(banks);
  banks = nullptr;
  bankCount = 0;
}

PString Opal_IppCodec::GetSetUpError() const {
  return initialised ? PString() : PString(GetStatusName(setUpStatus));
}

// On entry `consumed` is the number of input bytes and `created` the room in `output`. On success
// they become the bytes used and made; on failure both keep their values.
BOOL Opal_IppCodec::ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output,
                                 PINDEX& created) {
  PWaitAndSignal lock(mutex);
  unsigned leftOut = 0;
  if (!initialised) {
    PTRACE_IF(1, AllowFailureTrace(leftOut),
              "IPP Codec is not initialised." << OpalLeftOut{leftOut});
    return FALSE;
  }

  int status;
  int usedBytes = 0;
  int madeBytes = 0;
  if (encoder) {
    pcm.buffer = const_cast<char*>(reinterpret_cast<const char*>(input));
    pcm.bytes = int(consumed);
    bitstream.bytes = 0;
    status = codec->Encode(handle, &pcm, &bitstream);
    usedBytes = pcm.bytes;
    madeBytes = bitstream.bytes;
  } else {
    status = codeckit::NoError;
    if (codecFormat.GetPayloadType() == RTP_DataFrame::G729) {
      // The byte count alone tells the G.729 frame types apart: 10 or more is speech, exactly 2 is
      // a silence description, and 3 to 9 fail before the kit is called.
      if (consumed >= kG729SpeechBytes)
        bitstream.frameType = codeckit::FrameSpeech;
      else if (consumed == kG729SidBytes)
        bitstream.frameType = codeckit::FrameSID;
      else
        status = codeckit::BadDataPointer;
    } else if (consumed < 1 || consumed < kG7231FrameLengths[input[0] & 3]) {
      // Reached when the packet is shorter than its first byte demands: low bits 0 need 24 bytes,
      // so 20 fail. Testing for an empty packet first keeps input[0] from being read when there is
      // none.
      status = codeckit::BadDataPointer;
    }
    if (status == codeckit::NoError) {
      bitstream.buffer = const_cast<char*>(reinterpret_cast<const char*>(input));
      bitstream.bytes = int(consumed);
      pcm.bytes = 0;
      status = codec->Decode(handle, &bitstream, &pcm);
      usedBytes = bitstream.bytes;
      madeBytes = pcm.bytes;
    }
  }

  // The kit must not claim more than it was given or than fits where the frame goes.
  if (status == codeckit::NoError && (usedBytes > consumed || madeBytes < 0 ||
                                      madeBytes > created || madeBytes > outputBufferSize))
    status = codeckit::BadDataPointer;
  if (status != codeckit::NoError) {
    PTRACE_IF(1, AllowFailureTrace(leftOut),
              "IPP_Codec '" << codecFormat << "' codec error: " << GetStatusName(status)
                            << OpalLeftOut{leftOut});
    return FALSE;
  }
  consumed = usedBytes;
  created = madeBytes;
  // `created` now holds a count already checked against both the caller's room and the object's
  // buffer.
  std::memcpy(output, outputBuffer.get(), size_t(created));
  return TRUE;
}

// ---------------------------------------------------------------------------------------------

Opal_IPP_G729_PCM::Opal_IPP_G729_PCM()
    : Opal_IppCodec(GetOpalG729(), GetOpalPCM16(), 10, 160, FALSE, 0) {
  PTRACE(3, "Codec\tG.729 decoder created");
}

BOOL Opal_IPP_G729_PCM::ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output,
                                     PINDEX& created) {
  // Stricter than the base, which takes 10 bytes or more as speech: a packet of 11 or 20 bytes is
  // refused here.
  if (consumed != kG729SpeechBytes && consumed != kG729SidBytes) {
    unsigned leftOut = 0;
    PTRACE_IF(3, AllowFailureTrace(leftOut),
              "G.729 Decoder\tUnsupported frame size: " << consumed << ". Packet is ignored"
                                                        << OpalLeftOut{leftOut});
    created = 0;
    return FALSE;
  }
  return Opal_IppCodec::ConvertFrame(input, consumed, output, created);
}

Opal_IPP_PCM_G729::Opal_IPP_PCM_G729()
    : Opal_IppCodec(GetOpalPCM16(), GetOpalG729(), 160, 10, FALSE, 0) {
  PTRACE(3, "Codec\tG.729 encoder created");
}

Opal_IPP_G723_PCM::Opal_IPP_G723_PCM()
    : Opal_IppCodec(GetOpalG7231(), GetOpalPCM16(), 24, 480, FALSE, 0) {
  PTRACE(3, "Codec\tG.723.1 decoder created");
}

BOOL Opal_IPP_G723_PCM::ConvertFrame(const BYTE* input, PINDEX& consumed, BYTE* output,
                                     PINDEX& created) {
  // Cuts the packet to its first frame: 48 bytes whose first byte has low bits 0 become 24. A
  // short packet, say 20 bytes of those 24, stays at 20 and the base refuses it.
  if (consumed > 0)
    consumed = std::min(consumed, kG7231FrameLengths[input[0] & 3]);
  return Opal_IppCodec::ConvertFrame(input, consumed, output, created);
}

Opal_IPP_PCM_G723::Opal_IPP_PCM_G723()
    : Opal_IppCodec(GetOpalPCM16(), GetOpalG7231(), 480, 24, FALSE, 0) {
  PTRACE(3, "Codec\tG.723.1 encoder created");
}
