#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/run_program.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using namespace talvox::platform;
using talvox::test::ReadText;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WriteText;

// The entry of a program path that needs no escapes.
std::string Entry(const std::string& name, const std::string& program) {
  return "[Desktop Entry]\nType=Application\nName=" + name + "\nIcon=" + name +
         "\nTryExec=" + program + "\nExec=\"" + program + "\"\n";
}

size_t Entries(const std::string& folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AutostartExecTest, OnePathOneQuotedArgument) {
  const struct {
    std::string program;
    std::optional<std::string> exec;
  } cases[] = {
      {"/usr/bin/talvox", R"("/usr/bin/talvox")"},
      {"/opt/my apps/talvox", R"("/opt/my apps/talvox")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`id`", R"("/a\\`id\\`")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/a\tb", R"("/a\tb")"},
      {"/Übung/talvox", R"("/Übung/talvox")"},
      {"/a\nb", std::nullopt},
      {"/a\rb", std::nullopt},
      {std::string("/a\x01") + "b", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/a\xff", std::nullopt},          // not UTF-8
      {"/a\xc3", std::nullopt},          // cut in the middle of a character
      {"/a\xed\xa0\x80", std::nullopt},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    EXPECT_EQ(DesktopExecValue(c.program), c.exec);
  }
}

class AutostartTest : public ::testing::Test {
protected:
  TempDir dir{"autostart"};
  ScopedEnv config{"XDG_CONFIG_HOME", dir.File("config").c_str()};
  std::string folder = dir.File("config") + "/autostart";
};

TEST_F(AutostartTest, EnableMakesTheFolderAndTheEntryDisableRemovesIt) {
  EXPECT_EQ(AutostartFolder(), folder);
  EXPECT_FALSE(HasAutostartEntry("talvox"));
  ASSERT_TRUE(WriteAutostartEntry("talvox", "/usr/local/bin/talvox"));
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(ReadText(folder + "/talvox.desktop"), Entry("talvox", "/usr/local/bin/talvox"));
  EXPECT_TRUE(HasAutostartEntry("talvox"));
  EXPECT_EQ(Entries(folder), 1u);  // no temporary file left beside it

  ASSERT_TRUE(WriteAutostartEntry("talvox", "/opt/talvox/talvox"));  // replaced whole
  EXPECT_EQ(ReadText(folder + "/talvox.desktop"), Entry("talvox", "/opt/talvox/talvox"));

  EXPECT_TRUE(RemoveAutostartEntry("talvox"));
  EXPECT_FALSE(HasAutostartEntry("talvox"));
  EXPECT_FALSE(RemoveAutostartEntry("talvox"));  // nothing left to remove
}

TEST_F(AutostartTest, AnyNonEmptyFileCountsAsAnEntry) {
  ASSERT_TRUE(WriteAutostartEntry("talvox", "/usr/bin/talvox"));
  const struct {
    const char* name;
    const char* text;  // nullptr: a folder of that name
    bool present;
  } cases[] = {
      {"hidden", "[Desktop Entry]\nHidden=true\n", true},  // the desktop's own switch, kept
      {"garbage", "\x01\x02", true},
      {"empty", "", false},
      {"folder", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder + "/" + c.name + ".desktop";
    if (c.text != nullptr)
      ASSERT_TRUE(WriteText(path, c.text));
    else
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(HasAutostartEntry(c.name), c.present);
  }
}

TEST_F(AutostartTest, NamesAndPathsThatCannotBeAnEntryAreRefused) {
  for (const char* name : {"", ".", "..", "a/b", "../autostart/x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(AutostartEntryPath(name), "");
    EXPECT_FALSE(WriteAutostartEntry(name, "/usr/bin/talvox"));
    EXPECT_FALSE(HasAutostartEntry(name));
    EXPECT_FALSE(RemoveAutostartEntry(name));
  }
  EXPECT_FALSE(WriteAutostartEntry("talvox", "/usr/bin/tal\nvox"));
  EXPECT_FALSE(WriteAutostartEntry("tal\nvox", "/usr/bin/talvox"));
  EXPECT_FALSE(WriteAutostartEntry("talvox", ""));
  EXPECT_FALSE(HasAutostartEntry("talvox"));
}

TEST_F(AutostartTest, ARelativeConfigFolderIsIgnored) {
  ScopedEnv home("HOME", dir.File("home").c_str());
  ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(AutostartFolder(), dir.File("home") + "/.config/autostart");
  ASSERT_TRUE(WriteAutostartEntry("talvox", "/usr/bin/talvox"));
  EXPECT_TRUE(HasAutostartEntry("talvox"));
  EXPECT_NE(ReadText(dir.File("home") + "/.config/autostart/talvox.desktop"), "");
}

TEST_F(AutostartTest, AFolderThatTakesNoDataLeavesTheOldEntryIntact) {
  ASSERT_TRUE(WriteAutostartEntry("talvox", "/old/talvox"));
  const std::string before = ReadText(folder + "/talvox.desktop");
  // Read-only for an ordinary user; for root (who may write anyway) no file may grow.
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  struct sigaction ignore = {}, oldAction = {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &oldAction);
  rlimit oldLimit{};
  ::getrlimit(RLIMIT_FSIZE, &oldLimit);
  const rlimit noGrowth{0, oldLimit.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &noGrowth);
  const bool written = WriteAutostartEntry("talvox", "/new/talvox");
  ::setrlimit(RLIMIT_FSIZE, &oldLimit);
  ::sigaction(SIGXFSZ, &oldAction, nullptr);
  ::chmod(folder.c_str(), 0700);
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadText(folder + "/talvox.desktop"), before);
  EXPECT_EQ(Entries(folder), 1u);
}

// The desktop's own tools are the referees: the entry is valid, and launching it runs the
// program at exactly its path (GLib launches an entry only when the file TryExec names is
// there, so its value is read back as that path too).
TEST_F(AutostartTest, DesktopToolsAcceptTheEntryAndRunThatPath) {
  const struct {
    const char* name;
    std::string folderName;
    bool launch;  // GLib does not launch a quoted "%%"
  } cases[] = {
      {"blank", "my apps", true},
      {"double quote", "say \"hi\"", true},
      {"dollar", "cost $HOME", true},
      {"backquote", "run `id`", true},
      {"backslash", "back\\slash \\\\two", true},
      {"UTF-8", "Übung ünd €", true},
      {"all at once", " \"$`\\ ü ", true},
      {"percent", "100% sure", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string programFolder = dir.File(c.folderName);
    ASSERT_EQ(::mkdir(programFolder.c_str(), 0700), 0);
    const std::string program = programFolder + "/talvox run";
    const std::string marker = dir.File(std::string("marker-") + c.name);
    ASSERT_TRUE(WriteText(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + marker + "'\n"));
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

    ASSERT_TRUE(WriteAutostartEntry("talvox", program));
    const std::string entry = folder + "/talvox.desktop";
    const auto valid = talvox::test::RunProgram({"desktop-file-validate", entry});
    ASSERT_TRUE(valid.started) << valid.output;
    EXPECT_EQ(valid.exitCode, 0) << valid.output << ReadText(entry);
    EXPECT_EQ(valid.output.find("error"), std::string::npos) << valid.output;
    if (!c.launch)
      continue;
    const auto launched = talvox::test::RunProgram({"gio", "launch", entry});
    ASSERT_TRUE(launched.started) << launched.output;
    EXPECT_EQ(launched.exitCode, 0) << launched.output;
    ASSERT_TRUE(talvox::test::WaitUntil([&] { return !ReadText(marker).empty(); }))
        << ReadText(entry);
    EXPECT_EQ(ReadText(marker), program);
  }
}

}  // namespace
