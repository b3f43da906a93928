#include "ptlib/ptrace.h"

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <ext/stdio_filebuf.h>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <utility>

#include "ptlib/tracethread.h"
#include "ptlib/tracewriter.h"

namespace {

std::atomic<unsigned> g_level{0};
std::atomic<unsigned> g_options{PTrace::DateAndTime | PTrace::Thread | PTrace::FileAndLine};
std::atomic<bool> g_hasStream{false};

const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

struct PendingLine {
  std::ostringstream text;
  unsigned level = 0;
  const char* file = nullptr;
  int line = 0;
  PendingLine* below = nullptr;
};

// A stack, so that a trace written while the arguments of another are being evaluated works.
// Only trivially destructible thread-locals here: static destructors (singletons deleted at
// exit) still trace after the main thread's thread-local objects have been destroyed.
thread_local PendingLine* t_pending = nullptr;
thread_local unsigned t_blockIndent = 0;
// Set while this thread runs the line hook: a line the hook traces does not run it again.
thread_local bool t_inHook = false;

// The tests' line hook; never destroyed, like the rest of the trace.
std::atomic<bool> g_hasHook{false};
std::shared_mutex& LineHookMutex() {
  static auto* mutex = new std::shared_mutex;
  return *mutex;
}
std::function<void(const std::string&)>& LineHook() {
  static auto* hook = new std::function<void(const std::string&)>;
  return *hook;
}

void RunLineHook(const std::string& line) {
  if (!g_hasHook.load(std::memory_order_acquire) || t_inHook)
    return;
  std::shared_lock<std::shared_mutex> lock(LineHookMutex());
  if (!LineHook())
    return;
  t_inHook = true;
  LineHook()(line);
  t_inHook = false;
}

const char* BaseName(const char* path) {
  if (path == nullptr)
    return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// A stream over a file descriptor, which it closes when deleted; the crash report finds the
// descriptor through its buffer.
class DescriptorStream : public std::ostream {
public:
  explicit DescriptorStream(int fd) : std::ostream(nullptr), buffer(fd, std::ios::out) {
    rdbuf(&buffer);
  }

private:
  __gnu_cxx::stdio_filebuf<char> buffer;
};

}  // namespace

std::string ptlib_detail::TraceFormatLine(unsigned level, const char* file, int lineNum,
                                          const std::string& threadName, const void* threadAddress,
                                          unsigned indent, const std::string& text) {
  const unsigned options = g_options;
  std::string line;
  line.reserve(128 + text.size());
  if ((options & PTrace::DateAndTime) != 0) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    if ((options & PTrace::GMTTime) != 0)
      gmtime_r(&secs, &tm);
    else
      localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d.%03d\t", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
    line += buf;
  }
  if ((options & PTrace::Timestamp) != 0) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%10.3f\t", elapsed);
    line += buf;
  }
  if ((options & PTrace::TraceLevel) != 0) {
    line += std::to_string(level);
    line += '\t';
  }
  if ((options & PTrace::Thread) != 0) {
    line += threadName;
    line += '\t';
  }
  if ((options & PTrace::ThreadAddress) != 0) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p\t", threadAddress);
    line += buf;
  }
  if ((options & PTrace::FileAndLine) != 0) {
    line += BaseName(file);
    line += '(';
    line += std::to_string(lineNum);
    line += ")\t";
  }
  if ((options & PTrace::Blocks) != 0)
    line.append(indent, ' ');
  line += text;
  line += '\n';
  return line;
}

bool PTrace::Initialise(unsigned level, const char* filename, unsigned options) {
  g_options = options;
  g_level = level;
  if (filename == nullptr || *filename == '\0')
    return true;
  // Appended to even when emptied: lines the writer still owes an earlier stream on this file
  // follow what is there, never land at that stream's old offset past the new end.
  const int fd = ::open(filename,
                        O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND |
                            ((options & AppendToFile) != 0 ? 0 : O_TRUNC),
                        0666);
  if (fd < 0)
    return false;
  SetStream(FileStream(fd), true);
  return true;
}

void PTrace::SetOptions(unsigned options) {
  g_options |= options;
}
void PTrace::ClearOptions(unsigned options) {
  g_options &= ~options;
}
unsigned PTrace::GetOptions() {
  return g_options;
}
void PTrace::SetLevel(unsigned level) {
  g_level = level;
}
unsigned PTrace::GetLevel() {
  return g_level;
}

BOOL PTrace::CanTrace(unsigned level) {
  return level <= g_level.load(std::memory_order_relaxed) &&
         g_hasStream.load(std::memory_order_relaxed);
}

void PTrace::SetStream(std::ostream* stream, bool takeOwnership) {
  static auto* replacing = new std::mutex;  // one at a time: the flag follows the stream
  std::lock_guard<std::mutex> lock(*replacing);
  // No line starts for a stream on its way out; lines for a new one once it is in place.
  if (stream == nullptr)
    g_hasStream = false;
  ptlib_detail::TraceSetStream(stream, takeOwnership);
  if (stream != nullptr)
    g_hasStream = true;
}

std::ostream* PTrace::FileStream(int fd) {
  return new DescriptorStream(fd);
}

void PTrace::Flush() {
  ptlib_detail::TraceFlush();
}

void PTrace::FinishForExit() {
  ptlib_detail::TraceFinish();
}

void PTrace::SetLineHook(std::function<void(const std::string& line)> hook) {
  std::unique_lock<std::shared_mutex> lock(LineHookMutex());
  LineHook() = std::move(hook);
  g_hasHook = bool(LineHook());
}

std::ostream& PTrace::Begin(unsigned level, const char* fileName, int lineNum) {
  auto* pending = new PendingLine;
  pending->level = level;
  pending->file = fileName;
  pending->line = lineNum;
  pending->below = t_pending;
  t_pending = pending;
  return pending->text;
}

std::ostream& PTrace::End(std::ostream& strm) {
  if (t_pending == nullptr || &t_pending->text != &strm)
    return strm;  // not a stream made by Begin
  PendingLine* pending = t_pending;
  t_pending = pending->below;

  std::string line = ptlib_detail::TraceFormatLine(
      pending->level, pending->file, pending->line,
      (g_options & Thread) != 0 ? PTraceCurrentThreadName() : std::string(),
      (g_options & ThreadAddress) != 0 ? PTraceCurrentThreadAddress() : nullptr, t_blockIndent,
      pending->text.str());
  delete pending;
  RunLineHook(line);
  ptlib_detail::TraceWriteLine(std::move(line));
  return strm;
}

PTrace::Block::Block(const char* fileName, int lineNum, const char* traceName)
    : file_(fileName), line_(lineNum), name_(traceName) {
  if ((g_options & Blocks) != 0 && CanTrace(1)) {
    Begin(1, file_, line_) << "B-Entering " << name_ << End;
    ++t_blockIndent;
  }
}

PTrace::Block::~Block() {
  if ((g_options & Blocks) != 0 && CanTrace(1)) {
    if (t_blockIndent > 0)
      --t_blockIndent;
    Begin(1, file_, line_) << "E-Exiting  " << name_ << End;
  }
}
