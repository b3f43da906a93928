// PConfig over the settings hives: types, names, the four places, the INI file, failures.
#include "ptlib/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "platform/registry.h"
#include "platform/registry_support.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"
#include "support/trace_capture.h"

using talvox::platform::RegistryHive;
using talvox::platform::RegistryValue;
using talvox::test::ReadText;
using talvox::test::ScopedEnv;
using talvox::test::TempDir;
using talvox::test::WriteText;

namespace {

// "<this test program>.INI"
std::string ExeIni() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, size_t(n)) + ".INI" : std::string("/nonexistent.INI");
}

const char kVersionBase[] = "SOFTWARE\\Talvox\\Corrib\\2.4\\";
const char kCurrentBase[] = "SOFTWARE\\Talvox\\Corrib\\CurrentVersion\\";

enum Place { UserVersion, MachineVersion, UserCurrent, MachineCurrent };

class ConfigTest : public ::testing::Test {
protected:
  ConfigTest() : env_("TALVOX_REGISTRY_DIR", dir_.Path().c_str()) {}
  ~ConfigTest() override { PConfig::ClearProgramVersion(); }

  std::shared_ptr<RegistryHive> Hive(Place p) {
    bool user = p == UserVersion || p == UserCurrent;
    return RegistryHive::Open(dir_.Path() + (user ? "/user.reg" : "/machine.reg"),
                              user ? RegistryHive::Kind::UserHive
                                   : RegistryHive::Kind::MachineHive);
  }
  static std::string Key(Place p, const std::string& section) {
    return (p == UserVersion || p == MachineVersion ? kVersionBase : kCurrentBase) + section;
  }
  void Seed(Place p, const std::string& section, const std::string& name, const std::string& text) {
    ASSERT_TRUE(Hive(p)->SetValue(Key(p, section), RegistryValue::String(name, text)));
  }
  std::optional<RegistryValue> At(Place p, const std::string& section, const std::string& name) {
    return Hive(p)->GetValue(Key(p, section), name);
  }

  TempDir dir_;
  ScopedEnv env_;
  talvox::test::TraceCapture trace_{1};
  // Before config_ is made: the version, and no "<exe>.INI" left by an earlier run that crashed.
  bool versioned_ = (PConfig::SetProgramVersion("2.4"), true);
  bool noIni_ = (unlink(ExeIni().c_str()), true);
  PConfig config_{PConfig::Application, "Corrib", "Talvox"};
};

TEST_F(ConfigTest, EmptyStoreGivesEveryDefault) {
  EXPECT_EQ(config_.GetString("Main", "AppName", "Ambrel"), "Ambrel");
  EXPECT_EQ(config_.GetInteger("Main", "WindowTop", 2147483647), 2147483647);
  EXPECT_TRUE(config_.GetBoolean("Main", "CheckForUpdate", TRUE));
  EXPECT_FALSE(config_.HasKey("Main", "AppName"));
  EXPECT_TRUE(config_.GetSections().IsEmpty());
  EXPECT_FALSE(config_.IsIniFile());
  EXPECT_EQ(access((dir_.Path() + "/user.reg").c_str(), F_OK), -1) << "reads create nothing";
}

TEST_F(ConfigTest, ValuesKeepTheirTypes) {
  ASSERT_TRUE(config_.SetString("SIP", "UserAgent", "MarbeckSip"));
  ASSERT_TRUE(config_.SetString("SIP", "Empty", ""));
  ASSERT_TRUE(config_.SetInteger("Main", "WindowTop", -20));
  ASSERT_TRUE(config_.SetInteger("Main", "WindowLeft", 2147483647));
  ASSERT_TRUE(config_.SetBoolean("Main", "AutoStart", TRUE));
  ASSERT_TRUE(config_.SetBoolean("Main", "MinimizeDuringStart", FALSE));

  EXPECT_EQ(config_.GetString("SIP", "UserAgent", "x"), "MarbeckSip");
  EXPECT_EQ(config_.GetString("SIP", "Empty", "dflt"), "") << "an empty text is not a missing one";
  EXPECT_EQ(config_.GetInteger("Main", "WindowTop", 0), -20);
  EXPECT_EQ(config_.GetString("Main", "WindowTop", ""), "-20");
  EXPECT_EQ(config_.GetInteger("Main", "WindowLeft", 0), 2147483647);
  EXPECT_TRUE(config_.GetBoolean("Main", "AutoStart", FALSE));
  EXPECT_FALSE(config_.GetBoolean("Main", "MinimizeDuringStart", TRUE));

  // Stored forms: text, 32-bit number, 1 and 0.
  EXPECT_EQ(At(UserCurrent, "SIP", "UserAgent"), RegistryValue::String("UserAgent", "MarbeckSip"));
  EXPECT_EQ(At(UserCurrent, "Main", "WindowTop"), RegistryValue::DWord("WindowTop", 0xffffffecu));
  EXPECT_EQ(At(UserCurrent, "Main", "AutoStart"), RegistryValue::DWord("AutoStart", 1));
  EXPECT_EQ(At(UserCurrent, "Main", "MinimizeDuringStart"),
            RegistryValue::DWord("MinimizeDuringStart", 0));
}

TEST_F(ConfigTest, TextReadAsNumberOrSwitch) {
  struct Case {
    const char* text;
    long integer;  // with default 99
    bool boolean;  // with default true
  } cases[] = {
      {"42", 42, true},  {" 7 ", 7, true},    {"-3", -3, true}, {"12abc", 12, true},
      {"abc", 0, false}, {"0", 0, false},     {"", 99, true},   {"True", 0, true},
      {"yes", 0, true},  {"false", 0, false}, {"no", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Seed(UserCurrent, "Main", "V", c.text);
    EXPECT_EQ(config_.GetInteger("Main", "V", 99), c.integer);
    EXPECT_EQ(bool(config_.GetBoolean("Main", "V", TRUE)), c.boolean);
  }
}

TEST_F(ConfigTest, SectionAndKeyNamesIgnoreCase) {
  ASSERT_TRUE(config_.SetInteger("main", "CallStateTimeout", 9));
  EXPECT_EQ(config_.GetInteger("Main", "callstatetimeout", 15), 9);
  ASSERT_TRUE(config_.SetInteger("MAIN", "CALLSTATETIMEOUT", 11));
  EXPECT_EQ(config_.GetInteger("main", "CallStateTimeout", 15), 11);
  EXPECT_EQ(config_.GetSections(), PStringArray({"main"}));
  EXPECT_EQ(config_.GetKeys("Main"), PStringArray({"CallStateTimeout"}));
}

TEST_F(ConfigTest, ReadTakesEachValueFromTheFirstPlaceHoldingIt) {
  struct Case {
    const char* title;
    std::vector<Place> holders;  // each holds "SIPRegistrarAddress" = its own place's name
    const char* expected;
  } cases[] = {
      {"all four", {UserVersion, MachineVersion, UserCurrent, MachineCurrent}, "user 2.4"},
      {"all but the user's version", {MachineVersion, UserCurrent, MachineCurrent}, "machine 2.4"},
      {"the CurrentVersion places", {UserCurrent, MachineCurrent}, "user current"},
      {"machine-wide only", {MachineCurrent}, "machine current"},
  };
  const char* names[] = {"user 2.4", "machine 2.4", "user current", "machine current"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    for (Place p : {UserVersion, MachineVersion, UserCurrent, MachineCurrent})
      ASSERT_TRUE(Hive(p)->DeleteKey(Key(p, "SIP")));
    for (Place p : c.holders)
      Seed(p, "SIP", "SIPRegistrarAddress", names[p]);
    EXPECT_EQ(config_.GetString("SIP", "SIPRegistrarAddress", "none"), PString(c.expected));
  }
}

TEST_F(ConfigTest, MachineValuesStayVisibleAfterTheUserWritesTheSection) {
  // A provider's machine-wide settings, and one the user changes.
  Seed(MachineCurrent, "Main", "BalanceServer", "https://billing.example/");
  Seed(MachineCurrent, "Main", "Language", "German");
  ASSERT_TRUE(config_.SetString("Main", "Language", "English"));
  EXPECT_EQ(At(UserCurrent, "Main", "Language")->text, "English");
  EXPECT_FALSE(At(MachineCurrent, "Main", "Language").has_value() &&
               At(MachineCurrent, "Main", "Language")->text != "German");
  EXPECT_EQ(config_.GetString("Main", "Language", ""), "English");
  EXPECT_EQ(config_.GetString("Main", "BalanceServer", ""), "https://billing.example/");
  EXPECT_EQ(config_.GetKeys("Main"), PStringArray({"Language", "BalanceServer"}));

  // Deleting the user's copy shows the machine's value again.
  ASSERT_TRUE(config_.DeleteKey("Main", "Language"));
  EXPECT_EQ(config_.GetString("Main", "Language", ""), "German");
  ASSERT_TRUE(config_.SetString("Main", "Skin", "blue"));
  ASSERT_TRUE(config_.DeleteSection("Main"));
  EXPECT_EQ(config_.GetString("Main", "Skin", "skin"), "skin");
  EXPECT_EQ(config_.GetString("Main", "BalanceServer", ""), "https://billing.example/");
}

TEST_F(ConfigTest, WriteGoesToTheUsersPlaceAndIsReadBack) {
  struct Case {
    const char* title;
    std::vector<std::pair<Place, const char*>> seeds;  // section "Audio", value name, text "old"
    Place expected;
  } cases[] = {
      {"nothing stored", {}, UserCurrent},
      {"user's version section exists",
       {{UserVersion, "Other"}, {UserCurrent, "Other"}},
       UserVersion},
      {"user's CurrentVersion section exists", {{UserCurrent, "Other"}}, UserCurrent},
      {"only the machine's CurrentVersion", {{MachineCurrent, "SoundPlayDevice"}}, UserCurrent},
      {"machine version value would hide CurrentVersion",
       {{UserCurrent, "Other"}, {MachineVersion, "SoundPlayDevice"}},
       UserVersion},
      {"machine version section without the value",
       {{UserCurrent, "Other"}, {MachineVersion, "Other"}},
       UserCurrent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    for (Place p : {UserVersion, MachineVersion, UserCurrent, MachineCurrent})
      ASSERT_TRUE(Hive(p)->DeleteKey(Key(p, "Audio")));
    for (const auto& [place, name] : c.seeds)
      Seed(place, "Audio", name, "old");
    ASSERT_TRUE(config_.SetString("Audio", "SoundPlayDevice", "new"));
    auto stored = At(c.expected, "Audio", "SoundPlayDevice");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->text, "new");
    EXPECT_EQ(config_.GetString("Audio", "SoundPlayDevice", ""), "new");
  }
}

// ReplaceSection leaves what DeleteSection and a SetString per key would, in one write.
TEST_F(ConfigTest, ReplacingASectionLeavesOnlyTheNewTextsWhereWritesWouldPutThem) {
  using Texts = std::vector<std::pair<PString, PString>>;
  struct Case {
    const char* title;
    std::vector<std::pair<Place, const char*>> seeds;  // section "Recent", value name, text "old"
    Texts texts;
    // Where each new key lands, and the keys each user place holds afterwards.
    std::vector<std::string> userCurrent, userVersion;
  } cases[] = {
      {"the user's copies replaced",
       {{UserCurrent, "1"}, {UserCurrent, "2"}, {UserCurrent, "3"}, {UserVersion, "4"}},
       {{"2", "b"}, {"1", "a"}},
       {"2", "1"},
       {}},
      {"a machine version value keeps its key under the version path",
       {{MachineVersion, "1"}, {UserCurrent, "3"}},
       {{"2", "b"}, {"1", "a"}},
       {"2"},
       {"1"}},
      {"nothing left: the machine's value is seen again",
       {{MachineCurrent, "1"}, {UserCurrent, "1"}, {UserVersion, "2"}},
       {},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    for (Place p : {UserVersion, MachineVersion, UserCurrent, MachineCurrent})
      ASSERT_TRUE(Hive(p)->DeleteKey(Key(p, "Recent")));
    for (const auto& [place, name] : c.seeds)
      Seed(place, "Recent", name, "old");
    ASSERT_TRUE(config_.ReplaceSection("Recent", c.texts));
    auto names = [&](Place p) {
      std::vector<std::string> out;
      for (const auto& value : Hive(p)->GetValues(Key(p, "Recent")))
        out.push_back(value.name);
      return out;
    };
    EXPECT_EQ(names(UserCurrent), c.userCurrent);
    EXPECT_EQ(names(UserVersion), c.userVersion);
    for (const auto& [key, text] : c.texts)
      EXPECT_EQ(config_.GetString("Recent", key, ""), text);
    if (c.texts.empty()) {
      EXPECT_EQ(config_.GetString("Recent", "1", ""), "old");
    }
  }

  // The INI file's section too.
  const std::string path = dir_.Path() + "/replace.INI";
  ASSERT_TRUE(WriteText(path, "[Main]\nSkin=blue\n[Recent]\n1=x\n2=y\n3=z\n"));
  PConfig ini(PString(path), "Options");
  ASSERT_TRUE(ini.ReplaceSection("Recent", {{"2", "b"}, {"1", "a"}}));
  EXPECT_EQ(ReadText(path), "[Main]\nSkin=blue\n\n[Recent]\n2=b\n1=a\n");
  ASSERT_TRUE(ini.ReplaceSection("Recent", {}));
  EXPECT_EQ(ReadText(path), "[Main]\nSkin=blue\n");
}

TEST_F(ConfigTest, SectionsOfEveryPlaceListedOnceInOrder) {
  Seed(MachineCurrent, "Web", "Login", "m");
  Seed(UserCurrent, "SIP", "x", "1");
  Seed(UserCurrent, "web", "Password", "p");
  Seed(UserVersion, "Audio", "y", "2");
  EXPECT_EQ(config_.GetSections(), PStringArray({"Audio", "SIP", "web"}));
  EXPECT_EQ(config_.GetKeys("WEB"), PStringArray({"Password", "Login"}));
}

TEST_F(ConfigTest, WithoutAVersionOnlyCurrentVersionIsUsed) {
  PConfig::SetProgramVersion("");
  PConfig unversioned(PConfig::Application, "Corrib", "Talvox");
  Seed(UserVersion, "SIP", "UserAgent", "versioned");
  Seed(MachineCurrent, "SIP", "UserAgent", "current");
  EXPECT_EQ(unversioned.GetString("SIP", "UserAgent", ""), "current");
  ASSERT_TRUE(unversioned.SetString("SIP", "UserAgent", "mine"));
  EXPECT_EQ(At(UserCurrent, "SIP", "UserAgent")->text, "mine");
}

class TestProcess : public PProcess {
public:
  TestProcess() : PProcess("Marbeck", "Talvox", 2, 4, ReleaseCode, 476) {}
  void Main() override {}
};

TEST_F(ConfigTest, VersionComesFromTheProcessObject) {
  PConfig::ClearProgramVersion();
  EXPECT_EQ(PConfig::GetProgramVersion(), "");
  TestProcess process;
  EXPECT_EQ(PConfig::GetProgramVersion(), "2.4");
  Seed(UserVersion, "SIP", "UserAgent", "versioned");
  Seed(UserCurrent, "SIP", "UserAgent", "current");
  EXPECT_EQ(PConfig(PConfig::Application, "Corrib", "Talvox").GetString("SIP", "UserAgent", ""),
            "versioned");
}

TEST_F(ConfigTest, DefaultSectionIsUsedByTheShortForms) {
  PConfig recent("Recent Calls", PConfig::Application, "Corrib", "Talvox");
  ASSERT_TRUE(recent.SetString("1", "5551234"));
  EXPECT_EQ(recent.GetString("1"), "5551234");
  EXPECT_EQ(config_.GetString("recent calls", "1", ""), "5551234");
  EXPECT_TRUE(recent.HasKey("1"));
  ASSERT_TRUE(recent.DeleteKey("1"));
  EXPECT_FALSE(recent.HasKey("1"));
}

TEST_F(ConfigTest, CorruptHiveGivesDefaultsAndALevelOneTrace) {
  ASSERT_TRUE(WriteText(dir_.Path() + "/user.reg",
                        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER"));
  EXPECT_EQ(config_.GetString("SIP", "UserAgent", "MarbeckSip"), "MarbeckSip");
  EXPECT_NE(trace_.Text().find("PConfig\t"), std::string::npos) << trace_.Text();
  EXPECT_NE(trace_.Text().find("cannot be parsed"), std::string::npos) << trace_.Text();
  EXPECT_EQ(dir_.Find("user.reg.corrupt-").size(), 1u);
  ASSERT_TRUE(config_.SetString("SIP", "UserAgent", "x"));
  EXPECT_EQ(config_.GetString("SIP", "UserAgent", ""), "x");
}

TEST_F(ConfigTest, WriteThatCannotBeStoredReturnsFalseAndIsTraced) {
  ASSERT_TRUE(WriteText(dir_.Path() + "/file", ""));
  ScopedEnv blocked("TALVOX_REGISTRY_DIR", (dir_.Path() + "/file").c_str());
  PConfig config(PConfig::Application, "Corrib", "Talvox");
  EXPECT_FALSE(config.SetString("Main", "Skin", "blue"));
  EXPECT_FALSE(config.SetInteger("Main", "WindowTop", 1));
  EXPECT_FALSE(config.SetBoolean("Main", "AutoStart", TRUE));
  EXPECT_EQ(config.GetString("Main", "Skin", "skin"), "skin");
  EXPECT_NE(trace_.Text().find("Cannot store settings"), std::string::npos) << trace_.Text();
}

TEST_F(ConfigTest, IniFileHoldsEverySection) {
  const std::string path = dir_.Path() + "/talvox.INI";
  ASSERT_TRUE(
      WriteText(path, "[Main]\nAppName=Ambrel Pro\nAutoStart=1\n[SIP]\nSipRegistrarPort=5070\n"));
  PConfig ini(PString(path), "Options");
  EXPECT_TRUE(ini.IsIniFile());
  EXPECT_EQ(ini.GetString("main", "appname", ""), "Ambrel Pro");
  EXPECT_TRUE(ini.GetBoolean("Main", "AutoStart", FALSE));
  EXPECT_EQ(ini.GetInteger("SIP", "SipRegistrarPort", 0), 5070);
  ASSERT_TRUE(ini.SetBoolean("Main", "AutoStart", FALSE));
  ASSERT_TRUE(ini.SetInteger("Main", "WindowTop", -1));
  EXPECT_FALSE(ini.SetString("Main", "Skin", "two\nlines")) << "an INI line cannot hold it";
  EXPECT_EQ(
      ReadText(path),
      "[Main]\nAppName=Ambrel Pro\nAutoStart=0\nWindowTop=-1\n\n[SIP]\nSipRegistrarPort=5070\n");
  EXPECT_EQ(ini.GetSections(), PStringArray({"Main", "SIP"}));
  EXPECT_EQ(access((dir_.Path() + "/user.reg").c_str(), F_OK), -1) << "the hives stay untouched";
}

// "<exe>.INI" beside this test program replaces the hives for every section.
TEST_F(ConfigTest, IniBesideTheExecutableReplacesTheHives) {
  const std::string iniPath = ExeIni();
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } cleanup{iniPath};
  Seed(UserCurrent, "Main", "Skin", "from the hive");
  ASSERT_TRUE(WriteText(iniPath, "[Main]\nSkin=from the ini\n"));

  PConfig config(PConfig::Application, "Corrib", "Talvox");
  EXPECT_TRUE(config.IsIniFile());
  EXPECT_EQ(config.GetIniFile(), iniPath);
  EXPECT_EQ(config.GetString("Main", "Skin", ""), "from the ini");
  EXPECT_EQ(config.GetString("Main", "Language", "English"), "English") << "no hive fallback";
  ASSERT_TRUE(config.SetString("SIP", "UserAgent", "x"));
  EXPECT_EQ(ReadText(iniPath), "[Main]\nSkin=from the ini\n\n[SIP]\nUserAgent=x\n");
  EXPECT_FALSE(At(UserCurrent, "SIP", "UserAgent").has_value());
}

TEST_F(ConfigTest, EveryThreadReadsWhatWasLastWritten) {
  constexpr int kThreads = 6, kRounds = 30;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      PConfig own(PConfig::Application, "Corrib", "Talvox");
      for (int i = 0; i < kRounds; ++i) {
        PString key = psprintf("T%d", t);
        PConfig& c = (i % 2) ? own : config_;
        if (!c.SetInteger("Main", key, i))
          ++failures;
        if (config_.GetInteger("Main", key, -1) != i)
          ++failures;
        c.SetString("Main", "Shared", key);
        if (c.GetString("Main", "Shared", "").IsEmpty())
          ++failures;
      }
    });
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(config_.GetKeys("Main").GetSize(), kThreads + 1);
}

}  // namespace
