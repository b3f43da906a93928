// The user's settings file as people leave it after editing it by hand: the program reads what
// they write (another file's header appended, a section again, blank lines, Windows line ends, a
// byte order mark, no line end at the end; a value given twice counts as the later one). A file
// it truly cannot read is set aside unchanged and the window says so at start: which file, where
// its copy went, the line and what is wrong there; the trace says it too, although the file was
// read before the trace was open.
#include <gtest/gtest.h>

#include <string>

#include "engine/settings.h"
#include "gui/support/dialog_fixture.h"
#include "support/trace_capture.h"

namespace {

using talvox::test::ReadText;
using talvox::test::TraceCapture;
using talvox::test::WriteText;

const std::string kHeader = "Windows Registry Editor Version 5.00";
const std::string kSip = "[HKEY_CURRENT_USER\\SOFTWARE\\Talvox\\Corrib\\CurrentVersion\\SIP]";
const std::string kMain = "[HKEY_CURRENT_USER\\SOFTWARE\\Talvox\\Corrib\\CurrentVersion\\Main]";

struct FileCase {
  const char* name;
  std::string text;
  const char* registrar;  // what the program reads; null: the file is set aside
  const char* fault;      // when set aside: what the notice says of the line
};

class SettingsFile : public talvox::test::DialogFixture,
                     public ::testing::WithParamInterface<FileCase> {};

TEST_P(SettingsFile, IsReadWholeOrSetAsideWithANotice) {
  const FileCase& c = GetParam();
  const std::string user = hive.File("user.reg");
  ASSERT_TRUE(WriteText(user, c.text));
  // The file is read before the trace is open, as the program reads it to open its trace.
  const PString registrar = Settings::Instance()->GetSIPRegistrarAddress();
  TraceCapture trace(3);
  Start(false);

  if (c.registrar != nullptr) {
    EXPECT_EQ(registrar.str(), c.registrar);
    EXPECT_EQ(Settings::Instance()->GetLogin().str(), "alice");
    EXPECT_EQ(std::count(log.begin(), log.end(), "ShowNotice"), 0) << prompts.lastText;
    EXPECT_EQ(std::count(log.begin(), log.end(), "AskLogin"), 0);
    EXPECT_TRUE(hive.Find("user.reg.corrupt-").empty());
    return;
  }
  // Set aside as it was; the program goes on without it, so the login is asked for.
  EXPECT_EQ(registrar.str(), "");
  const auto aside = hive.Find("user.reg.corrupt-");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(ReadText(hive.File(aside[0])), c.text);
  EXPECT_EQ(std::count(log.begin(), log.end(), "AskLogin"), 1);
  ASSERT_EQ(std::count(log.begin(), log.end(), "ShowNotice"), 1);
  const std::string notice = prompts.lastText.str();
  for (const std::string& part : {user, hive.File(aside[0]), std::string(c.fault)}) {
    EXPECT_NE(notice.find(part), std::string::npos) << part << "\nin: " << notice;
    EXPECT_NE(trace.Text().find(part), std::string::npos) << part << "\nin: " << trace.Text();
  }
}

// A file as the program writes it, with a section and a value the user adds after it.
std::string Written(const std::string& eol = "\n") {
  return kHeader + eol + eol + kSip + eol + "\"SipRegistrarLogin\"=\"alice\"" + eol + eol + kMain +
         eol + "\"WindowTop\"=dword:00000064" + eol;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SettingsFile,
    ::testing::Values(
        FileCase{"HeaderAgainFurtherDown",
                 Written() + "\n" + kHeader + "\n\n" + kSip +
                     "\n\"SIPRegistrarAddress\"=\"sip.example.net:5060\"\n",
                 "sip.example.net:5060", nullptr},
        FileCase{"SectionRepeatedValueTwiceLaterHolds",
                 Written() + kSip + "\n\"SIPRegistrarAddress\"=\"first:5060\"\n" + kMain + "\n" +
                     kSip + "\n\"SIPRegistrarAddress\"=\"second:5060\"\n",
                 "second:5060", nullptr},
        FileCase{"BlankLinesAndWindowsLineEnds",
                 Written("\r\n") + "\r\n\r\n  \r\n" + kSip +
                     "\r\n\r\n\"SIPRegistrarAddress\"=\"crlf:5060\"\r\n\r\n",
                 "crlf:5060", nullptr},
        FileCase{"ByteOrderMarksAndNoLastLineEnd",
                 "\xEF\xBB\xBF" + Written() + "\xEF\xBB\xBF" + kHeader + "\n" + kSip +
                     "\n\"SIPRegistrarAddress\"=\"marked:5060\"",
                 "marked:5060", nullptr},
        FileCase{"AQuoteLeftOpen",
                 Written() + kSip + "\n\"SIPRegistrarAddress\"=\"sip.example.net:5060\n", nullptr,
                 "line 9: the value is not one quoted text"},
        FileCase{"AValueWithoutQuotes",
                 Written() + kSip + "\nSIPRegistrarAddress=sip.example.net:5060\n", nullptr,
                 "line 9: the line is neither a [key] line nor a \"name\"=value line"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
