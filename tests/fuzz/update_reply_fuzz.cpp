// Update replies: any bytes parse within the text; what comes out is a version of digits and
// separators, versions never beat themselves nor each other both ways, and a download address
// passes the check only in the form the window may open.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ptlibex/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  PUpdater updater;
  if (!updater.ParseReply(text))
    return 0;
  const PString version = updater.GetNewVersion();
  if (version.FindSpan("1234567890.,_") != P_MAX_INDEX)
    std::abort();
  if (PUpdater::IsNewerVersion(version, version))
    std::abort();
  const PString current = "2.4.476";
  if (PUpdater::IsNewerVersion(current, version) && PUpdater::IsNewerVersion(version, current))
    std::abort();
  const PString address = updater.GetDownloadAddress();
  if (IsSafeDownloadAddress(address)) {
    if (!(address.Left(8) *= "https://"))
      std::abort();
    for (unsigned char c : address.str())
      if (c <= 0x20 || c == 0x7f)
        std::abort();
  }
  (void)IsSafeDownloadAddress(updater.GetMessage());
  return 0;
}
