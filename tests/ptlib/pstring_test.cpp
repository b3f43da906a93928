/*
 * Pins down the behaviour of PString, PCaselessString and the string collections, mostly through
 * tables of inputs and expected results. Much of it concerns edges: offsets and lengths outside
 * the text, empty search strings, numbers that overflow and reads past the end of a collection.
 * Such input yields a clamped, empty or P_MAX_INDEX result rather than a failure. The number test
 * changes the process's locales for a while and must put them back, because later tests in the
 * same process share them.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <compare>
#include <locale>
#include <sstream>
#include <unordered_map>

#include "ptlib/pstring.h"

namespace {

// Indexes count from the start of the text, not from the offset: "bc" in "abcabc" from offset 2 is
// found at 4. A negative offset acts as 0, an offset past the end finds nothing, and an empty
// needle never matches.
TEST(PStringTest, SearchingReportsMaxIndexWhenNotFound) {
  struct Case {
    const char* text;
    const char* needle;
    PINDEX offset;
    PINDEX find;
  } cases[] = {
      {"", "a", 0, P_MAX_INDEX},        {"abc", "", 0, P_MAX_INDEX},
      {"abcabc", "bc", 0, 1},           {"abcabc", "bc", 2, 4},
      {"abcabc", "bc", 5, P_MAX_INDEX}, {"abcabc", "bc", 100, P_MAX_INDEX},
      {"abcabc", "bc", -3, 1},          {"abc", "abcd", 0, P_MAX_INDEX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    EXPECT_EQ(PString(c.text).Find(c.needle, c.offset), c.find);
  }
  EXPECT_EQ(PString("abc").Find('z'), P_MAX_INDEX);
  EXPECT_EQ(PString("a;b,c").FindOneOf(",;"), 1);
  EXPECT_EQ(PString("a;b,c").FindOneOf(",;", 2), 3);
  EXPECT_EQ(PString("abc").FindOneOf(""), P_MAX_INDEX);
  // FindSpan is the reverse of FindOneOf: it gives the first character that is not in the set, so
  // a text made up wholly of the set has none.
  EXPECT_EQ(PString("  x").FindSpan(" "), 2);
  EXPECT_EQ(PString("   ").FindSpan(" "), P_MAX_INDEX);
  EXPECT_EQ(PString("a.b.c").FindLast('.'), 3);
  EXPECT_EQ(PString("a.b.c").FindLast("."), 3);
  EXPECT_EQ(PString("").FindLast('.'), P_MAX_INDEX);
}

TEST(PStringTest, SubStringsClampToTheText) {
  PString s("Hello");
  EXPECT_EQ(s.Left(0), "");
  EXPECT_EQ(s.Left(-1), "");
  EXPECT_EQ(s.Left(3), "Hel");
  EXPECT_EQ(s.Left(99), "Hello");
  EXPECT_EQ(s.Right(2), "lo");
  EXPECT_EQ(s.Right(99), "Hello");
  EXPECT_EQ(s.Mid(1, 3), "ell");
  EXPECT_EQ(s.Mid(1), "ello");
  EXPECT_EQ(s.Mid(5), "");
  EXPECT_EQ(s.Mid(99, 2), "");
  // The call operator takes first and last index, both included, whereas Mid takes a start and a
  // length: (1, 2) gives "el", Mid(1, 3) gives "ell".
  EXPECT_EQ(s(1, 2), "el");
  EXPECT_EQ(s(3, P_MAX_INDEX), "lo");
  EXPECT_EQ(PString("").Mid(0), "");
  EXPECT_EQ(s[0], 'H');
  // Indexing must work with an unsigned size_t as well as a signed int; outside the text it reads
  // as a NUL.
  EXPECT_EQ(s[size_t(4)], 'o');
  EXPECT_EQ(s[99], '\0');
  EXPECT_EQ(s[-1], '\0');
}

// With onePer TRUE each separator divides two words, so ",a," has an empty word on either side of
// "a". With FALSE a run of separators counts as one and those at the ends vanish. Empty text has
// no words in either mode.
TEST(PStringTest, TokeniseKeepsOrDropsEmptyWords) {
  struct Case {
    const char* text;
    const char* seps;
    BOOL onePer;
    std::vector<std::string> words;
  } cases[] = {
      {"", ",", TRUE, {}},
      {"a", ",", TRUE, {"a"}},
      {"a,,b", ",", TRUE, {"a", "", "b"}},
      {",a,", ",", TRUE, {"", "a", ""}},
      {"a,,b", ",", FALSE, {"a", "b"}},
      {",,a, ;b,,", ", ;", FALSE, {"a", "b"}},
      {",,,", ",", FALSE, {}},
      {"x|y", "|", TRUE, {"x", "y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PStringArray words = PString(c.text).Tokenise(c.seps, c.onePer);
    // The size has to be checked first: indexing a non-const PStringArray past its end grows it
    // with empty strings, so a missing word could pass for an expected empty one.
    ASSERT_EQ(words.GetSize(), PINDEX(c.words.size()));
    for (size_t i = 0; i < c.words.size(); ++i)
      EXPECT_EQ(words[PINDEX(i)], c.words[i].c_str());
  }
}

TEST(PStringTest, LinesSplitAtAnyLineEnd) {
  // "\r\n" is one line end, not two, so the two pairs after "d" leave exactly one empty line
  // between "d" and "e".
  PStringArray lines = PString("a\r\nb\nc\rd\r\n\r\ne").Lines();
  std::vector<std::string> expected = {"a", "b", "c", "d", "", "e"};
  ASSERT_EQ(lines.GetSize(), PINDEX(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(lines[PINDEX(i)], expected[i].c_str());
  EXPECT_EQ(PString("").Lines().GetSize(), 0);
}

// The offset limits where the search begins but keeps the text before it: "aaa" from offset 1
// becomes "abb". An empty search string changes nothing.
TEST(PStringTest, ModificationAndReplace) {
  struct Case {
    const char* text;
    const char* find;
    const char* repl;
    BOOL all;
    PINDEX offset;
    const char* result;
  } cases[] = {
      {"aaa", "a", "b", FALSE, 0, "baa"},
      {"aaa", "a", "b", TRUE, 0, "bbb"},
      {"aaa", "a", "b", TRUE, 1, "abb"},
      {"aaa", "a", "aa", TRUE, 0, "aaaaaa"},  // replacement text is not rescanned
      {"abc", "", "x", TRUE, 0, "abc"},
      {"abc", "z", "x", TRUE, 0, "abc"},
      {"{A}{A}", "{A}", "", TRUE, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PString s(c.text);
    s.Replace(c.find, c.repl, c.all, c.offset);
    EXPECT_EQ(s, c.result);
  }
  // Delete alters d itself, so each call starts from the last result: "abcdef" loses "bc", a start
  // past the end removes nothing, and a count of 99 from index 2 is cut to the two characters
  // left.
  PString d("abcdef");
  EXPECT_EQ(d.Delete(1, 2), "adef");
  EXPECT_EQ(d.Delete(10, 2), "adef");
  EXPECT_EQ(d.Delete(2, 99), "ad");
  EXPECT_EQ(PString(" \t x y \r\n").Trim(), "x y");
  EXPECT_EQ(PString("   ").Trim(), "");
  EXPECT_EQ(PString("MiXeD").ToLower(), "mixed");
  EXPECT_EQ(PString("MiXeD").ToUpper(), "MIXED");
}

// Parsing skips leading blanks, takes a sign and stops at the first character that is no digit of
// the base. A "0x" prefix counts only in base 16; in base 10 "0x1F" stops after the zero. Values
// too large for a long stick at its limits.
TEST(PStringTest, NumbersIgnoreGarbageAndProcessLocale) {
  struct IntCase {
    const char* text;
    unsigned base;
    long value;
  } ints[] = {
      {"", 10, 0},
      {"42", 10, 42},
      {"  -17x", 10, -17},
      {"+5", 10, 5},
      {"ff", 16, 255},
      {"FF", 16, 255},
      {"0x1F", 16, 31},
      {"0x", 16, 0},
      {"0x1F", 10, 0},
      {"z", 10, 0},
      {"99999999999999999999", 10, LONG_MAX},
      {"-99999999999999999999", 10, LONG_MIN},
      {"101", 2, 5},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PString(c.text).AsInteger(c.base), c.value);
  }
  // A negative number gives 0 here instead of wrapping round to a huge unsigned value.
  EXPECT_EQ(PString("-1").AsUnsigned(), 0u);
  EXPECT_EQ(PString("4294967295").AsUnsigned(), 4294967295ul);

  // "3,5" must give 3 and "1.5" must give 1.5 under a locale whose decimal point is a comma; a
  // parser that followed the locale would give 3.5 and 1.
  struct RealCase {
    const char* text;
    double value;
  } reals[] = {{"", 0}, {"1.5", 1.5}, {" -0.25", -0.25}, {"+2e3", 2000}, {"3,5", 3}, {"abc", 0}};
  // A decimal-comma process locale: the C++ global locale always, the C locale when installed.
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  const char* saved = std::setlocale(LC_NUMERIC, nullptr);
  // Copied at once, because the text returned by setlocale may be overwritten by the next call to
  // it.
  std::string savedLocale = saved != nullptr ? saved : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr)
    std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  // The new locale owns the CommaPunct facet and deletes it with its last copy.
  std::locale savedGlobal =
      std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  for (const auto& c : reals) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(PString(c.text).AsReal(), c.value);
  }
  // The C++ locale goes back first: installing a named one also sets the whole C locale, which
  // would undo the LC_NUMERIC setting restored after it.
  std::locale::global(savedGlobal);
  std::setlocale(LC_NUMERIC, savedLocale.c_str());

  EXPECT_EQ(PString(PString::Unsigned, 255u, 16), "FF");
  EXPECT_EQ(PString(PString::Signed, -10, 10), "-10");
  EXPECT_EQ(PString(PString::Decimal, 2.5, 2), "2.50");
  EXPECT_EQ(PString(5060), "5060");
}

TEST(PStringTest, ComparisonAndCaseless) {
  EXPECT_TRUE(PString("abc") == "abc");
  EXPECT_TRUE("abc" == PString("abc"));
  EXPECT_TRUE(PString("abc") != PString("ABC"));
  // Here *= is a comparison that ignores case, not an assignment.
  EXPECT_TRUE(PString("abc") *= "ABC");
  EXPECT_TRUE(PString("a") < PString("b"));
  EXPECT_EQ(PString("abc").Compare(PString("abd")), PObject::LessThan);
  // Without a count the whole text is compared and the longer one is greater; a count of 4 looks
  // at "SIP/" alone. The last argument is where to start, so 3 characters from index 2 of "xxSIP"
  // match.
  EXPECT_EQ(PString("SIP/2.0 200").NumCompare("SIP/"), PObject::GreaterThan);
  EXPECT_EQ(PString("SIP/2.0 200").NumCompare("SIP/", 4), PObject::EqualTo);
  EXPECT_EQ(PString("xxSIP").NumCompare("SIP", 3, 2), PObject::EqualTo);

  PCaselessString c("Content-Length");
  EXPECT_TRUE(c == "content-length");
  // One caseless operand is enough, even on the right of a plain PString.
  EXPECT_TRUE(PString("CONTENT-LENGTH") == c);
  EXPECT_EQ(c.Find("LENGTH"), 8);
  // Keys that compare equal must hash alike, or an unordered container would miss a header spelt
  // in another case.
  EXPECT_EQ(std::hash<PCaselessString>()(c),
            std::hash<PCaselessString>()(PCaselessString("CONTENT-length")));

  std::map<PCaselessString, int> m;
  m[PCaselessString("Via")] = 1;
  EXPECT_EQ(m.count(PCaselessString("VIA")), 1u);
  std::unordered_map<PString, int> u;
  u[PString("a")] = 2;
  EXPECT_EQ(u[PString("a")], 2);
}

// Pairs and tuples order through <=>: by the strings' text, never by where they are stored.
TEST(PStringTest, PairsOrderByText) {
  std::vector<std::string> texts = {"b", "a", "c"};
  std::vector<PString> strings;
  for (const auto& t : texts)
    strings.emplace_back(t.c_str());
  // Short texts live inside the map's nodes, allocated in insertion order ("b" first), so an
  // order by address would differ from the order by text.
  std::map<std::pair<PString, PString>, int> m;
  // The second member is the same in every key, so the first alone decides the order.
  for (size_t i = 0; i < strings.size(); ++i)
    m[{strings[i], PString("x")}] = int(i);
  std::vector<PString> order;
  for (const auto& [key, value] : m)
    order.push_back(key.first);
  EXPECT_EQ(order, (std::vector<PString>{"a", "b", "c"}));
  EXPECT_EQ(m.count({PString("a"), PString("x")}), 1u);
  // The first members settle it, although the second ones, 1 and 0, point the other way.
  EXPECT_TRUE(std::pair(PString("a"), 1) < std::pair(PString("b"), 0));
  EXPECT_TRUE(std::is_eq(PCaselessString("Via") <=> PCaselessString("VIA")));
}

TEST(PStringTest, ConcatenationFormattingAndStreams) {
  PString a("a");
  EXPECT_EQ(a + "b" + 'c', "abc");
  EXPECT_EQ("x" + a, "xa");
  // The & operator joins with a single space, but adds none if the left side already ends in one
  // or if either side is empty.
  EXPECT_EQ(PString("a") & "b", "a b");
  EXPECT_EQ(PString("a ") & "b", "a b");
  EXPECT_EQ(PString("") & "b", "b");
  EXPECT_EQ(PString("a") & "", "a");
  PString s;
  s += "x";
  s &= "y";
  EXPECT_EQ(s, "x y");
  EXPECT_EQ(psprintf("%s:%x", "SIP Transport", 0x1f), "SIP Transport:1f");
  std::string big(1000, 'q');
  // Output of this length must arrive whole, so formatting cannot rest on a small fixed buffer.
  EXPECT_EQ(psprintf("%s", big.c_str()).GetLength(), 1000);
  PString p;
  // Printf replaces the text while sprintf appends to it, hence "2" after two Printf calls and
  // "23" after the sprintf.
  p.Printf("%d", 1);
  p.Printf("%d", 2);
  EXPECT_EQ(p, "2");
  p.sprintf("%d", 3);
  EXPECT_EQ(p, "23");

  std::ostringstream out;
  out << PString("abc") << ' ' << PCaselessString("D");
  EXPECT_EQ(out.str(), "abc D");
  // Extraction reads a whole line, spaces included, and drops the line end along with a carriage
  // return before it.
  std::istringstream in("line one\r\nline two\n");
  PString l1, l2;
  in >> l1 >> l2;
  EXPECT_EQ(l1, "line one");
  EXPECT_EQ(l2, "line two");

  std::string std = PString("conv").str();
  EXPECT_EQ(std, "conv");
  // The pointer is read in a later statement, so the text behind Empty() must outlive the
  // expression that produced it.
  const char* cs = PString::Empty();
  EXPECT_STREQ(cs, "");
  EXPECT_TRUE(PString().IsEmpty());
  EXPECT_EQ(PString("abc").GetLength(), 3);
  // A std::string brings its own length, so the NUL in the middle is kept and counted.
  EXPECT_EQ(PString(std::string("x\0y", 3)).GetLength(), 3);
  EXPECT_EQ(PString("abc", 2), "ab");
  EXPECT_EQ(PString("abc", 100), "abc");  // stops at the end of the C string
}

TEST(PStringCollectionsTest, ArrayListAndDictionary) {
  PStringArray arr;
  // Writing through a non-const array grows it: index 2 gives size 3, with empty strings at 0 and
  // 1.
  arr[2] = "c";
  EXPECT_EQ(arr.GetSize(), 3);
  EXPECT_EQ(arr[0], "");
  // Through a const reference the same out-of-range index only reads as empty and leaves the size
  // at 3.
  const PStringArray& carr = arr;
  EXPECT_EQ(carr[10], "");
  EXPECT_EQ(arr.GetSize(), 3);
  EXPECT_EQ(arr.GetStringsIndex("c"), 2);
  EXPECT_EQ(arr.GetStringsIndex("zz"), P_MAX_INDEX);

  PStringList list;
  list.AppendString("one");
  list += "two";
  EXPECT_EQ(list.GetSize(), 2);
  // Removing the first entry moves "two" down to index 0; an index past the end is refused with
  // FALSE.
  EXPECT_TRUE(list.RemoveAt(0));
  EXPECT_FALSE(list.RemoveAt(5));
  EXPECT_EQ(list[0], "two");

  PStringToString dict;
  dict.SetAt("k", "v");
  EXPECT_TRUE(dict.Contains("k"));
  // The call operator falls back to the given default for a missing key, whereas GetAt returns a
  // null pointer, which tells an absent key from an empty value.
  EXPECT_EQ(dict("k"), "v");
  EXPECT_EQ(dict("missing", "dflt"), "dflt");
  EXPECT_EQ(dict.GetAt("missing"), nullptr);
  EXPECT_EQ(dict.GetKeyAt(0), "k");
  EXPECT_EQ(dict.GetKeyAt(7), "");
}

}  // namespace
