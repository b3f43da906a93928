// Strings of UTF-8 bytes on std::string, and the string collections.
#pragma once

#include <compare>
#include <cstdarg>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ptlib/object.h"

class PStringArray;

class PString : public PObject {
  PCLASSINFO(PString, PObject);

public:
  enum ConversionType { Signed, Unsigned, Decimal, Exponent };

  PString() = default;
  PString(const char* cstr) : str_(cstr != nullptr ? cstr : "") {}
  PString(const char* cstr, PINDEX len);  // at most len characters, up to a NUL
  PString(const std::string& s) : str_(s) {}
  PString(std::string&& s) : str_(std::move(s)) {}
  explicit PString(std::string_view s) : str_(s) {}
  explicit PString(char c) : str_(1, c) {}
  explicit PString(short n);
  explicit PString(unsigned short n);
  explicit PString(int n);
  explicit PString(unsigned int n);
  explicit PString(long n);
  explicit PString(unsigned long n);
  explicit PString(long long n);
  explicit PString(unsigned long long n);
  // Signed/Unsigned: value in base (2..36, upper-case digits); Decimal/Exponent: value with
  // `param` places after the point (C locale).
  PString(ConversionType type, long long value, unsigned param = 10);
  PString(ConversionType type, unsigned long long value, unsigned param = 10);
  PString(ConversionType type, int value, unsigned param = 10)
      : PString(type, (long long)value, param) {}
  PString(ConversionType type, unsigned value, unsigned param = 10)
      : PString(type, (unsigned long long)value, param) {}
  PString(ConversionType type, long value, unsigned param = 10)
      : PString(type, (long long)value, param) {}
  PString(ConversionType type, unsigned long value, unsigned param = 10)
      : PString(type, (unsigned long long)value, param) {}
  PString(ConversionType type, double value, unsigned places);

  PString(const PString&) = default;
  PString(PString&&) noexcept = default;
  PString& operator=(const PString&) = default;
  PString& operator=(PString&&) noexcept = default;
  PString& operator=(const char* cstr);
  PString& operator=(const std::string& s);
  PString& operator=(char c);

  // ---- PObject
  Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new PString(*this); }
  PINDEX HashFunction() const override;
  void PrintOn(std::ostream& strm) const override;
  void ReadFrom(std::istream& strm) override;  // one line

  // ---- size
  PINDEX GetLength() const { return PINDEX(str_.size()); }
  PINDEX GetSize() const { return PINDEX(str_.size()) + 1; }  // with the terminating NUL
  BOOL IsEmpty() const { return str_.empty(); }
  bool operator!() const { return str_.empty(); }
  void MakeEmpty() { str_.clear(); }
  static const PString& Empty();
  BOOL SetSize(PINDEX newSize);  // the buffer holds newSize-1 characters (padded with NUL)
  // Raw buffer of at least minSize bytes; call MakeMinimumSize after writing a C string into it.
  char* GetPointer(PINDEX minSize = 1);
  BOOL MakeMinimumSize();  // cuts the string at its first NUL

  // ---- access and conversions
  const char* c_str() const { return str_.c_str(); }
  const char* GetPointer() const { return str_.c_str(); }
  operator const char*() const { return str_.c_str(); }
  const std::string& str() const { return str_; }
  std::string& str() { return str_; }
  template <typename I>
  char operator[](I index) const {
    static_assert(std::is_integral_v<I>, "index must be integral");
    if constexpr (std::is_signed_v<I>) {
      if (index < 0)
        return '\0';
    }
    return std::size_t(index) < str_.size() ? str_[std::size_t(index)] : '\0';
  }
  template <typename I>
  char& operator[](I index) {
    static_assert(std::is_integral_v<I>, "index must be integral");
    if constexpr (std::is_signed_v<I>) {
      if (index < 0) {
        static char dummy;
        dummy = '\0';
        return dummy;
      }
    }
    if (std::size_t(index) >= str_.size())
      str_.resize(std::size_t(index) + 1);
    return str_[std::size_t(index)];
  }
  std::string::const_iterator begin() const { return str_.begin(); }
  std::string::const_iterator end() const { return str_.end(); }

  // ---- concatenation
  PString operator+(const PString& s) const { return PString(str_ + s.str_); }
  PString operator+(const char* s) const { return PString(str_ + (s != nullptr ? s : "")); }
  PString operator+(char c) const { return PString(str_ + c); }
  friend PString operator+(const char* s, const PString& p) {
    return PString((s != nullptr ? s : "") + p.str_);
  }
  friend PString operator+(char c, const PString& p) { return PString(c + p.str_); }
  PString& operator+=(const PString& s) {
    str_ += s.str_;
    return *this;
  }
  PString& operator+=(const char* s) {
    if (s != nullptr)
      str_ += s;
    return *this;
  }
  PString& operator+=(char c) {
    str_ += c;
    return *this;
  }
  // Joins with one blank between, unless either side is empty or already has a blank there.
  PString operator&(const PString& s) const;
  PString operator&(const char* s) const { return *this & PString(s); }
  PString operator&(char c) const { return *this & PString(c); }
  friend PString operator&(const char* s, const PString& p) { return PString(s) & p; }
  PString& operator&=(const PString& s) { return *this = *this & s; }
  PString& operator&=(const char* s) { return *this = *this & PString(s); }
  PString& operator&=(char c) { return *this = *this & PString(c); }

  // ---- comparison (case-insensitive when either side is a PCaselessString)
  friend bool operator==(const PString& a, const PString& b) { return a.InternalCompare(b) == 0; }
  friend bool operator==(const PString& a, const char* b) { return a.InternalCompare(b) == 0; }
  friend bool operator==(const PString& a, const std::string& b) {
    return a.InternalCompare(b.c_str()) == 0;
  }
  friend bool operator!=(const PString& a, const PString& b) { return a.InternalCompare(b) != 0; }
  friend bool operator!=(const PString& a, const char* b) { return a.InternalCompare(b) != 0; }
  friend bool operator!=(const PString& a, const std::string& b) {
    return a.InternalCompare(b.c_str()) != 0;
  }
  friend bool operator<(const PString& a, const PString& b) { return a.InternalCompare(b) < 0; }
  friend bool operator<(const PString& a, const char* b) { return a.InternalCompare(b) < 0; }
  friend bool operator>(const PString& a, const PString& b) { return a.InternalCompare(b) > 0; }
  friend bool operator>(const PString& a, const char* b) { return a.InternalCompare(b) > 0; }
  friend bool operator<=(const PString& a, const PString& b) { return a.InternalCompare(b) <= 0; }
  friend bool operator<=(const PString& a, const char* b) { return a.InternalCompare(b) <= 0; }
  friend bool operator>=(const PString& a, const PString& b) { return a.InternalCompare(b) >= 0; }
  friend bool operator>=(const PString& a, const char* b) { return a.InternalCompare(b) >= 0; }
  // Without these, C++20 code that orders through <=> (std::pair, std::tuple, the standard
  // algorithms' three-way forms) would reach the built-in comparison of the two strings' addresses
  // through the conversion to const char*.
  friend std::weak_ordering operator<=>(const PString& a, const PString& b) {
    return a.InternalCompare(b) <=> 0;
  }
  friend std::weak_ordering operator<=>(const PString& a, const char* b) {
    return a.InternalCompare(b) <=> 0;
  }
  // Case-insensitive equality.
  bool operator*=(const PString& s) const { return CaselessCompare(str_, s.str_) == 0; }
  bool operator*=(const char* s) const { return CaselessCompare(str_, s != nullptr ? s : "") == 0; }
  // Compares at most `count` characters from `offset` of this string with s.
  Comparison NumCompare(const PString& s, PINDEX count = P_MAX_INDEX, PINDEX offset = 0) const;
  Comparison NumCompare(const char* s, PINDEX count = P_MAX_INDEX, PINDEX offset = 0) const;
  static int CaselessCompare(std::string_view a, std::string_view b);

  // ---- searching (P_MAX_INDEX when not found)
  PINDEX Find(char ch, PINDEX offset = 0) const;
  PINDEX Find(const PString& str, PINDEX offset = 0) const { return Find(str.c_str(), offset); }
  PINDEX Find(const char* cstr, PINDEX offset = 0) const;
  PINDEX FindLast(char ch, PINDEX offset = P_MAX_INDEX) const;
  PINDEX FindLast(const PString& str, PINDEX offset = P_MAX_INDEX) const {
    return FindLast(str.c_str(), offset);
  }
  PINDEX FindLast(const char* cstr, PINDEX offset = P_MAX_INDEX) const;
  // First position at or after offset holding one of the characters of set.
  PINDEX FindOneOf(const PString& set, PINDEX offset = 0) const {
    return FindOneOf(set.c_str(), offset);
  }
  PINDEX FindOneOf(const char* set, PINDEX offset = 0) const;
  // First position at or after offset holding a character NOT in set.
  PINDEX FindSpan(const PString& set, PINDEX offset = 0) const {
    return FindSpan(set.c_str(), offset);
  }
  PINDEX FindSpan(const char* set, PINDEX offset = 0) const;
  PINDEX GetHash() const { return HashFunction(); }

  // ---- sub-strings
  PString Left(PINDEX len) const;
  PString Right(PINDEX len) const;
  PString Mid(PINDEX start, PINDEX len = P_MAX_INDEX) const;
  PString operator()(PINDEX start, PINDEX end) const;  // characters start..end inclusive
  // Words split at any of the separators. onePerSeparator: every separator ends a word, so
  // adjacent separators give empty words; otherwise runs of separators count as one and
  // leading/trailing separators give no empty words.
  PStringArray Tokenise(const PString& separators, BOOL onePerSeparator = TRUE) const;
  PStringArray Tokenise(const char* separators, BOOL onePerSeparator = TRUE) const;
  PStringArray Lines() const;  // split at CR, LF or CRLF

  // ---- modification
  PString& Delete(PINDEX start, PINDEX len);
  PString& Splice(const PString& str, PINDEX pos, PINDEX len = 0);
  PString& Splice(const char* cstr, PINDEX pos, PINDEX len = 0) {
    return Splice(PString(cstr), pos, len);
  }
  PString& Replace(const PString& target, const PString& subs, BOOL all = FALSE, PINDEX offset = 0);
  PString Trim() const;
  PString LeftTrim() const;
  PString RightTrim() const;
  PString ToLower() const;
  PString ToUpper() const;
  PString ToLiteral() const;  // C-style quoted text

  // ---- numbers (C locale). Invalid text reads as 0, reading stops at the first invalid character.
  long AsInteger(unsigned base = 10) const;
  unsigned long AsUnsigned(unsigned base = 10) const;
  PInt64 AsInt64(unsigned base = 10) const;
  PUInt64 AsUnsigned64(unsigned base = 10) const;
  double AsReal() const;

  // ---- formatting
  PString& sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  PString& vsprintf(const char* fmt, va_list args);
  PString& Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));  // replaces the text

protected:
  virtual bool IsCaselessString() const { return false; }
  int InternalCompare(const PString& other) const;
  int InternalCompare(const char* other) const;

  std::string str_;
};

PString psprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
PString pvsprintf(const char* fmt, va_list args);

std::istream& operator>>(std::istream& strm, PString& str);

// A string that compares, orders, hashes and searches without regard to letter case.
class PCaselessString : public PString {
  PCLASSINFO(PCaselessString, PString);

public:
  using PString::PString;
  PCaselessString() = default;
  PCaselessString(const PString& s) : PString(s) {}
  PCaselessString& operator=(const PString& s) {
    PString::operator=(s);
    return *this;
  }
  PCaselessString& operator=(const char* s) {
    PString::operator=(s);
    return *this;
  }
  PObject* Clone() const override { return new PCaselessString(*this); }
  PINDEX HashFunction() const override;

protected:
  bool IsCaselessString() const override { return true; }
};

namespace std {
template <>
struct hash<PString> {
  size_t operator()(const PString& s) const noexcept { return hash<std::string>()(s.str()); }
};
template <>
struct hash<PCaselessString> {
  size_t operator()(const PCaselessString& s) const noexcept {
    return hash<std::string>()(s.ToLower().str());
  }
};
}  // namespace std

// ---------------------------------------------------------------------------------------------
// An array of strings.
class PStringArray : public PObject {
  PCLASSINFO(PStringArray, PObject);

public:
  PStringArray() = default;
  explicit PStringArray(PINDEX size) : items_(size > 0 ? size_t(size) : 0) {}
  PStringArray(PINDEX count, const char* const* strarr, BOOL caseless = FALSE);
  PStringArray(std::initializer_list<PString> list) : items_(list) {}
  PStringArray(const std::vector<PString>& v) : items_(v) {}

  PINDEX GetSize() const { return PINDEX(items_.size()); }
  BOOL SetSize(PINDEX n) {
    items_.resize(n > 0 ? size_t(n) : 0);
    return TRUE;
  }
  BOOL IsEmpty() const { return items_.empty(); }
  void RemoveAll() { items_.clear(); }
  // Out-of-range reads give an empty string; writes extend the array.
  const PString& operator[](PINDEX index) const;
  PString& operator[](PINDEX index);
  PString GetAt(PINDEX index) const { return (*this)[index]; }
  BOOL SetAt(PINDEX index, const PString& str);
  PINDEX AppendString(const PString& str) {
    items_.push_back(str);
    return PINDEX(items_.size()) - 1;
  }
  PINDEX Append(const PString& str) { return AppendString(str); }
  PStringArray& operator+=(const PString& str) {
    items_.push_back(str);
    return *this;
  }
  PStringArray& operator+=(const PStringArray& other);
  BOOL InsertAt(PINDEX index, const PString& str);
  BOOL RemoveAt(PINDEX index);
  PINDEX GetStringsIndex(const PString& str) const;  // P_MAX_INDEX when absent
  PINDEX GetValuesIndex(const PString& str) const { return GetStringsIndex(str); }
  BOOL Contains(const PString& str) const { return GetStringsIndex(str) != P_MAX_INDEX; }
  PString ToString(const char* separator = " ") const;

  Comparison Compare(const PObject& obj) const override;
  PObject* Clone() const override { return new PStringArray(*this); }
  void PrintOn(std::ostream& strm)
      const override;  // strings separated by the stream's fill char... by blanks

  std::vector<PString>::iterator begin() { return items_.begin(); }
  std::vector<PString>::iterator end() { return items_.end(); }
  std::vector<PString>::const_iterator begin() const { return items_.begin(); }
  std::vector<PString>::const_iterator end() const { return items_.end(); }
  const std::vector<PString>& GetVector() const { return items_; }

private:
  std::vector<PString> items_;
};

// A list of strings (the same interface; kept as its own type for the callers that name it).
class PStringList : public PStringArray {
  PCLASSINFO(PStringList, PStringArray);

public:
  using PStringArray::PStringArray;
  PStringList() = default;
  PStringList(const PStringArray& a) : PStringArray(a) {}
  PObject* Clone() const override { return new PStringList(*this); }
};

// String-to-string dictionary, ordered by key.
class PStringToString : public PObject {
  PCLASSINFO(PStringToString, PObject);

public:
  PStringToString() = default;

  PINDEX GetSize() const { return PINDEX(map_.size()); }
  BOOL IsEmpty() const { return map_.empty(); }
  void RemoveAll() { map_.clear(); }
  BOOL SetAt(const PString& key, const PString& value) {
    map_[key] = value;
    return TRUE;
  }
  BOOL Contains(const PString& key) const { return map_.find(key) != map_.end(); }
  // Pointer to the value, NULL when absent.
  const PString* GetAt(const PString& key) const;
  PString* GetAt(const PString& key);
  // Value of key, or dflt when absent.
  PString operator()(const PString& key, const char* dflt = "") const;
  // Reading a missing key gives an empty string; writing creates it.
  PString& operator[](const PString& key) { return map_[key]; }
  PString operator[](const PString& key) const { return (*this)(key); }
  BOOL RemoveAt(const PString& key) { return map_.erase(key) > 0; }
  PString GetKeyAt(PINDEX index) const;
  PString GetDataAt(PINDEX index) const;
  PStringArray GetKeys() const;

  PObject* Clone() const override { return new PStringToString(*this); }
  void PrintOn(std::ostream& strm) const override;  // key=value lines

  std::map<PString, PString>::const_iterator begin() const { return map_.begin(); }
  std::map<PString, PString>::const_iterator end() const { return map_.end(); }

private:
  std::map<PString, PString> map_;
};
