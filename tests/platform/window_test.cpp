#include "platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/window_loop.h"

namespace {

// Records every message handed to a disposer.
struct Disposed {
  static std::mutex mutex;
  static std::vector<WPARAM> items;
  static void Dispose(UINT, WPARAM wParam, LPARAM) {
    std::lock_guard<std::mutex> lock(mutex);
    items.push_back(wParam);
  }
  static std::vector<WPARAM> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(items, {});
  }
};
std::mutex Disposed::mutex;
std::vector<WPARAM> Disposed::items;

// A window whose owner dispatches only when the test says so.
struct ManualWindow {
  std::vector<WPARAM> delivered;
  int wakes = 0;
  HWND handle = nullptr;
  ManualWindow() {
    handle = CreateMessageWindow(
        [this](HWND, UINT, WPARAM wParam, LPARAM) { delivered.push_back(wParam); },
        [this](HWND) { ++wakes; });
  }
  ~ManualWindow() { DestroyMessageWindow(handle); }
};

TEST(WindowMessages, PostToAWindowThatIsNotLiveFailsAndKeepsOwnership) {
  Disposed::Take();
  HWND destroyed;
  {
    ManualWindow w;
    destroyed = w.handle;
  }
  HWND neverCreated = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(-1));
  for (HWND h : {static_cast<HWND>(nullptr), destroyed, neverCreated}) {
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(PostMessage(h, WM_USER, 1, 0, &Disposed::Dispose));
    EXPECT_FALSE(DispatchPostedMessage(h));
    EXPECT_FALSE(DestroyMessageWindow(h));
    EXPECT_EQ(PendingMessageCount(h), 0u);
  }
  // A refused post leaves the carried data with the caller: nothing was disposed of.
  EXPECT_TRUE(Disposed::Take().empty());
}

TEST(WindowMessages, CreationNeedsBothFunctionsAndHandlesAreNeverReused) {
  EXPECT_EQ(CreateMessageWindow(nullptr, [](HWND) {}), nullptr);
  EXPECT_EQ(CreateMessageWindow([](HWND, UINT, WPARAM, LPARAM) {}, nullptr), nullptr);

  HWND first;
  {
    ManualWindow w;
    first = w.handle;
    EXPECT_TRUE(IsWindow(first));
  }
  ManualWindow second;
  EXPECT_NE(second.handle, first);
  EXPECT_FALSE(IsWindow(first));
}

TEST(WindowMessages, EachPostWakesOnceAndDispatchDeliversInPostingOrder) {
  ManualWindow w;
  for (WPARAM i = 1; i <= 3; ++i)
    EXPECT_TRUE(PostMessage(w.handle, WM_USER + 100, i, 0));
  EXPECT_EQ(w.wakes, 3);
  EXPECT_EQ(PendingMessageCount(w.handle), 3u);
  EXPECT_TRUE(w.delivered.empty());  // nothing runs on the posting thread

  while (DispatchPostedMessage(w.handle)) {
  }
  EXPECT_EQ(w.delivered, (std::vector<WPARAM>{1, 2, 3}));
  EXPECT_FALSE(DispatchPostedMessage(w.handle));  // a spare wake finds nothing
}

TEST(WindowMessages, MessagesQueuedAtDestructionGoToTheirDisposersInOrder) {
  Disposed::Take();
  ManualWindow w;
  PostMessage(w.handle, WM_USER, 10, 0, &Disposed::Dispose);
  PostMessage(w.handle, WM_USER, 11, 0);  // no disposer: nothing to free
  PostMessage(w.handle, WM_USER, 12, 0, &Disposed::Dispose);
  ASSERT_TRUE(DispatchPostedMessage(w.handle));  // 10 is delivered, not disposed

  EXPECT_TRUE(DestroyMessageWindow(w.handle));
  EXPECT_EQ(Disposed::Take(), (std::vector<WPARAM>{12}));
  EXPECT_EQ(w.delivered, (std::vector<WPARAM>{10}));
  EXPECT_FALSE(DispatchPostedMessage(w.handle));  // the wakes still pending find no window
}

TEST(WindowMessages, ProcedureMayPostToAndDestroyItsOwnWindow) {
  Disposed::Take();
  WindowMessageLoop loop;
  std::vector<WPARAM> seen;
  HWND window = nullptr;
  window = loop.CreateWindow([&](HWND self, UINT, WPARAM wParam, LPARAM) {
    seen.push_back(wParam);
    if (wParam == 1) {
      PostMessage(self, WM_USER, 2, 0, &Disposed::Dispose);
      PostMessage(self, WM_USER, 3, 0, &Disposed::Dispose);
    } else if (wParam == 2) {
      DestroyMessageWindow(self);  // 3 is still queued
    }
  });
  ASSERT_TRUE(PostMessage(window, WM_USER, 1, 0, &Disposed::Dispose));
  loop.Flush();
  loop.Flush();  // the self-posted messages were queued behind the first flush
  EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2}));
  EXPECT_EQ(Disposed::Take(), (std::vector<WPARAM>{3}));
  EXPECT_FALSE(IsWindow(window));
}

TEST(WindowMessages, ManyPostersAreDeliveredOnTheWindowThreadInEachPostersOrder) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 500;
  WindowMessageLoop loop;
  std::vector<std::vector<int>> perPoster(kPosters);  // touched on the loop thread only
  std::atomic<int> offThread{0};
  std::thread::id loopThread = loop.ThreadId();
  HWND window = loop.CreateWindow([&](HWND, UINT, WPARAM wParam, LPARAM lParam) {
    if (std::this_thread::get_id() != loopThread)
      ++offThread;
    perPoster[static_cast<size_t>(lParam)].push_back(static_cast<int>(wParam));
  });

  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([window, p] {
      for (int i = 0; i < kPerPoster; ++i)
        PostMessage(window, WM_USER, static_cast<WPARAM>(i), p);
    });
  }
  for (auto& t : posters)
    t.join();
  loop.Flush();

  EXPECT_EQ(offThread.load(), 0);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(perPoster[p].size(), static_cast<size_t>(kPerPoster)) << "poster " << p;
    for (int i = 0; i < kPerPoster; ++i)
      ASSERT_EQ(perPoster[p][i], i) << "poster " << p;
  }
  DestroyMessageWindow(window);
}

TEST(WindowMessages, DestructionRacingWithPostsLosesNothing) {
  // Every successful post is either delivered or disposed of, never both, never neither.
  std::atomic<int> delivered{0};
  std::atomic<int> disposed{0};
  static std::atomic<int>* disposedCounter = nullptr;
  disposedCounter = &disposed;
  auto dispose = [](UINT, WPARAM, LPARAM) { ++*disposedCounter; };

  int accepted = 0;
  {
    WindowMessageLoop loop;
    HWND window = loop.CreateWindow([&](HWND, UINT, WPARAM, LPARAM) { ++delivered; });
    std::thread poster([&] {
      for (int i = 0; i < 2000; ++i)
        if (PostMessage(window, WM_USER, 0, 0, dispose))
          ++accepted;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    DestroyMessageWindow(window);
    poster.join();
    loop.Flush();
  }
  EXPECT_EQ(delivered.load() + disposed.load(), accepted);
}

TEST(WindowMessages, PostsAfterTheLoopStoppedWaitUntilTheWindowIsDestroyed) {
  Disposed::Take();
  HWND window;
  {
    WindowMessageLoop loop;
    window = loop.CreateWindow([](HWND, UINT, WPARAM, LPARAM) {});
  }
  EXPECT_TRUE(PostMessage(window, WM_USER, 7, 0, &Disposed::Dispose));
  EXPECT_EQ(PendingMessageCount(window), 1u);
  DestroyMessageWindow(window);
  EXPECT_EQ(Disposed::Take(), (std::vector<WPARAM>{7}));
}

}  // namespace
