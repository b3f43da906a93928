/*
 * Checks how SanitizeRemoteText makes text from the other side fit to show: control characters,
 * some direction controls and malformed UTF-8 become replacement characters, and overlong text
 * ends in an ellipsis. The limit counts characters, not bytes.
 */
#include "gui/remotetext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string R = "\xEF\xBF\xBD";  // the replacement character
const std::string E = "\xE2\x80\xA6";  // the ellipsis

TEST(RemoteTextTest, OneLineOfPlainCharacters) {
  // Malformed UTF-8 gives one replacement per byte: C0 AF gives two, the surrogate ED A0 80 three,
  // and F4 90 80 80, beyond U+10FFFF, four. With Keep, only the line feed survives; the carriage
  // return before it is still replaced.
  struct Case {
    std::string text;
    LineFeeds lineFeeds;
    std::string shown;
  } cases[] = {
      {"Alice <b>Bob</b> <a href=\"x\">", LineFeeds::Replace, "Alice <b>Bob</b> <a href=\"x\">"},
      {"555\r\n1234", LineFeeds::Replace, "555" + R + R + "1234"},
      {"555\r\n1234", LineFeeds::Keep, "555" + R + "\n1234"},
      {std::string("a\0b", 3), LineFeeds::Replace, "a" + R + "b"},
      {"\tx\x1b[31m\x7f", LineFeeds::Replace, R + "x" + R + "[31m" + R},
      {"\xC2\x85next line", LineFeeds::Replace, R + "next line"},               // C1 NEL
      {"evil\xE2\x80\xAEgpj.exe", LineFeeds::Replace, "evil" + R + "gpj.exe"},  // U+202E
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", LineFeeds::Replace, R + R + R},
      {"\xE2\x80\x8F"
       "kept",
       LineFeeds::Replace,
       "\xE2\x80\x8F"
       "kept"},  // a mark is harmless
      {"M\xC3\xBCller \xE9\x9B\xBB \xF0\x9F\x93\x9E", LineFeeds::Replace,
       "M\xC3\xBCller \xE9\x9B\xBB \xF0\x9F\x93\x9E"},
      {"bad \xC3 \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80", LineFeeds::Replace,
       "bad " + R + " " + R + R + " " + R + R + R + " " + R + R + R + R},
      {"", LineFeeds::Replace, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SanitizeRemoteText(c.text, 100, c.lineFeeds).str(), c.shown) << c.text;
}

TEST(RemoteTextTest, LongTextsElideByCharacters) {
  // The ellipsis counts towards the limit: 39 digits and the ellipsis make 40.
  EXPECT_EQ(SanitizeRemoteText(std::string(10000, '5'), 40).str(), std::string(39, '5') + E);
  EXPECT_EQ(SanitizeRemoteText(std::string(40, '5'), 40).str(), std::string(40, '5'));
  EXPECT_EQ(SanitizeRemoteText(std::string(41, '5'), 40).str(), std::string(39, '5') + E);
  std::string umlauts;
  for (int i = 0; i < 10; ++i)
    umlauts += "\xC3\xBC";
  // Each umlaut takes two bytes, yet three fit beside the ellipsis under a limit of 4.
  EXPECT_EQ(SanitizeRemoteText(umlauts, 4).str(), "\xC3\xBC\xC3\xBC\xC3\xBC" + E);
  EXPECT_EQ(SanitizeRemoteText("\r\r\r\r\r", 3).str(), R + R + E);
  // Even a limit of 0 yields the ellipsis.
  EXPECT_EQ(SanitizeRemoteText("abc", 0).str(), E);
}

}  // namespace
