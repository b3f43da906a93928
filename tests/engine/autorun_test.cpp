/*
 * Checks how start at login is switched on and off through a desktop entry in the autostart
 * folder. Each test points XDG_CONFIG_HOME at a temporary folder, so the user's own entries stay
 * untouched. The tests climb in layers: CAutoRun writes and deletes an entry, ApplyAutoStart
 * decides whether to do so, and ApplyAutoStartSetting takes that decision from the stored setting
 * and the running program's file. Results are compared with the text Entry builds.
 */
#include "engine/autorun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "engine/settings.h"
#include "ptlib/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace {

using talvox::test::ReadText;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WriteText;

// The program's path stands bare in TryExec but in quotes in Exec, and the comparison is byte for
// byte, down to the last newline.
std::string Entry(const std::string& name, const std::string& program) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nIcon=" + name +
         "\nTryExec=" + program + "\nExec=\"" + program + "\"\n";
}

class AutoRunTest : public ::testing::Test {
protected:
  bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  // The order of these members matters: the folder must exist before its path goes into the
  // environment, and both are in place before a test body runs.
  TempDir dir{"autorun"};
  ScopedEnv config{"XDG_CONFIG_HOME", dir.File("config").c_str()};
  std::string folder = dir.File("config") + "/autostart";
  std::string entry = folder + "/talvox.desktop";
};

TEST_F(AutoRunTest, CAutoRunEnablesTestsAndDisables) {
  CAutoRun autoRun;
  EXPECT_FALSE(autoRun.IsEnabled("talvox"));
  EXPECT_FALSE(autoRun.Disable("talvox"));
  ASSERT_TRUE(autoRun.Enable("talvox", "/usr/bin/talvox"));
  EXPECT_TRUE(autoRun.IsEnabled("talvox"));
  EXPECT_EQ(ReadText(entry), Entry("talvox", "/usr/bin/talvox"));
  EXPECT_TRUE(autoRun.Disable("talvox"));
  EXPECT_FALSE(autoRun.IsEnabled("talvox"));
  EXPECT_FALSE(autoRun.Enable(nullptr, "/usr/bin/talvox"));
  EXPECT_FALSE(autoRun.Enable("talvox", nullptr));
}

TEST_F(AutoRunTest, ApplyingTheSettingAddsAlwaysAndRemovesOnlyWhenAllowed) {
  const std::string elsewhere = Entry("talvox", "/moved/away/talvox");
  const struct {
    const char* name;
    const char* before;  // the entry's text first; nullptr: none (and no folder)
    bool autoStart;
    bool mayRemove;
    const char* after;  // nullptr: no entry
  } cases[] = {
      {"on, none: written", nullptr, true, false, "ours"},
      {"on, none, settings page: written", nullptr, true, true, "ours"},
      {"on, another path: untouched", "elsewhere", true, true, "elsewhere"},
      {"off at start-up: kept", "elsewhere", false, false, "elsewhere"},
      {"off on the settings page: removed", "elsewhere", false, true, nullptr},
      {"off, none: nothing", nullptr, false, true, nullptr},
  };
  // Must not be given nullptr, as it builds a std::string from its argument; the rows' null cases
  // are sorted out before each call.
  const auto text = [&](const char* which) {
    return std::string(which) == "ours" ? Entry("talvox", "/usr/local/bin/talvox") : elsewhere;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    if (c.before != nullptr) {
      // mkdir makes one level only. The parent is there because the first two rows had their entry
      // written below it, and remove_all takes away just the autostart folder.
      ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
      ASSERT_TRUE(WriteText(entry, text(c.before)));
    }
    ApplyAutoStart(c.autoStart, PFilePath("/usr/local/bin/talvox"), c.mayRemove);
    if (c.after == nullptr) {
      EXPECT_FALSE(Exists(entry));
    } else {
      EXPECT_EQ(ReadText(entry), text(c.after));
    }
    if (c.before == nullptr && c.after == nullptr) {
      EXPECT_FALSE(Exists(folder));  // nothing to do, nothing made
    }
  }
}

TEST_F(AutoRunTest, ARenamedProgramGetsAnEntryOfItsNewNameAndTheOldOneStays) {
  ApplyAutoStart(true, PFilePath("/opt/talvox/talvox"), true);
  // The entry is named after the file's title, without its extension: talvox-new.bin gives
  // talvox-new.desktop.
  ApplyAutoStart(true, PFilePath("/opt/talvox/talvox-new.bin"), true);
  EXPECT_EQ(ReadText(entry), Entry("talvox", "/opt/talvox/talvox"));
  EXPECT_EQ(ReadText(folder + "/talvox-new.desktop"),
            Entry("talvox-new", "/opt/talvox/talvox-new.bin"));
}

TEST_F(AutoRunTest, TheStoredSettingAndThisProgramsFileAreApplied) {
  class Process : public PProcess {
  public:
    Process() : PProcess("Marbeck", "Talvox", 2, 4) {}
    void Main() override {}
  } process;
  ScopedEnv registry("TALVOX_REGISTRY_DIR", dir.File("registry").c_str());
  // Comes after the registry folder is set, so that settings held from before are not used here;
  // the call at the end keeps these from reaching later tests.
  SingletonBase::DeleteAll();
  const PFilePath& self = process.GetFile();
  const std::string selfEntry = folder + "/" + self.GetTitle().str() + ".desktop";

  ApplyAutoStartSetting(false);  // off by default
  EXPECT_FALSE(Exists(selfEntry));
  ASSERT_TRUE(Settings::Instance()->SetAutoStart(true));
  ApplyAutoStartSetting(false);
  EXPECT_EQ(ReadText(selfEntry), Entry(self.GetTitle().str(), self.str()));
  ASSERT_TRUE(Settings::Instance()->SetAutoStart(false));
  // Switched off, but without leave to remove: the entry survives until the call with true.
  ApplyAutoStartSetting(false);
  EXPECT_TRUE(Exists(selfEntry));
  ApplyAutoStartSetting(true);
  EXPECT_FALSE(Exists(selfEntry));
  SingletonBase::DeleteAll();
}

}  // namespace
