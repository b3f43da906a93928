// Bit allocation and packing of iLBC frames (RFC 3951 section 3.8, table 3.2; the allocation
// itself is the published table, see ilbctables.h).
// Every parameter's bits are spread over three classes of decreasing importance: the most
// significant bits go to class 1, the next ones to class 2, the least significant ones to
// class 3. The payload holds all class-1 bits of all parameters, then class 2, then class 3.
#include "codec/ilbc/ilbcframe.h"

#include <vector>

#include "codec/ilbc/ilbctables.h"

namespace ilbc {

namespace {

struct Split {
  int c[3];
};

// Rows of the published bit-allocation tables, in their order.
enum UlpRow {
  kRowLsf = 0,  // six rows, one per LSF index
  kRowStart = 6,
  kRowStateFirst = 7,
  kRowScale = 8,
  kRowState = 9,       // one row for every state sample
  kRowExtraCb = 10,    // three rows, one per stage
  kRowExtraGain = 13,  // three rows
  kRowCb = 16,         // [sub-block][stage]
  kRowGain = 28,       // [sub-block][stage]
};

Split Bits(const ModeInfo& mode, int row) {
  const int* r = (mode.frameMs == 20 ? kUlp20 : kUlp30) + row * kUlpColumns;
  return {{r[0], r[1], r[2]}};
}

const ModeInfo kMode20 = {20, 160, 4, 2, 1, 57, 38, 303, 2};
const ModeInfo kMode30 = {30, 240, 6, 4, 2, 58, 50, 399, 3};

struct Field {
  int* value;
  Split split;
};

// The fields of a frame in payload order.
std::vector<Field> Fields(const ModeInfo& mode, FrameParams& p) {
  std::vector<Field> f;
  f.reserve(
      size_t(3 * mode.lsfSets + 3 + mode.stateShortLen + 2 * kStages + 2 * mode.ncoded * kStages));
  for (int k = 0; k < 3 * mode.lsfSets; ++k)
    f.push_back({&p.lsf[k], Bits(mode, kRowLsf + k)});
  f.push_back({&p.start, Bits(mode, kRowStart)});
  f.push_back({&p.stateFirst, Bits(mode, kRowStateFirst)});
  f.push_back({&p.scale, Bits(mode, kRowScale)});
  for (int k = 0; k < mode.stateShortLen; ++k)
    f.push_back({&p.state[k], Bits(mode, kRowState)});
  for (int k = 0; k < kStages; ++k)
    f.push_back({&p.extraCb[k], Bits(mode, kRowExtraCb + k)});
  for (int k = 0; k < kStages; ++k)
    f.push_back({&p.extraGain[k], Bits(mode, kRowExtraGain + k)});
  for (int s = 0; s < mode.ncoded; ++s)
    for (int k = 0; k < kStages; ++k)
      f.push_back({&p.cb[s][k], Bits(mode, kRowCb + s * kStages + k)});
  for (int s = 0; s < mode.ncoded; ++s)
    for (int k = 0; k < kStages; ++k)
      f.push_back({&p.gain[s][k], Bits(mode, kRowGain + s * kStages + k)});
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
