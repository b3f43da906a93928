// Installs the crash handler, then fails in the way its argument names:
//   null-write null-read divide int3 ud2 stack-overflow thread-stack-overflow abort
//   double-free bad-stack malloc-thread two-threads traced twice sandboxed trace-then-null-write
// The faults are machine instructions, so that no sanitizer sees undefined behaviour first.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <ostream>
#include <string>

#include "platform/crashreport.h"
#include "ptlib/ptrace.h"
#include "ptlib/thread.h"

namespace {

void NullWrite() {
  __asm__ volatile("movl $1, (%0)" : : "r"(0L) : "memory");
}

void NullRead() {
  __asm__ volatile("movl (%0), %%eax" : : "r"(0L) : "eax", "memory");
}

void Divide() {
  __asm__ volatile("xorl %%edx, %%edx\n\tmovl $1, %%eax\n\txorl %%ecx, %%ecx\n\tidivl %%ecx"
                   :
                   :
                   : "eax", "ecx", "edx");
}

void BadStack() {
  __asm__ volatile("movq $0x10, %%rsp\n\tmovq (%%rsp), %%rax" : : : "rax", "memory");
}

// Deep enough to pass any stack; the volatile frame keeps it from becoming a loop. Its index
// varies, so the whole frame stays on the stack: a few thousand calls fill it. ThreadSanitizer
// keeps its own record of 64 Ki calls, and with small frames that record filled first, where the
// stack could grow far enough; the handler, whose calls it records too, then faulted as well.
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int Recurse(int depth) {
  volatile char frame[4096];
  frame[depth % sizeof frame] = char(depth);
  return Recurse(depth + 1) + frame[depth % sizeof frame];
}

// The allocator the worker is interrupted in. Under ThreadSanitizer malloc is the sanitizer's
// own, which calls the handler at once inside itself, holding its lock, and the checks it compiled
// into the handler wait for that lock: no handler built with it could run there. So there the
// worker takes the C library's allocator directly, the one the program itself allocates from.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVOX_WORKER_TAKES_LIBC_MALLOC 1
#endif
#endif
#ifdef TALVOX_WORKER_TAKES_LIBC_MALLOC
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* p);
void* WorkerMalloc(size_t size) {
  return __libc_malloc(size);
}
void WorkerFree(void* p) {
  __libc_free(p);
}
#else
void* WorkerMalloc(size_t size) {
  return std::malloc(size);
}
void WorkerFree(void* p) {
  std::free(p);
}
#endif

class Worker : public PObject {
  PCLASSINFO(Worker, PObject);

public:
  std::atomic<bool> started{false};
  std::atomic<int>* gate = nullptr;

  PDECLARE_NOTIFIER(PThread, Worker, Overflow) {
    (void)note;
    (void)extra;
    std::printf("%d\n", Recurse(0));
  }
  PDECLARE_NOTIFIER(PThread, Worker, Allocate) {
    (void)note;
    (void)extra;
    // Past the per-thread cache's sizes: every call takes the allocator's lock.
    for (size_t i = 0;; ++i) {
      void* p = WorkerMalloc(2048 + i % 4096);
      static_cast<volatile char*>(p)[0] = 1;
      WorkerFree(p);
      if (i == 1000)
        started = true;
    }
  }
  PDECLARE_NOTIFIER(PThread, Worker, Fault) {
    (void)note;
    (void)extra;
    ++*gate;
    while (*gate < 2) {
    }
    NullWrite();
  }
  PNotifier OverflowNotifier() { return PCREATE_NOTIFIER(Overflow); }
  PNotifier AllocateNotifier() { return PCREATE_NOTIFIER(Allocate); }
  PNotifier FaultNotifier() { return PCREATE_NOTIFIER(Fault); }
};

// A process that traces this one and passes every signal on, as a debugger would.
void BeTraced() {
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const pid_t tracee = getpid();
  int ready[2];
  if (pipe(ready) != 0)
    std::exit(3);
  if (fork() == 0) {
    if (ptrace(PTRACE_SEIZE, tracee, 0, 0) != 0)
      _exit(2);
    (void)!write(ready[1], "x", 1);
    for (;;) {
      int status = 0;
      if (waitpid(tracee, &status, __WALL) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
        _exit(0);
      if (WIFSTOPPED(status))
        ptrace(PTRACE_CONT, tracee, 0, WSTOPSIG(status));
    }
  }
  char c;
  if (read(ready[0], &c, 1) != 1)
    std::exit(4);
}

// A sandbox that refuses process_vm_readv, as some container profiles do.
void RefuseMemoryReads() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_process_vm_readv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof filter / sizeof filter[0], filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
    std::exit(5);
}

// A trace file whose writing stops for good at the line holding "held here", as a disk that
// hangs: the lines after it stay queued.
std::atomic<bool> g_held{false};

class HangingFileBuffer : public __gnu_cxx::stdio_filebuf<char> {
public:
  explicit HangingFileBuffer(int fd) : __gnu_cxx::stdio_filebuf<char>(fd, std::ios::out) {}

protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (std::string(s, size_t(n)).find("held here") != std::string::npos) {
      g_held = true;
      for (;;)
        pause();
    }
    return __gnu_cxx::stdio_filebuf<char>::xsputn(s, n);
  }
};

// Traces into "trace.txt" in the report's folder until the writer hangs, then one line more.
void TraceUntilTheWriterHangs() {
  const std::string path = talvox::platform::CrashReportFolder() + "/trace.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    std::exit(6);
  PTrace::ClearOptions(~0u);
  PTrace::SetLevel(3);
  PTrace::SetStream(new std::ostream(new HangingFileBuffer(fd)), false);
  PTRACE(1, "Crash\tthe first line");
  PTRACE(1, "Crash\tthe writer is held here");
  while (!g_held) {
  }
  PTRACE(1, "Crash\tthe last line before the fault");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  talvox::platform::InstallCrashHandler();
  Worker worker;
  if (mode == "null-write") {
    NullWrite();
  } else if (mode == "null-read") {
    NullRead();
  } else if (mode == "divide") {
    Divide();
  } else if (mode == "int3") {
    __asm__ volatile("int3");
  } else if (mode == "ud2") {
    __asm__ volatile("ud2");
  } else if (mode == "stack-overflow") {
    std::printf("%d\n", Recurse(0));
  } else if (mode == "thread-stack-overflow") {
    PThread::Create(worker.OverflowNotifier(), 0, PThread::NoAutoDeleteThread)
        ->WaitForTermination();
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "double-free") {
    // The C library's allocator (and ASan's) abort inside free; TSan's does not check, so
    // the abort comes from here there.
    char* volatile p = static_cast<char*>(std::malloc(32));
    std::free(p);
    std::free(p);
    std::abort();
  } else if (mode == "bad-stack") {
    BadStack();
  } else if (mode == "malloc-thread") {
    PThread* t = PThread::Create(worker.AllocateNotifier(), 0, PThread::NoAutoDeleteThread);
    while (!worker.started) {
    }
    pthread_kill(t->GetThreadId(), SIGSEGV);
    t->WaitForTermination();
  } else if (mode == "two-threads") {
    std::atomic<int> gate{0};
    worker.gate = &gate;
    PThread* a = PThread::Create(worker.FaultNotifier(), 0, PThread::NoAutoDeleteThread);
    PThread* b = PThread::Create(worker.FaultNotifier(), 0, PThread::NoAutoDeleteThread);
    a->WaitForTermination();
    b->WaitForTermination();
  } else if (mode == "sandboxed") {
    RefuseMemoryReads();
    NullWrite();
  } else if (mode == "trace-then-null-write") {
    TraceUntilTheWriterHangs();
    NullWrite();
  } else if (mode == "traced") {
    BeTraced();
    NullWrite();
  } else if (mode == "twice") {
    const int first =
        talvox::platform::WriteCrashReport(nullptr, nullptr, "ExceptionAttacher - AfxWinMain");
    const int second = talvox::platform::WriteCrashReport(nullptr, nullptr, "second call");
    std::printf("first=%d second=%d\n", first, second);
    return 0;
  }
  std::fprintf(stderr, "no crash for mode \"%s\"\n", mode.c_str());
  return 1;
}
