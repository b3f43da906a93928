#include "ptlib/process.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <mutex>

namespace {
std::atomic<PProcess*> g_process{nullptr};
std::atomic<bool> g_makingStandIn{false};

PString ReadExecutablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0)
    return PString();
  return PString(buf, PINDEX(n));
}
}  // namespace

PProcess::PProcess(const char* manufacturer, const char* name, WORD majorVersion, WORD minorVersion,
                   CodeStatus status, WORD buildNumber)
    : PThread(ExternalTag(), PString(name)), manufacturer_(manufacturer), productName_(name),
      majorVersion_(majorVersion), minorVersion_(minorVersion), status_(status),
      buildNumber_(buildNumber), executable_(ReadExecutablePath()) {
  if (g_makingStandIn)
    return;  // the stand-in of Current: no registration, no start-up objects
  PProcess* expected = nullptr;
  if (!g_process.compare_exchange_strong(expected, this)) {
    PAssertAlways2(Class(), "A second process object");
    return;
  }
  MakeCurrent(this);

  for (const PString& key : PProcessStartupFactory::GetKeyList()) {
    PProcessStartup* startup = PProcessStartupFactory::CreateInstance(key);
    if (startup == nullptr)
      continue;
    startups_.push_back({key, startup, !PProcessStartupFactory::IsSingleton(key)});
    startup->OnStartup();
  }
}

PProcess::~PProcess() {
  for (Startup& s : startups_) {
    s.object->OnShutdown();
    if (s.owned)
      delete s.object;  // shared (singleton) start-up objects belong to their workers
  }
  startups_.clear();
  PProcess* expected = this;
  g_process.compare_exchange_strong(expected, nullptr);
}

PProcess& PProcess::Current() {
  PProcess* process = g_process;
  if (process == nullptr) {
    PAssertAlways("No process object");
    // Callers hold a reference: give them a usable, empty one.
    class EmptyProcess : public PProcess {
    public:
      EmptyProcess() : PProcess() {}
      void Main() override {}
    };
    static EmptyProcess* empty = nullptr;
    static std::once_flag once;
    std::call_once(once, [] {
      g_makingStandIn = true;
      empty = new EmptyProcess;
      g_makingStandIn = false;
    });
    return *empty;
  }
  return *process;
}

BOOL PProcess::IsInitialised() {
  return g_process != nullptr;
}

PString PProcess::GetVersion(BOOL full) const {
  PString version = psprintf("%u.%u", unsigned(majorVersion_), unsigned(minorVersion_));
  if (full) {
    static const char* const statusText[NumCodeStatuses] = {"alpha", "beta", "."};
    version += statusText[status_ < NumCodeStatuses ? status_ : ReleaseCode];
    version += PString(unsigned(buildNumber_));
  }
  return version;
}

int PProcess::GetProcessID() const {
  return int(getpid());
}

PString PProcess::GetOSClass() {
  return "Unix";
}

PString PProcess::GetOSName() {
  struct utsname u;
  return uname(&u) == 0 ? PString(u.sysname) : PString("Linux");
}

PString PProcess::GetOSVersion() {
  struct utsname u;
  return uname(&u) == 0 ? PString(u.release) : PString();
}

PString PProcess::GetOSHardware() {
  struct utsname u;
  return uname(&u) == 0 ? PString(u.machine) : PString();
}
