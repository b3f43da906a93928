// Bit allocation and packing of iLBC frames (RFC 3951 section 3.8, table 3.2).
// Every parameter's bits are spread over three classes of decreasing importance: the most
// significant bits go to class 1, the next ones to class 2, the least significant ones to
// class 3. The payload holds all class-1 bits of all parameters, then class 2, then class 3.
#include "codec/ilbc/ilbcframe.h"

#include <vector>

namespace ilbc {

namespace {

struct Split {
  unsigned char c[3];
};

struct Allocation {
  Split lsf[6];
  Split start, stateFirst, scale, state;
  Split extraCb[kStages], extraGain[kStages];
  Split cb[kMaxCodedSub][kStages], gain[kMaxCodedSub][kStages];
};

const Allocation kAlloc20 = {
    {{6, 0, 0}, {7, 0, 0}, {7, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {2, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {0, 1, 2},
    {{6, 0, 1}, {0, 0, 7}, {0, 0, 7}},
    {{2, 0, 3}, {1, 1, 2}, {0, 0, 3}},
    {{{7, 0, 1}, {0, 0, 7}, {0, 0, 7}}, {{0, 0, 8}, {0, 0, 8}, {0, 0, 8}}, {}, {}},
    {{{1, 2, 2}, {1, 1, 2}, {0, 0, 3}}, {{1, 1, 3}, {0, 2, 2}, {0, 0, 3}}, {}, {}},
};

const Allocation kAlloc30 = {
    {{6, 0, 0}, {7, 0, 0}, {7, 0, 0}, {6, 0, 0}, {7, 0, 0}, {7, 0, 0}},
    {3, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {0, 1, 2},
    {{4, 2, 1}, {0, 0, 7}, {0, 0, 7}},
    {{1, 1, 3}, {1, 1, 2}, {0, 0, 3}},
    {{{6, 1, 1}, {0, 0, 7}, {0, 0, 7}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}}},
    {{{1, 2, 2}, {1, 2, 1}, {0, 0, 3}},
     {{0, 2, 3}, {0, 2, 2}, {0, 0, 3}},
     {{0, 1, 4}, {0, 1, 3}, {0, 0, 3}},
     {{0, 1, 4}, {0, 1, 3}, {0, 0, 3}}},
};

const ModeInfo kMode20 = {20, 160, 4, 2, 1, 57, 38, 303, 2};
const ModeInfo kMode30 = {30, 240, 6, 4, 2, 58, 50, 399, 3};

struct Field {
  int* value;
  Split split;
};

// The fields of a frame in payload order.
std::vector<Field> Fields(const ModeInfo& mode, FrameParams& p) {
  const Allocation& a = mode.frameMs == 20 ? kAlloc20 : kAlloc30;
  std::vector<Field> f;
  for (int k = 0; k < 3 * mode.lsfSets; ++k)
    f.push_back({&p.lsf[k], a.lsf[k]});
  f.push_back({&p.start, a.start});
  f.push_back({&p.stateFirst, a.stateFirst});
  f.push_back({&p.scale, a.scale});
  for (int k = 0; k < mode.stateShortLen; ++k)
    f.push_back({&p.state[k], a.state});
  for (int k = 0; k < kStages; ++k)
    f.push_back({&p.extraCb[k], a.extraCb[k]});
  for (int k = 0; k < kStages; ++k)
    f.push_back({&p.extraGain[k], a.extraGain[k]});
  for (int s = 0; s < mode.ncoded; ++s)
    for (int k = 0; k < kStages; ++k)
      f.push_back({&p.cb[s][k], a.cb[s][k]});
  for (int s = 0; s < mode.ncoded; ++s)
    for (int k = 0; k < kStages; ++k)
      f.push_back({&p.gain[s][k], a.gain[s][k]});
  return f;
}

class BitWriter {
public:
  explicit BitWriter(uint8_t* out) : out_(out) {}
  void Put(unsigned value, int bits) {
    for (int b = bits - 1; b >= 0; --b) {
      if ((value >> b) & 1u)
        out_[pos_ >> 3] |= static_cast<uint8_t>(0x80u >> (pos_ & 7));
      ++pos_;
    }
  }

private:
  uint8_t* out_;
  size_t pos_ = 0;
};

class BitReader {
public:
  BitReader(const uint8_t* in, size_t bytes) : in_(in), bits_(bytes * 8) {}
  unsigned Get(int bits) {
    unsigned v = 0;
    for (int b = 0; b < bits; ++b) {
      unsigned bit = pos_ < bits_ ? (in_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u : 0u;
      v = (v << 1) | bit;
      ++pos_;
    }
    return v;
  }

private:
  const uint8_t* in_;
  size_t bits_;
  size_t pos_ = 0;
};

}  // namespace

const ModeInfo& Mode20() {
  return kMode20;
}
const ModeInfo& Mode30() {
  return kMode30;
}

void PackFrame(const ModeInfo& mode, const FrameParams& params, uint8_t* out) {
  FrameParams p = params;
  for (int i = 0; i < mode.bytes; ++i)
    out[i] = 0;
  BitWriter w(out);
  std::vector<Field> fields = Fields(mode, p);
  for (int cls = 0; cls < 3; ++cls) {
    for (const Field& f : fields) {
      int total = f.split.c[0] + f.split.c[1] + f.split.c[2];
      int below = 0;  // bits of this field that belong to later classes
      for (int c = cls + 1; c < 3; ++c)
        below += f.split.c[c];
      int n = f.split.c[cls];
      if (n == 0)
        continue;
      unsigned v = static_cast<unsigned>(*f.value) & ((1u << total) - 1u);
      w.Put((v >> below) & ((1u << n) - 1u), n);
    }
  }
  // The padding bit(s) after the last class stay zero.
}

bool UnpackFrame(const ModeInfo& mode, const uint8_t* in, FrameParams& p) {
  p = FrameParams{};
  BitReader r(in, static_cast<size_t>(mode.bytes));
  std::vector<Field> fields = Fields(mode, p);
  for (Field& f : fields)
    *f.value = 0;
  for (int cls = 0; cls < 3; ++cls) {
    for (Field& f : fields) {
      int n = f.split.c[cls];
      if (n == 0)
        continue;
      int below = 0;
      for (int c = cls + 1; c < 3; ++c)
        below += f.split.c[c];
      *f.value |= static_cast<int>(r.Get(n) << below);
    }
  }
  unsigned padding = r.Get(mode.bytes * 8 - mode.bits);
  if (padding != 0)
    return false;
  if (p.start < 1 || p.start > mode.nsub - 1)
    return false;
  return true;
}

}  // namespace ilbc
