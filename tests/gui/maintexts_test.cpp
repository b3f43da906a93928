/*
 * Checks the texts the main window shows during and between calls: call duration, balance, the
 * call time line with its credit part, and the status line. The functions under test take their
 * figures and formats as arguments and return the text, so the tests are mostly tables of inputs
 * and expected strings. The rows dwell on the edges: rounding, separators, figures that are
 * missing, negative or not a number, and values too large for an integer.
 */
#include "gui/main/maintexts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ptlibex/singleton.h"

namespace {

TEST(FormatCallDurationTest, MinutesSecondsAndHours) {
  // Milliseconds are cut, not rounded: 59999 is still 0:59. Hours stand before a blank and the
  // minutes after them are not padded: 3903000 ms is 1 h 5 min 3 s, shown as "1 5:03". The last
  // row multiplies as PInt64 because the product, 1.8e13, does not fit an int.
  struct Case {
    PInt64 ms;
    const char* shown;
  } cases[] = {
      {0, "0:00"},
      {999, "0:00"},
      {59999, "0:59"},
      {61000, "1:01"},
      {3599999, "59:59"},
      {3600000, "1 0:00"},
      {3903000, "1 5:03"},
      {90061000, "25 1:01"},
      {-5000, "0:00"},
      // Beyond 32 bits of milliseconds the hours still count on.
      {PInt64(5000000) * 3600000, "5000000 0:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatCallDuration(PTimeInterval(c.ms)), c.shown) << c.ms;
}

TEST(FormatBalanceTest, DefaultStyleAndFallBacks) {
  // Digits beyond the precision are cut, so 1.999 gives 1.99, yet 4.35 must not lose its last
  // digit to its binary form. Precisions from 0 to 7 are valid. The group is one character, which
  // may take several bytes in UTF-8; an empty one turns grouping off. The literals with \x99 are
  // split because the digits after it would be read as part of the hex escape.
  struct Case {
    double value;
    int precision;
    const char* group;
    const char* point;
    const char* shown;
  } cases[] = {
      {1234567.891, 2, " ", ".", "1 234 567.89"},
      {1001, 2, " ", ".", "1 001.00"},
      {0, 2, " ", ".", "0.00"},
      {-1234.5, 2, " ", ".", "-1 234.50"},
      {-0.5, 2, " ", ".", "-0.50"},
      {1.999, 2, " ", ".", "1.99"},
      {1234567.891, 0, " ", ".", "1 234 567"},
      {1234567.891, 2, "--", ".", "1 234 567.89"},  // two characters act as a blank
      {1234567.891, 2, "", ".", "1234567.89"},
      {1234567.891, 2, " ", "", "1 234 567.89"},  // an empty point acts as a full stop
      {1234567.891, 2, "\xe2\x80\x99", ",",
       "1\xe2\x80\x99"
       "234\xe2\x80\x99"
       "567,89"},
      {12.5, 8, " ", ".", "12.50"},  // precision out of range is 2
      {12.5, -1, " ", ".", "12.50"},
      {0.1234567, 7, " ", ".", "0.1234567"},
      {1000000, 2, " ", ".", "1 000 000.00"},
      // Truncating |f x 10^p| would show 4.34 and 0.28 (binary fractions lie below them).
      {4.35, 2, " ", ".", "4.35"},
      {0.29, 2, " ", ".", "0.29"},
      {-4.35, 2, " ", ".", "-4.35"},
      {1e-7, 2, " ", ".", "0.00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatBalance(c.value, BalanceStyle{c.precision, c.group, c.point}), c.shown)
        << c.value << " p=" << c.precision << " group='" << c.group << "'";
}

// Values from outside: nothing overflows an integer conversion.
TEST(FormatBalanceTest, OutsideNumbersAreClamped) {
  const BalanceStyle style;
  EXPECT_EQ(FormatBalance(std::nan(""), style), "0.00");
  // The whole part stops at 2^63 - 1, with a zero fraction; converting a larger double to a 64-bit
  // integer would be undefined. The sign is kept.
  EXPECT_EQ(FormatBalance(1e300, style), "9 223 372 036 854 775 807.00");
  EXPECT_EQ(FormatBalance(-1e300, style), "-9 223 372 036 854 775 807.00");
  EXPECT_EQ(FormatBalance(std::numeric_limits<double>::infinity(), style),
            "9 223 372 036 854 775 807.00");
  EXPECT_EQ(FormatBalance(std::numeric_limits<double>::denorm_min(), BalanceStyle{7, " ", "."}),
            "0.0000000");
  // Above 2^31 the whole part keeps its digits.
  EXPECT_EQ(FormatBalance(4294967296.25, style), "4 294 967 296.25");
}

CallTimeFormats Formats(bool creditWanted) {
  // The credit format holds the six credit placeholders, so one expected string checks them
  // together: three as times, then the same three as minutes.
  return {"Call time: {CALL-TIME} ({CALL-TIME-MINS}) {REMOTE-PARTY}",
          "{CREDIT-TIME}|{CREDIT-TIME-REMAINING}|{CREDIT-TIME-TOTAL}|{CREDIT-TIME-MINS}|"
          "{CREDIT-TIME-REMAINING-MINS}|{CREDIT-TIME-TOTAL-MINS}",
          creditWanted};
}

TEST(CallTimeLineTest, FirstThreeSecondsShowNothing) {
  EXPECT_FALSE(BuildCallTimeLine(2000, "555", Formats(false), {}));
  // The limit itself still shows nothing; 3001 ms is the first to give a line. The minutes are
  // rounded up: 60000 ms is 1, 61000 ms is 2.
  EXPECT_FALSE(BuildCallTimeLine(3000, "555", Formats(false), {}));
  EXPECT_EQ(BuildCallTimeLine(3001, "555", Formats(false), {}), "Call time: 0:03 (1) 555");
  EXPECT_EQ(BuildCallTimeLine(60000, "555", Formats(false), {}), "Call time: 1:00 (1) 555");
  EXPECT_EQ(BuildCallTimeLine(61000, "555", Formats(false), {}), "Call time: 1:01 (2) 555");
}

TEST(CallTimeLineTest, CreditPart) {
  // Balance over rate gives minutes: 75 / 3.75 = 20:00 in total, less 65 s leaves 18:55, and
  // credit minutes are rounded down to 18. A rate of zero means a free call even when a credit
  // time is known. A zero balance shows N/A, but a negative or NaN one counts as no time left.
  // With the tiny rate the total stops at 2^63 - 1 ms, which is 2562047788015 h 12:55.
  struct Case {
    const char* what;
    PInt64 ms;
    CreditFigures figures;
    const char* credit;
  } cases[] = {
      {"computed from balance and rate",
       65000,
       {false, 0, 75.0, true, 3.75},
       "18:55|18:55|20:00|18|18|20"},
      {"a known credit time wins", 65000, {true, 600, 75.0, true, 3.75}, "8:55|8:55|10:00|8|8|10"},
      {"used up", 700000, {true, 600, 0, false, 0}, "0:00|0:00|10:00|0|0|10"},
      {"free call",
       65000,
       {true, 600, 75.0, true, 0.0},
       "FREE CALL|FREE CALL|FREE CALL|FREE CALL|FREE CALL|FREE CALL"},
      {"no balance", 65000, {false, 0, 0.0, true, 3.75}, "N/A|N/A|N/A|N/A|N/A|N/A"},
      {"no rate", 65000, {false, 0, 75.0, false, 0.0}, "N/A|N/A|N/A|N/A|N/A|N/A"},
      {"negative credit counts as none", 65000, {true, -600, 0, false, 0}, "0:00|0:00|0:00|0|0|0"},
      {"negative balance counts as none",
       65000,
       {false, 0, -75.0, true, 3.75},
       "0:00|0:00|0:00|0|0|0"},
      {"NaN balance", 65000, {false, 0, std::nan(""), true, 3.75}, "0:00|0:00|0:00|0|0|0"},
      {"NaN rate", 65000, {false, 0, 75.0, true, std::nan("")}, "0:00|0:00|0:00|0|0|0"},
      {"tiny rate",
       65000,
       {false, 0, 1e300, true, 1e-300},
       "2562047788015 11:50|2562047788015 11:50|2562047788015 12:55|153722867280911|"
       "153722867280911|153722867280912"},
  };
  for (const Case& c : cases) {
    auto line = BuildCallTimeLine(c.ms, "555", Formats(true), c.figures);
    ASSERT_TRUE(line) << c.what;
    // The same call without credit gives the first line, so a row fails on its credit part alone.
    // The rows are past the first three seconds, so there is a value to dereference.
    PString expected = *BuildCallTimeLine(c.ms, "555", Formats(false), c.figures);
    EXPECT_EQ(*line, expected + "\n" + c.credit) << c.what;
  }
}

class StatusLineTest : public ::testing::Test {
protected:
  void SetUp() override { SingletonBase::DeleteAll(); }
  void TearDown() override { SingletonBase::DeleteAll(); }
};

TEST_F(StatusLineTest, StatesAccountAndBalance) {
  StatusLineSettings plain;
  StatusLineSettings account = plain;
  account.displayAccount = true;
  account.login = "alice";
  StatusLineSettings zero = plain;
  zero.showZero = true;
  StatusLineSettings prefixed = plain;
  prefixed.balanceFormat = "Balance: {PREFIX}{BALANCE}";
  StatusLineSettings noFormat = plain;
  noFormat.balanceFormat = "";
  // Copied from account, so displayAccount stays on: an empty login must drop the brackets too.
  StatusLineSettings noLogin = account;
  noLogin.login = "";

  // State 0 reads as on-line when no registrar is used, and the unknown state 7 does so as well.
  // The balance follows only when on-line, and then only if it is known, its format is not empty
  // and it is not zero, unless showZero is set. The prefix brings its own blank, as in "EUR ".
  struct Case {
    int state;
    bool useRegistrar;
    bool known;
    double balance;
    const char* prefix;
    const StatusLineSettings& settings;
    const char* shown;
  } cases[] = {
      {1, true, true, 5, "", plain, "Registering..."},
      {2, true, true, 5, "", plain, "Unregistering..."},
      {0, true, true, 5, "", plain, "Off-line"},
      {0, false, false, 0, "", plain, "On-line"},
      {3, true, false, 5, "", plain, "On-line"},
      {3, true, true, 1234.5, "", plain, "On-line Balance: 1 234.50"},
      {3, true, true, 0.0, "", plain, "On-line"},
      {3, true, true, 0.0, "", zero, "On-line Balance: 0.00"},
      {3, true, true, 5, "", account, "On-line (alice) Balance: 5.00"},
      {3, true, true, 5, "", noLogin, "On-line Balance: 5.00"},
      {3, true, true, 5, "EUR ", prefixed, "On-line Balance: EUR 5.00"},
      {3, true, true, 5, "", prefixed, "On-line Balance: 5.00"},
      {3, true, true, 5, "", noFormat, "On-line"},
      {7, true, true, 5, "", plain, "On-line Balance: 5.00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UpdateStatusLine(c.state, c.useRegistrar, c.known, c.balance, c.prefix, c.settings),
              c.shown)
        << "state " << c.state << " balance " << c.balance;
}

}  // namespace
