/*
 * Supplies what the main window takes from its surroundings: the stored recent calls, positions on
 * the screens, and file names particular to one executable. PlaceMainWindow picks a screen by
 * OverlapArea and fits the window in with KeepWithin, which PlaceQuickDial uses as well. The lock
 * and socket paths both come from InstanceFile, so they share directory and stem and differ only
 * in extension. The functions keep no state between calls.
 */
#include "gui/main/mainstore.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "gui/utf8.h"
#include "platform/controlsocket.h"
#include "platform/registry.h"
#include "ptlib/ptrace.h"

namespace {

// The trace text in LoadRecentCalls spells this number out, so change both together.
constexpr size_t kMaxRecentNumberLength = 256;

}  // namespace

std::vector<RecentCall> LoadRecentCalls(const PConfig& store, int maxRecentCalls,
                                        const PTime& now) {
  using talvox::platform::RegistryValue;
  std::vector<RecentCall> calls;
  const PString& section = store.GetDefaultSection();
  for (int i = 0; i < maxRecentCalls; ++i) {
    const PString key(std::to_string(i + 1));
    RegistryValue value;
    // A missing key is passed over and does not end the list, so gaps in the numbering lose no
    // later entries.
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
      // Names the key and the reason but not the value itself.
      PTRACE(2, "Main\tRecent call " << key << " skipped: the value " << fault);
      continue;
    }
    if (value.text.empty())
      continue;
    // The time is made up from the position: key 1 gets now, key 3 two seconds earlier, so
    // ordering by time keeps the stored order.
    calls.push_back({PString(value.text), now - PTimeInterval(0, i)});
  }
  return calls;
}

namespace {

long long OverlapArea(const ScreenRect& a, const ScreenRect& b) {
  // Rectangles that lie apart give 0 here; left negative, width and height could multiply to a
  // positive area.
  const long long width =
      std::max(0LL, std::min<long long>(a.right, b.right) - std::max<long long>(a.left, b.left));
  const long long height =
      std::max(0LL, std::min<long long>(a.bottom, b.bottom) - std::max<long long>(a.top, b.top));
  return width * height;
}

// The start of a span of `size` that keeps it within [low, high), or at low when it is longer.
int KeepWithin(long long start, int size, int low, int high) {
  // The high end is applied first and low last, so low wins. In 0 to 1920, a start of 1900 with
  // size 400 becomes 1520; with size 2500 it becomes -580, then 0.
  const long long end = std::min<long long>(start, (long long)high - size);
  return int(std::max<long long>(end, low));
}

}  // namespace

ScreenPoint PlaceMainWindow(int top, int left, const std::vector<ScreenRect>& screens, int width,
                            int height) {
  constexpr int kNotStored = 0x7FFFFFFF;
  const ScreenRect first = screens.empty() ? ScreenRect{0, 0, 1024, 768} : screens.front();
  // Centres only when both values are absent. An 800 by 600 window on a first screen of 1920 by
  // 1080 goes to 560, 240.
  if (top == kNotStored && left == kNotStored)
    return ScreenPoint{(first.left + first.right) / 2 - width / 2,
                       (first.top + first.bottom) / 2 - height / 2};
  // Added as long long and capped, since a stored position near the int limit would overflow.
  const ScreenRect frame{left, top, int(std::min<long long>((long long)left + width, INT32_MAX)),
                         int(std::min<long long>((long long)top + height, INT32_MAX))};
  ScreenRect area = first;
  long long most = 0;
  // A tie keeps the earlier screen, and a frame that touches none falls back to the first.
  for (const ScreenRect& screen : screens)
    if (const long long overlap = OverlapArea(frame, screen); overlap > most) {
      most = overlap;
      area = screen;
    }
  return ScreenPoint{KeepWithin(left, width, area.left, area.right),
                     KeepWithin(top, height, area.top, area.bottom)};
}

ScreenPoint PlaceQuickDial(const ScreenRect& mainFrame, int width, int height,
                           const ScreenRect& screen) {
  constexpr int kGap = 3;
  // Tries the right side, then the left, then the screen's right edge over the main window. On a
  // screen from 0 to 1920 with width 200, a frame from 1000 to 1800 gives 2003 as the right end,
  // too far, so x is 797; a frame from 100 to 1800 would give -103, so x is 1720.
  int x = mainFrame.right + kGap;
  if (x + width > screen.right) {
    x = mainFrame.left - kGap - width;
    if (x < screen.left)
      x = KeepWithin(screen.right - width, width, screen.left, screen.right);
  }
  return ScreenPoint{x, KeepWithin(mainFrame.top, height, screen.top, screen.bottom)};
}

// Only ASCII letters are folded, so "AB" and "ab" both give 0xC23. The name of the instance files
// rests on this value: another formula would make them differ between builds.
uint32_t HashExecutablePath(std::string_view path) {
  uint32_t h = 0;
  for (unsigned char c : path) {
    uint32_t lower = (c >= 'A' && c <= 'Z') ? uint32_t(c - 'A' + 'a') : uint32_t(c);
    h = (h << 5) ^ lower ^ h;
  }
  return h;
}

std::string InstanceName(std::string_view executablePath) {
  // Room for the eight hex digits of 32 bits and the final zero; "%X" does not pad, so shorter
  // values give shorter names.
  char hex[9];
  std::snprintf(hex, sizeof(hex), "%X", unsigned(HashExecutablePath(executablePath)));
  return std::string("Corrib2.4.476") + hex;
}

namespace {

std::string InstanceFile(std::string_view executablePath, const char* extension) {
  std::string socketPath = talvox::platform::ControlSocketPath();
  size_t slash = socketPath.rfind('/');
  // Without a directory to borrow from the control socket the result is empty, which callers of
  // both path functions must expect.
  if (socketPath.empty() || slash == std::string::npos)
    return std::string();
  return socketPath.substr(0, slash + 1) + InstanceName(executablePath) + extension;
}

}  // namespace

std::string InstanceLockPath(std::string_view executablePath) {
  return InstanceFile(executablePath, ".lock");
}

std::string InstanceSocketPath(std::string_view executablePath) {
  return InstanceFile(executablePath, ".socket");
}
