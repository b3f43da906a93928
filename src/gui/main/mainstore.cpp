#include "gui/main/mainstore.h"

#include <cstdio>

#include "gui/utf8.h"
#include "platform/controlsocket.h"
#include "platform/registry.h"
#include "ptlib/ptrace.h"

namespace {

constexpr size_t kMaxRecentNumberLength = 256;

}  // namespace

std::vector<RecentCall> LoadRecentCalls(const PConfig& store, int maxRecentCalls,
                                        const PTime& now) {
  using talvox::platform::RegistryValue;
  std::vector<RecentCall> calls;
  const PString section = store.GetDefaultSection();
  for (int i = 0; i < maxRecentCalls; ++i) {
    const PString key(std::to_string(i + 1));
    RegistryValue value;
    if (!store.GetValue(section, key, value))
      continue;
    const char* fault = nullptr;
    if (value.type != RegistryValue::Type::String)
      fault = "is not text";
    else if (utf8::HasControlCharacter(value.text))
      fault = "holds a control character";
    else if (utf8::CharacterCount(value.text) > kMaxRecentNumberLength)
      fault = "is longer than 256 characters";
    if (fault != nullptr) {
      PTRACE(2, "Main\tRecent call " << key << " skipped: the value " << fault);
      continue;
    }
    if (value.text.empty())
      continue;
    calls.push_back({PString(value.text), now - PTimeInterval(0, i)});
  }
  return calls;
}

std::optional<ScreenPoint> PlaceMainWindow(int top, int left, const ScreenRect& desktop, int width,
                                           int height) {
  constexpr int kNotStored = 0x7FFFFFFF;
  if (top == kNotStored && left == kNotStored)
    return ScreenPoint{(desktop.left + desktop.right) / 2 - width / 2,
                       (desktop.top + desktop.bottom) / 2 - height / 2};
  if (uint32_t(left) < uint32_t(desktop.right) || uint32_t(top) < uint32_t(desktop.bottom))
    return ScreenPoint{left, top};
  return std::nullopt;
}

uint32_t HashExecutablePath(std::string_view path) {
  uint32_t h = 0;
  for (unsigned char c : path) {
    uint32_t lower = (c >= 'A' && c <= 'Z') ? uint32_t(c - 'A' + 'a') : uint32_t(c);
    h = (h << 5) ^ lower ^ h;
  }
  return h;
}

std::string InstanceName(std::string_view executablePath) {
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%X", unsigned(HashExecutablePath(executablePath)));
  return std::string("Corrib2.4.476") + hex;
}

std::string InstanceLockPath(std::string_view executablePath) {
  std::string socketPath = talvox::platform::ControlSocketPath();
  size_t slash = socketPath.rfind('/');
  if (socketPath.empty() || slash == std::string::npos)
    return std::string();
  return socketPath.substr(0, slash + 1) + InstanceName(executablePath) + ".lock";
}
