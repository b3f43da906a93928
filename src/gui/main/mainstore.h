// What the main window keeps between runs and how it finds itself at start: the recent calls,
// the window position and the name of the single-instance lock.
//
// Recent calls live in section "Recent Calls" as keys "1", "2", ... (newest first), each the
// number as typed. Loading reads keys 1..MaxRecentCalls (a negative maximum reads none), skips
// empty keys without closing the gap, and skips with a level-2 trace any value that is not text,
// holds a control character or is longer than 256 characters: such a value was not written by
// this program. Loading never writes.
#pragma once

#include <cstdint>
#include <optional>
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

// Where the window goes at start-up, from the stored top and left (0x7FFFFFFF each when never
// stored: centred on the desktop). A stored position is used when its left lies before the
// desktop's right or its top above its bottom, both compared as unsigned 32-bit numbers, so a
// window far off to the right but with a sensible top is still moved there. Nothing: leave it.
std::optional<ScreenPoint> PlaceMainWindow(int top, int left, const ScreenRect& desktop, int width,
                                           int height);

// h = (h << 5) ^ lower(c) ^ h over the path's bytes, modulo 2^32, lower() on ASCII letters only.
uint32_t HashExecutablePath(std::string_view path);
// "Corrib2.4.476" + the hash in upper-case hexadecimal: one running instance per executable path.
std::string InstanceName(std::string_view executablePath);
// The lock file the first instance holds for its life, in the control socket's folder;
// "" without one.
std::string InstanceLockPath(std::string_view executablePath);
