// The program on a real X server with a window manager and a notification area (Xvfb, openbox
// and trayer, started by the test), looked at from outside as a user sees it: the tray icon and
// its tip, the frames of the main and quick-dial windows against the screen and each other (also
// at scale factor 2, from a position stored at scale 1), closing into the tray and coming back
// from it, a second start bringing the window back, and the setup sheet in a skin's colours.
//
// Screenshots go to screenshots/ in the test's working folder; with TALVOX_DOCS_SCREENSHOTS set to
// a folder (scripts/screenshots gives docs/) the README's pictures are written there too.
#include <gtest/gtest.h>

#include <QColor>
#include <QDir>
#include <QImage>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "interop/support/kamailio_registrar.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "system/support/talvox_instance.h"
#include "system/support/x_desktop.h"

namespace {

using namespace std::chrono_literals;
using systest::TalvoxInstance;
using systest::XDesktop;
using systest::XRect;
using talvox::test::WaitUntil;

// Where a picture goes: screenshots/<name>, and the docs folder when one is given.
std::vector<std::string> ShotPaths(const std::string& name, bool forDocs) {
  QDir().mkpath("screenshots");
  std::vector<std::string> paths{"screenshots/" + name};
  if (const char* docs = std::getenv("TALVOX_DOCS_SCREENSHOTS"); forDocs && docs != nullptr)
    paths.push_back(std::string(docs) + "/" + name);
  return paths;
}

void Shoot(const XDesktop& desktop, const std::string& name, const XRect* part, bool forDocs) {
  for (const std::string& path : ShotPaths(name, forDocs))
    EXPECT_TRUE(desktop.Screenshot(path, part)) << path;
}

// A point inside the window's own area, (x, y) from its top-left corner.
void ClickIn(const XDesktop& desktop, XDesktop::Window window, int x, int y) {
  const XRect client = desktop.Client(window);
  ASSERT_TRUE(desktop.Click(client.x + x, client.y + y));
}

// Clicks the main window's quick-dial button at (x, y) and waits for the quick-dial window to be
// placed once its frame is known: beside the main window's frame, as tall and at its height.
// Its frame, or nothing when the window did not come.
std::optional<XRect> OpenQuickDial(const XDesktop& desktop, XDesktop::Window main,
                                   const XRect& mainFrame, int x, int y) {
  ClickIn(desktop, main, x, y);
  const XDesktop::Window quick = desktop.WaitWindow("Quick Dial");
  if (quick == 0)
    return std::nullopt;
  XRect quickFrame;
  EXPECT_TRUE(WaitUntil(
      [&] {
        quickFrame = desktop.Frame(quick);
        return quickFrame.height == mainFrame.height && quickFrame.y == mainFrame.y;
      },
      5s))
      << quickFrame.Text() << " beside " << mainFrame.Text();
  return quickFrame;
}

class XDesktopTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(desktop.Start(error)) << error;
    talvox.SetDisplay(desktop.Display());
  }
  // The main window's Quickdial and Setup buttons, from the window's fixed layout (in pixels of
  // scale factor 1).
  static constexpr int kQuickdialX = 212, kQuickdialY = 376;
  static constexpr int kSetupX = 48, kSetupY = 376;

  XDesktop desktop;
  TalvoxInstance talvox{"xdesktop"};
};

TEST_F(XDesktopTest, TrayFramesClosingToTheTrayAndASecondStart) {
  interop::KamailioRegistrar registrar;
  std::string error;
  ASSERT_TRUE(registrar.Start({}, error)) << error;
  ASSERT_TRUE(talvox.SetAccount(registrar.HostPort(), "alice", "secret"));
  // Stored near the right edge: the quick-dial window has no room on the right.
  talvox.SetInteger("Main", "WindowLeft", 1150);
  talvox.SetInteger("Main", "WindowTop", 120);
  for (const auto& [title, number] :
       std::vector<std::pair<std::string, std::string>>{{"Reception", "100"},
                                                        {"Alice (office)", "2001"},
                                                        {"Bob", "2002"},
                                                        {"Voice mail", "*97"}})
    talvox.SetString("SpeedDial", title, number);
  ASSERT_TRUE(talvox.Start(error)) << error;
  ASSERT_TRUE(talvox.WaitOnline()) << talvox.Trace() << talvox.Log();

  // The tray icon is there, and its tip says the phone is registered.
  XDesktop::Window icon = 0;
  ASSERT_TRUE(WaitUntil([&] { return (icon = desktop.TrayIcon()) != 0; }, 15s))
      << desktop.Logs() << talvox.Log();
  EXPECT_TRUE(talvox.WaitTraced("Main\tTray tip: Ambrel\nRegistered")) << talvox.Trace();
  const XRect iconPlace = desktop.Client(icon);

  // The main window's frame lies on the screen; the quick-dial window opens beside it on its
  // left, a narrow column as tall as the main window's frame.
  const XDesktop::Window main = desktop.WaitWindow("Ambrel");
  ASSERT_NE(main, 0u);
  const XRect mainFrame = desktop.Frame(main);
  EXPECT_TRUE(desktop.Screen().Contains(mainFrame)) << mainFrame.Text();
  const std::optional<XRect> quick =
      OpenQuickDial(desktop, main, mainFrame, kQuickdialX, kQuickdialY);
  ASSERT_TRUE(quick) << talvox.Trace();
  const XRect& quickFrame = *quick;
  EXPECT_TRUE(desktop.Screen().Contains(quickFrame)) << quickFrame.Text();
  EXPECT_LE(quickFrame.Right(), mainFrame.x) << quickFrame.Text() << " " << mainFrame.Text();
  EXPECT_LT(quickFrame.width, mainFrame.width);

  // The pointer on the icon brings its tip.
  ASSERT_TRUE(
      desktop.MoveTo(iconPlace.x + iconPlace.width / 2, iconPlace.y + iconPlace.height / 2));
  EXPECT_TRUE(WaitUntil([&] { return desktop.TooltipShown(); }, 10s));
  Shoot(desktop, "desktop.png", nullptr, true);
  const XRect both = mainFrame.United(quickFrame);
  Shoot(desktop, "quick_dial.png", &both, true);

  // Closing the window asks, and Minimize puts it into the tray; a click on the icon brings it
  // back, another one puts it away again.
  ASSERT_TRUE(desktop.Type(main, "alt+F4"));
  const XDesktop::Window question = desktop.WaitWindow("Closing application");
  ASSERT_NE(question, 0u) << talvox.Trace();
  ASSERT_TRUE(desktop.Type(question, "Return"));
  EXPECT_TRUE(WaitUntil([&] { return !desktop.IsViewable(main); }, 10s));
  EXPECT_TRUE(desktop.Windows("Quick Dial").empty());
  EXPECT_TRUE(talvox.IsRunning());
  // Two clicks soon after each other at one place are a double click: these two are apart.
  const int middle = iconPlace.y + iconPlace.height / 2;
  ASSERT_TRUE(desktop.Click(iconPlace.x + 4, middle));
  EXPECT_TRUE(WaitUntil([&] { return desktop.IsViewable(main); }, 10s));
  EXPECT_TRUE(desktop.Screen().Contains(desktop.Frame(main))) << desktop.Frame(main).Text();
  ASSERT_TRUE(desktop.Click(iconPlace.Right() - 4, middle));
  EXPECT_TRUE(WaitUntil([&] { return !desktop.IsViewable(main); }, 10s));

  // Started again, the program brings its window back and ends.
  const auto again = talvox::test::RunProgram({talvox.Program()}, talvox.Environment("again"), 20s);
  EXPECT_FALSE(again.timedOut);
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_TRUE(WaitUntil([&] { return desktop.IsViewable(main); }, 10s)) << talvox.Trace();

  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

// A position stored at scale factor 1 right of the middle of the screen is half off it at scale
// factor 2 (the screen holds half as many of the program's pixels): the whole window comes back,
// and the quick-dial window opens beside it, on the screen, as tall as its frame.
TEST_F(XDesktopTest, AtScaleFactorTwoAStoredPositionKeepsTheWindowsOnTheScreen) {
  talvox.SetEnvironment("QT_SCALE_FACTOR", "2");
  // An account at a port where nothing listens: no login to ask for and no missing registrar
  // to tell of, so no dialog stands in front of the windows.
  ASSERT_TRUE(talvox.SetAccount("127.0.0.1:9", "alice", "secret"));
  talvox.SetInteger("Main", "WindowLeft", 560);
  talvox.SetInteger("Main", "WindowTop", 300);
  std::string error;
  ASSERT_TRUE(talvox.Start(error)) << error;
  const XDesktop::Window main = desktop.WaitWindow("Ambrel");
  ASSERT_NE(main, 0u) << talvox.Log();
  XRect mainFrame;
  EXPECT_TRUE(WaitUntil(
      [&] {
        mainFrame = desktop.Frame(main);
        return desktop.Screen().Contains(mainFrame);
      },
      5s))
      << mainFrame.Text();
  EXPECT_EQ(desktop.Client(main).width, 520);  // twice the layout's 260 pixels

  const std::optional<XRect> quick =
      OpenQuickDial(desktop, main, mainFrame, 2 * kQuickdialX, 2 * kQuickdialY);
  ASSERT_TRUE(quick);
  const XRect& quickFrame = *quick;
  EXPECT_TRUE(desktop.Screen().Contains(quickFrame)) << quickFrame.Text();
  EXPECT_FALSE(quickFrame.Intersects(mainFrame));
  Shoot(desktop, "scale2.png", nullptr, false);
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

// A skin's "Dialog" colours reach the setup sheet on the screen.
TEST_F(XDesktopTest, TheSetupSheetWearsTheSkin) {
  std::string error;
  ASSERT_TRUE(talvox.RunFromCopy(error)) << error;
  const std::string skins = talvox.ProgramFolder() + "/skins";
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(skins + "/meadow")));
  ASSERT_TRUE(talvox::test::WriteText(skins + "/meadow.smf",
                                      "; a test skin: colours only\n"
                                      "[Dialog]\nColor=#c4dccb\nButtonColor=#93c4a2\n"));
  talvox.SetString("Main", "Skin", "meadow");
  // An account at a port where nothing listens: no login to ask for and no missing registrar
  // to tell of, so no dialog stands in front of the windows.
  ASSERT_TRUE(talvox.SetAccount("127.0.0.1:9", "alice", "secret"));
  ASSERT_TRUE(talvox.Start(error)) << error;
  const XDesktop::Window main = desktop.WaitWindow("Ambrel");
  ASSERT_NE(main, 0u) << talvox.Log();
  ClickIn(desktop, main, kSetupX, kSetupY);
  const XDesktop::Window sheet = desktop.WaitWindow("Settings");
  ASSERT_NE(sheet, 0u) << talvox.Trace();
  XRect frame = desktop.Frame(sheet);
  EXPECT_TRUE(desktop.Screen().Contains(frame)) << frame.Text();
  Shoot(desktop, "setup_sheet_skinned.png", &frame, true);

  // The sheet's own background, just inside its lower left corner, is the skin's colour.
  const QImage picture(QString::fromStdString(ShotPaths("setup_sheet_skinned.png", false)[0]));
  ASSERT_FALSE(picture.isNull());
  const XRect client = desktop.Client(sheet);
  const QColor corner =
      picture.pixelColor(client.x - frame.x + 3, client.y - frame.y + client.height - 3);
  EXPECT_EQ(corner, QColor(0xc4, 0xdc, 0xcb)) << corner.name().toStdString();
  ASSERT_TRUE(desktop.Type(sheet, "Escape"));
  EXPECT_TRUE(WaitUntil([&] { return desktop.Windows("Settings").empty(); }, 10s));
  EXPECT_EQ(talvox.Close(), 0) << talvox.Log();
}

}  // namespace
