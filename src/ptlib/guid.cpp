#include "ptlib/guid.h"

#include <cstdio>
#include <istream>
#include <ostream>

#include "ptlib/random.h"

PGloballyUniqueID::PGloballyUniqueID() : PBYTEArray(Size) {
  BYTE* p = GetPointer(Size);
  PRandom::Fill(p, Size);
  p[6] = BYTE((p[6] & 0x0f) | 0x40);  // version 4
  p[8] = BYTE((p[8] & 0x3f) | 0x80);  // variant
}

PGloballyUniqueID::PGloballyUniqueID(const PString& str) : PBYTEArray(Size) {
  BYTE bytes[Size];
  PINDEX count = 0;
  int nibble = -1;
  for (char c : str.str()) {
    if (c == '-')
      continue;
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      return;  // not an identifier: stays null
    if (count >= Size)
      return;
    if (nibble < 0) {
      nibble = v;
    } else {
      bytes[count++] = BYTE(nibble << 4 | v);
      nibble = -1;
    }
  }
  if (count == Size && nibble < 0) {
    BYTE* p = GetPointer(Size);
    for (PINDEX i = 0; i < Size; ++i)
      p[i] = bytes[i];
  }
}

PGloballyUniqueID::PGloballyUniqueID(const PBYTEArray& data) : PBYTEArray(Size) {
  if (data.GetSize() == Size) {
    BYTE* p = GetPointer(Size);
    for (PINDEX i = 0; i < Size; ++i)
      p[i] = data[i];
  }
}

PString PGloballyUniqueID::AsString() const {
  char buf[40];
  const BYTE* p = GetPointer();
  if (p == nullptr || GetSize() != Size)
    return PString();
  std::snprintf(buf, sizeof(buf),
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", p[0], p[1],
                p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11], p[12], p[13], p[14],
                p[15]);
  return PString(buf);
}

void PGloballyUniqueID::PrintOn(std::ostream& strm) const {
  strm << AsString().str();
}

void PGloballyUniqueID::ReadFrom(std::istream& strm) {
  std::string word;
  strm >> word;
  *this = PGloballyUniqueID(PString(word));
}

PINDEX PGloballyUniqueID::HashFunction() const {
  unsigned h = 0;
  for (BYTE b : GetVector())
    h = h * 31 + b;
  return PINDEX(h & 0x7fffffff);
}

BOOL PGloballyUniqueID::IsNULL() const {
  for (BYTE b : GetVector())
    if (b != 0)
      return FALSE;
  return TRUE;
}

PGloballyUniqueID PGloballyUniqueID::Null() {
  return PGloballyUniqueID(PBYTEArray(Size));
}
