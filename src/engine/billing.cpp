#include "engine/billing.h"

#include <climits>
#include <cmath>

#include "ptlib/ptrace.h"

double ReadBillingAmount(const PString& value) {
  double amount = value.AsReal();
  if (!std::isfinite(amount)) {
    PTRACE(2, "Billing\tFigure is not a finite number, reported as 0: " << value);
    return 0;
  }
  return amount;
}

int ReadCreditTimeSeconds(const PString& value) {
  long seconds = value.AsInteger(10);
  if (seconds > INT_MAX)
    return INT_MAX;
  if (seconds < INT_MIN)
    return INT_MIN;
  return int(seconds);
}

bool ParsePortaBilling(const PString& value, double& amount, PString& currency) {
  static const char kFunds[] = "available-funds:";
  static const char kCurrency[] = "currency:";
  PINDEX funds = value.Find(kFunds);
  if (funds == P_MAX_INDEX)
    return false;
  amount = ReadBillingAmount(value.Mid(funds + sizeof(kFunds) - 1));
  PINDEX code = value.Find(kCurrency);
  currency = code == P_MAX_INDEX ? PString() : value.Mid(code + sizeof(kCurrency) - 1);
  return true;
}
