#include "platform/crashreport.h"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/crashreport_internal.h"
#include "platform/userdirs.h"

extern char** environ;

namespace talvox::platform {

namespace crash {
Facts g_facts;
}  // namespace crash

namespace {

using crash::g_facts;

const int CrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT};

enum ReportState { NoReport, Writing, Written };
std::atomic<int> g_reportState{NoReport};
std::atomic<bool> g_installed{false};
std::atomic<bool> g_factsReady{false};
std::atomic<void (*)()> g_traceWriter{nullptr};
// A pipe to read memory through when process_vm_readv is not allowed (some sandboxes).
int g_probePipe[2] = {-1, -1};

// Per thread, trivially initialised so that the handler reads them without any set-up.
thread_local uintptr_t t_stackLow = 0;
thread_local uintptr_t t_stackHigh = 0;
thread_local void* t_altStack = nullptr;
thread_local size_t t_altStackSize = 0;

constexpr size_t AltStackSize = 64 * 1024;

void CopyText(char* to, size_t size, const char* from) {
  size_t n = std::strlen(from);
  if (n >= size)
    n = size - 1;
  std::memcpy(to, from, n);
  to[n] = '\0';
}

void JoinPath(char* to, size_t size, const char* folder, const char* name) {
  CopyText(to, size, folder);
  const size_t n = std::strlen(to);
  if (n + 1 < size) {
    to[n] = '/';
    CopyText(to + n + 1, size - n - 1, name);
  }
}

void GatherFacts() {
  crash::Facts& f = g_facts;
  const ssize_t n = readlink("/proc/self/exe", f.exePath, sizeof f.exePath - 1);
  if (n > 0)
    f.exePath[n] = '\0';
  else
    CopyText(f.exePath, sizeof f.exePath, "Unknown");
  const char* slash = std::strrchr(f.exePath, '/');
  f.exeFileName = slash != nullptr ? slash + 1 : f.exePath;
  CopyText(f.programName, sizeof f.programName, f.exeFileName);
  if (char* dot = std::strrchr(f.programName, '.'); dot != nullptr)
    *dot = '\0';

  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_name != nullptr)
    CopyText(f.user, sizeof f.user, found->pw_name);
  else
    CopyText(f.user, sizeof f.user, "Unknown");

  struct utsname u;
  if (uname(&u) == 0) {
    CopyText(f.osName, sizeof f.osName, u.sysname);
    CopyText(f.osRelease, sizeof f.osRelease, u.release);
  } else {
    CopyText(f.osName, sizeof f.osName, "unknown");
    f.osRelease[0] = '\0';
  }
  f.processors = int(sysconf(_SC_NPROCESSORS_ONLN));
  f.pageSize = sysconf(_SC_PAGESIZE);
  const time_t now = time(nullptr);
  struct tm local;
  f.zoneOffset = localtime_r(&now, &local) != nullptr ? local.tm_gmtoff : 0;

  const std::string folder = CrashReportFolder();
  std::string error;
  MakeDirectories(folder, 0700, error);
  CopyText(f.folder, sizeof f.folder, folder.c_str());
  JoinPath(f.errorLog, sizeof f.errorLog, f.folder, "Errorlog.txt");
  JoinPath(f.dumpFile, sizeof f.dumpFile, f.folder, "Crash.dmp");
  char exeFolder[crash::PathSize];
  CopyText(exeFolder, sizeof exeFolder, f.exePath);
  if (char* last = std::strrchr(exeFolder, '/'); last != nullptr)
    *last = '\0';
  JoinPath(f.reportProgram, sizeof f.reportProgram, exeFolder, "CrashReport");
  f.reportArgv[0] = f.reportProgram;
  f.reportArgv[1] = const_cast<char*>(f.exeFileName);
  f.reportArgv[2] = nullptr;

  if (g_probePipe[0] < 0 && pipe2(g_probePipe, O_CLOEXEC) != 0)
    g_probePipe[0] = g_probePipe[1] = -1;
  g_factsReady = true;
}

void RecordStackBounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0)
    return;
  void* address = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0) {
    t_stackLow = reinterpret_cast<uintptr_t>(address);
    t_stackHigh = t_stackLow + size;
  }
  pthread_attr_destroy(&attr);
}

void SetUpAltStack() {
  if (t_altStack != nullptr)
    return;
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  const size_t size = AltStackSize + page;  // a guard page below
  void* mem =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED)
    return;
  mprotect(mem, page, PROT_NONE);
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(mem) + page;
  ss.ss_size = AltStackSize;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(mem, size);
    return;
  }
  t_altStack = mem;
  t_altStackSize = size;
}

// Creates the file anew, owner-only, never through a link an attacker left there.
int CreateNew(const char* path) {
  unlink(path);
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0)
    fchmod(fd, 0600);
  return fd;
}

// The Windows report wrote its minidump here; there is no dump writer, and the file stays empty.
void WriteMiniDump(int) {
  crash::DebugOutput("writing minidump\r\n");
}

bool IsTraced() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  static char status[4096];
  ssize_t n = read(fd, status, sizeof status - 1);
  close(fd);
  if (n <= 0)
    return false;
  status[n] = '\0';
  const char* line = std::strstr(status, "\nTracerPid:");
  if (line == nullptr)
    return false;
  for (const char* p = line + 11; *p != '\0' && *p != '\n'; ++p)
    if (*p >= '1' && *p <= '9')
      return true;
  return false;
}

void WriteTraceTail() {
  if (void (*writer)() = g_traceWriter.load(); writer != nullptr)
    writer();
}

// clone and execve without the C library's fork: no fork handlers, no malloc lock, and in the
// child only system calls, whatever state the crash left the process in. The parent too makes
// plain system calls here: a sanitizer's wrappers of pipe, read and close keep books that may
// allocate.
int StartReportProgram() {
  if (access(g_facts.reportProgram, X_OK) != 0)
    return 0;
  int status[2];
  if (syscall(SYS_pipe2, status, O_CLOEXEC) != 0)
    return 0;
  const long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) {
    syscall(SYS_close, status[0]);
    syscall(SYS_execve, g_facts.reportProgram, g_facts.reportArgv, environ);
    const int err = errno;
    syscall(SYS_write, status[1], &err, sizeof err);
    syscall(SYS_exit_group, 127);
  }
  syscall(SYS_close, status[1]);
  if (pid < 0) {
    syscall(SYS_close, status[0]);
    return 0;
  }
  int err = 0;
  long n;
  do {
    n = syscall(SYS_read, status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  syscall(SYS_close, status[0]);
  if (n > 0) {  // execve failed: collect the child
    syscall(SYS_wait4, pid, nullptr, 0, nullptr);
    return 0;
  }
  return 1;
}

}  // namespace

namespace crash {

bool ReadMemory(uintptr_t address, void* buffer, size_t length) {
  if (length == 0)
    return true;
  iovec local{buffer, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == ssize_t(length))
    return true;
  if (n >= 0 || (errno != ENOSYS && errno != EPERM) || g_probePipe[0] < 0)
    return false;
  // The kernel copies through the pipe and answers EFAULT for memory it cannot read. Straight
  // system calls: a sanitizer's write would check the memory itself, stack red zones and all.
  char* out = static_cast<char*>(buffer);
  while (length > 0) {
    const size_t chunk = length < 4096 ? length : 4096;
    if (syscall(SYS_write, g_probePipe[1], address, chunk) != long(chunk))
      return false;
    if (syscall(SYS_read, g_probePipe[0], out, chunk) != long(chunk))
      return false;
    address += chunk;
    out += chunk;
    length -= chunk;
  }
  return true;
}

void StackBounds(uintptr_t& low, uintptr_t& high) {
  low = t_stackLow;
  high = t_stackHigh;
}

void DebugOutput(const char* text) {
  (void)!write(STDERR_FILENO, text, std::strlen(text));
}

}  // namespace crash

std::string CrashReportFolder() {
  return XdgDirectory("XDG_STATE_HOME", ".local/state") + "/talvox";
}

void SetCrashTraceWriter(void (*writer)()) {
  g_traceWriter = writer;
}

bool InstallCrashHandler() {
  GatherFacts();
  g_installed = true;
  CrashHandlerThreadStart();

  struct sigaction action {};
  action.sa_sigaction = &OnUnhandledException;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : CrashSignals)
    sigaddset(&action.sa_mask, sig);  // a second fault while reporting ends the process
  bool replaced = false;
  for (int sig : CrashSignals) {
    struct sigaction old {};
    if (sigaction(sig, &action, &old) == 0 &&
        (old.sa_flags & SA_SIGINFO ? old.sa_sigaction != &OnUnhandledException
                                   : old.sa_handler != SIG_DFL))
      replaced = true;
  }
  return replaced;
}

void CrashHandlerThreadStart() {
  if (!g_installed)
    return;
  RecordStackBounds();
  SetUpAltStack();
}

void CrashHandlerThreadEnd() {
  if (t_altStack == nullptr)
    return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  munmap(t_altStack, t_altStackSize);
  t_altStack = nullptr;
}

int WriteCrashReport(const siginfo_t* info, const ucontext_t* context, const char* where) {
  int expected = NoReport;
  if (!g_reportState.compare_exchange_strong(expected, Writing))
    return 0;
  if (!g_factsReady)
    GatherFacts();  // only reached outside a signal handler: the handler is installed after
  ucontext_t own;
  if (context == nullptr) {
    getcontext(&own);
    context = &own;
  }
  const int signal = info != nullptr ? info->si_signo : 0;

  mkdir(g_facts.folder, 0700);
  const int fd = CreateNew(g_facts.errorLog);
  if (fd < 0) {
    crash::DebugOutput("Error creating exception report\r\n");
    WriteTraceTail();
    g_reportState = Written;
    return 0;
  }
  crash::WriteErrorLog(fd, signal, info, context, where != nullptr ? where : "");
  fsync(fd);
  close(fd);
  const int dump = CreateNew(g_facts.dumpFile);
  if (dump >= 0) {
    WriteMiniDump(dump);
    close(dump);
  }
  WriteTraceTail();  // before a thread that waits for the report ends the process
  g_reportState = Written;

  if (IsTraced())
    return 0;
  return StartReportProgram();
}

void OnUnhandledException(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (WriteCrashReport(info, static_cast<const ucontext_t*>(context), "UnhandledException") == 0) {
    // Another thread may be writing the report: ending the process now would cut it short.
    const timespec pause{0, 10 * 1000 * 1000};
    for (int i = 0; i < 1000 && g_reportState == Writing; ++i)
      nanosleep(&pause, nullptr);
  }
  // The default action ends the process by this signal, with a core dump where the system
  // keeps them; it comes as soon as the handler returns and the signal is unblocked. Straight to
  // the kernel: a sanitizer's wrapper of sigaction would keep its own handler in place.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } fallback{};  // SIG_DFL
  syscall(SYS_rt_sigaction, signal, &fallback, nullptr, sizeof fallback.mask);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signal);
  errno = savedErrno;
}

}  // namespace talvox::platform
