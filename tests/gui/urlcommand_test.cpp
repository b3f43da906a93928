// The command texts of the info buttons and the popup menu: which action each text reaches, the
// popup menu read from the settings, programs started without a shell and the desktop opener.
#include "gui/control/urlcommand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "platform/registry.h"
#include "ptlib/config.h"
#include "support/qt_app.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/trace_capture.h"
#include "support/wait.h"

namespace {

using talvox::test::ReadText;
using talvox::test::TempDir;
using talvox::test::WaitUntil;
using talvox::test::WriteText;

// Writes each handler call down as one word plus its argument, in call order, so a single
// comparison of the log shows which action ran, with what text, and that no other ran beside it.
class Recorder : public UrlCommandHandler {
public:
  void DialNumber(const PString& n) override { log.push_back("dial " + n.str()); }
  void StartProgram(const PString& c) override { log.push_back("exec " + c.str()); }
  void Login() override { log.push_back("login"); }
  void OpenSettings() override { log.push_back("settings"); }
  void ShowMenu() override { log.push_back("menu"); }
  void ClearHistory() override { log.push_back("clear-history"); }
  void OpenWithShell(const PString& t) override { log.push_back("shell " + t.str()); }
  std::vector<std::string> log;
};

TEST(UrlCommand, EachTextReachesOneActionByItsExactPrefix) {
  struct Case {
    const char* text;
    const char* action;  // "" for none
  };
  // A known prefix with nothing after it still acts, so "callto:" dials an empty number. A text
  // starting with "cmd:" has to match as a whole: "cmd:login " with its trailing blank reaches no
  // action and does not fall through to the shell, as "CALLTO:1" does.
  const Case cases[] = {
      {"", ""},
      {"callto:+12 34", "dial +12 34"},
      {"call:555", "dial 555"},
      {"callto:", "dial "},
      {"CALLTO:1", "shell CALLTO:1"},  // prefixes are case-sensitive
      {"exec:prog --x", "exec prog --x"},
      {"exec:", "exec "},
      {"cmd:login", "login"},
      {"cmd:settings", "settings"},
      {"cmd:menu", "menu"},
      {"cmd:clear-history", "clear-history"},
      {"cmd:other", ""},
      {"cmd:login ", ""},
      {"script:alert(1)", ""},
      {"https://example.org/x?a=b", "shell https://example.org/x?a=b"},
      {"example.org", "shell example.org"},
  };
  for (const Case& c : cases) {
    Recorder recorder;
    RunUrlCommand(c.text, recorder);
    // No action means an empty log, not a log holding one empty string, so the "" in the table has
    // to become an empty vector.
    const std::vector<std::string> want =
        *c.action ? std::vector<std::string>{c.action} : std::vector<std::string>{};
    EXPECT_EQ(recorder.log, want) << c.text;
  }
}

TEST(UrlCommand, AProgramIsNeverStartedWithAPasswordInItsArguments) {
  // The check looks at the stored template, while the placeholders are still in it; once they are
  // filled in, a password looks like any other word.
  for (const char* stored :
       {"exec:tool {PASSWORD}", "exec:tool {PASSWORD_MD5}", "exec:tool {PROXY_PASSWORD}",
        "exec:tool {WEB_PASSWORD}", "exec:tool {PASSWORD_MD5_NONCE}"})
    EXPECT_TRUE(TemplateCarriesSecret(stored)) << stored;
  for (const char* stored : {"exec:tool {LOGIN}", "https://x/{ACCOUNT}", "exec:tool"})
    EXPECT_FALSE(TemplateCarriesSecret(stored)) << stored;

  talvox::test::TraceCapture trace(2);
  Recorder recorder;
  // The text is already filled in here, so the last argument is what tells the call that its
  // template held a secret.
  RunUrlCommand("exec:tool s3cret", recorder, true);
  EXPECT_TRUE(recorder.log.empty());
  EXPECT_TRUE(trace.Contains("password"));
  // Other kinds of text made from such a template go ahead (a web page's query, for one).
  RunUrlCommand("https://x/?p=s3cret", recorder, true);
  // The recorder is the one used for the refused program, so a single entry also shows that the
  // refusal left nothing behind.
  EXPECT_EQ(recorder.log, std::vector<std::string>{"shell https://x/?p=s3cret"});
}

TEST(UrlCommand, PopupMenuValuesAreClassifiedAsTheyAreWritten) {
  struct Case {
    const char* value;
    int kind;  // -1 skipped, 0 entry, 1 separator
    const char* caption;
    const char* command;
  };
  // The first equals sign divides caption from command and the blanks around both are dropped: "
  // a=b=c  " gives "a" and "b=c". An empty caption is kept if a command follows, but a value of
  // nothing but equals signs and blanks is skipped. Dashes make a separator even with an equals
  // sign among them.
  const Case cases[] = {
      {"Web = https://x/", 0, "Web", "https://x/"},
      {"  a=b=c  ", 0, "a", "b=c"},
      {"Login=cmd:login", 0, "Login", "cmd:login"},
      {"=cmd:menu", 0, "", "cmd:menu"},
      {"---", 1, "", ""},
      {" - = - ", 1, "", ""},
      {"===", -1, "", ""},
      {"= =", -1, "", ""},
      {"no equals sign", -1, "", ""},
      {"   ", -1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto line = ClassifyPopupMenuValue(7, c.value);
    // Has to stop the test on a mismatch, because the checks below read through the optional.
    ASSERT_EQ(line.has_value(), c.kind >= 0);
    if (!line)
      continue;
    // Ties the numbers in the table to the enumerator values, so reordering the kinds breaks this
    // comparison.
    EXPECT_EQ(int(line->kind), c.kind);
    EXPECT_EQ(line->id, 7u);
    EXPECT_EQ(line->caption.str(), c.caption);
    EXPECT_EQ(line->command.str(), c.command);
  }
}

// The member order matters: the folder must exist before the variable names it, and the variable
// must be set before the store is opened.
class PopupMenuStore : public ::testing::Test {
protected:
  TempDir hive{"popupmenu"};
  talvox::test::ScopedEnv registry{"TALVOX_REGISTRY_DIR", hive.Path().c_str()};
  PConfig store{PConfig::Application, "Corrib", "Talvox"};

  // Flattens the menu into strings that compare easily. An entry shows its id, as in
  // "3:Login>cmd:login"; a separator is a bare "-", so its id is not checked here.
  std::vector<std::string> Read() {
    std::vector<std::string> out;
    for (const PopupMenuLine& line : ReadPopupMenu(store))
      out.push_back(line.kind == PopupMenuLine::Separator
                        ? "-"
                        : std::to_string(line.id) + ":" + line.caption.str() + ">" +
                              line.command.str());
    return out;
  }
};

TEST_F(PopupMenuStore, TheMenuEndsAtTheFirstGapOrValueThatIsNotText) {
  EXPECT_TRUE(Read().empty());
  store.SetString("PopupMenu", "1", "Site=https://x/");
  store.SetString("PopupMenu", "2", "---");
  store.SetString("PopupMenu", "3", "Login = cmd:login");
  // Key 4 is absent, so reading ends after 3 and this value is not reached.
  store.SetString("PopupMenu", "5", "Never=read");
  EXPECT_EQ(Read(), (std::vector<std::string>{"1:Site>https://x/", "-", "3:Login>cmd:login"}));

  // A skipped value is not a gap: reading goes on to 3, which keeps its key number as id instead
  // of moving up to 2.
  store.SetString("PopupMenu", "2", "===");
  EXPECT_EQ(Read(), (std::vector<std::string>{"1:Site>https://x/", "3:Login>cmd:login"}));

  // With the key itself gone, 2 is a gap and the entry still stored under 3 is no longer reached.
  store.DeleteKey("PopupMenu", "2");
  EXPECT_EQ(Read(), std::vector<std::string>{"1:Site>https://x/"});

  // Started only now, so the message found below comes from the integer value and not from the
  // earlier reads.
  talvox::test::TraceCapture trace(2);
  store.SetInteger("PopupMenu", "2", 5);
  EXPECT_EQ(Read(), std::vector<std::string>{"1:Site>https://x/"});
  EXPECT_TRUE(trace.Contains("not text"));
}

TEST_F(PopupMenuStore, TenThousandEntriesAreReadInOrder) {
  // Written in one go as a settings file: writing them one by one would take minutes.
  std::string text = "[PopupMenu]\n";
  // Odd keys hold the entry "a=b" and even keys the separator "-", so the list starts with an
  // entry and ends, at 10000, with a separator.
  for (int n = 1; n <= 10000; ++n)
    text += std::to_string(n) + (n % 2 ? "=a=b\n" : "=-\n");
  const std::string file = hive.Path() + "/many.ini";
  ASSERT_TRUE(WriteText(file, text));
  const auto lines = ReadPopupMenu(PConfig(file, "PopupMenu"));
  // Must stop the test when the list is empty, since front() and back() need an element.
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.front().command.str(), "b");
  EXPECT_EQ(lines.back().id, 10000u);
  EXPECT_EQ(lines.back().kind, PopupMenuLine::Separator);
}

// A folder first on PATH with a stand-in for the desktop's opener that writes down what it got.
class FakeOpener : public ::testing::Test {
protected:
  void SetUp() override {
    // The script writes the argument count and the first argument to a temporary name and then
    // renames it, so a reader finds the whole file or none. Its last command sets the exit status:
    // 1 for the text "fail", otherwise 0.
    ASSERT_TRUE(WriteText(dir.Path() + "/xdg-open",
                          "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + dir.Path() +
                              "/opened.tmp\"\nmv \"" + dir.Path() + "/opened.tmp\" \"" +
                              dir.Path() + "/opened\"\n[ \"$1\" != fail ]\n"));
    ASSERT_EQ(chmod((dir.Path() + "/xdg-open").c_str(), 0755), 0);
  }
  TempDir dir{"opener"};
  // Declared after the folder and before the variable that uses it. The old PATH stays behind the
  // folder so that the script can still find mv.
  std::string path = dir.Path() + ":" + (getenv("PATH") ? getenv("PATH") : "");
  talvox::test::ScopedEnv env{"PATH", path.c_str()};
};

TEST_F(FakeOpener, TheOpenerGetsTheTextAsItsOneArgumentOnAThreadOfItsOwn) {
  std::atomic<int> outcome{-1};
  std::atomic<int> detail{-1};
  auto done = [&](const OpenerResult& r) {
    // Stored before the outcome, because the test waits on the outcome and reads the detail right
    // after it.
    detail = r.detail;
    outcome = r.outcome;
  };
  // A shell would split this text at the blank and the semicolon and run the touch; the count of 1
  // and the missing file show that none saw it.
  const std::string text = "https://example.org/a b;$(touch " + dir.Path() + "/pwned)";
  ASSERT_TRUE(OpenUrlAsync(text, done));
  ASSERT_TRUE(WaitUntil([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, OpenerResult::Opened);
  EXPECT_EQ(ReadText(dir.Path() + "/opened"), "1\n" + text + "\n");
  EXPECT_FALSE(std::ifstream(dir.Path() + "/pwned").good());

  // Without this reset the next wait would end at once on the result of the first call.
  outcome = -1;
  ASSERT_TRUE(OpenUrlAsync("fail", done));
  ASSERT_TRUE(WaitUntil([&] { return outcome != -1; }));
  EXPECT_EQ(outcome, OpenerResult::Failed);
  // The detail of a failed opener is its exit status, here the 1 from the script's last test.
  EXPECT_EQ(detail, 1);
}

// Refused texts are answered at once, on the caller's thread.
TEST_F(FakeOpener, TextsTheOpenerWouldMisreadAreRefused) {
  for (const char* text : {"", "--help", "-x"}) {
    // A plain int is enough, as the callback has run by the time the call returns.
    int outcome = -1;
    EXPECT_FALSE(OpenUrlAsync(text, [&](const OpenerResult& r) { outcome = r.outcome; })) << text;
    EXPECT_EQ(outcome, OpenerResult::Refused) << text;
  }
}

class Programs : public ::testing::Test {
protected:
  static void SetUpTestSuite() { talvox::test::TestApplication(); }
  TempDir dir{"exec"};
};

TEST_F(Programs, AProgramStartsInTheGivenFolderWithItsWordsAsArguments) {
  const std::string script = dir.Path() + "/tool";
  // Prints the working folder and then one argument per line. The rename at the end lets the wait
  // below take any non-empty file as complete.
  ASSERT_TRUE(WriteText(script, "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; } > \"" + dir.Path() +
                                    "/out.tmp\"\nmv \"" + dir.Path() + "/out.tmp\" \"" +
                                    dir.Path() + "/out\"\n"));
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  TempDir folder{"execdir"};
  // Quotes group words but nothing else is special: the line gives the three arguments "one", "two
  // words" and ";ls". The script path goes in unquoted, so it must not contain blanks.
  ASSERT_TRUE(StartDetachedProgram(script + " one \"two words\" ;ls", folder.Path()));
  ASSERT_TRUE(WaitUntil([&] { return !ReadText(dir.Path() + "/out").empty(); }));
  char real[PATH_MAX];
  // The script may print the folder with symbolic links resolved, so the expected path is resolved
  // too.
  ASSERT_NE(realpath(folder.Path().c_str(), real), nullptr);
  EXPECT_EQ(ReadText(dir.Path() + "/out"), std::string(real) + "\none\ntwo words\n;ls\n");
}

TEST_F(Programs, NothingRunsForAnEmptyLineAMissingProgramOrUnbalancedQuotes) {
  talvox::test::TraceCapture trace(2);
  EXPECT_FALSE(StartDetachedProgram("", dir.Path()));
  EXPECT_FALSE(StartDetachedProgram("   ", dir.Path()));
  EXPECT_FALSE(StartDetachedProgram(dir.Path() + "/missing --x", dir.Path()));
  // The quote is never closed; had the line been run all the same, the file "made" would show it.
  EXPECT_FALSE(StartDetachedProgram("touch \"" + dir.Path() + "/made", dir.Path()));
  EXPECT_FALSE(std::ifstream(dir.Path() + "/made").good());
  // One trace line for each of the four refusals, so a further message with this prefix on any of
  // these paths changes the count.
  EXPECT_EQ(trace.Count("Main\t"), 4u);
}

}  // namespace
