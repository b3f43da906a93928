// The main window and the quick-dial window fit the screen, run offscreen against the recording
// engine (the frames a window manager adds are checked on a real X server by the system test
// tests/system/x_desktop_test.cpp).
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>

#include "engine/guimessages.h"
#include "gui/dialogs/quickdial.h"
#include "gui/main/talvoxdlg.h"
#include "gui/support/dialog_fixture.h"
#include "ptlib/config.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::PumpPending;
using talvox::test::PumpUntil;

class WindowFit : public talvox::test::DialogFixture {
protected:
  PConfig Main() { return PConfig("Main", PConfig::Application, "Corrib", "Talvox"); }
  QRect Screen() { return QGuiApplication::primaryScreen()->availableGeometry(); }
  QWidget* QuickDial() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->objectName() == "quickDial")
        return w;
    return nullptr;
  }
};

// Wherever the main window stands, the quick-dial window opens as a narrow column as tall as the
// main window's frame, on the screen, beside the main window where there is room.
TEST_F(WindowFit, TheQuickDialWindowIsANarrowColumnBesideTheMainWindowOnTheScreen) {
  Start();
  QWidget* quick = QuickDial();
  ASSERT_NE(quick, nullptr);
  const QRect screen = Screen();
  struct Case {
    const char* what;
    int left;     // of the main window's frame
    bool onLeft;  // the quick-dial window left of the main window
  } cases[] = {
      {"at the left edge", screen.left(), false},
      {"in the middle", screen.center().x() - 130, false},
      {"at the right edge", screen.right() + 1 - dialog->frameGeometry().width(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (quick->isVisible())
      dialog->OnCommand(IDC_QUICKDIAL);
    dialog->move(c.left, screen.top() + 20);
    PumpPending();
    dialog->OnCommand(IDC_QUICKDIAL);
    ASSERT_TRUE(PumpUntil([&] { return quick->isVisible(); }));
    const QRect main = dialog->frameGeometry();
    const QRect frame = quick->frameGeometry();
    EXPECT_EQ(frame.height(), main.height());
    EXPECT_EQ(frame.top(), main.top());
    EXPECT_EQ(quick->width(), CQuickDialDialog::ColumnWidth);
    EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y();
    EXPECT_FALSE(frame.intersects(main));
    EXPECT_EQ(frame.right() < main.left(), c.onLeft);
    // Every button is inside the window.
    for (QPushButton* button : quick->findChildren<QPushButton*>())
      EXPECT_TRUE(quick->rect().contains(button->geometry())) << button->objectName().toStdString();
  }
}

// A position stored at another scale factor or on a screen that is gone brings the whole window
// back onto the screen.
TEST_F(WindowFit, AStoredPositionOffTheScreenIsBroughtBack) {
  const QRect screen = Screen();
  struct Case {
    const char* what;
    int left, top;
  } cases[] = {
      {"far right, top inside", 5000, 100},
      {"below, left inside", 100, 5000},
      {"half off the bottom right", screen.right() - 100, screen.bottom() - 100},
      {"left of the screen", -2000, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Main().SetInteger("WindowLeft", c.left);
    Main().SetInteger("WindowTop", c.top);
    Start();
    EXPECT_TRUE(screen.contains(dialog->frameGeometry()))
        << dialog->frameGeometry().x() << "," << dialog->frameGeometry().y() << " "
        << dialog->frameGeometry().width() << "x" << dialog->frameGeometry().height() << " in "
        << screen.width() << "x" << screen.height();
    dialog.reset();
  }
}

// The top of the status box holds the provider's logo (logo.bmp in the data folder); without
// one it holds the program's name, or the status lines themselves when the name is not shown.
TEST_F(WindowFit, WithoutALogoTheStatusBoxTopHoldsTheNameOrTheLines) {
  talvox::test::TempDir folder{"statusbox"};
  struct Case {
    bool logo;
    bool showName;
    bool nameShown;
    int statusTop;
    int detailHeight;
  } cases[] = {
      {true, true, false, 50, 36},
      {false, true, true, 50, 36},
      {false, false, false, 10, 76},
  };
  const QString before = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(folder.Path())));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.logo ? "logo" : "no logo") + (c.showName ? ", name" : ""));
    QFile::remove("logo.bmp");
    if (c.logo) {
      QImage logo(200, 30, QImage::Format_RGB32);
      logo.fill(Qt::darkRed);
      ASSERT_TRUE(logo.save("logo.bmp", "BMP"));
    }
    Main().SetBoolean("ShowAppName", c.showName);
    Start();
    QWidget* name = dialog->Control(IDC_APP_NAME);
    EXPECT_EQ(name->isVisible(), c.nameShown);
    if (c.nameShown) {
      EXPECT_EQ(dialog->ControlText(IDC_APP_NAME), "Ambrel");
      EXPECT_EQ(name->geometry(), dialog->Control(IDC_LOGO)->geometry());
    }
    EXPECT_EQ(dialog->Control(IDC_STATUS)->geometry().top(), c.statusTop);
    EXPECT_EQ(dialog->Control(IDC_DETAILED_STATUS)->geometry().height(), c.detailHeight);
    dialog.reset();
  }
  QDir::setCurrent(before);
}

// Closing the window asks whether to minimise to the notification area only where there is one;
// without it the window closes, unless the user's stored choice says to minimise (the window is
// then minimised, as it cannot go to a tray).
TEST_F(WindowFit, ClosingOffersTheTrayOnlyWhereThereIsOne) {
  struct Case {
    const char* what;
    bool tray;
    bool warn;  // WarnAboutMinimize; MinimizeInsteadClosing stays at its default, on
    bool asked;
    bool exits;
  } cases[] = {
      {"a tray, the question on", true, true, true, false},
      {"no tray, the question on", false, true, false, true},
      {"no tray, minimising chosen before", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Main().SetBoolean("WarnAboutMinimize", c.warn);
    prompts.minimize = true;
    Start();
    dialog->Tray().SetAvailability([&] { return c.tray; });
    log.clear();
    dialog->close();
    EXPECT_EQ(std::count(log.begin(), log.end(), "AskMinimize"), c.asked ? 1 : 0);
    EXPECT_EQ(dialog->IsClosing(), c.exits);
    dialog.reset();
  }
}

// The tray icon: a single click (all a StatusNotifierItem tray sends) hides the window or
// brings it back; a double click (a click, then a double click) always ends with it shown; the
// tip says whether the phone is registered.
TEST_F(WindowFit, TheTrayIconTogglesTheWindowAndItsTipTellsTheRegistration) {
  Start();
  QSystemTrayIcon* icon = dialog->Tray().Icon();
  ASSERT_NE(icon, nullptr);
  auto away = [&] { return !dialog->isVisible() || dialog->isMinimized(); };
  auto shown = [&] { return dialog->isVisible() && !dialog->isMinimized(); };
  ASSERT_TRUE(shown());
  emit icon->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(PumpUntil(away));
  emit icon->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(PumpUntil(shown));
  for (int i = 0; i < 2; ++i) {
    emit icon->activated(QSystemTrayIcon::Trigger);
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    PumpPending();
    EXPECT_TRUE(PumpUntil(shown)) << i;
  }

  EXPECT_EQ(icon->toolTip(), "Ambrel\nNot registered");
  struct Step {
    int state;
    const char* tip;
  } steps[] = {
      {1, "Ambrel\nRegistering"}, {3, "Ambrel\nRegistered"}, {0, "Ambrel\nNot registered"}};
  for (const Step& step : steps) {
    auto* message = new GuiRegistrationStateMessage(step.state, TRUE, step.state == 0 ? 408 : 200);
    message->Process(dialog.get());
    delete message;
    EXPECT_EQ(icon->toolTip(), step.tip);
  }
}

}  // namespace
