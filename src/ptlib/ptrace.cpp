#include "ptlib/ptrace.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ptlib/tracethread.h"

namespace {

std::atomic<unsigned> g_level{0};
std::atomic<unsigned> g_options{PTrace::DateAndTime | PTrace::Thread | PTrace::FileAndLine};
std::atomic<bool> g_hasStream{false};

std::mutex& OutputMutex() {
  static std::mutex m;
  return m;
}
std::ostream* g_stream = nullptr;  // guarded by OutputMutex
bool g_ownsStream = false;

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
// Set while this thread writes to the output: a trace raised by the output stream itself is
// dropped instead of waiting for the output lock that this thread holds.
thread_local bool t_writing = false;

bool IsStandardStream(const std::ostream* s) {
  return s == &std::cerr || s == &std::cout || s == &std::clog;
}

void ReplaceStream(std::ostream* stream, bool own) {
  std::ostream* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(OutputMutex());
    if (g_ownsStream && g_stream != stream)
      old = g_stream;
    g_stream = stream;
    g_ownsStream = own && stream != nullptr && !IsStandardStream(stream);
    g_hasStream = stream != nullptr;
  }
  delete old;
}

const char* BaseName(const char* path) {
  if (path == nullptr)
    return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

}  // namespace

bool PTrace::Initialise(unsigned level, const char* filename, unsigned options) {
  g_options = options;
  g_level = level;
  if (filename == nullptr || *filename == '\0')
    return true;
  auto mode = std::ios::out | ((options & AppendToFile) != 0 ? std::ios::app : std::ios::trunc);
  auto* file = new std::ofstream(filename, mode);
  if (!file->is_open()) {
    delete file;
    return false;
  }
  ReplaceStream(file, true);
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
  ReplaceStream(stream, takeOwnership);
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

  unsigned options = g_options;
  std::string line;
  line.reserve(128);
  if ((options & DateAndTime) != 0) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
    if ((options & GMTTime) != 0)
      gmtime_r(&secs, &tm);
    else
      localtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%04d/%02d/%02d %02d:%02d:%02d.%03d\t", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms));
    line += buf;
  }
  if ((options & Timestamp) != 0) {
    double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%10.3f\t", elapsed);
    line += buf;
  }
  if ((options & TraceLevel) != 0) {
    line += std::to_string(pending->level);
    line += '\t';
  }
  if ((options & Thread) != 0) {
    line += PTraceCurrentThreadName();
    line += '\t';
  }
  if ((options & ThreadAddress) != 0) {
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%p\t", PTraceCurrentThreadAddress());
    line += buf;
  }
  if ((options & FileAndLine) != 0) {
    line += BaseName(pending->file);
    line += '(';
    line += std::to_string(pending->line);
    line += ")\t";
  }
  if ((options & Blocks) != 0)
    line.append(t_blockIndent, ' ');
  line += pending->text.str();
  line += '\n';
  delete pending;

  if (t_writing)
    return strm;
  std::lock_guard<std::mutex> lock(OutputMutex());
  if (g_stream != nullptr) {
    t_writing = true;
    g_stream->write(line.data(), std::streamsize(line.size()));
    g_stream->flush();
    t_writing = false;
  }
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
