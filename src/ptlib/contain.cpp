#include "ptlib/contain.h"

#include <cstdio>
#include <ostream>

void PBYTEArray::PrintOn(std::ostream& strm) const {
  char buf[4];
  for (size_t i = 0; i < data_.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", data_[i]);
    if (i > 0)
      strm << ' ';
    strm << buf;
  }
}
