#include "ptlib/pstring.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>

namespace {

inline char LowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
inline char UpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}
inline bool IsSpaceAscii(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline size_t ClampOffset(PINDEX offset, size_t size) {
  if (offset < 0)
    return 0;
  return std::min(size_t(offset), size);
}

inline PINDEX ToIndex(size_t pos) {
  return pos == std::string::npos ? P_MAX_INDEX : PINDEX(pos);
}

// Digit value of c in base, or -1.
int DigitValue(char c, unsigned base) {
  int v;
  if (c >= '0' && c <= '9')
    v = c - '0';
  else if (c >= 'a' && c <= 'z')
    v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z')
    v = c - 'A' + 10;
  else
    return -1;
  return v < int(base) ? v : -1;
}

// Reads an unsigned magnitude with optional sign, after leading blanks; stops at the first
// character that is not a digit of base. Saturates on overflow.
PUInt64 ParseMagnitude(const std::string& s, unsigned base, bool& negative) {
  negative = false;
  if (base < 2 || base > 36)
    base = 10;
  size_t i = 0;
  while (i < s.size() && IsSpaceAscii(s[i]))
    ++i;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    negative = s[i] == '-';
    ++i;
  }
  if (base == 16 && i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') &&
      DigitValue(s[i + 2], 16) >= 0)
    i += 2;  // optional "0x" before hexadecimal digits
  PUInt64 value = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    int d = DigitValue(s[i], base);
    if (d < 0)
      break;
    if (value > (UINT64_MAX - PUInt64(d)) / base)
      overflow = true;
    else
      value = value * base + PUInt64(d);
  }
  return overflow ? UINT64_MAX : value;
}

std::string FormatV(const char* fmt, va_list args) {
  if (fmt == nullptr)
    return std::string();
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0)
    return std::string();
  if (size_t(n) < sizeof(small))
    return std::string(small, size_t(n));
  std::string out(size_t(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, args);
  out.resize(size_t(n));
  return out;
}

std::string UnsignedToBase(PUInt64 value, unsigned base) {
  if (base < 2 || base > 36)
    base = 10;
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof(buf), value, int(base));
  std::string s(buf, r.ptr);
  for (char& c : s)
    c = UpperAscii(c);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

PString::PString(const char* cstr, PINDEX len) {
  // At most len characters, and never past the end of the C string.
  if (cstr != nullptr && len > 0)
    str_.assign(cstr, strnlen(cstr, size_t(len)));
}

PString::PString(short n) : str_(std::to_string(n)) {}
PString::PString(unsigned short n) : str_(std::to_string(n)) {}
PString::PString(int n) : str_(std::to_string(n)) {}
PString::PString(unsigned int n) : str_(std::to_string(n)) {}
PString::PString(long n) : str_(std::to_string(n)) {}
PString::PString(unsigned long n) : str_(std::to_string(n)) {}
PString::PString(long long n) : str_(std::to_string(n)) {}
PString::PString(unsigned long long n) : str_(std::to_string(n)) {}

PString::PString(ConversionType type, long long value, unsigned param) {
  switch (type) {
    case Signed:
      if (value < 0)
        str_ = "-" + UnsignedToBase(PUInt64(0) - PUInt64(value), param);
      else
        str_ = UnsignedToBase(PUInt64(value), param);
      break;
    case Unsigned: str_ = UnsignedToBase(PUInt64(value), param); break;
    case Decimal:
    case Exponent: *this = PString(type, double(value), param); break;
    default: PAssertAlways(PInvalidParameter);
  }
}

PString::PString(ConversionType type, unsigned long long value, unsigned param) {
  switch (type) {
    case Signed:
    case Unsigned: str_ = UnsignedToBase(value, param); break;
    case Decimal:
    case Exponent: *this = PString(type, double(value), param); break;
    default: PAssertAlways(PInvalidParameter);
  }
}

PString::PString(ConversionType type, double value, unsigned places) {
  std::ostringstream strm;
  strm.imbue(std::locale::classic());
  switch (type) {
    case Decimal:
      strm.setf(std::ios::fixed, std::ios::floatfield);
      strm.precision(int(places));
      strm << value;
      break;
    case Exponent:
      strm.setf(std::ios::scientific, std::ios::floatfield);
      strm.precision(int(places));
      strm << value;
      break;
    default: PAssertAlways(PInvalidParameter); return;
  }
  str_ = strm.str();
}

PString& PString::operator=(const char* cstr) {
  str_ = cstr != nullptr ? cstr : "";
  return *this;
}

PString& PString::operator=(const std::string& s) {
  str_ = s;
  return *this;
}

PString& PString::operator=(char c) {
  str_.assign(1, c);
  return *this;
}

const PString& PString::Empty() {
  static const PString empty;
  return empty;
}

BOOL PString::SetSize(PINDEX newSize) {
  str_.resize(newSize > 1 ? size_t(newSize - 1) : 0, '\0');
  return TRUE;
}

char* PString::GetPointer(PINDEX minSize) {
  if (minSize > 0 && size_t(minSize) > str_.size() + 1)
    str_.resize(size_t(minSize) - 1, '\0');
  return str_.data();
}

BOOL PString::MakeMinimumSize() {
  size_t nul = str_.find('\0');
  if (nul != std::string::npos)
    str_.resize(nul);
  str_.shrink_to_fit();
  return TRUE;
}

// ---- PObject

PObject::Comparison PString::Compare(const PObject& obj) const {
  const PString* other = dynamic_cast<const PString*>(&obj);
  if (other == nullptr)
    return GreaterThan;
  int r = InternalCompare(*other);
  return r < 0 ? LessThan : (r > 0 ? GreaterThan : EqualTo);
}

PINDEX PString::HashFunction() const {
  return PINDEX(std::hash<std::string>()(str_) & 0x7fffffff);
}

PINDEX PCaselessString::HashFunction() const {
  return PINDEX(std::hash<std::string>()(ToLower().str()) & 0x7fffffff);
}

void PString::PrintOn(std::ostream& strm) const {
  strm << str_;
}

void PString::ReadFrom(std::istream& strm) {
  std::getline(strm, str_);
  if (!str_.empty() && str_.back() == '\r')
    str_.pop_back();
}

std::istream& operator>>(std::istream& strm, PString& str) {
  str.ReadFrom(strm);
  return strm;
}

// ---- comparison

int PString::CaselessCompare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = static_cast<unsigned char>(LowerAscii(a[i]));
    unsigned char cb = static_cast<unsigned char>(LowerAscii(b[i]));
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

int PString::InternalCompare(const PString& other) const {
  if (IsCaselessString() || other.IsCaselessString())
    return CaselessCompare(str_, other.str_);
  int r = str_.compare(other.str_);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int PString::InternalCompare(const char* other) const {
  std::string_view o = other != nullptr ? std::string_view(other) : std::string_view();
  if (IsCaselessString())
    return CaselessCompare(str_, o);
  int r = std::string_view(str_).compare(o);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

PObject::Comparison PString::NumCompare(const PString& s, PINDEX count, PINDEX offset) const {
  return NumCompare(s.c_str(), count, offset);
}

PObject::Comparison PString::NumCompare(const char* s, PINDEX count, PINDEX offset) const {
  if (s == nullptr)
    s = "";
  if (count < 0)
    count = 0;
  std::string_view mine(str_);
  mine = mine.substr(ClampOffset(offset, mine.size()));
  std::string_view theirs(s);
  size_t n = size_t(count);
  mine = mine.substr(0, std::min(n, mine.size()));
  theirs = theirs.substr(0, std::min(n, theirs.size()));
  int r = IsCaselessString() ? CaselessCompare(mine, theirs) : mine.compare(theirs);
  return r < 0 ? LessThan : (r > 0 ? GreaterThan : EqualTo);
}

// ---- searching

PINDEX PString::Find(char ch, PINDEX offset) const {
  size_t start = ClampOffset(offset, str_.size());
  if (IsCaselessString()) {
    char lc = LowerAscii(ch);
    for (size_t i = start; i < str_.size(); ++i)
      if (LowerAscii(str_[i]) == lc)
        return PINDEX(i);
    return P_MAX_INDEX;
  }
  return ToIndex(str_.find(ch, start));
}

PINDEX PString::Find(const char* cstr, PINDEX offset) const {
  if (cstr == nullptr || *cstr == '\0')
    return P_MAX_INDEX;
  if (offset < 0)
    offset = 0;
  if (size_t(offset) >= str_.size())
    return P_MAX_INDEX;
  if (IsCaselessString()) {
    std::string_view needle(cstr);
    for (size_t i = size_t(offset); i + needle.size() <= str_.size(); ++i)
      if (CaselessCompare(std::string_view(str_).substr(i, needle.size()), needle) == 0)
        return PINDEX(i);
    return P_MAX_INDEX;
  }
  return ToIndex(str_.find(cstr, size_t(offset)));
}

PINDEX PString::FindLast(char ch, PINDEX offset) const {
  if (str_.empty() || offset < 0)
    return P_MAX_INDEX;
  size_t start = std::min(size_t(offset), str_.size() - 1);
  for (size_t i = start + 1; i-- > 0;) {
    if (IsCaselessString() ? LowerAscii(str_[i]) == LowerAscii(ch) : str_[i] == ch)
      return PINDEX(i);
  }
  return P_MAX_INDEX;
}

PINDEX PString::FindLast(const char* cstr, PINDEX offset) const {
  if (cstr == nullptr || *cstr == '\0' || offset < 0)
    return P_MAX_INDEX;
  std::string_view needle(cstr);
  if (needle.size() > str_.size())
    return P_MAX_INDEX;
  size_t start = std::min(size_t(offset), str_.size() - needle.size());
  for (size_t i = start + 1; i-- > 0;) {
    std::string_view part = std::string_view(str_).substr(i, needle.size());
    if (IsCaselessString() ? CaselessCompare(part, needle) == 0 : part == needle)
      return PINDEX(i);
  }
  return P_MAX_INDEX;
}

PINDEX PString::FindOneOf(const char* set, PINDEX offset) const {
  if (set == nullptr || *set == '\0')
    return P_MAX_INDEX;
  return ToIndex(str_.find_first_of(set, ClampOffset(offset, str_.size())));
}

PINDEX PString::FindSpan(const char* set, PINDEX offset) const {
  if (set == nullptr)
    set = "";
  return ToIndex(str_.find_first_not_of(set, ClampOffset(offset, str_.size())));
}

// ---- sub-strings

PString PString::Left(PINDEX len) const {
  if (len <= 0)
    return PString();
  return PString(str_.substr(0, size_t(len)));
}

PString PString::Right(PINDEX len) const {
  if (len <= 0)
    return PString();
  size_t n = std::min(size_t(len), str_.size());
  return PString(str_.substr(str_.size() - n));
}

PString PString::Mid(PINDEX start, PINDEX len) const {
  if (len <= 0)
    return PString();
  if (start < 0) {
    // a negative start eats into the length, as if the text began before position 0
    if (len != P_MAX_INDEX) {
      len += start;
      if (len <= 0)
        return PString();
    }
    start = 0;
  }
  if (size_t(start) >= str_.size())
    return PString();
  return PString(str_.substr(size_t(start), size_t(len)));
}

PString PString::operator()(PINDEX start, PINDEX end) const {
  if (end < 0 || (start >= 0 && end < start))
    return PString();
  if (start < 0)
    start = 0;
  PINDEX len = end == P_MAX_INDEX ? P_MAX_INDEX : end - start + 1;
  return Mid(start, len);
}

PStringArray PString::Tokenise(const PString& separators, BOOL onePerSeparator) const {
  return Tokenise(separators.c_str(), onePerSeparator);
}

PStringArray PString::Tokenise(const char* separators, BOOL onePerSeparator) const {
  PStringArray tokens;
  if (separators == nullptr || *separators == '\0')
    separators = " \t\r\n";
  if (str_.empty())
    return tokens;
  if (onePerSeparator) {
    size_t start = 0;
    for (;;) {
      size_t pos = str_.find_first_of(separators, start);
      if (pos == std::string::npos) {
        tokens.AppendString(PString(str_.substr(start)));
        break;
      }
      tokens.AppendString(PString(str_.substr(start, pos - start)));
      start = pos + 1;
    }
  } else {
    size_t start = str_.find_first_not_of(separators);
    while (start != std::string::npos) {
      size_t pos = str_.find_first_of(separators, start);
      tokens.AppendString(
          PString(str_.substr(start, pos == std::string::npos ? std::string::npos : pos - start)));
      if (pos == std::string::npos)
        break;
      start = str_.find_first_not_of(separators, pos);
    }
  }
  return tokens;
}

PStringArray PString::Lines() const {
  PStringArray lines;
  size_t start = 0;
  while (start < str_.size()) {
    size_t pos = str_.find_first_of("\r\n", start);
    if (pos == std::string::npos) {
      lines.AppendString(PString(str_.substr(start)));
      break;
    }
    lines.AppendString(PString(str_.substr(start, pos - start)));
    if (str_[pos] == '\r' && pos + 1 < str_.size() && str_[pos + 1] == '\n')
      ++pos;
    start = pos + 1;
  }
  return lines;
}

// ---- modification

PString& PString::Delete(PINDEX start, PINDEX len) {
  if (start < 0 || len <= 0 || size_t(start) >= str_.size())
    return *this;
  str_.erase(size_t(start), size_t(len));
  return *this;
}

PString& PString::Splice(const PString& str, PINDEX pos, PINDEX len) {
  size_t p = ClampOffset(pos, str_.size());
  size_t n = len > 0 ? size_t(len) : 0;
  str_.replace(p, n, str.str_);
  return *this;
}

PString& PString::Replace(const PString& target, const PString& subs, BOOL all, PINDEX offset) {
  if (target.IsEmpty())
    return *this;
  if (offset < 0)
    offset = 0;
  PINDEX tlen = target.GetLength();
  for (;;) {
    PINDEX pos = Find(target, offset);
    if (pos == P_MAX_INDEX)
      break;
    str_.replace(size_t(pos), size_t(tlen), subs.str_);
    if (!all)
      break;
    offset = pos + subs.GetLength();  // never scan the replacement text itself
  }
  return *this;
}

PString PString::Trim() const {
  size_t b = 0, e = str_.size();
  while (b < e && IsSpaceAscii(str_[b]))
    ++b;
  while (e > b && IsSpaceAscii(str_[e - 1]))
    --e;
  return PString(str_.substr(b, e - b));
}

PString PString::LeftTrim() const {
  size_t b = 0;
  while (b < str_.size() && IsSpaceAscii(str_[b]))
    ++b;
  return PString(str_.substr(b));
}

PString PString::RightTrim() const {
  size_t e = str_.size();
  while (e > 0 && IsSpaceAscii(str_[e - 1]))
    --e;
  return PString(str_.substr(0, e));
}

PString PString::ToLower() const {
  std::string s(str_);
  for (char& c : s)
    c = LowerAscii(c);
  return PString(std::move(s));
}

PString PString::ToUpper() const {
  std::string s(str_);
  for (char& c : s)
    c = UpperAscii(c);
  return PString(std::move(s));
}

PString PString::ToLiteral() const {
  std::string s = "\"";
  for (unsigned char c : str_) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\%03o", c);
          s += buf;
        } else {
          s += char(c);
        }
    }
  }
  s += '"';
  return PString(std::move(s));
}

PString PString::operator&(const PString& s) const {
  if (str_.empty())
    return s;
  if (s.str_.empty())
    return *this;
  if (str_.back() == ' ' || s.str_.front() == ' ')
    return PString(str_ + s.str_);
  return PString(str_ + ' ' + s.str_);
}

// ---- numbers

long PString::AsInteger(unsigned base) const {
  bool negative;
  PUInt64 mag = ParseMagnitude(str_, base, negative);
  if (negative)
    return mag > PUInt64(LONG_MAX) + 1 ? LONG_MIN : long(PUInt64(0) - mag);
  return mag > PUInt64(LONG_MAX) ? LONG_MAX : long(mag);
}

unsigned long PString::AsUnsigned(unsigned base) const {
  bool negative;
  PUInt64 mag = ParseMagnitude(str_, base, negative);
  if (negative)
    return 0;
  return mag > PUInt64(ULONG_MAX) ? ULONG_MAX : static_cast<unsigned long>(mag);
}

PInt64 PString::AsInt64(unsigned base) const {
  bool negative;
  PUInt64 mag = ParseMagnitude(str_, base, negative);
  if (negative)
    return mag > PUInt64(INT64_MAX) + 1 ? INT64_MIN : PInt64(PUInt64(0) - mag);
  return mag > PUInt64(INT64_MAX) ? INT64_MAX : PInt64(mag);
}

PUInt64 PString::AsUnsigned64(unsigned base) const {
  bool negative;
  PUInt64 mag = ParseMagnitude(str_, base, negative);
  return negative ? 0 : mag;
}

double PString::AsReal() const {
  // std::from_chars never looks at the process locale.
  size_t i = 0;
  while (i < str_.size() && IsSpaceAscii(str_[i]))
    ++i;
  if (i < str_.size() && str_[i] == '+')
    ++i;
  double value = 0;
  auto r = std::from_chars(str_.data() + i, str_.data() + str_.size(), value);
  if (r.ec != std::errc())
    return 0;
  return value;
}

// ---- formatting

PString& PString::vsprintf(const char* fmt, va_list args) {
  str_ += FormatV(fmt, args);
  return *this;
}

PString& PString::sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  str_ += FormatV(fmt, args);
  va_end(args);
  return *this;
}

PString& PString::Printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  str_ = FormatV(fmt, args);
  va_end(args);
  return *this;
}

PString psprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  PString s(FormatV(fmt, args));
  va_end(args);
  return s;
}

PString pvsprintf(const char* fmt, va_list args) {
  return PString(FormatV(fmt, args));
}

// ---------------------------------------------------------------------------------------------

PStringArray::PStringArray(PINDEX count, const char* const* strarr, BOOL caseless) {
  if (count == P_MAX_INDEX) {
    for (count = 0; strarr != nullptr && strarr[count] != nullptr; ++count) {
    }
  }
  for (PINDEX i = 0; i < count && strarr != nullptr; ++i) {
    if (caseless)
      items_.push_back(PCaselessString(strarr[i]));
    else
      items_.emplace_back(strarr[i]);
  }
}

const PString& PStringArray::operator[](PINDEX index) const {
  if (index < 0 || size_t(index) >= items_.size())
    return PString::Empty();
  return items_[size_t(index)];
}

PString& PStringArray::operator[](PINDEX index) {
  if (index < 0) {
    PAssertAlways(PInvalidArrayIndex);
    index = 0;
  }
  if (size_t(index) >= items_.size())
    items_.resize(size_t(index) + 1);
  return items_[size_t(index)];
}

BOOL PStringArray::SetAt(PINDEX index, const PString& str) {
  if (index < 0)
    return FALSE;
  (*this)[index] = str;
  return TRUE;
}

PStringArray& PStringArray::operator+=(const PStringArray& other) {
  items_.insert(items_.end(), other.items_.begin(), other.items_.end());
  return *this;
}

BOOL PStringArray::InsertAt(PINDEX index, const PString& str) {
  if (index < 0)
    return FALSE;
  if (size_t(index) >= items_.size())
    items_.push_back(str);
  else
    items_.insert(items_.begin() + index, str);
  return TRUE;
}

BOOL PStringArray::RemoveAt(PINDEX index) {
  if (index < 0 || size_t(index) >= items_.size())
    return FALSE;
  items_.erase(items_.begin() + index);
  return TRUE;
}

PINDEX PStringArray::GetStringsIndex(const PString& str) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == str)
      return PINDEX(i);
  return P_MAX_INDEX;
}

PString PStringArray::ToString(const char* separator) const {
  std::string out;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0 && separator != nullptr)
      out += separator;
    out += items_[i].str();
  }
  return PString(std::move(out));
}

PObject::Comparison PStringArray::Compare(const PObject& obj) const {
  const PStringArray* other = dynamic_cast<const PStringArray*>(&obj);
  if (other == nullptr)
    return GreaterThan;
  size_t n = std::min(items_.size(), other->items_.size());
  for (size_t i = 0; i < n; ++i) {
    Comparison c = items_[i].Compare(other->items_[i]);
    if (c != EqualTo)
      return c;
  }
  if (items_.size() == other->items_.size())
    return EqualTo;
  return items_.size() < other->items_.size() ? LessThan : GreaterThan;
}

void PStringArray::PrintOn(std::ostream& strm) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (i > 0)
      strm << ' ';
    strm << items_[i].str();
  }
}

// ---------------------------------------------------------------------------------------------

const PString* PStringToString::GetAt(const PString& key) const {
  auto it = map_.find(key);
  return it != map_.end() ? &it->second : nullptr;
}

PString* PStringToString::GetAt(const PString& key) {
  auto it = map_.find(key);
  return it != map_.end() ? &it->second : nullptr;
}

PString PStringToString::operator()(const PString& key, const char* dflt) const {
  auto it = map_.find(key);
  return it != map_.end() ? it->second : PString(dflt);
}

PString PStringToString::GetKeyAt(PINDEX index) const {
  if (index < 0 || size_t(index) >= map_.size())
    return PString();
  return std::next(map_.begin(), index)->first;
}

PString PStringToString::GetDataAt(PINDEX index) const {
  if (index < 0 || size_t(index) >= map_.size())
    return PString();
  return std::next(map_.begin(), index)->second;
}

PStringArray PStringToString::GetKeys() const {
  PStringArray keys;
  for (const auto& kv : map_)
    keys.AppendString(kv.first);
  return keys;
}

void PStringToString::PrintOn(std::ostream& strm) const {
  for (const auto& kv : map_)
    strm << kv.first.str() << '=' << kv.second.str() << '\n';
}
