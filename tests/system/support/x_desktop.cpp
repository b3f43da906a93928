/*
 * Runs a private X display, then looks at it and acts on it through short-lived command line
 * tools. Start brings up server, window manager and tray in that order and sets displayName on the
 * way; the tool runs pass it as DISPLAY, so queries and actions need a Start that succeeded.
 * Queries parse the tools' text into window ids or rectangles with the helpers at the top, and the
 * waiting calls repeat such a query until it fits or time runs out. Window state is not kept
 * between calls.
 */
#include "system/support/x_desktop.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/wait.h"

namespace systest {

using namespace std::chrono_literals;
using talvox::test::WaitUntil;

namespace {

// The number after `label` in a tool's output ("Width: 260"); -1 without one.
int NumberAfter(const std::string& text, const std::string& label) {
  // The first occurrence of the label counts. atoi skips the blanks after it and stops at the
  // first character that is no digit.
  const size_t at = text.find(label);
  if (at == std::string::npos)
    return -1;
  return std::atoi(text.c_str() + at + label.size());
}

std::vector<XDesktop::Window> WindowIds(const std::string& text) {
  std::vector<XDesktop::Window> ids;
  std::istringstream lines(text);
  std::string line;
  // Tool output may hold messages between the ids, so only lines made of digits count. The test
  // for an empty line is needed: all_of is true for it, and stoul would throw.
  while (std::getline(lines, line))
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit))
      ids.push_back(std::stoul(line));
  return ids;
}

std::string Id(XDesktop::Window window) {
  return std::to_string(window);
}

// The display number Xvfb wrote on its own line of the log (-displayfd 1); "" before the line
// is whole.
std::string DisplayNumber(const std::string& log) {
  std::istringstream lines(log);
  std::string line;
  // getline sets eof when the text ends before a newline, so a log ending in "10" is refused while
  // it may still grow into "103".
  while (std::getline(lines, line) && !lines.eof())
    if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit))
      return line;
  return std::string();
}

}  // namespace

// Right and bottom lie just outside, so plain differences give the size: {0,0,10,10} and
// {20,5,10,10} unite to {0,0,30,15}, the gap between them included.
XRect XRect::United(const XRect& other) const {
  const int left = std::min(x, other.x), top = std::min(y, other.y);
  return XRect{left, top, std::max(Right(), other.Right()) - left,
               std::max(Bottom(), other.Bottom()) - top};
}

std::string XRect::Text() const {
  return std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(x) + "+" +
         std::to_string(y);
}

XDesktop::XDesktop(int width, int height) : screenWidth(width), screenHeight(height) {}

// The clients go before the server they are connected to. This also runs after a Start that failed
// halfway, with some of the three never started.
XDesktop::~XDesktop() {
  tray.Stop();
  windowManager.Stop();
  server.Stop();
}

bool XDesktop::Start(std::string& error) {
  const std::string screen =
      std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24";
  // On any failure Start returns at once and leaves what already runs to the destructor.
  if (!server.Start({"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
                    folder.File("xvfb.log"), error))
    return false;
  if (!WaitUntil([&] { return !DisplayNumber(server.ReadLog()).empty(); }, 20s, 20ms)) {
    error = "Xvfb gave no display number: " + server.ReadLog();
    return false;
  }
  displayName = ":" + DisplayNumber(server.ReadLog());
  // Clients are let in once the server answers one.
  if (!WaitUntil(
          [&] {
            // Neither an empty result nor an error message holds "Window id", so the poll goes on
            // until the server really answers.
            return Tool({"xwininfo", "-root"}).find("Window id") != std::string::npos;
          },
          20s, 20ms)) {
    error = "Xvfb on " + displayName + " lets no client in: " + server.ReadLog();
    return false;
  }

  {
    // A settings file of the test's own, whatever the machine's user has: Alt+F4 closes the
    // active window as on most desktops; everything else is openbox's default.
    const std::string settings = folder.File("rc.xml");
    // Has to exist before openbox starts, which is given its path. Sending "alt+F4" through Type
    // relies on this binding to close a window.
    if (!talvox::test::WriteText(settings,
                                 "<?xml version=\"1.0\"?>\n"
                                 "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                                 "  <keyboard>\n"
                                 "    <keybind key=\"A-F4\"><action name=\"Close\"/></keybind>\n"
                                 "  </keyboard>\n"
                                 "</openbox_config>\n")) {
      error = "cannot write " + settings;
      return false;
    }
  }
  // The window manager announces itself on the root window. On a loaded machine openbox now and
  // then ends at once, not finding the display that a client has just reached; it is started
  // again then, at most three times.
  auto announced = [&] {
    return Tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
           std::string::npos;
  };
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    {
      // The child inherits DISPLAY from this process. The block ends before the wait below, where
      // Tool passes the variable itself.
      talvox::test::ScopedEnv display("DISPLAY", displayName.c_str());  // while the child starts
      if (!windowManager.Start({"openbox", "--sm-disable", "--config-file", folder.File("rc.xml")},
                               folder.File("openbox.log"), error))
        return false;
    }
    // The wait also ends when openbox has died, so a failed attempt does not cost the full 20
    // seconds; asking announced() again tells the two outcomes apart.
    started = WaitUntil([&] { return announced() || !windowManager.IsRunning(); }, 20s, 20ms) &&
              announced();
    if (!started)
      windowManager.Stop();
  }
  if (!started) {
    error = "openbox did not start on " + displayName + ": " + windowManager.ReadLog() +
            "\nXvfb: " + server.ReadLog();
    return false;
  }
  // A calm desktop colour behind the windows of the screenshots.
  Tool({"xsetroot", "-solid", "#5b7590"});
  {
    talvox::test::ScopedEnv display("DISPLAY", displayName.c_str());
    // TrayIcon counts on the height of 24 and the top edge given here (place.y < 24), so they must
    // change together.
    if (!tray.Start(
            {"trayer",  "--edge",   "top",     "--align",       "right", "--widthtype",
             "request", "--height", "24",      "--SetDockType", "true",  "--SetPartialStrut",
             "true",    "--expand", "true",    "--transparent", "true",  "--alpha",
             "0",       "--tint",   "0x2b3440"},
            folder.File("trayer.log"), error))
      return false;
  }
  // A running process is not enough: the tray counts as ready once its window is visible.
  if (!WaitUntil(
          [&] {
            return !WindowIds(Tool({"xdotool", "search", "--onlyvisible", "--class", "trayer"}))
                        .empty();
          },
          20s, 20ms)) {
    error = std::string("trayer did not show (") + (tray.IsRunning() ? "running" : "ended") +
            "): " + tray.ReadLog() + "\nwindows: " + Tool({"xwininfo", "-root", "-tree"});
    return false;
  }
  return true;
}

std::string XDesktop::Tool(const std::vector<std::string>& argv) const {
  const talvox::test::ProgramResult result =
      talvox::test::RunProgram(argv, {{"DISPLAY", displayName}}, 10s);
  // The exit code is not looked at: a tool that ran but reported an error still returns its text,
  // so callers search for the words they expect.
  if (!result.started || result.timedOut)
    return std::string();
  return result.output;
}

std::vector<XDesktop::Window> XDesktop::Windows(const std::string& title) const {
  return WindowIds(Tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}));
}

XDesktop::Window XDesktop::WaitWindow(const std::string& title,
                                      std::chrono::milliseconds limit) const {
  Window found = 0;
  WaitUntil(
      [&] {
        const std::vector<Window> windows = Windows(title);
        // With several matches the first one listed is taken; after a time-out the last poll has
        // left 0 here.
        found = windows.empty() ? 0 : windows.front();
        return found != 0;
      },
      limit, 20ms);
  return found;
}

bool XDesktop::IsViewable(Window window) const {
  return Tool({"xwininfo", "-id", Id(window)}).find("Map State: IsViewable") != std::string::npos;
}

// When the tool's text lacks the labels, as for a window that is gone, all four fields are -1.
XRect XDesktop::Client(Window window) const {
  const std::string info = Tool({"xwininfo", "-id", Id(window)});
  return XRect{NumberAfter(info, "Absolute upper-left X:"),
               NumberAfter(info, "Absolute upper-left Y:"), NumberAfter(info, "Width:"),
               NumberAfter(info, "Height:")};
}

// A client area of 400x300 at (105,130) with extents "5, 5, 25, 5" gives a frame of 410x330 at
// (100,105). Without the property the extents stay 0 and the frame equals the client area.
XRect XDesktop::Frame(Window window) const {
  XRect frame = Client(window);
  // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
  const std::string extents = Tool({"xprop", "-id", Id(window), "_NET_FRAME_EXTENTS"});
  const size_t equals = extents.find(" = ");
  int left = 0, right = 0, top = 0, bottom = 0;
  if (equals != std::string::npos)
    std::sscanf(extents.c_str() + equals + 3, "%d, %d, %d, %d", &left, &right, &top, &bottom);
  frame.x -= left;
  frame.y -= top;
  frame.width += left + right;
  frame.height += top + bottom;
  return frame;
}

XRect XDesktop::Move(Window window, int x, int y, const XRect& from) const {
  Tool({"xdotool", "windowmove", Id(window), std::to_string(x), std::to_string(y)});
  XRect moved = from;
  talvox::test::WaitUntil(
      [&] {
        moved = Frame(window);
        // Any change of position ends the wait, not arrival at (x, y), as the window manager has
        // the last word on placement. A move to where the frame already is waits out the 10
        // seconds.
        return moved.x != from.x || moved.y != from.y;
      },
      std::chrono::seconds(10));
  return moved;
}

XDesktop::Window XDesktop::TrayIcon(const std::string& windowClass) const {
  // The program's small viewable window that lies in trayer's strip along the top.
  for (Window window :
       WindowIds(Tool({"xdotool", "search", "--onlyvisible", "--class", windowClass}))) {
    const XRect place = Client(window);
    // A width above 0 drops a window that vanished after the search (-1), and the limit of 32
    // drops the program's ordinary windows. A small tooltip could pass both, hence the check of
    // its type.
    if (place.width > 0 && place.width <= 32 && place.height <= 32 && place.y < 24 &&
        Tool({"xprop", "-id", Id(window), "_NET_WM_WINDOW_TYPE"}).find("TOOLTIP") ==
            std::string::npos)
      return window;
  }
  return 0;
}

bool XDesktop::TooltipShown(const std::string& windowClass) const {
  for (Window window :
       WindowIds(Tool({"xdotool", "search", "--onlyvisible", "--class", windowClass})))
    if (Tool({"xprop", "-id", Id(window), "_NET_WM_WINDOW_TYPE"})
            .find("_NET_WM_WINDOW_TYPE_TOOLTIP") != std::string::npos)
      return true;
  return false;
}

bool XDesktop::MoveTo(int x, int y) const {
  // Success is the tool's exit code here, which Tool would not pass on.
  return talvox::test::RunProgram({"xdotool", "mousemove", std::to_string(x), std::to_string(y)},
                                  {{"DISPLAY", displayName}}, 10s)
             .exitCode == 0;
}

bool XDesktop::Click(int x, int y, int clicks) const {
  if (!MoveTo(x, y))
    return false;
  // The repeats come 80 ms apart within one xdotool run, so that two clicks can count as a double
  // click.
  return talvox::test::RunProgram(
             {"xdotool", "click", "--repeat", std::to_string(clicks), "--delay", "80", "1"},
             {{"DISPLAY", displayName}}, 10s)
             .exitCode == 0;
}

bool XDesktop::Type(Window window, const std::string& keys) const {
  // --sync holds the keys back until the window is active; without it they could reach the window
  // that was active before.
  return talvox::test::RunProgram({"xdotool", "windowactivate", "--sync", Id(window), "key", keys},
                                  {{"DISPLAY", displayName}}, 10s)
             .exitCode == 0;
}

bool XDesktop::Screenshot(const std::string& path, const XRect* part) const {
  std::vector<std::string> argv{TALVOX_XSHOT, path};
  if (part != nullptr)
    for (int value : {part->x, part->y, part->width, part->height})
      argv.push_back(std::to_string(value));
  // Asks Qt for its X11 platform explicitly, so that an offscreen setting in the test's
  // environment does not apply to the screenshot tool.
  return talvox::test::RunProgram(argv, {{"DISPLAY", displayName}, {"QT_QPA_PLATFORM", "xcb"}}, 20s)
             .exitCode == 0;
}

std::string XDesktop::Logs() const {
  return "Xvfb:\n" + server.ReadLog() + "openbox:\n" + windowManager.ReadLog() + "trayer:\n" +
         tray.ReadLog();
}

}  // namespace systest
