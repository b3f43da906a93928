// Base object of the tools layer: class information, comparison, printing, assertions and the
// basic integer types.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>

typedef int BOOL;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef intptr_t INT;  // pointer-sized: notifier parameters may carry an address
typedef int PINDEX;
constexpr PINDEX P_MAX_INDEX = INT_MAX;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int64_t PInt64;
typedef uint64_t PUInt64;

#ifndef PARRAYSIZE
#define PARRAYSIZE(a) (sizeof(a) / sizeof(a[0]))
#endif

// ---------------------------------------------------------------------------------------------
// Assertions are reports, not stops: the text goes to the assertion hook (when one is set) and
// to the trace at level 1; execution goes on.

enum PStandardAssertMessage {
  PLogicError,
  POutOfMemory,
  PNullPointerReference,
  PInvalidCast,
  PInvalidArrayIndex,
  PInvalidArrayElement,
  PStackEmpty,
  PUnimplementedFunction,
  PInvalidParameter,
  POperatingSystemError,
  PChannelNotOpen,
  PUnsupportedFeature,
  PInvalidWindow,
  PMaxStandardAssertMessage
};

void PAssertFunc(const char* file, int line, const char* className, PStandardAssertMessage msg);
void PAssertFunc(const char* file, int line, const char* className, const char* msg);
inline void PAssertFunc(const char* file, int line, const char* className, const std::string& msg) {
  PAssertFunc(file, line, className, msg.c_str());
}

// Builds the assertion text: "Assertion fail: <msg>, file <file>, line <line>[, class <c>][,
// Error=<n>]".
std::string PAssertText(const char* file, int line, const char* className, const char* msg,
                        int lastError);

// Hook called with every assertion text (before it is traced). Returns the previous hook.
typedef void (*PAssertHook)(const char* text, void* context);
PAssertHook PSetAssertHook(PAssertHook hook, void* context);

#define PAssert(cond, msg)                                                                         \
  ((cond) ? true : (PAssertFunc(__FILE__, __LINE__, nullptr, (msg)), false))
#define PAssert2(cond, cls, msg)                                                                   \
  ((cond) ? true : (PAssertFunc(__FILE__, __LINE__, (cls), (msg)), false))
#define PAssertAlways(msg) PAssertFunc(__FILE__, __LINE__, nullptr, (msg))
#define PAssertAlways2(cls, msg) PAssertFunc(__FILE__, __LINE__, (cls), (msg))
#define PAssertNULL(ptr)                                                                           \
  (((ptr) != nullptr) ? (ptr)                                                                      \
                      : (PAssertFunc(__FILE__, __LINE__, nullptr, PNullPointerReference), (ptr)))
#define PAssertOS(cond)                                                                            \
  ((cond) ? true : (PAssertFunc(__FILE__, __LINE__, nullptr, POperatingSystemError), false))

// Collects the assertion texts raised while it exists (any thread). For tests.
class PAssertCapture {
public:
  PAssertCapture();
  ~PAssertCapture();
  PAssertCapture(const PAssertCapture&) = delete;
  PAssertCapture& operator=(const PAssertCapture&) = delete;
  size_t Count() const;
  std::string Text(size_t index) const;
  std::string Last() const;
  void Clear();

private:
  static void Hook(const char* text, void* context);
  struct Data;
  Data* data_;
  PAssertHook previousHook_;
  void* previousContext_;
};

// ---------------------------------------------------------------------------------------------
// Class information.

#define PCLASSINFO(cls, par)                                                                       \
public:                                                                                            \
  typedef cls P_thisClass;                                                                         \
  typedef par P_baseClass;                                                                         \
  static const char* Class() {                                                                     \
    return #cls;                                                                                   \
  }                                                                                                \
  const char* GetClass(unsigned ancestor = 0) const override {                                     \
    return ancestor > 0 ? par::GetClass(ancestor - 1) : cls::Class();                              \
  }                                                                                                \
  BOOL InternalIsDescendant(const char* clsName) const override {                                  \
    return std::strcmp(clsName, cls::Class()) == 0 || par::InternalIsDescendant(clsName);          \
  }                                                                                                \
  PObject::Comparison CompareObjectMemoryDirect(const PObject& obj) const override {               \
    return PObject::InternalCompareObjectMemoryDirect(this, dynamic_cast<const cls*>(&obj),        \
                                                      sizeof(cls));                                \
  }                                                                                                \
                                                                                                   \
private:

#define PIsDescendant(ptr, cls) (dynamic_cast<const cls*>(ptr) != nullptr)

// Run-time checked down-cast: an invalid-cast assertion (and NULL) when a non-null object is not
// of the class.
template <class To, class From>
To* PAssertDownCast(From* ptr, const char* file, int line) {
  To* result = dynamic_cast<To*>(ptr);
  if (ptr != nullptr && result == nullptr)
    PAssertFunc(file, line, nullptr, PInvalidCast);
  return result;
}
#define PDownCast(cls, ptr) PAssertDownCast<cls>((ptr), __FILE__, __LINE__)
#define PRemoveConst(cls, ptr) (const_cast<cls*>(ptr))

class PObject {
public:
  enum Comparison { LessThan = -1, EqualTo = 0, GreaterThan = 1 };

  virtual ~PObject() = default;

  static const char* Class() { return "PObject"; }
  virtual const char* GetClass(unsigned ancestor = 0) const { return ancestor > 0 ? "" : Class(); }
  BOOL IsClass(const char* cls) const { return std::strcmp(cls, GetClass()) == 0; }
  virtual BOOL InternalIsDescendant(const char* clsName) const {
    return std::strcmp(clsName, Class()) == 0;
  }

  // Default ordering: by object address.
  virtual Comparison Compare(const PObject& obj) const;
  // Raw comparison of the object's memory with another of the same class (GreaterThan otherwise).
  virtual Comparison CompareObjectMemoryDirect(const PObject& obj) const;
  static Comparison InternalCompareObjectMemoryDirect(const PObject* obj1, const PObject* obj2,
                                                      size_t size);

  bool operator==(const PObject& obj) const { return Compare(obj) == EqualTo; }
  bool operator!=(const PObject& obj) const { return Compare(obj) != EqualTo; }
  bool operator<(const PObject& obj) const { return Compare(obj) == LessThan; }
  bool operator>(const PObject& obj) const { return Compare(obj) == GreaterThan; }
  bool operator<=(const PObject& obj) const { return Compare(obj) != GreaterThan; }
  bool operator>=(const PObject& obj) const { return Compare(obj) != LessThan; }

  virtual PObject* Clone() const;
  virtual PINDEX HashFunction() const { return 0; }

  virtual void PrintOn(std::ostream& strm) const;
  virtual void ReadFrom(std::istream& strm);
};

std::ostream& operator<<(std::ostream& strm, const PObject& obj);
std::istream& operator>>(std::istream& strm, PObject& obj);
