// What the main window keeps between runs and how it finds itself at start: the recent calls,
// the window position (and where the quick-dial window goes beside it) and the name of the
// single-instance lock.
//
// Recent calls live in section "Recent Calls" as keys "1", "2", ... (newest first), each the
// number as typed. Loading reads keys 1..MaxRecentCalls (a negative maximum reads none), skips
// empty keys without closing the gap, and skips with a level-2 trace any value that is not text,
// holds a control character or is longer than 256 characters: such a value was not written by
// this program. Loading never writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ptlib/config.h"
#include "ptlib/pstring.h"
#include "ptlib/ptime.h"

struct RecentCall {
  PString number;
  PTime start;  // the start-up time minus (key - 1) seconds, so the list's order is kept
};

std::vector<RecentCall> LoadRecentCalls(const PConfig& store, int maxRecentCalls, const PTime& now);

// A rectangle of the desktop; right and bottom lie just outside it.
struct ScreenRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

struct ScreenPoint {
  int x = 0;
  int y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// Where the window's frame (width x height) goes at start-up, from the stored top and left
// (0x7FFFFFFF each when never stored: centred on the first screen's area). `screens` are the
// screens' available areas, the primary one first. The whole frame is kept inside the area of
// the screen that holds most of it, or of the first screen when it lies on none (a position
// saved on a screen that is gone, or at another scale factor); a frame larger than the area
// keeps its top-left corner on it, so its title bar can be reached.
ScreenPoint PlaceMainWindow(int top, int left, const std::vector<ScreenRect>& screens, int width,
                            int height);

// Where the quick-dial window's frame (width x height) goes beside the main window's frame, on a
// screen's available area: 3 pixels right of it; where that leaves the screen, 3 pixels left of
// it; where that leaves it too, against the screen's right edge. Its top is the main window's,
// moved as little as keeps the frame on the screen.
ScreenPoint PlaceQuickDial(const ScreenRect& mainFrame, int width, int height,
                           const ScreenRect& screen);

// h = (h << 5) ^ lower(c) ^ h over the path's bytes, modulo 2^32, lower() on ASCII letters only.
uint32_t HashExecutablePath(std::string_view path);
// "Corrib2.4.476" + the hash in upper-case hexadecimal: one running instance per executable path.
std::string InstanceName(std::string_view executablePath);
// The lock file the first instance holds until it closes, in the control socket's folder;
// "" without one.
std::string InstanceLockPath(std::string_view executablePath);
// The socket through which a later start of the same executable path reaches the running
// instance (the Activate notice), beside the lock file; "" without a folder.
std::string InstanceSocketPath(std::string_view executablePath);
