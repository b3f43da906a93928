#include "ptlibex/updater.h"

#include <atomic>
#include <climits>

#include "ptlib/httpclient.h"
#include "ptlib/mutex.h"
#include "ptlib/ptrace.h"
#include "ptlib/url.h"

namespace {

constexpr const char* VersionCharacters = "1234567890.,_";
constexpr const char* VersionSeparators = ".,_";
// How long the updater's destructor waits for a request in progress.
constexpr PInt64 kWorkerStopWaitMs = 5000;

int VersionNumber(const std::string& text, size_t start, size_t end) {
  const long value = PString(text.substr(start, end - start)).AsInteger(10);
  return value > INT_MAX ? INT_MAX : (value < INT_MIN ? INT_MIN : int(value));
}

}  // namespace

struct PUpdater::State {
  // Set by the updater's destructor: the request ends, the notifier is not called.
  std::atomic<bool> stopping{false};

  // Written by CheckForUpdate before the thread starts, read by the thread.
  PUpdater* owner = nullptr;
  PNotifier notifier;
  INT parameter = 0;
  PString address;
  PString product;
  PString currentVersion;

  mutable PCriticalSection mutex;  // guards the results
  bool result = false;
  PString newVersion;
  PString downloadAddress;
  PString message;

  void SetResult(bool value) {
    PWaitAndSignal lock(mutex);
    result = value;
  }

  BOOL Query(const PString& url, const PString& productName, const PString& version);
  BOOL ParseReply(const PString& reply);
  void Run();
};

// The thread's notifier: it holds the state, not the updater.
class PUpdater::ThreadBody : public PNotifierFunction {
public:
  explicit ThreadBody(std::shared_ptr<State> state)
      : PNotifierFunction(state.get()), state(std::move(state)) {}
  void Call(PObject&, INT) const override { state->Run(); }

private:
  std::shared_ptr<State> state;
};

PUpdater::PUpdater() : state(std::make_shared<State>()) {
  state->owner = this;
}

PUpdater::~PUpdater() {
  if (worker == nullptr)
    return;
  if (worker == PThread::Current())
    PAssertAlways(PLogicError);
  state->stopping = true;
  // The thread holds the state it uses, not the updater: a request that does not end in time
  // is left to end on its own.
  PThreadStop stop;
  stop.wait = PTimeInterval(kWorkerStopWaitMs);
  stop.what = "CheckForUpdate thread";
  // On its own thread it cannot be waited for either: the same report.
  const PThreadStop::Result result = stop.Release(worker);
  if (result == PThreadStop::LeftRunning || result == PThreadStop::OwnThread)
    PAssertAlways("CheckForUpdate Thread didn't terminate gracefully");
}

BOOL PUpdater::CheckForUpdate(const PString& address, const PString& product,
                              const PString& currentVersion, const PNotifier& notifier,
                              INT parameter) {
  if (notifier.IsNULL())
    PAssertAlways("Notifier is NULL");
  if (worker != nullptr) {
    if (!worker->IsTerminated())
      return FALSE;
    delete worker;
    worker = nullptr;
  }
  state->address = address;
  state->product = product;
  state->currentVersion = currentVersion;
  state->notifier = notifier;
  state->parameter = parameter;
  state->SetResult(false);
  worker = PThread::Create(PNotifier(new ThreadBody(state)), 0, PThread::NoAutoDeleteThread,
                           PThread::NormalPriority, "CheckForUpdate:%x", 65536);
  return TRUE;
}

void PUpdater::OnCheckForUpdateThread(PThread&, INT) {
  state->Run();
}

void PUpdater::State::Run() {
  PTRACE(4, "[OnCheckForUpdateThread] Thread started");
  Query(address, product, currentVersion);
  if (!stopping && !notifier.IsNULL())
    notifier(*owner, parameter);
  PTRACE(4, "[OnCheckForUpdateThread] Thread stopped.");
}

bool PUpdater::GetResult() const {
  PWaitAndSignal lock(state->mutex);
  return state->result;
}

PString PUpdater::GetNewVersion() const {
  PWaitAndSignal lock(state->mutex);
  return state->newVersion;
}

PString PUpdater::GetDownloadAddress() const {
  PWaitAndSignal lock(state->mutex);
  return state->downloadAddress;
}

PString PUpdater::GetMessage() const {
  PWaitAndSignal lock(state->mutex);
  return state->message;
}

BOOL PUpdater::Query(const PString& address, const PString& product,
                     const PString& currentVersion) {
  return state->Query(address, product, currentVersion);
}

BOOL PUpdater::ParseReply(const PString& reply) {
  return state->ParseReply(reply);
}

BOOL PUpdater::State::Query(const PString& addressText, const PString& productName,
                            const PString& version) {
  SetResult(false);

  PURL url(addressText);
  PStringToString vars;
  vars.SetAt("product", productName);
  vars.SetAt("version", version);
  url.SetQueryVars(vars);

  PHTTPClient http(productName);
  http.SetAbortCheck([this] { return stopping.load(); });
  PString reply;
  if (!http.GetTextDocument(url, reply, TRUE)) {
    // The address may carry secrets in its user part; the query is ours.
    PTRACE(3, "PUpdater\tError: Could not get page: " << url.AsString(PURL::LocationOnly));
    return FALSE;
  }
  if (reply.IsEmpty())
    return FALSE;
  PTRACE(6, "PUpdater\tServer returned:\n" << reply);
  if (!ParseReply(reply))
    return FALSE;

  PWaitAndSignal lock(mutex);
  if (!downloadAddress.IsEmpty() && !IsSafeDownloadAddress(downloadAddress)) {
    PTRACE(2, "PUpdater\tDownload address dropped, not an https URL: "
                  << downloadAddress.Left(200).ToLiteral());
    downloadAddress.MakeEmpty();
  }
  if (IsNewerVersion(version, newVersion))
    result = true;
  return result;
}

BOOL PUpdater::State::ParseReply(const PString& reply) {
  PString text = reply;
  StripMarkupTags(text);
  for (const PString& line : text.Lines()) {
    const PStringArray fields = line.Tokenise("|", TRUE);
    if (fields.GetSize() < 2)
      continue;
    const PString version = fields[0].Trim();
    if (version.FindSpan(VersionCharacters) != P_MAX_INDEX)
      continue;
    PWaitAndSignal lock(mutex);
    newVersion = version;
    downloadAddress = fields[1].Trim();
    message = fields.GetSize() > 2 ? fields[2].Trim() : PString();
    return TRUE;
  }
  return FALSE;
}

BOOL PUpdater::IsNewerVersion(const PString& currentVersion, const PString& candidateVersion) {
  const PScalarArray<int> candidate = SplitVersion(candidateVersion);
  const PScalarArray<int> current = SplitVersion(currentVersion);
  for (PINDEX i = 0; i < candidate.GetSize(); ++i) {
    if (i >= current.GetSize()) {
      for (PINDEX j = i; j < candidate.GetSize(); ++j)
        if (candidate[j] != 0)
          return TRUE;
      return FALSE;
    }
    if (candidate[i] < current[i])
      return FALSE;
    if (candidate[i] > current[i])
      return TRUE;
  }
  return FALSE;
}

BOOL StripMarkupTags(PString& text) {
  // One pass: what precedes the first "<" never holds another, so removing tags from the front
  // one by one comes to the same text.
  const std::string& in = text.str();
  std::string out;
  size_t pos = 0;
  bool stripped = false;
  for (;;) {
    const size_t open = in.find('<', pos);
    const size_t close = open == std::string::npos ? open : in.find('>', open);
    if (close == std::string::npos) {
      out.append(in, pos, std::string::npos);
      break;
    }
    out.append(in, pos, open - pos);
    pos = close + 1;
    stripped = true;
  }
  if (stripped)
    text = PString(std::move(out));
  return stripped;
}

PScalarArray<int> SplitVersion(const PString& version) {
  PScalarArray<int> numbers;
  const std::string text = version.Trim().str();
  std::vector<int>& out = numbers.GetVector();
  size_t start = 0;
  for (;;) {
    const size_t separator = text.find_first_of(VersionSeparators, start);
    if (separator == std::string::npos) {
      if (start < text.size())
        out.push_back(VersionNumber(text, start, text.size()));
      break;
    }
    out.push_back(VersionNumber(text, start, separator));
    start = separator + 1;
  }
  return numbers;
}

bool IsSafeDownloadAddress(const PString& address) {
  if (!(address.Left(8) *= "https://"))
    return false;
  for (unsigned char c : address.str())
    if (c <= 0x20 || c == 0x7f)
      return false;
  PURL url;
  return url.Parse(address) && url.GetScheme() == "https" && !url.GetHostName().IsEmpty();
}
