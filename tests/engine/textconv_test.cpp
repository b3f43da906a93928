#include "engine/textconv.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* what;
  std::u16string in;
  std::string out;
};

TEST(CStringToPString, ConvertsUtf16ToUtf8OfAnyLength) {
  const Case cases[] = {
      {"empty", u"", ""},
      {"ASCII", u"SIP registrar", "SIP registrar"},
      {"Latin-1", u"Gr\u00fc\u00dfe",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},
      // Three UTF-8 bytes per unit: a buffer of two bytes per unit would cut this short.
      {"CJK", u"\u96fb\u8a71\u756a\u53f7", "\xe9\x9b\xbb\xe8\xa9\xb1\xe7\x95\xaa\xe5\x8f\xb7"},
      {"surrogate pair", u"\U0001F4DE", "\xf0\x9f\x93\x9e"},
      {"lone high surrogate", std::u16string(1, char16_t(0xD83D)) + u"x", "\xef\xbf\xbdx"},
      {"lone low surrogate", std::u16string(1, char16_t(0xDCDE)), "\xef\xbf\xbd"},
      {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)},
       "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CStringToPString(c.in).str(), c.out) << c.what;
}

TEST(CStringToPString, LongCjkTextIsConvertedWhole) {
  std::u16string text(5000, char16_t(0x4E2D));
  PString converted = CStringToPString(text);
  EXPECT_EQ(converted.GetLength(), 15000);
}

TEST(CStringToPString, NullAndOversizedTextsGiveEmpty) {
  EXPECT_TRUE(CStringToPString(nullptr, 5).IsEmpty());
  const char16_t one[] = u"a";
  EXPECT_TRUE(CStringToPString(one, std::size_t(1) << 30).IsEmpty());
}

}  // namespace
