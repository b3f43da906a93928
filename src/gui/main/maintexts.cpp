/*
 * Turns durations, money figures and registration state into the strings the main window shows.
 * Numbers pass through small helpers that clamp, split and pad them. The public builders then take
 * a format text and replace its placeholders one after another, so the order of the replacements
 * matters wherever an inserted value could itself look like a placeholder. The two FromSettings
 * functions copy the stored settings into plain structs and keep the struct defaults when there is
 * no Settings instance. The formatting functions below them work from their arguments, apart from
 * the translator.
 */
#include "gui/main/maintexts.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/utf8.h"

using dialogtext::Translate;

namespace {

constexpr PInt64 kHourMs = 3600000;

// A double turned toward zero into a 64-bit integer: NaN is 0, everything beyond the range is
// the nearest end of it.
PInt64 ClampToInt64(double x) {
  if (std::isnan(x))
    return 0;
  constexpr double kLimit = 9223372036854774784.0;  // the largest double below 2^63
  if (x >= kLimit)
    return std::numeric_limits<PInt64>::max();
  // The lower end is -max and not the type's minimum, so a caller can negate the result without
  // overflow; FormatBalance does.
  if (x <= -kLimit)
    return -std::numeric_limits<PInt64>::max();
  return PInt64(std::trunc(x));
}

// Expects r below 1000 and keeps leading zeros: 7 gives "007", which a group inside a larger
// number needs.
std::string ThreeDigits(uint64_t r) {
  char buf[4] = {char('0' + r / 100), char('0' + r / 10 % 10), char('0' + r % 10), 0};
  return buf;
}

// The digits after the decimal point of x's shortest decimal form, without a limit on their
// number ("" for a whole number).
std::string FractionDigits(double x) {
  // The longest fixed form of a double (a subnormal) has a little over 1100 characters.
  char buf[1200];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), std::fabs(x), std::chars_format::fixed);
  // With no digits returned, the caller pads the fraction with zeros.
  if (ec != std::errc())
    return std::string();
  std::string text(buf, end);
  size_t dot = text.find('.');
  return dot == std::string::npos ? std::string() : text.substr(dot + 1);
}

// roundUp is added before the division cuts. With 59000 a begun minute counts once a full second
// of it has passed: 60000 ms gives 1, 61000 ms gives 2. With 0 only full minutes count.
PString Minutes(PInt64 ms, PInt64 roundUp) {
  return PString(std::to_string((ms + roundUp) / 60000));
}

}  // namespace

PString FormatCallDuration(const PTimeInterval& duration) {
  PInt64 ms = duration.GetMilliSeconds();
  if (ms < 0)
    ms = 0;
  unsigned long long minutes = (ms / 60000) % 60;
  unsigned long long seconds = (ms / 1000) % 60;
  // Minutes are not padded behind the hour: 3723000 ms gives "1 2:03", and 65000 ms gives "1:05".
  // Parts of a second are dropped.
  if (ms >= kHourMs)
    return psprintf("%llu %llu:%02llu", (unsigned long long)(ms / kHourMs), minutes, seconds);
  return psprintf("%llu:%02llu", minutes, seconds);
}

BalanceStyle BalanceStyle::Normalised() const {
  BalanceStyle s = *this;
  if (s.precision < 0 || s.precision > 7)
    s.precision = 2;
  // Marks are measured in characters, not bytes, so a single multi-byte character is kept. An
  // empty group mark is kept too and writes the digits without gaps, while an empty decimal point
  // is replaced.
  if (utf8::CharacterCount(s.group.str()) > 1)
    s.group = " ";
  if (utf8::CharacterCount(s.point.str()) != 1)
    s.point = ".";
  return s;
}

BalanceStyle BalanceStyle::FromSettings() {
  BalanceStyle s;
  Settings* settings = Settings::Instance();
  if (settings != nullptr) {
    s.precision = settings->GetBalancePrecision();
    s.group = settings->GetBalanceThousandDelimiter();
    s.point = settings->GetBalanceDecimalPoint();
  }
  return s.Normalised();
}

PString FormatBalance(double x, const BalanceStyle& requested) {
  // Normalised again here, so a style filled in by hand is as good as one from FromSettings, and
  // the precision used below is within 0 to 7.
  const BalanceStyle style = requested.Normalised();
  if (std::isnan(x))
    x = 0.0;
  PInt64 whole = ClampToInt64(x);
  std::string text;
  if (whole == 0) {
    text = "0";
  } else {
    uint64_t n = whole < 0 ? uint64_t(-whole) : uint64_t(whole);
    // Takes groups from the right; the last one left has no mark and no padding. 1005 first gives
    // r = 5 with n = 1, so " 005", then "1" in front: "1 005".
    while (n > 0) {
      uint64_t r = n % 1000;
      n /= 1000;
      text.insert(0, n > 0 ? style.group.str() + ThreeDigits(r) : std::to_string(r));
    }
  }
  // The sign comes from x, because the whole part of -0.5 is 0 and has lost it; the result is
  // "-0.50" at precision 2.
  if (x < 0)
    text.insert(0, "-");
  if (style.precision > 0) {
    std::string digits = std::isinf(x) ? std::string() : FractionDigits(x);
    // Cuts or pads to the precision without rounding: at 2 digits, 0.999 gives "99" and 2.5 gives
    // "50".
    digits.resize(size_t(style.precision), '0');
    text += style.point.str() + digits;
  }
  return PString(text);
}

std::optional<PString> BuildCallTimeLine(PInt64 durationMs, const PString& remoteParty,
                                         const CallTimeFormats& formats,
                                         const CreditFigures& figures) {
  if (durationMs <= 3000)
    return std::nullopt;
  PString line = formats.callTime;
  line.Replace("{CALL-TIME}", FormatCallDuration(durationMs), TRUE);
  line.Replace("{CALL-TIME-MINS}", Minutes(durationMs, 59000), TRUE);
  // The remote party goes in last, so a placeholder spelled out in a caller's name stays as plain
  // text.
  line.Replace("{REMOTE-PARTY}", remoteParty, TRUE);
  if (!formats.creditWanted)
    return line;

  PString credit = formats.creditTime;
  static const char* const kCreditPlaceholders[] = {
      "{CREDIT-TIME}",      "{CREDIT-TIME-REMAINING}",      "{CREDIT-TIME-TOTAL}",
      "{CREDIT-TIME-MINS}", "{CREDIT-TIME-REMAINING-MINS}", "{CREDIT-TIME-TOTAL-MINS}"};
  // Each placeholder includes its closing brace, so "{CREDIT-TIME}" does not match the start of
  // "{CREDIT-TIME-MINS}" and the order of the list is free.
  auto fillAll = [&](const char* text) {
    for (const char* placeholder : kCreditPlaceholders)
      credit.Replace(placeholder, text, TRUE);
  };
  // A known credit time is enough by itself; otherwise both a balance other than zero and a rate
  // are needed. This test comes first, so a zero balance without a credit time shows "N/A" even at
  // a zero rate. Past both tests, the division below has a rate that is not zero.
  if (!figures.creditKnown && (figures.balance == 0.0 || !figures.rateKnown)) {
    fillAll("N/A");
  } else if (figures.rateKnown && figures.rate == 0.0) {
    fillAll("FREE CALL");
  } else {
    // The rate is taken per minute: a balance of 100 at rate 30 gives 100 / 0.5 = 200 seconds.
    // After 80000 ms of talk, the total shows as 3:20 and the remaining time as 2:00.
    PInt64 totalSeconds = figures.creditKnown
                              ? PInt64(figures.creditSeconds)
                              : ClampToInt64(figures.balance / (figures.rate / 60.0));
    // Seconds beyond this would overflow as milliseconds; nobody talks for 292 million years.
    constexpr PInt64 kMaxSeconds = std::numeric_limits<PInt64>::max() / 1000;
    if (totalSeconds < 0)
      totalSeconds = 0;
    if (totalSeconds > kMaxSeconds)
      totalSeconds = kMaxSeconds;
    PInt64 total = totalSeconds * 1000;
    PInt64 remaining = total > durationMs ? total - durationMs : 0;
    credit.Replace("{CREDIT-TIME-TOTAL}", FormatCallDuration(total), TRUE);
    // Credit minutes round down while the elapsed minutes above round up: a total of 200 seconds
    // counts as 3 minutes.
    credit.Replace("{CREDIT-TIME-TOTAL-MINS}", Minutes(total, 0), TRUE);
    credit.Replace("{CREDIT-TIME-REMAINING}", FormatCallDuration(remaining), TRUE);
    credit.Replace("{CREDIT-TIME}", FormatCallDuration(remaining), TRUE);
    credit.Replace("{CREDIT-TIME-MINS}", Minutes(remaining, 0), TRUE);
    credit.Replace("{CREDIT-TIME-REMAINING-MINS}", Minutes(remaining, 0), TRUE);
  }
  return line + "\n" + credit;
}

StatusLineSettings StatusLineSettings::FromSettings() {
  StatusLineSettings s;
  Settings* settings = Settings::Instance();
  if (settings != nullptr) {
    s.displayAccount = settings->GetDisplayRegisteredAccount();
    s.login = settings->GetLogin();
    s.showZero = settings->GetBalanceShowZero();
    s.balanceFormat = settings->GetBalanceFormat();
  }
  // This does its own check for a missing Settings instance, so it stands outside the block above.
  s.style = BalanceStyle::FromSettings();
  return s;
}

PString UpdateStatusLine(int state, bool useRegistrar, bool balanceKnown, double balance,
                         const PString& prefix, const StatusLineSettings& settings) {
  if (state == 1)
    return Translate("Main::Status", "Registering...");
  if (state == 2)
    return Translate("Main::Status", "Unregistering...");
  // Without a registrar, state 0 falls through to "On-line", as state 3 does.
  if (state == 0 && useRegistrar)
    return Translate("Main::Status", "Off-line");
  PString base = Translate("Main::Status", "On-line");
  if (settings.displayAccount && !settings.login.IsEmpty())
    base += " (" + settings.login + ")";
  // An unknown balance is left out whatever showZero says; showZero decides only about a balance
  // of exactly zero.
  if (!balanceKnown || (balance == 0.0 && !settings.showZero))
    return base;
  PString format = Translate("Main::Status", settings.balanceFormat);
  if (format.IsEmpty())
    return base;
  format.Replace("{PREFIX}", prefix.IsEmpty() ? PString() : Translate("Balance::Prefixes", prefix),
                 TRUE);
  format.Replace("{BALANCE}", FormatBalance(balance, settings.style), TRUE);
  return base + " " + format;
}

PString UnusableSettingsFileNotice(const PString& file, const PString& aside,
                                   const PString& reason) {
  PString text = Translate(
      "Main::Messages",
      aside.IsEmpty()
          ? "The settings file {FILE} could not be read, so the phone runs without the settings "
            "in it and leaves the file as it is. What is wrong: {REASON}.\\n\\nClose the phone "
            "and correct the file: the phone reads it again when it starts."
          : "The settings file {FILE} could not be read, so the phone started without the "
            "settings in it. What is wrong: {REASON}.\\n\\nThe file was moved, unchanged, to "
            "{ASIDE}. To use its settings again, close the phone, correct the file there and "
            "rename it back to {FILE}.");
  // Line breaks are converted before the paths go in; afterwards, a path such as C:\new would be
  // broken at its "\n".
  text.Replace("\\n", "\n", TRUE);
  text.Replace("{FILE}", file, TRUE);
  text.Replace("{ASIDE}", aside, TRUE);
  text.Replace("{REASON}", reason, TRUE);
  return text;
}

PString NoCommandTextNotice(const PString& key) {
  PString text =
      Translate("Main::Messages",
                key == "HelpUrl" ? "No help address is set (setting HelpUrl of section Main)."
                                 : "No address is set for this button (setting {KEY} of section "
                                   "Main).");
  // The HelpUrl text has no {KEY}, so this changes nothing there.
  text.Replace("{KEY}", key, TRUE);
  return text;
}
