// A desktop of the test's own on a real X server: Xvfb on a display number it picks itself
// (-displayfd, so tests run side by side), the openbox window manager and trayer's notification
// area (an XEmbed tray), each started by the test and waited for; a test whose piece cannot be
// started fails. Windows are looked at from outside, as a user's tools see them (xdotool,
// xwininfo, xprop): their frames are the window manager's, and the screen is photographed with
// talvox_xshot.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "interop/support/peer_process.h"
#include "support/temp_dir.h"

namespace systest {

// A rectangle of the screen in pixels.
struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int Right() const { return x + width; }  // just outside
  int Bottom() const { return y + height; }
  bool Contains(const XRect& other) const {
    return other.x >= x && other.y >= y && other.Right() <= Right() && other.Bottom() <= Bottom();
  }
  bool Intersects(const XRect& other) const {
    return other.x < Right() && x < other.Right() && other.y < Bottom() && y < other.Bottom();
  }
  XRect United(const XRect& other) const;
  std::string Text() const;  // "WxH+X+Y"
};

class XDesktop {
public:
  using Window = unsigned long;

  explicit XDesktop(int width = 1280, int height = 1024);
  ~XDesktop();
  XDesktop(const XDesktop&) = delete;
  XDesktop& operator=(const XDesktop&) = delete;

  // Xvfb, then openbox, then trayer along the screen's top right, each waited for.
  bool Start(std::string& error);
  const std::string& Display() const { return displayName; }
  XRect Screen() const { return XRect{0, 0, screenWidth, screenHeight}; }

  // Runs an X tool on this display; its output (standard output and error), "" when it failed.
  std::string Tool(const std::vector<std::string>& argv) const;

  // The viewable top-level windows whose title is exactly `title`.
  std::vector<Window> Windows(const std::string& title) const;
  // Waits for one viewable window of that title; 0 when none came within the limit.
  Window WaitWindow(const std::string& title,
                    std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
  bool IsViewable(Window window) const;
  // The window's own area on the screen, and with the window manager's frame around it.
  XRect Client(Window window) const;
  XRect Frame(Window window) const;
  // Moves the window as a user drags it, to (x, y), and waits until its frame has left
  // `from`: the frame where it went (still `from` when it never moved within 10 s).
  XRect Move(Window window, int x, int y, const XRect& from) const;

  // The icon the program of class `windowClass` shows in the notification area, once trayer
  // has taken it in; 0 when there is none.
  Window TrayIcon(const std::string& windowClass = "talvox") const;
  // A viewable tooltip window of the program is on the screen.
  bool TooltipShown(const std::string& windowClass = "talvox") const;

  // The pointer to a point of the screen, and a click (or two) of the left button there.
  bool MoveTo(int x, int y) const;
  bool Click(int x, int y, int clicks = 1) const;
  // Keys typed into the window, made active first ("alt+F4", "Return").
  bool Type(Window window, const std::string& keys) const;

  // The whole screen, or a part of it, as a PNG file.
  bool Screenshot(const std::string& path, const XRect* part = nullptr) const;

  std::string Logs() const;

private:
  int screenWidth;
  int screenHeight;
  talvox::test::TempDir folder{"xdesktop"};
  std::string displayName;
  interop::PeerProcess server;
  interop::PeerProcess windowManager;
  interop::PeerProcess tray;
};

}  // namespace systest
