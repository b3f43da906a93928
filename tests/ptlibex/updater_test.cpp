// Reading the update reply and comparing versions (the network side is in the interop tests).
#include "ptlibex/updater.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

TEST(UpdateVersionTest, SplitVersionReadsEveryPart) {
  const struct {
    const char* text;
    std::vector<int> numbers;
  } cases[] = {
      {"2.4.476", {2, 4, 476}},
      {"1.2.", {1, 2}},  // a trailing separator adds nothing
      {".5", {0, 5}},
      {"1..2", {1, 0, 2}},
      {"2.4_7", {2, 4, 7}},
      {"3,1", {3, 1}},
      {"  1.2  ", {1, 2}},
      {"", {}},
      {"1.2beta3", {1, 2}},  // reading stops at the first other character
      {"1. 7", {1, 7}},      // leading blanks of a part are skipped
      {"99999999999999999999.1", {INT_MAX, 1}},
      {"-99999999999999999999.1", {INT_MIN, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitVersion(c.text).GetVector(), c.numbers);
  }
}

TEST(UpdateVersionTest, IsNewerVersionComparesNumberByNumber) {
  const struct {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"1.2", "1.3", true},
      {"1.2", "1.2", false},
      {"1.2.0", "1.2", false},  // a shorter form of the current one
      {"1.2.5", "1.2", false},
      {"1.2", "1.2.0.1", true},
      {"1.2", "1.2.0.0", false},
      {"1.9", "1.10", true},  // numbers, not text
      {"1.10", "1.9", false},
      {"2.4.476", "2.5", true},
      {"2.4.476", "2.4_477", true},
      {"2.4.476", "", false},
      {"", "0.0", false},
      {"", "0.1", true},
      {"2147483647", "99999999999", false},  // both saturate to the same number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " against " + c.current);
    EXPECT_EQ(PUpdater::IsNewerVersion(c.current, c.candidate), c.newer);
  }
}

TEST(UpdateReplyTest, ParseReplyFindsTheFirstReplyLine) {
  const struct {
    const char* name;
    std::string reply;
    bool found;
    const char* version;
    const char* address;
    const char* message;
  } cases[] = {
      {"three fields", "1.3|x|y", true, "1.3", "x", "y"},
      {"blanks trimmed", "  2.0 | https://e.example/d |  new  \r\n", true, "2.0",
       "https://e.example/d", "new"},
      {"version and address only", "1.3|x", true, "1.3", "x", ""},
      {"further fields ignored", "1.3|x|y|z", true, "1.3", "x", "y"},
      {"empty fields", "||", true, "", "", ""},
      {"HTML page",
       "<html><head><title>Update</title></head>\n<body><p>2.5.480|https://e.example/"
       "s.exe|Better</p></body></html>",
       true, "2.5.480", "https://e.example/s.exe", "Better"},
      {"tag across lines", "<div\nclass=\"v\">3.1|a|b</div>", true, "3.1", "a", "b"},
      {"word before the version skipped", "Version 2.0|a|b\n1.5|c|d", true, "1.5", "c", "d"},
      {"first qualifying line wins", "1.0|a|b\r1.1|c|d", true, "1.0", "a", "b"},
      {"only a version skipped", "1.3\n1.4|z", true, "1.4", "z", ""},
      {"unclosed tag ends the stripping", "<i>1.4|dl|go</i>\n<unclosed", true, "1.4", "dl", "go"},
      {"unclosed tag keeps its line", "<p>text\n<broken 3.0|d|m", false, "", "", ""},
      {"no reply line", "<html>Not found</html>", false, "", "", ""},
      {"empty", "", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PUpdater updater;
    ASSERT_TRUE(updater.ParseReply("9.9|before|earlier"));
    EXPECT_EQ(bool(updater.ParseReply(c.reply)), c.found);
    if (c.found) {
      EXPECT_EQ(updater.GetNewVersion(), c.version);
      EXPECT_EQ(updater.GetDownloadAddress(), c.address);
      EXPECT_EQ(updater.GetMessage(), c.message);
    } else {  // the texts of the earlier reply stay
      EXPECT_EQ(updater.GetNewVersion(), "9.9");
      EXPECT_EQ(updater.GetDownloadAddress(), "before");
      EXPECT_EQ(updater.GetMessage(), "earlier");
    }
    EXPECT_FALSE(updater.GetResult());  // only a whole check sets it
  }
}

TEST(UpdateReplyTest, HostileRepliesParseWithinTheText) {
  const std::string megabyte(1024 * 1024, '|');
  const struct {
    const char* name;
    std::string reply;
    bool found;
  } cases[] = {
      {"NUL bytes", std::string("1.0\0|a\0|b", 9), false},
      {"NUL after the fields", std::string("1.0|a|b\0c", 9), true},
      {"no line end", std::string(100000, '7') + "|x", true},
      {"a megabyte of separators", megabyte, true},
      {"a megabyte of open tags", std::string(1024 * 1024, '<'), false},
      {"a megabyte of tags", std::string(512 * 1024, '<') + std::string(512 * 1024, '>'), false},
      {"huge number", "123456789012345678901234567890|x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PUpdater updater;
    EXPECT_EQ(bool(updater.ParseReply(c.reply)), c.found);
    if (c.found) {
      EXPECT_FALSE(PUpdater::IsNewerVersion(updater.GetNewVersion(), updater.GetNewVersion()));
    }
  }
}

TEST(UpdateReplyTest, StripMarkupTagsTellsWhetherItRemovedAny) {
  PString text = "a<b>c<d\ne>f<g";
  EXPECT_TRUE(StripMarkupTags(text));
  EXPECT_EQ(text, "acf<g");
  PString plain = "1.0|a|b";
  EXPECT_FALSE(StripMarkupTags(plain));
  EXPECT_EQ(plain, "1.0|a|b");
}

TEST(UpdateReplyTest, OnlyHttpsDownloadAddressesAreSafe) {
  const struct {
    std::string address;
    bool safe;
  } cases[] = {
      {"https://www.example.com/download/setup.exe", true},
      {"HTTPS://dl.example:8443/a?b=c#d", true},
      {"https://user@dl.example/x", true},
      {"https://dl.example/%E2%82%AC", true},
      {"http://www.example.com/setup.exe", false},
      {"file:///usr/bin/xterm", false},
      {"/usr/bin/xterm", false},
      {"xterm -e sh", false},
      {"javascript:alert(1)", false},
      {"https://dl.example/setup exe", false},
      {" https://dl.example/", false},
      {"https://dl.example/\tx", false},
      {std::string("https://dl.example/\x7f", 20), false},
      {"https://dl.example/\nfile:///x", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https:dl.example", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(IsSafeDownloadAddress(c.address), c.safe);
  }
}

}  // namespace
