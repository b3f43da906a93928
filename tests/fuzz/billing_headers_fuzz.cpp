// Billing figures from header values a provider (or anyone on the path) sends: every figure
// read is finite, the currency is a tail of the value, and reading never fails.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/billing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096)
    return 0;
  PString value(std::string(reinterpret_cast<const char*>(data), size));
  if (!std::isfinite(ReadBillingAmount(value)))
    std::abort();
  (void)ReadCreditTimeSeconds(value);
  double amount = 0;
  PString currency;
  if (ParsePortaBilling(value, amount, currency)) {
    if (!std::isfinite(amount))
      std::abort();
    const std::string& all = value.str();
    const std::string& tail = currency.str();
    if (tail.size() > all.size() || all.compare(all.size() - tail.size(), tail.size(), tail) != 0)
      std::abort();
  }
  return 0;
}
