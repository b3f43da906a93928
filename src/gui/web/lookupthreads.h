// The main window's three web look-up threads and the rules of their loops.
//
// "BalanceRefresh" asks the balance servers in turn. Periods: S = BalanceRefreshTimeShort (at
// least 3 s), L = BalanceRefreshTimeLong (at least 30 s), S no longer than L. It waits L between
// passes; a wake-up (registration change, call ended) makes the next 2*L/S + 1 passes follow
// at S, then L again. It stays with a server while that one answers a balance other than 0 and
// moves to the next entry of the ";"-list after any pass without one. While offline, or with an
// empty BalanceFormat, it asks nothing. An empty pattern with a balance of exactly 404 or 500 is
// taken for an error page. Basic authorisation (BalanceBasicAuthorization) sends the account's
// login and password.
//
// "RateRefresh" asks once per wake-up (a call connected) for the rate of the call's number,
// put into "{NUMBER}" of RateUrl; it posts the rate, or rate 0 "not valid" when the answer
// holds none.
//
// "NonceRefresh" asks, while online and with a NoncePattern, at every wake-up (registration
// change) and after NonceRefreshTime (at least one hour) without one.
//
// Every wait follows the process clock. A thread ends when it sees the closing flag of the
// shared state; closing also ends a request that is running.
#pragma once

#include <cstddef>
#include <memory>

#include "gui/web/refreshstate.h"
#include "gui/web/weblookup.h"
#include "ptlib/thread.h"

// The balance thread's periods in seconds.
struct BalancePeriods {
  int shortSeconds;
  int longSeconds;
};
BalancePeriods ClampBalancePeriods(int shortSetting, int longSetting);

// The balance thread's current period and its count of short passes.
class BalanceSchedule {
public:
  explicit BalanceSchedule(BalancePeriods periods);
  int PeriodSeconds() const { return period; }
  // The wait ended by a wake-up.
  void OnWakeUp();
  // A pass that is not skipped for being offline.
  void OnPass();

private:
  BalancePeriods periods;
  int period;
  int passes = 0;
};

// Which entry of the balance server list the next pass asks.
class ServerRotation {
public:
  // The entry for this pass among count entries (count > 0).
  std::size_t Choose(std::size_t count);
  // The entry answered a balance other than 0: the next pass asks it again.
  void Keep() { keep = true; }

private:
  std::size_t index = 0;
  bool keep = true;
};

// The nonce thread's period in milliseconds.
int ClampNoncePeriod(int setting);

// The thread bodies; each returns when it sees the closing flag, at once without a window.
void RunBalanceLookup(RefreshState& state, const WebLookupLimits& limits);
void RunRateLookup(RefreshState& state, const WebLookupLimits& limits);
void RunNonceLookup(RefreshState& state, const WebLookupLimits& limits);

// Starts and ends the three threads for the window.
class WebLookupThreads {
public:
  enum Kind { Balance, Nonce, Rate, KindCount };

  explicit WebLookupThreads(std::shared_ptr<RefreshState> state, WebLookupLimits limits = {});
  // Stop with the usual wait.
  ~WebLookupThreads();
  WebLookupThreads(const WebLookupThreads&) = delete;
  WebLookupThreads& operator=(const WebLookupThreads&) = delete;

  // Starts the thread of that kind ("BalanceRefresh", "NonceRefresh", "RateRefresh") unless it
  // runs already.
  void Start(Kind kind);
  bool IsRunning(Kind kind) const;

  // Sets the closing flag, then for the balance, nonce and rate thread in turn: wakes it and
  // waits up to `wait` for its end. A thread still running then is left to end on its own (it
  // holds the shared state and deletes itself). True when all three had ended.
  bool Stop(const PTimeInterval& wait = PTimeInterval(5000));

private:
  std::shared_ptr<RefreshState> state;
  WebLookupLimits limits;
  PThread* threads[KindCount] = {};
};
