// The texts of the main window that do not need a display: durations, the balance figure, the
// call-time and credit-time line and the status line.
//
// Balance, rate and credit time come from SIP headers and web pages, so any double may arrive:
// NaN, infinities and values beyond 64 bits are clamped before they become integers, and a
// negative credit total counts as none.
#pragma once

#include <optional>

#include "ptlib/pstring.h"
#include "ptlib/ptime.h"

// "m:ss" below one hour, "h m:ss" from one hour on; a negative duration shows as 0:00.
PString FormatCallDuration(const PTimeInterval& duration);

// How the balance figure is written; FromSettings applies the fall-backs for values out of range
// (precision outside 0..7 is 2, a group mark longer than one character is a blank, a decimal
// point that is not exactly one character is a full stop).
struct BalanceStyle {
  int precision = 2;
  PString group = " ";
  PString point = ".";

  static BalanceStyle FromSettings();
  BalanceStyle Normalised() const;
};

// The whole part in groups of three, then the fraction's first `precision` digits of the
// shortest decimal form of x (never rounded, so 4.35 keeps its 35). NaN shows as 0.
PString FormatBalance(double x, const BalanceStyle& style);

// What the window knows about the money side of the call.
struct CreditFigures {
  bool creditKnown = false;
  int creditSeconds = 0;
  double balance = 0.0;
  bool rateKnown = false;
  double rate = 0.0;
};

struct CallTimeFormats {
  PString callTime;           // "{CALL-TIME}", "{CALL-TIME-MINS}", "{REMOTE-PARTY}"
  PString creditTime;         // the six "{CREDIT-TIME...}" placeholders
  bool creditWanted = false;  // a rate source is configured and creditTime is not empty
};

// The line shown once a second in a connected call of `durationMs`; nothing for the first 3 s.
std::optional<PString> BuildCallTimeLine(PInt64 durationMs, const PString& remoteParty,
                                         const CallTimeFormats& formats,
                                         const CreditFigures& figures);

// The settings the status line reads.
struct StatusLineSettings {
  bool displayAccount = false;
  PString login;
  bool showZero = false;
  PString balanceFormat = "Balance: {BALANCE}";  // untranslated
  BalanceStyle style;

  static StatusLineSettings FromSettings();
};

// The status line for a registration state (0-3) and the last balance (balanceKnown false: none
// received yet); fixed texts pass through the translator.
PString UpdateStatusLine(int state, bool useRegistrar, bool balanceKnown, double balance,
                         const PString& prefix, const StatusLineSettings& settings);

// The notice for a settings file whose settings are not used because it could not be read
// (section "Main::Messages"): the file, what is wrong in it, and where it went (`aside`), or that
// it stays as it is (`aside` empty); "\n" written as backslash-n in the translation marks a line
// break.
PString UnusableSettingsFileNotice(const PString& file, const PString& aside,
                                   const PString& reason);

// The notice for an info button or the help key (F1) whose command text, the setting `key` of
// section "Main" ("InfoUrl", "HelpUrl", ...), is not set (section "Main::Messages").
PString NoCommandTextNotice(const PString& key);
