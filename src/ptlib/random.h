// Random numbers from the operating system's cryptographic generator.
#pragma once

#include "ptlib/object.h"

class PRandom : public PObject {
  PCLASSINFO(PRandom, PObject);

public:
  PRandom() = default;
  explicit PRandom(DWORD /*seed*/) {}  // the system generator needs no seed

  unsigned Generate();
  operator unsigned() { return Generate(); }

  // A random number of the shared generator; in [0, max] or [min, max].
  static unsigned Number();
  static unsigned Number(unsigned max);
  static unsigned Number(unsigned min, unsigned max);
  // Fills a buffer with random bytes.
  static void Fill(void* buffer, size_t size);
};
