// Every decoding transcoder takes RTP payloads from the network: any bytes, any length. The
// first byte picks the codec and a maximum output size; the rest is a run of packets, each
// a length byte and that many bytes (copied to a frame of exactly that payload, so ASan sees a
// read past it), fed to one transcoder so its state carries from packet to packet. A packet
// either fails or gives frames that fit the maximum (or hold one codec frame, when the maximum
// is smaller) and whose timestamps start at the packet's.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "opal/mediafmts.h"
#include "opal/transcoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<OpalMediaFormat> codecs = [] {
    std::vector<OpalMediaFormat> found;
    for (const OpalMediaFormatPair& pair : OpalTranscoderFactory::GetKeyListInRegistrationOrder())
      if (pair.GetOutputFormat() == GetOpalPCM16())
        found.push_back(pair.GetInputFormat());
    return found;
  }();
  if (size < 1 || codecs.empty())
    return 0;
  std::unique_ptr<OpalTranscoder> decoder(
      OpalTranscoder::Create(codecs[data[0] % codecs.size()], GetOpalPCM16()));
  if (!decoder)
    std::abort();                                 // every decoder must be available here
  const PINDEX maxOutput = (data[0] >> 4) * 160;  // 0: no limit
  decoder->SetMaxOutputSize(maxOutput);
  const PINDEX limit = std::max(maxOutput, decoder->GetOptimalDataFrameSize(FALSE));
  ++data;
  --size;

  RTP_DataFrameList out;
  DWORD timestamp = 1000;
  // A few packets per input: the decoders' cost is per frame, and variety matters more.
  for (int packets = 0; size > 0 && packets < 16; ++packets) {
    size_t take = data[0];
    ++data;
    --size;
    if (take > size)
      take = size;
    RTP_DataFrame in(static_cast<PINDEX>(take));
    if (take > 0)
      std::memcpy(in.GetPayloadPtr(), data, take);
    in.SetTimestamp(timestamp);
    if (decoder->ConvertFrames(in, out)) {
      for (PINDEX i = 0; i < out.GetSize(); ++i) {
        if (maxOutput > 0 && out[i].GetPayloadSize() > limit)
          std::abort();
        if (out[i].GetPayloadSize() % 2 != 0 || (i == 0 && out[i].GetTimestamp() != timestamp))
          std::abort();
      }
    }
    data += take;
    size -= take;
    timestamp += 160;
  }
  return 0;
}
