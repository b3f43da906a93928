/*
 * Checks the logic behind the main window without opening one: loading recent calls from the
 * settings store, placing the main and quick-dial windows, and naming a running instance with its
 * lock and socket. The recent-call tests write through PConfig to a registry in a temporary
 * directory, load it with LoadRecentCalls and compare numbers, start times and trace lines. The
 * placement and name tests are tables of inputs and results, with no state carried from row to
 * row.
 */
#include "gui/main/mainstore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry.h"
#include "ptlibex/singleton.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"

namespace {

using talvox::platform::RegistryValue;

class RecentCallsTest : public ::testing::Test {
protected:
  void SetUp() override { SingletonBase::DeleteAll(); }
  void TearDown() override { SingletonBase::DeleteAll(); }

  static PConfig Store() {
    return PConfig("Recent Calls", PConfig::Application, "Corrib", "Talvox");
  }
  static std::vector<std::string> Numbers(const std::vector<RecentCall>& calls) {
    std::vector<std::string> numbers;
    for (const RecentCall& c : calls)
      numbers.push_back(c.number.str());
    return numbers;
  }

  // Declared before env, which needs its path when built and is undone before the directory goes.
  // Both exist before a test body calls Store().
  talvox::test::TempDir dir{"recent"};
  talvox::test::ScopedEnv env{"TALVOX_REGISTRY_DIR", dir.Path().c_str()};
};

TEST_F(RecentCallsTest, GapsKeepTheirPlaceInTime) {
  PConfig store = Store();
  store.SetString("1", "5551");
  store.SetString("3", "5553");
  const PTime now(time_t(1800000000));
  auto calls = LoadRecentCalls(store, 15, now);
  ASSERT_EQ(Numbers(calls), (std::vector<std::string>{"5551", "5553"}));
  EXPECT_EQ(calls[0].start, now);
  // Key n counts as n - 1 seconds before now, so key 3 lies two seconds back although key 2 is
  // missing. Numbering by position in the result would give one second.
  EXPECT_EQ(calls[1].start, now - PTimeInterval(0, 2));
}

TEST_F(RecentCallsTest, MaximumCountsKeysNotEntries) {
  PConfig store = Store();
  for (int i = 1; i <= 5; ++i)
    store.SetString(PString(std::to_string(i)), PString("n" + std::to_string(i)));
  struct Case {
    int max;
    std::vector<std::string> numbers;
  } cases[] = {{3, {"n1", "n2", "n3"}}, {0, {}}, {-4, {}}, {15, {"n1", "n2", "n3", "n4", "n5"}}};
  for (const Case& c : cases)
    EXPECT_EQ(Numbers(LoadRecentCalls(store, c.max, PTime())), c.numbers) << c.max;
}

TEST_F(RecentCallsTest, ForeignValuesAreSkippedAndLeftAlone) {
  // 257 is the shortest length refused, 256 the longest taken.
  const std::string longNumber(257, '7');
  const std::string longestNumber(256, '7');
  PConfig store = Store();
  store.SetInteger("1", 5551);
  store.SetString("2", "555\r\n<b>2</b>");
  // The length of 5 keeps the bytes after the NUL. The literal is split because \053 would be read
  // as one octal escape.
  store.SetString("3", std::string("55\0"
                                   "53",
                                   5));
  store.SetString("4", longNumber);
  store.SetString("5", "+49 555 \xe2\x80\xae"
                       "5");  // a bidi override is not a control byte
  store.SetString("6", longestNumber);
  // Read after the last write, so the comparison at the end shows that loading neither rewrites
  // nor deletes what it skips.
  const std::string hive = talvox::test::ReadText(dir.File("user.reg"));

  talvox::test::TraceCapture trace(2);
  auto calls = LoadRecentCalls(store, 15, PTime());
  EXPECT_EQ(Numbers(calls), (std::vector<std::string>{"+49 555 \xe2\x80\xae"
                                                      "5",
                                                      longestNumber}));
  for (const char* key : {"Recent call 1 skipped: the value is not text",
                          "Recent call 2 skipped: the value holds a control character",
                          "Recent call 3 skipped: the value holds a control character",
                          "Recent call 4 skipped: the value is longer than 256 characters"})
    EXPECT_TRUE(trace.Contains(key)) << key << "\n" << trace.Text();
  EXPECT_EQ(talvox::test::ReadText(dir.File("user.reg")), hive);
}

// The whole frame stays on a screen's available area, whatever was stored: a position saved at
// another scale factor or on a screen that is gone brings the window back, not just its corner.
TEST(PlaceMainWindowTest, CentredOrStoredAndAlwaysWhollyOnAScreen) {
  const std::vector<ScreenRect> one = {{0, 0, 1920, 1040}};  // a panel takes the bottom 40
  // A second screen left of the first, shorter.
  const std::vector<ScreenRect> two = {{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}};
  const std::vector<ScreenRect> tiny = {{0, 0, 200, 300}};
  // Positions are stored as top, left but placed as x, y. The frame is 290 by 450: on the first
  // screen it centres at (1920 - 290) / 2 = 815, (1040 - 450) / 2 = 295, and its furthest corner
  // is 1630, 590. A lone 0x7FFFFFFF is clamped like a far coordinate; adding the frame's size to
  // it would overflow an int. Across two screens the larger share decides: left -200 has 200
  // columns on the left screen and 90 on the right, so it ends at -290.
  struct Case {
    const char* what;
    int top;
    int left;
    // A reference: the braced list in the scale 2 row is a temporary that aggregate initialisation
    // keeps alive as long as the table.
    const std::vector<ScreenRect>& screens;
    ScreenPoint placed;
  } cases[] = {
      {"never stored", 0x7FFFFFFF, 0x7FFFFFFF, one, {815, 295}},
      {"never stored, on the primary screen", 0x7FFFFFFF, 0x7FFFFFFF, two, {815, 315}},
      {"inside", 100, 200, one, {200, 100}},
      {"touching the corner", 590, 1630, one, {1630, 590}},
      {"partly off the right", 100, 1700, one, {1630, 100}},
      {"far right but top inside", 100, 5000, one, {1630, 100}},
      {"far left but top inside", 100, -300, one, {0, 100}},
      {"below the panel", 700, 100, one, {100, 590}},
      {"below but left inside", 5000, 100, one, {100, 590}},
      {"off both ways", 5000, 5000, one, {1630, 590}},
      {"negative both ways", -50, -50, one, {0, 0}},
      {"only one never stored", 0x7FFFFFFF, 100, one, {100, 590}},
      {"at scale 2: stored in device pixels", 1500, 3000, {{{0, 0, 960, 520}}}, {670, 70}},
      {"on the left screen", 10, -1000, two, {-1000, 10}},
      {"off the left screen's bottom", 800, -1000, two, {-1000, 574}},
      {"across both: the screen holding more", 100, -100, two, {0, 100}},
      {"across both, mostly left", 100, -200, two, {-290, 100}},
      {"above the left screen", -10, -1000, two, {-1000, 0}},
      {"a screen that is gone", 100, -3000, two, {0, 100}},
      {"larger than the screen: its corner on it", 50, 50, tiny, {0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PlaceMainWindow(c.top, c.left, c.screens, 290, 450), c.placed) << c.what;
}

// The quick-dial window goes right of the main window, else left of it, else inside the screen,
// its top moved only as far as keeps it on the screen.
TEST(PlaceQuickDialTest, BesideTheMainWindowAndOnTheScreen) {
  const ScreenRect screen{0, 0, 1280, 1024};
  // The window is 180 by 421 and stands 3 pixels off the main one. A right edge of 1097 just fits,
  // as 1097 + 3 + 180 = 1280; with 1262 it goes left, to 1000 - 3 - 180 = 817. The lowest top is
  // 1024 - 421 = 603.
  struct Case {
    const char* what;
    ScreenRect main;
    ScreenPoint placed;
  } cases[] = {
      {"room on the right", {100, 100, 362, 521}, {365, 100}},
      {"just room on the right", {100, 100, 1097, 521}, {1100, 100}},
      {"near the right edge: left of it", {1000, 100, 1262, 521}, {817, 100}},
      {"no room either side: inside", {150, 100, 1200, 521}, {1100, 100}},
      {"above the screen", {400, -50, 662, 371}, {665, 0}},
      {"below the screen", {400, 800, 662, 1221}, {665, 603}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PlaceQuickDial(c.main, 180, 421, screen), c.placed) << c.what;
}

// The hash is appended in hexadecimal without padding: "a" gives 61, an empty path 0. ASCII letter
// case does not count, so both spellings of the first path share a name.
TEST(InstanceNameTest, PathHash) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Tools\\phone.exe", "Corrib2.4.476A87AEA18"},
      {"c:\\tools\\PHONE.EXE", "Corrib2.4.476A87AEA18"},
      {"a", "Corrib2.4.47661"},
      {"ab", "Corrib2.4.476C23"},
      {"", "Corrib2.4.4760"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InstanceName(c.path), c.name) << c.path;
  // Bytes above 127 are hashed as they are, not folded.
  EXPECT_NE(InstanceName("/opt/t\xc3\x84lvox"), InstanceName("/opt/t\xc3\xa4lvox"));
  EXPECT_NE(InstanceName("/opt/a/talvox"), InstanceName("/opt/b/talvox"));
}

TEST(InstanceNameTest, LockAndSocketLiveBesideTheControlSocket) {
  {
    talvox::test::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(InstanceLockPath("a"), "/run/user/1000/talvox/Corrib2.4.47661.lock");
    EXPECT_EQ(InstanceSocketPath("a"), "/run/user/1000/talvox/Corrib2.4.47661.socket");
  }
  // Without an absolute directory both paths are empty, not relative to wherever the program was
  // started.
  for (const char* value : {"", "relative/dir"}) {
    talvox::test::ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(InstanceLockPath("a"), "") << value;
    EXPECT_EQ(InstanceSocketPath("a"), "") << value;
  }
  talvox::test::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(InstanceLockPath("a"), "");
  EXPECT_EQ(InstanceSocketPath("a"), "");
}

}  // namespace
