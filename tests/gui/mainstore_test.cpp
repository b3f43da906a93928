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
  const std::string longNumber(257, '7');
  const std::string longestNumber(256, '7');
  PConfig store = Store();
  store.SetInteger("1", 5551);
  store.SetString("2", "555\r\n<b>2</b>");
  store.SetString("3", std::string("55\0"
                                   "53",
                                   5));
  store.SetString("4", longNumber);
  store.SetString("5", "+49 555 \xe2\x80\xae"
                       "5");  // a bidi override is not a control byte
  store.SetString("6", longestNumber);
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

TEST(PlaceMainWindowTest, CentredStoredOrLeft) {
  const ScreenRect desktop{0, 0, 1920, 1080};
  const ScreenRect wide{-1280, 0, 1920, 1080};  // a second screen left of the first
  struct Case {
    const char* what;
    int top;
    int left;
    ScreenRect desktop;
    std::optional<ScreenPoint> placed;
  } cases[] = {
      {"never stored", 0x7FFFFFFF, 0x7FFFFFFF, desktop, ScreenPoint{815, 315}},
      {"never stored, halves round toward zero",
       0x7FFFFFFF,
       0x7FFFFFFF,
       {-1921, 0, 1920, 1081},
       ScreenPoint{-145, 315}},
      {"inside", 100, 200, desktop, ScreenPoint{200, 100}},
      {"far right but top inside", 100, 5000, desktop, ScreenPoint{5000, 100}},
      {"far left but top inside", 100, -300, desktop, ScreenPoint{-300, 100}},
      {"below but left inside", 5000, 100, desktop, ScreenPoint{100, 5000}},
      {"off both ways", 5000, 5000, desktop, std::nullopt},
      {"negative both ways", -50, -50, desktop, std::nullopt},
      {"only one never stored", 0x7FFFFFFF, 100, desktop, ScreenPoint{100, 0x7FFFFFFF}},
      {"on a left screen", 10, -1000, wide, ScreenPoint{-1000, 10}},
      {"above a left screen", -10, -1000, wide, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PlaceMainWindow(c.top, c.left, c.desktop, 290, 450), c.placed) << c.what;
}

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

TEST(InstanceNameTest, LockLivesBesideTheControlSocket) {
  {
    talvox::test::ScopedEnv env("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(InstanceLockPath("a"), "/run/user/1000/talvox/Corrib2.4.47661.lock");
  }
  for (const char* value : {"", "relative/dir"}) {
    talvox::test::ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(InstanceLockPath("a"), "") << value;
  }
  talvox::test::ScopedEnv env("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(InstanceLockPath("a"), "");
}

}  // namespace
