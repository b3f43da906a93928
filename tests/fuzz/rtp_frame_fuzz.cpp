// RTP datagrams from anyone: the checks of a received frame keep every accessor within the bytes
// received, and a valid frame built again from what it says gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "rtp/rtpframe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192)  // the session never takes more
    return 0;
  RTP_DataFrame frame(static_cast<PINDEX>(size));
  if (size > 0)
    std::memcpy(frame.GetPointer(), data, size);
  if (!frame.SetPacketSize(PINDEX(size)))
    return 0;

  PINDEX header = frame.GetHeaderSize();
  if (header + frame.GetPayloadSize() + frame.GetPaddingSize() != PINDEX(size) ||
      frame.GetPacketSize() != PINDEX(size) || frame.GetVersion() != 2)
    std::abort();
  std::ostringstream text;
  text << frame;

  // The same frame made through the setters.
  RTP_DataFrame rebuilt(frame.GetPayloadSize());
  rebuilt.SetMarker(frame.GetMarker());
  rebuilt.SetPayloadType(frame.GetPayloadType());
  rebuilt.SetSequenceNumber(frame.GetSequenceNumber());
  rebuilt.SetTimestamp(frame.GetTimestamp());
  rebuilt.SetSyncSource(frame.GetSyncSource());
  for (PINDEX i = 0; i < frame.GetContribSrcCount(); ++i)
    if (!rebuilt.SetContribSource(i, frame.GetContribSource(i)))
      std::abort();
  if (frame.GetExtension()) {
    rebuilt.SetExtensionType(WORD(frame.GetExtensionType()));
    if (!rebuilt.SetExtensionSizeDWORDs(frame.GetExtensionSizeDWORDs()))
      std::abort();
    std::memcpy(rebuilt.GetExtensionPtr(), frame.GetExtensionPtr(),
                size_t(4 * frame.GetExtensionSizeDWORDs()));
  }
  if (frame.GetPayloadSize() > 0)
    std::memcpy(rebuilt.GetPayloadPtr(), frame.GetPayloadPtr(), size_t(frame.GetPayloadSize()));
  if (!rebuilt.SetPaddingSize(frame.GetPaddingSize()))
    std::abort();
  // Padding bytes before the count are ours to choose (zeros): compare up to them, and the count.
  PINDEX meaningful = header + frame.GetPayloadSize();
  if (rebuilt.GetPacketSize() != PINDEX(size) ||
      std::memcmp(rebuilt.GetPointer(), data, size_t(meaningful)) != 0 ||
      rebuilt.GetPointer()[size - 1] != data[size - 1])
    std::abort();

  // Resizing keeps what stays.
  RTP_DataFrame copy = frame;
  copy.SetPayloadSize(frame.GetPayloadSize() / 2);
  if (copy.GetHeaderSize() != header ||
      (copy.GetPayloadSize() > 0 &&
       std::memcmp(copy.GetPayloadPtr(), frame.GetPayloadPtr(), size_t(copy.GetPayloadSize()))))
    std::abort();
  return 0;
}
