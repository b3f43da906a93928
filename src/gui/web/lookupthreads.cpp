/*
 * Runs the balance, rate and nonce look-ups, each as a loop on its own thread: wait, read the
 * settings, fetch a page, scan it and post the result through the shared RefreshState. The
 * settings are read anew in each pass, so a changed address or pattern counts from the next one;
 * the waiting periods are taken once, when a loop starts. WebLookupThreads creates the threads and
 * ends them through the closing flag and the wake-ups.
 */
#include "gui/web/lookupthreads.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "engine/guimessages.h"
#include "engine/settings.h"
#include "ptlib/ptrace.h"

namespace {

constexpr int kMinShortSeconds = 3;
constexpr int kMinLongSeconds = 30;
constexpr int kMinNonceMilliseconds = 3600000;

// May give null; the loops ask again after every wait and end when the settings are gone.
Settings* Store() {
  return Singleton<Settings>::Instance();
}

// A target a pass can ask: one with a host and a page.
bool CanAsk(const char* what, const WebTarget& target) {
  if (!target.host.IsEmpty() && !target.page.IsEmpty())
    return true;
  PTRACE(4, "WebLookup\t" << what << " look-up has no host or no page");
  return false;
}

// One pass's request; a request that fails or is ended by closing is traced.
bool Fetch(const char* what, const WebTarget& target, const PString& authorization,
           const WebLookupLimits& limits, RefreshState& state, std::string& body) {
  PString reason;
  if (FetchWebPage(
          target, authorization, limits, [&state] { return state.ShouldAbort(); }, body, reason))
    return true;
  PTRACE(3, "WebLookup\t" << what << " look-up at " << target.host << ":" << target.port
                          << " ended: " << reason);
  return false;
}

// A thread body bound to the shared state it holds for as long as it runs.
class LookupBody : public PNotifierFunction {
public:
  using Body = void (*)(RefreshState&, const WebLookupLimits&);
  // The base is initialised before the members, so state.get() still reads the parameter before it
  // is moved from.
  LookupBody(std::shared_ptr<RefreshState> state, const WebLookupLimits& limits, Body body)
      : PNotifierFunction(state.get()), state(std::move(state)), limits(limits), body(body) {}
  void Call(PObject&, INT) const override { body(*state, limits); }

private:
  std::shared_ptr<RefreshState> state;
  // A copy, so that a thread left running does not depend on the WebLookupThreads object that
  // started it.
  WebLookupLimits limits;
  Body body;
};

}  // namespace

// The last step lowers the short period to the long one: settings of 60 and 10 become 60 and 30,
// then 30 and 30. The minimum of 3 also keeps the division in BalanceSchedule::OnPass away from
// zero.
BalancePeriods ClampBalancePeriods(int shortSetting, int longSetting) {
  BalancePeriods periods{std::max(shortSetting, kMinShortSeconds),
                         std::max(longSetting, kMinLongSeconds)};
  periods.shortSeconds = std::min(periods.shortSeconds, periods.longSeconds);
  return periods;
}

BalanceSchedule::BalanceSchedule(BalancePeriods periods)
    : periods(periods), period(periods.longSeconds) {}

void BalanceSchedule::OnWakeUp() {
  period = periods.shortSeconds;
  passes = 0;
}

void BalanceSchedule::OnPass() {
  // With 10 s and 60 s the limit is 12. The pass made at the wake-up and the next 12 raise the
  // count to 13; the pass after those finds 13 > 12 and sets the long period for the wait that
  // follows.
  if (passes > 2 * periods.longSeconds / periods.shortSeconds)
    period = periods.longSeconds;
  else
    ++passes;
}

// The flag starts out true, so the first pass asks entry 0. It is cleared on every choice, so an
// entry must earn its next turn again by a new Keep. An index beyond a list that has become
// shorter starts over at 0; otherwise the last entry wraps round, as 2 to 0 among three.
std::size_t ServerRotation::Choose(std::size_t count) {
  if (index >= count)
    index = 0;
  else if (!keep)
    index = (index + 1) % count;
  keep = false;
  return index;
}

int ClampNoncePeriod(int setting) {
  return std::max(setting, kMinNonceMilliseconds);
}

void RunBalanceLookup(RefreshState& state, const WebLookupLimits& limits) {
  Settings* settings = Store();
  if (state.GetWindow() == nullptr || settings == nullptr)
    return;
  BalanceSchedule schedule(ClampBalancePeriods(settings->GetBalanceRefreshTimeShort(),
                                               settings->GetBalanceRefreshTimeLong()));
  ServerRotation rotation;
  // Hosts already warned about, so that the trace on unencrypted credentials appears once per host
  // in the life of the thread.
  std::set<std::string> warnedHosts;

  while (!state.IsClosing()) {
    // True means a signal, false that the period ran out; either way a pass follows. The period is
    // the second argument because the first counts milliseconds.
    if (state.BalanceWakeUp().Wait(PTimeInterval(0, schedule.PeriodSeconds())))
      schedule.OnWakeUp();
    if (state.IsClosing() || (settings = Store()) == nullptr)
      break;
    if (state.IsOffline()) {
      PTRACE(5, "WebLookup\tBalance look-up waits: not registered");
      continue;
    }
    // Counted only after the offline test, so waiting without a registration does not use up the
    // short passes a wake-up has granted.
    schedule.OnPass();
    if (settings->GetBalanceFormat().IsEmpty())
      continue;
    const PStringArray entries = settings->GetBalanceServer().Tokenise(";", FALSE);
    if (entries.IsEmpty())
      continue;
    // The rotation advances before the outcome is known. Any later `continue` skips Keep, which is
    // what moves the next pass on to the next entry.
    WebTarget target = ParseBalanceServer(entries[rotation.Choose(std::size_t(entries.GetSize()))]);
    target.page = settings->GetBalancePage();
    if (!CanAsk("Balance", target))
      continue;

    const PString pattern = settings->GetBalancePattern();
    PString authorization;
    if (settings->GetBalanceBasicAuthorization()) {
      authorization = BasicAuthorization(settings->GetLogin(), settings->GetPassword());
      if (!target.secure && warnedHosts.insert(target.host.str()).second)
        PTRACE(2, "WebLookup\tBalance look-up sends the account's login and password to "
                      << target.host << " without TLS");
    }
    std::string body;
    if (!Fetch("Balance", target, authorization, limits, state, body))
      continue;
    const ScanResult result = ScanWebResponse(body, pattern.str(), ScanKind::Balance);
    if (!result.found) {
      PTRACE(4, "WebLookup\tBalance look-up at " << target.host << " found no balance");
      continue;
    }
    // Applies only without a pattern; a number found by a configured pattern is accepted even when
    // it is 404 or 500.
    if (pattern.IsEmpty() && (result.number == 404 || result.number == 500)) {
      PTRACE(4, "WebLookup\tBalance look-up at " << target.host << " got an error page");
      continue;
    }
    // A balance of 0 is still posted below, but it does not hold the rotation at this entry.
    if (result.number != 0)
      rotation.Keep();
    state.Post(new GuiBalanceMessage(result.number, result.prefix));
  }
}

void RunRateLookup(RefreshState& state, const WebLookupLimits& limits) {
  if (state.GetWindow() == nullptr)
    return;
  while (!state.IsClosing()) {
    // There is no timeout here, so only a signal starts a pass, and closing must signal too or the
    // thread would sleep on.
    state.RateWakeUp().Wait();
    Settings* settings = Store();
    if (state.IsClosing() || settings == nullptr)
      break;
    PString url = settings->GetRateUrl().Trim();
    const PString number = state.GetRemotePartyNumber();
    if (number.IsEmpty()) {
      PTRACE(4, "WebLookup\tRate look-up has no number");
      continue;
    }
    // TRUE replaces every occurrence. The text is a local copy, so the placeholder stays in the
    // setting for the next call.
    url.Replace("{NUMBER}", EncodeNumberForUrl(number), TRUE);
    const WebTarget target = ParseLookupUrl(url);
    if (!CanAsk("Rate", target))
      continue;
    std::string body;
    if (!Fetch("Rate", target, PString(), limits, state, body))
      continue;
    const ScanResult result =
        ScanWebResponse(body, settings->GetRatePattern().str(), ScanKind::Rate);
    // Posted even when nothing was found, unlike the other two look-ups; a request that failed
    // posts nothing.
    state.Post(new GuiRateMessage(result.found ? result.number : 0, result.found));
  }
}

void RunNonceLookup(RefreshState& state, const WebLookupLimits& limits) {
  Settings* settings = Store();
  if (state.GetWindow() == nullptr || settings == nullptr)
    return;
  const PTimeInterval period(ClampNoncePeriod(settings->GetNonceRefreshTime()));

  while (!state.IsClosing()) {
    // The result is ignored because a wake-up and an elapsed period lead to the same pass. As the
    // wait comes first, starting the thread does not by itself cause a request.
    state.NonceWakeUp().Wait(period);
    if (state.IsClosing() || (settings = Store()) == nullptr)
      break;
    if (state.IsOffline()) {
      PTRACE(5, "WebLookup\tNonce look-up waits: not registered");
      continue;
    }
    const PString pattern = settings->GetNoncePattern();
    if (pattern.IsEmpty()) {
      PTRACE(5, "WebLookup\tNonce look-up has no pattern");
      continue;
    }
    const WebTarget target = ParseLookupUrl(settings->GetNonceUrl().Trim());
    if (!CanAsk("Nonce", target))
      continue;
    std::string body;
    if (!Fetch("Nonce", target, PString(), limits, state, body))
      continue;
    const ScanResult result = ScanWebResponse(body, pattern.str(), ScanKind::Nonce);
    if (result.found)
      state.Post(new GuiNonceMessage(result.nonce));
    else
      PTRACE(4, "WebLookup\tNonce look-up at " << target.host << " found no nonce");
  }
}

// ---------------------------------------------------------------------------------------------
// WebLookupThreads

WebLookupThreads::WebLookupThreads(std::shared_ptr<RefreshState> state, WebLookupLimits limits)
    : state(std::move(state)), limits(std::move(limits)) {}

// Threads are waited for one after another, so with the default 5 s each this can block for about
// 15 s.
WebLookupThreads::~WebLookupThreads() {
  Stop();
}

namespace {

// Each kind's thread name and body, by WebLookupThreads::Kind.
const struct {
  const char* name;
  LookupBody::Body body;
} kinds[WebLookupThreads::KindCount] = {{"BalanceRefresh", &RunBalanceLookup},
                                        {"NonceRefresh", &RunNonceLookup},
                                        {"RateRefresh", &RunRateLookup}};

}  // namespace

void WebLookupThreads::Start(Kind kind) {
  if (kind < 0 || kind >= KindCount || threads[kind] != nullptr)
    return;
  // NoAutoDeleteThread keeps the thread object after its body returns, so IsRunning can still
  // query it and Stop can release it.
  threads[kind] = PThread::Create(PNotifier(new LookupBody(state, limits, kinds[kind].body)), 0,
                                  PThread::NoAutoDeleteThread, PThread::NormalPriority,
                                  kinds[kind].name, 65536);
}

bool WebLookupThreads::IsRunning(Kind kind) const {
  return kind >= 0 && kind < KindCount && threads[kind] != nullptr &&
         !threads[kind]->IsTerminated();
}

bool WebLookupThreads::Stop(const PTimeInterval& wait) {
  // The flag must be set before any signal: a thread woken without it would take the signal for an
  // ordinary wake-up, make another pass and wait again.
  state->SetClosing();
  // The order must match Kind, as in the kinds table; otherwise Stop would wake one thread and
  // wait for another.
  PSyncPoint* wakeUps[KindCount] = {&state->BalanceWakeUp(), &state->NonceWakeUp(),
                                    &state->RateWakeUp()};
  bool allEnded = true;
  for (int kind = 0; kind < KindCount; ++kind) {
    wakeUps[kind]->Signal();
    // It holds the shared state: one that outlives the wait deletes itself when it ends.
    PThreadStop stop;
    stop.wait = wait;
    stop.policy = PThreadStop::LeaveRunning;
    stop.what = kinds[kind].name;
    if (stop.Release(threads[kind]) == PThreadStop::LeftRunning)
      allEnded = false;
  }
  return allEnded;
}
