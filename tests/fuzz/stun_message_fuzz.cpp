// STUN messages from any host: validation, the attribute walks and the text form stay within
// the bytes received, and a valid message rebuilt from its attributes gives the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "ptlib/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1000)  // the client never takes more
    return 0;
  PSTUNMessage message(data, PINDEX(size));
  const BYTE* begin = message.GetPointer();
  const BYTE* end = begin + message.GetSize();

  BOOL valid = message.Validate();
  const PSTUNAttribute* first = message.GetFirstAttribute();
  if (size < 20 && valid)
    std::abort();
  if (valid && message.GetLength() > 0 && first == nullptr)
    std::abort();
  if (first != nullptr && !valid)
    std::abort();

  for (WORD type = 0; type <= 13; ++type) {
    const PSTUNAttribute* attr = message.FindAttribute(type);
    if (attr == nullptr)
      continue;
    const BYTE* at = reinterpret_cast<const BYTE*>(attr);
    if (at < begin + 20 || at + attr->GetTotalLength() > end || WORD(attr->type) != type)
      std::abort();
    (void)attr->AsString();
    const auto* addr = static_cast<const PSTUNAddressAttribute*>(attr);
    if (addr->IsValidAddrAttr(type))
      (void)addr->GetIP().AsString();
  }

  std::ostringstream text;
  text << message;

  if (first != nullptr) {
    PSTUNMessage rebuilt(PSTUNMessage::MsgType(message.GetType()),
                         message.GetHeader()->transactionId);
    PINDEX last = 20 + message.GetLength();
    for (const PSTUNAttribute* attr = first; reinterpret_cast<const BYTE*>(attr) < begin + last;
         attr = attr->GetNext())
      rebuilt.AddAttribute(*attr);
    if (rebuilt.GetSize() != last || std::memcmp(rebuilt.GetPointer(), begin, size_t(last)) != 0)
      std::abort();
  }
  return 0;
}
