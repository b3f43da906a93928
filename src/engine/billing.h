// Billing figures that a provider puts into its SIP answers.
//
// Numbers are read the way the C library reads them in the "C" locale: leading blanks skipped,
// "." as the decimal point, reading stops at the first character that cannot continue the
// number, and a text without a number gives 0. The window turns figures into integers, so a
// value that is not finite ("nan", "inf", 1e999) is reported as 0 (with a level-2 trace).
//
// The "PortaBilling" header carries two fields in one value:
//   available-funds:<amount> currency:<code>
// The amount is read from the text after the first "available-funds:"; the currency is the whole
// rest of the value after the first "currency:", untrimmed (so the order of the fields matters:
// "currency:USD available-funds:1" gives the currency "USD available-funds:1").
#pragma once

#include "ptlib/pstring.h"

// A balance or rate figure.
double ReadBillingAmount(const PString& value);

// A credit time in whole seconds (a fraction is cut off); beyond the range of int it is clamped.
int ReadCreditTimeSeconds(const PString& value);

// The amount and currency of a "PortaBilling" value. False (nothing to report) when the value
// has no "available-funds:" field; the currency is empty when it has no "currency:" field.
bool ParsePortaBilling(const PString& value, double& amount, PString& currency);
