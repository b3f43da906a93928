#include "ptlib/object.h"

#include <cerrno>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <vector>

#include "ptlib/ptrace.h"

namespace {

const char* const StandardAssertTexts[PMaxStandardAssertMessage] = {
    "Logic error",
    "Out of memory",
    "Null pointer reference",
    "Invalid cast to non-descendant class",
    "Invalid array index",
    "Invalid array element",
    "Stack empty",
    "Unimplemented function",
    "Invalid parameter",
    "Operating system error",
    "File not open",
    "Unsupported feature",
    "Invalid or closed window",
};

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
PAssertHook g_hook = nullptr;
void* g_hookContext = nullptr;

}  // namespace

std::string PAssertText(const char* file, int line, const char* className, const char* msg,
                        int lastError) {
  std::string text = "Assertion fail: ";
  text += msg != nullptr ? msg : "";
  text += ", file ";
  text += file != nullptr ? file : "";
  text += ", line ";
  text += std::to_string(line);
  if (className != nullptr && *className != '\0') {
    text += ", class ";
    text += className;
  }
  if (lastError != 0) {
    text += ", Error=";
    text += std::to_string(lastError);
  }
  return text;
}

void PAssertFunc(const char* file, int line, const char* className, PStandardAssertMessage msg) {
  const char* text = (msg >= 0 && msg < PMaxStandardAssertMessage) ? StandardAssertTexts[msg]
                                                                   : "Unknown assertion";
  PAssertFunc(file, line, className, text);
}

void PAssertFunc(const char* file, int line, const char* className, const char* msg) {
  int lastError = errno;
  std::string text = PAssertText(file, line, className, msg, lastError);
  PAssertHook hook;
  void* context;
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    hook = g_hook;
    context = g_hookContext;
  }
  if (hook != nullptr)
    hook(text.c_str(), context);
  if (PTrace::CanTrace(1))
    PTrace::Begin(1, file, line) << text << PTrace::End;
  errno = lastError;
}

PAssertHook PSetAssertHook(PAssertHook hook, void* context) {
  std::lock_guard<std::mutex> lock(HookMutex());
  PAssertHook previous = g_hook;
  g_hook = hook;
  g_hookContext = context;
  return previous;
}

struct PAssertCapture::Data {
  mutable std::mutex mutex;
  std::vector<std::string> texts;
};

PAssertCapture::PAssertCapture() : data_(new Data) {
  std::lock_guard<std::mutex> lock(HookMutex());
  previousHook_ = g_hook;
  previousContext_ = g_hookContext;
  g_hook = &PAssertCapture::Hook;
  g_hookContext = this;
}

PAssertCapture::~PAssertCapture() {
  {
    std::lock_guard<std::mutex> lock(HookMutex());
    g_hook = previousHook_;
    g_hookContext = previousContext_;
  }
  delete data_;
}

void PAssertCapture::Hook(const char* text, void* context) {
  auto* self = static_cast<PAssertCapture*>(context);
  std::lock_guard<std::mutex> lock(self->data_->mutex);
  self->data_->texts.emplace_back(text);
}

size_t PAssertCapture::Count() const {
  std::lock_guard<std::mutex> lock(data_->mutex);
  return data_->texts.size();
}

std::string PAssertCapture::Text(size_t index) const {
  std::lock_guard<std::mutex> lock(data_->mutex);
  return index < data_->texts.size() ? data_->texts[index] : std::string();
}

std::string PAssertCapture::Last() const {
  std::lock_guard<std::mutex> lock(data_->mutex);
  return data_->texts.empty() ? std::string() : data_->texts.back();
}

void PAssertCapture::Clear() {
  std::lock_guard<std::mutex> lock(data_->mutex);
  data_->texts.clear();
}

// ---------------------------------------------------------------------------------------------

PObject::Comparison PObject::Compare(const PObject& obj) const {
  if (this == &obj)
    return EqualTo;
  return std::less<const PObject*>()(this, &obj) ? LessThan : GreaterThan;
}

PObject::Comparison PObject::CompareObjectMemoryDirect(const PObject& obj) const {
  return InternalCompareObjectMemoryDirect(this, dynamic_cast<const PObject*>(&obj),
                                           sizeof(PObject));
}

PObject::Comparison PObject::InternalCompareObjectMemoryDirect(const PObject* obj1,
                                                               const PObject* obj2, size_t size) {
  if (obj2 == nullptr)
    return GreaterThan;
  if (obj1 == obj2)
    return EqualTo;
  int r =
      std::memcmp(reinterpret_cast<const char*>(obj1), reinterpret_cast<const char*>(obj2), size);
  return r < 0 ? LessThan : (r > 0 ? GreaterThan : EqualTo);
}

PObject* PObject::Clone() const {
  PAssertAlways2(GetClass(), PUnimplementedFunction);
  return nullptr;
}

void PObject::PrintOn(std::ostream& strm) const {
  strm << GetClass();
}

void PObject::ReadFrom(std::istream&) {}

std::ostream& operator<<(std::ostream& strm, const PObject& obj) {
  obj.PrintOn(strm);
  return strm;
}

std::istream& operator>>(std::istream& strm, PObject& obj) {
  obj.ReadFrom(strm);
  return strm;
}
