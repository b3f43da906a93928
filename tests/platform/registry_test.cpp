// The settings hives: file syntax, names, types, modes, corrupt files, failed writes, threads.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/registry_support.h"

using namespace talvox::platform;
using namespace std::string_view_literals;
using talvox::test::ReadText;
using talvox::test::TempDir;
using talvox::test::WriteText;

namespace {

using Format = RegistryHive::Format;
using Kind = RegistryHive::Kind;

// Collects the hives' error reports for one test.
class ReportCatcher {
public:
  ReportCatcher() {
    SetRegistryErrorHandler([this](int level, const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      reports_.push_back({level, text});
    });
  }
  ~ReportCatcher() { SetRegistryErrorHandler(nullptr); }
  std::vector<std::pair<int, std::string>> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::move(reports_);
  }

private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> reports_;
};

std::vector<std::string> Names(const std::vector<RegistryValue>& values) {
  std::vector<std::string> names;
  for (const auto& v : values)
    names.push_back(v.name);
  return names;
}

// ------------------------------------------------------------------------------------------------

struct ParseCase {
  const char* title;
  Format format;
  std::string_view text;
  bool ok;
  const char* errorPart;  // for failures: part of the message (names the line)
};

TEST(RegistryParse, AcceptsValidAndRejectsGarbledText) {
  const ParseCase cases[] = {
      {"empty file", Format::Reg, "", true, ""},
      {"header only, CRLF", Format::Reg, "Windows Registry Editor Version 5.00\r\n", true, ""},
      {"utf-8 mark and comment", Format::Reg,
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\n; note\n[HKEY_CURRENT_USER\\A]\n", true,
       ""},
      {"no header", Format::Reg, "[HKEY_CURRENT_USER\\A]\n", false, "line 1"},
      // What a hand edit leaves: a second file's header (with its mark) appended further down,
      // and a last line without its line end.
      {"header again further down", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKCU\\A]\n\"a\"=\"b\"\n\n"
       "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\nREGEDIT4\n[HKCU\\A]\n\"c\"=\"d\"",
       true, ""},
      {"utf-16 file", Format::Reg, "\xFF\xFEW\0i\0"sv, false, "line 1"},
      {"value before any key", Format::Reg, "Windows Registry Editor Version 5.00\n\"a\"=\"b\"\n",
       false, "line 2"},
      {"unknown root", Format::Reg, "Windows Registry Editor Version 5.00\n[HKEY_USERS\\A]\n",
       false, "line 2"},
      {"key without bracket", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A\n", false, "line 2"},
      {"unterminated text", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKCU\\A]\n\"a\"=\"b\n", false, "line 3"},
      {"bad escape", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKCU\\A]\n\"a\"=\"\\q\"\n", false, "line 3"},
      {"text after the value", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKCU\\A]\n\"a\"=\"b\"x\n", false, "line 3"},
      {"dword too long", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKCU\\A]\n\"a\"=dword:123456789\n", false, "line 3"},
      {"dword not hex", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKCU\\A]\n\"a\"=dword:12g4\n", false, "line 3"},
      {"binary value", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKCU\\A]\n\"a\"=hex:01,02\n", false, "line 3"},
      {"half a line (torn write)", Format::Reg,
       "Windows Registry Editor Version 5.00\n[HKCU\\A]\n\"a\"=dwo", false, "line 3"},
      {"ini", Format::Ini, "; c\n[Main]\nA=1\n# c\nB= x \n", true, ""},
      {"ini value outside section", Format::Ini, "A=1\n", false, "line 1"},
      {"ini line without =", Format::Ini, "[Main]\nA\n", false, "line 2"},
      {"ini empty name", Format::Ini, "[Main]\n=3\n", false, "line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::vector<RegistryHive::Key> keys;
    std::string error;
    EXPECT_EQ(RegistryHive::Parse(std::string(c.text), c.format, keys, error), c.ok);
    if (!c.ok) {
      EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
      EXPECT_TRUE(keys.empty());
    }
  }
}

TEST(RegistryParse, ReadsTypesNamesAndDuplicates) {
  std::vector<RegistryHive::Key> keys;
  std::string error;
  ASSERT_TRUE(RegistryHive::Parse("Windows Registry Editor Version 5.00\n\n"
                                  "[HKEY_CURRENT_USER\\SOFTWARE\\T\\Main]\n"
                                  "\"Skin\"=\"C:\\\\skins\\\\\\\"blue\\\"\"\n"
                                  "\"Top\"=dword:ffffffff\n"
                                  "@=\"default\"\n"
                                  "[HKCU\\software\\t\\MAIN]\n"
                                  "\"skin\"=\"second\"\n",
                                  Format::Reg, keys, error))
      << error;
  ASSERT_EQ(keys.size(), 1u);  // both headers name one key
  EXPECT_EQ(keys[0].path, "SOFTWARE\\T\\Main");
  ASSERT_EQ(keys[0].values.size(), 3u);
  EXPECT_EQ(keys[0].values[0], RegistryValue::String("Skin", "second"));  // later wins, first name
  EXPECT_EQ(keys[0].values[1], RegistryValue::DWord("Top", 0xffffffffu));
  EXPECT_EQ(keys[0].values[2], RegistryValue::String("", "default"));
}

TEST(RegistryParse, SerializedTextReadsBackUnchanged) {
  std::vector<RegistryHive::Key> keys = {
      {"SOFTWARE\\Talvox\\Corrib\\CurrentVersion\\Web",
       {RegistryValue::String("Quote \"and\" back\\slash", "line1\nline2\r\tend\x01\x7f"),
        RegistryValue::String("Utf8", "Gr\xC3\xBC\xC3\x9F"
                                      "e"),
        RegistryValue::String("Empty", ""), RegistryValue::DWord("Zero", 0),
        RegistryValue::DWord("Max", 0x7fffffff), RegistryValue::String("", "the default value")}},
      {"SOFTWARE\\Talvox\\Corrib\\2.4\\Recent Calls", {}},
  };
  std::string text, error;
  ASSERT_TRUE(RegistryHive::Serialize(keys, Format::Reg, "HKEY_CURRENT_USER", text, error));
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::vector<RegistryHive::Key> back;
  ASSERT_TRUE(RegistryHive::Parse(text, Format::Reg, back, error)) << error << "\n" << text;
  ASSERT_EQ(back.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(back[i].path, keys[i].path);
    EXPECT_EQ(back[i].values, keys[i].values);
  }
}

TEST(RegistryParse, IniRefusesWhatItCannotKeep) {
  struct Case {
    const char* title;
    std::string section, name, value;
  } cases[] = {
      {"line break in value", "Main", "A", "x\ny"},  {"= in name", "Main", "A=B", "1"},
      {"blank around name", "Main", " A", "1"},      {"comment-like name", "Main", ";A", "1"},
      {"line break in section", "Ma\nin", "A", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::string text, error;
    EXPECT_FALSE(RegistryHive::Serialize({{c.section, {RegistryValue::String(c.name, c.value)}}},
                                         Format::Ini, "", text, error));
    EXPECT_FALSE(error.empty());
  }
}

// ------------------------------------------------------------------------------------------------

class RegistryHiveTest : public ::testing::Test {
protected:
  std::string UserPath() const { return dir_.Path() + "/user.reg"; }
  std::shared_ptr<RegistryHive> User() { return RegistryHive::Open(UserPath(), Kind::UserHive); }

  TempDir dir_;
  ReportCatcher reports_;
};

TEST_F(RegistryHiveTest, MissingFileIsAnEmptyHive) {
  auto hive = User();
  EXPECT_FALSE(hive->KeyExists("SOFTWARE"));
  EXPECT_FALSE(hive->GetValue("SOFTWARE\\A", "x").has_value());
  EXPECT_TRUE(hive->GetSubKeys("").empty());
  EXPECT_TRUE(hive->DeleteValue("A", "x"));  // nothing to delete is no failure
  EXPECT_TRUE(hive->DeleteKey("A"));
  EXPECT_TRUE(reports_.Take().empty());
  EXPECT_NE(access(UserPath().c_str(), F_OK), 0) << "reading or deleting nothing creates no file";
}

TEST_F(RegistryHiveTest, NamesIgnoreCaseKeepFirstSpellingAndOrder) {
  auto hive = User();
  ASSERT_TRUE(hive->SetValue("SOFTWARE\\T\\Main", RegistryValue::String("Zeta", "1")));
  ASSERT_TRUE(hive->SetValue("software\\t\\main", RegistryValue::String("alpha", "2")));
  ASSERT_TRUE(hive->SetValue("SOFTWARE\\T\\MAIN", RegistryValue::String("ZETA", "3")));
  ASSERT_TRUE(hive->SetValue("SOFTWARE\\T\\SIP", RegistryValue::DWord("Port", 5060)));
  ASSERT_TRUE(hive->CreateKey("\\SOFTWARE\\\\T\\Audio\\"));

  EXPECT_EQ(hive->GetSubKeys("software\\t"), (std::vector<std::string>{"Main", "SIP", "Audio"}));
  EXPECT_EQ(hive->GetSubKeys(""), (std::vector<std::string>{"SOFTWARE"}));
  EXPECT_EQ(Names(hive->GetValues("Software\\T\\Main")),
            (std::vector<std::string>{"Zeta", "alpha"}));
  EXPECT_EQ(hive->GetValue("SOFTWARE\\T\\main", "zeta"), RegistryValue::String("Zeta", "3"));
  EXPECT_TRUE(hive->KeyExists("software"));  // a parent exists through its subkeys
  EXPECT_FALSE(hive->KeyExists("SOFTWARE\\T\\Mai"));

  // The same from the file, as another process would see it.
  std::vector<RegistryHive::Key> keys;
  std::string error;
  ASSERT_TRUE(RegistryHive::Parse(ReadText(UserPath()), Format::Reg, keys, error)) << error;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].path, "SOFTWARE\\T\\Main");
  EXPECT_EQ(keys[0].values, (std::vector<RegistryValue>{RegistryValue::String("Zeta", "3"),
                                                        RegistryValue::String("alpha", "2")}));
  EXPECT_EQ(keys[2].path, "SOFTWARE\\T\\Audio");
}

TEST_F(RegistryHiveTest, TextAndNumberStayApart) {
  auto hive = User();
  ASSERT_TRUE(hive->SetValue("K", RegistryValue::String("A", "5")));
  ASSERT_TRUE(hive->SetValue("K", RegistryValue::DWord("B", 5)));
  ASSERT_TRUE(hive->SetValue("K", RegistryValue::String("C", "")));
  EXPECT_NE(ReadText(UserPath()).find("\"B\"=dword:00000005"), std::string::npos);
  EXPECT_EQ(hive->GetValue("K", "A")->type, RegistryValue::Type::String);
  EXPECT_EQ(hive->GetValue("K", "B")->type, RegistryValue::Type::DWord);
  EXPECT_EQ(hive->GetValue("K", "C"), RegistryValue::String("C", ""));  // empty is not missing

  // A value changes type in place.
  ASSERT_TRUE(hive->SetValue("K", RegistryValue::DWord("a", 7)));
  EXPECT_EQ(hive->GetValues("K").front(), RegistryValue::DWord("A", 7));
}

TEST_F(RegistryHiveTest, DeletesValuesAndKeysWithSubkeys) {
  auto hive = User();
  ASSERT_TRUE(hive->SetValue("A\\B", RegistryValue::String("x", "1")));
  ASSERT_TRUE(hive->SetValue("A\\B", RegistryValue::String("y", "2")));
  ASSERT_TRUE(hive->SetValue("A\\B\\C", RegistryValue::String("z", "3")));
  ASSERT_TRUE(hive->SetValue("A\\BB", RegistryValue::String("w", "4")));
  ASSERT_TRUE(hive->DeleteValue("a\\b", "X"));
  EXPECT_EQ(Names(hive->GetValues("A\\B")), std::vector<std::string>{"y"});
  ASSERT_TRUE(hive->DeleteKey("a\\b"));
  EXPECT_FALSE(hive->KeyExists("A\\B"));
  EXPECT_FALSE(hive->KeyExists("A\\B\\C"));
  EXPECT_TRUE(hive->KeyExists("A\\BB")) << "a key that only starts with the same letters stays";
}

TEST_F(RegistryHiveTest, ReplacesKeysInOneChange) {
  auto hive = User();
  ASSERT_TRUE(hive->SetValue("A\\B", RegistryValue::String("x", "1")));
  ASSERT_TRUE(hive->SetValue("A\\B\\C", RegistryValue::String("y", "2")));
  ASSERT_TRUE(hive->SetValue("A\\D", RegistryValue::String("w", "3")));
  ASSERT_TRUE(hive->SetValue("A\\F", RegistryValue::String("v", "4")));
  ASSERT_TRUE(hive->ReplaceKeys(
      {"a\\b", "A\\D"}, {{"A\\B", {RegistryValue::String("z", "5"), RegistryValue::DWord("n", 6)}},
                         {"A\\E", {RegistryValue::String("u", "7")}}}));
  EXPECT_EQ(hive->GetValues("A\\B"), (std::vector<RegistryValue>{RegistryValue::String("z", "5"),
                                                                 RegistryValue::DWord("n", 6)}));
  EXPECT_FALSE(hive->KeyExists("A\\B\\C")) << "subkeys go with their key";
  EXPECT_FALSE(hive->KeyExists("A\\D"));
  EXPECT_EQ(hive->GetValue("A\\E", "u"), RegistryValue::String("u", "7"));
  EXPECT_EQ(hive->GetValue("A\\F", "v"), RegistryValue::String("v", "4"));
  std::vector<RegistryHive::Key> keys;
  std::string error;
  ASSERT_TRUE(RegistryHive::Parse(ReadText(UserPath()), Format::Reg, keys, error)) << error;
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].path, "A\\F");
  EXPECT_EQ(keys[1].path, "A\\B") << "a replaced key comes after the others, as a new one does";
  EXPECT_EQ(keys[2].path, "A\\E");

  // A replacement that ends where the hive stands writes nothing.
  struct stat before {};
  ASSERT_EQ(stat(UserPath().c_str(), &before), 0);
  ASSERT_TRUE(hive->ReplaceKeys({"A\\E"}, {{"A\\E", {RegistryValue::String("u", "7")}}}));
  struct stat after {};
  ASSERT_EQ(stat(UserPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(reports_.Take().empty());
}

TEST_F(RegistryHiveTest, UserHiveIsPrivateAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(WriteText(UserPath(), "Windows Registry Editor Version 5.00\n"));
  ASSERT_EQ(chmod(UserPath().c_str(), 0644), 0);
  auto hive = User();
  ASSERT_TRUE(hive->SetValue("K", RegistryValue::String("Password", "0A1B")));
  struct stat st;
  ASSERT_EQ(stat(UserPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((UserPath() + ".tmp").c_str(), F_OK), 0);

  // A new hive in a folder that does not exist yet: folders are made, the file is 0600.
  std::string deep = dir_.Path() + "/a/b/user.reg";
  ASSERT_TRUE(
      RegistryHive::Open(deep, Kind::UserHive)->SetValue("K", RegistryValue::DWord("v", 1)));
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryHiveTest, SeesFilesReplacedByOthers) {
  auto hive = User();
  ASSERT_TRUE(hive->SetValue("K", RegistryValue::String("v", "ours")));
  EXPECT_EQ(hive->GetValue("K", "v")->text, "ours");
  talvox::test::ReplaceText(UserPath(),
                            "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n"
                            "\"v\"=\"theirs\"\n\"w\"=\"new\"\n");
  EXPECT_EQ(hive->GetValue("K", "v")->text, "theirs");
  // A write starts from the file, so the other writer's value survives it.
  ASSERT_TRUE(hive->SetValue("K", RegistryValue::String("x", "mine")));
  EXPECT_EQ(Names(hive->GetValues("K")), (std::vector<std::string>{"v", "w", "x"}));
}

TEST_F(RegistryHiveTest, CorruptHiveIsKeptAsideAndReported) {
  const std::string garbled =
      "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n\"v\"=\"";
  ASSERT_TRUE(WriteText(UserPath(), garbled));
  TakeUnusableSettingsFiles();
  auto hive = User();
  EXPECT_FALSE(hive->GetValue("K", "v").has_value()) << "the program goes on with defaults";

  auto reports = reports_.Take();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].first, 1);
  EXPECT_NE(reports[0].second.find("line 3"), std::string::npos) << reports[0].second;
  auto aside = dir_.Find("user.reg.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadText(dir_.Path() + "/" + aside[0]), garbled);
  // Kept for the program to tell its user, once.
  const auto unusable = TakeUnusableSettingsFiles();
  ASSERT_EQ(unusable.size(), 1u);
  EXPECT_EQ(unusable[0].path, UserPath());
  EXPECT_EQ(unusable[0].aside, dir_.Path() + "/" + aside[0]);
  EXPECT_EQ(unusable[0].reason.rfind("line 3: ", 0), 0u) << unusable[0].reason;
  EXPECT_TRUE(TakeUnusableSettingsFiles().empty());

  // New settings are written to a fresh file; the kept copy is untouched.
  ASSERT_TRUE(hive->SetValue("K", RegistryValue::String("v", "new")));
  EXPECT_EQ(hive->GetValue("K", "v")->text, "new");

  // A second garbled file within the same second gets a name of its own.
  talvox::test::ReplaceText(UserPath(), "garbage");
  EXPECT_FALSE(hive->GetValue("K", "v").has_value());
  aside = dir_.Find("user.reg.corrupt-");
  ASSERT_EQ(aside.size(), 2u);
  std::vector<std::string> contents = {ReadText(dir_.Path() + "/" + aside[0]),
                                       ReadText(dir_.Path() + "/" + aside[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{garbled, "garbage"}));
}

TEST_F(RegistryHiveTest, CorruptHiveThatCannotBeMovedIsNeverOverwritten) {
  ASSERT_TRUE(WriteText(UserPath(), "garbage"));
  ASSERT_EQ(mkdir((UserPath() + ".lock").c_str(), 0700), 0);  // no lock can be taken
  TakeUnusableSettingsFiles();
  auto hive = User();
  EXPECT_FALSE(hive->GetValue("K", "v").has_value());
  EXPECT_FALSE(hive->GetValue("K", "v").has_value());
  EXPECT_EQ(reports_.Take().size(), 1u) << "reported once, not at every read";
  const auto unusable = TakeUnusableSettingsFiles();
  ASSERT_EQ(unusable.size(), 1u);
  EXPECT_EQ(unusable[0].path, UserPath());
  EXPECT_EQ(unusable[0].aside, "") << "left in its place";
  EXPECT_NE(unusable[0].reason.find("line 1"), std::string::npos) << unusable[0].reason;

  EXPECT_FALSE(hive->SetValue("K", RegistryValue::String("v", "x")));
  EXPECT_FALSE(reports_.Take().empty());
  EXPECT_EQ(ReadText(UserPath()), "garbage");
  EXPECT_TRUE(dir_.Find("user.reg.corrupt-").empty());
}

TEST_F(RegistryHiveTest, WriteThatCannotBeStoredReturnsFalseAndKeepsTheOldState) {
  // The hive's folder is a regular file: nothing can be created there.
  ASSERT_TRUE(WriteText(dir_.Path() + "/blocker", "x"));
  auto blocked = RegistryHive::Open(dir_.Path() + "/blocker/user.reg", Kind::UserHive);
  EXPECT_FALSE(blocked->SetValue("K", RegistryValue::String("v", "x")));
  EXPECT_FALSE(blocked->GetValue("K", "v").has_value());
  auto reports = reports_.Take();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].first, 1);

  // A value an INI file cannot keep: refused, and the earlier content stays.
  auto ini = RegistryHive::Open(dir_.Path() + "/talvox.INI", Kind::Ini);
  ASSERT_TRUE(ini->SetValue("Main", RegistryValue::String("A", "1")));
  EXPECT_FALSE(ini->SetValue("Main", RegistryValue::String("A", "two\nlines")));
  EXPECT_EQ(ini->GetValue("Main", "A")->text, "1");
  EXPECT_EQ(ReadText(dir_.Path() + "/talvox.INI"), "[Main]\nA=1\n");
  EXPECT_FALSE(reports_.Take().empty());
}

TEST_F(RegistryHiveTest, IniKeepsTextExactlyAndNumbersAsText) {
  const std::string path = dir_.Path() + "/talvox.INI";
  ASSERT_TRUE(WriteText(path, "[Main]\r\nBalanceThousandDelimiter= \r\nLanguage = English\r\n"));
  auto ini = RegistryHive::Open(path, Kind::Ini);
  EXPECT_EQ(ini->GetValue("MAIN", "balancethousanddelimiter")->text, " ");
  EXPECT_EQ(ini->GetValue("Main", "Language")->text, " English");
  ASSERT_TRUE(ini->SetValue("SIP", RegistryValue::DWord("Port", uint32_t(-5))));
  EXPECT_EQ(ini->GetValue("SIP", "Port"), RegistryValue::String("Port", "-5"));
  EXPECT_EQ(ReadText(path),
            "[Main]\nBalanceThousandDelimiter= \nLanguage= English\n\n[SIP]\nPort=-5\n");
}

TEST(RegistryPaths, EnvironmentMovesTheHives) {
  talvox::test::ScopedEnv dir("TALVOX_REGISTRY_DIR", "/tmp/x");
  EXPECT_EQ(RegistryHive::RootPath(RegistryRoot::CurrentUser), "/tmp/x/user.reg");
  EXPECT_EQ(RegistryHive::RootPath(RegistryRoot::LocalMachine), "/tmp/x/machine.reg");
  {
    talvox::test::ScopedEnv none("TALVOX_REGISTRY_DIR", nullptr);
    talvox::test::ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(RegistryHive::RootPath(RegistryRoot::CurrentUser), "/cfg/talvox/user.reg");
    EXPECT_EQ(RegistryHive::RootPath(RegistryRoot::LocalMachine), "/etc/talvox/machine.reg");
    talvox::test::ScopedEnv relative("XDG_CONFIG_HOME", "cfg");  // ignored, as XDG says
    talvox::test::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(RegistryHive::RootPath(RegistryRoot::CurrentUser), "/home/u/.config/talvox/user.reg");
  }
}

TEST_F(RegistryHiveTest, ThreadsReadWhatTheyWroteAndLoseNothing) {
  auto hive = User();
  constexpr int kThreads = 6, kWrites = 40;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        if (!hive->SetValue("K", RegistryValue::DWord(name, uint32_t(i))))
          ++mismatches;
        auto v = hive->GetValue("K", name);
        if (!v || v->dword != uint32_t(i))
          ++mismatches;
        hive->GetSubKeys("");
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(hive->GetValues("K").size(), size_t(kThreads * kWrites));
}

}  // namespace
