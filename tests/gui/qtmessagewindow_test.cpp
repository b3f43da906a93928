/*
 * Tests that messages posted to a QtMessageWindow from other threads run on the application's
 * thread in posting order, also inside a nested event loop, and that an accepted message is either
 * run or passed to its dispose callback. The tests post through the window's handle and turn the
 * Qt event loop to have the messages delivered. The fixture keeps one offscreen application for
 * the whole suite, while the count of disposed messages is global and goes back to zero before
 * each test.
 */
#include "gui/qtmessagewindow.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

std::atomic<int> disposed{0};
void CountDisposed(UINT, WPARAM, LPARAM) {
  ++disposed;
}

class QtMessageWindowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // The environment has to be set before the QApplication below reads it. Function statics are
    // destroyed in reverse order, so the application goes before the folder and the variables it
    // relies on.
    static talvox::test::ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    // Qt's runtime folder: one of the test's own, or Qt makes /tmp/runtime-<user> and leaves it.
    static talvox::test::TempDir runtime("qt-runtime");
    static talvox::test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.Path().c_str());
    // QApplication keeps references to argc and argv, so both must live as long as it does.
    static int argc = 1;
    static char name[] = "qtmessagewindow_test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
  }
  void SetUp() override { disposed = 0; }

  // Runs the event loop until the condition holds.
  static bool Pump(const std::function<bool()>& done) {
    return talvox::test::WaitUntil(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
          return done();
        },
        std::chrono::milliseconds(10000), std::chrono::milliseconds(1));
  }
};

TEST_F(QtMessageWindowTest, PostsFromAnyThreadRunOnTheWindowThreadInOrder) {
  std::vector<WPARAM> seen;
  bool otherThread = false;
  QtMessageWindow host([&](HWND, UINT, WPARAM w, LPARAM) {
    // The |= makes one call on a wrong thread stick, whatever the later calls find.
    otherThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
    seen.push_back(w);
  });
  ASSERT_NE(host.Handle(), nullptr);
  std::thread poster([&] {
    for (WPARAM i = 0; i < 200; ++i)
      ASSERT_TRUE(PostMessage(host.Handle(), WM_USER + 100, i, 0));
  });
  // Joining before the loop is turned puts all 200 messages in the queue first.
  poster.join();
  ASSERT_TRUE(Pump([&] { return seen.size() == 200; }));
  EXPECT_FALSE(otherThread);
  for (WPARAM i = 0; i < seen.size(); ++i)
    ASSERT_EQ(seen[i], i);
}

// A modal loop (a question box, the dialog's own loop) keeps messages flowing.
TEST_F(QtMessageWindowTest, MessagesRunInsideAModalLoop) {
  int count = 0;
  QEventLoop modal;
  QtMessageWindow host([&](HWND, UINT, WPARAM, LPARAM) {
    if (++count == 3)
      modal.quit();
  });
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      PostMessage(host.Handle(), WM_USER + 100, 0, 0);
  });
  // Ends the loop with 1 after ten seconds, so a lost message fails the test instead of hanging
  // it; quit() above gives 0.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &modal, [&] { modal.exit(1); });
  guard.start(10000);
  EXPECT_EQ(modal.exec(), 0);
  poster.join();
  EXPECT_EQ(count, 3);
}

// Messages queued when the window goes are never run but freed; later posts are refused.
TEST_F(QtMessageWindowTest, DestroyingFreesQueuedMessagesAndRefusesLaterOnes) {
  int ran = 0;
  auto host = std::make_unique<QtMessageWindow>([&](HWND, UINT, WPARAM, LPARAM) { ++ran; });
  const HWND handle = host->Handle();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(PostMessage(handle, WM_USER + 100, 0, 0, CountDisposed));
  host.reset();
  EXPECT_EQ(disposed.load(), 5);
  // A refused post does not call the dispose callback: the count stays at 5, not 6.
  EXPECT_FALSE(PostMessage(handle, WM_USER + 100, 0, 0, CountDisposed));
  QCoreApplication::processEvents();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(disposed.load(), 5);
}

// Posting threads racing with the window's destruction never touch a deleted receiver.
TEST_F(QtMessageWindowTest, PostsRacingTheDestructionAreDeliveredOrFreed) {
  std::atomic<int> ran{0};
  std::atomic<int> refused{0};
  std::atomic<int> posted{0};
  auto host = std::make_unique<QtMessageWindow>([&](HWND, UINT, WPARAM, LPARAM) { ++ran; });
  const HWND handle = host->Handle();
  std::atomic<bool> go{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      while (!go.load()) {
      }
      for (int i = 0; i < 500; ++i) {
        if (PostMessage(handle, WM_USER + 100, 0, 0, CountDisposed))
          ++posted;
        else
          ++refused;
      }
    });
  go = true;
  // Waits until posting is under way, so that the destruction falls among the posts.
  ASSERT_TRUE(Pump([&] { return ran.load() > 0 || posted.load() > 100; }));
  host.reset();
  for (std::thread& t : posters)
    t.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(posted.load() + refused.load(), 2000);
  // Each accepted message ends exactly one way: of 700 accepted, 150 run would mean 550 disposed.
  EXPECT_EQ(ran.load() + disposed.load(), posted.load());
}

}  // namespace
