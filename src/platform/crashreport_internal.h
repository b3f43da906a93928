// Inside the crash report: what is gathered before any crash, and the writer of the text.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <climits>
#include <cstddef>
#include <cstdint>

namespace talvox::platform::crash {

constexpr size_t PathSize = PATH_MAX + 1;

// Filled at install (and by a report outside a signal when there was none); read-only while a
// report is written.
struct Facts {
  char exePath[PathSize];
  const char* exeFileName;     // inside exePath
  char programName[PathSize];  // the file name without its extension
  char user[198];
  char osName[65];
  char osRelease[65];
  int processors;
  long zoneOffset;  // seconds east of UTC
  long pageSize;
  char errorLog[PathSize];
  char dumpFile[PathSize];
  char folder[PathSize];
  char reportProgram[PathSize];
  char* reportArgv[3];  // reportProgram, exeFileName, null
};
extern Facts g_facts;

// Reads memory of this process without faulting; false when any of it cannot be read.
bool ReadMemory(uintptr_t address, void* buffer, size_t length);

// The calling thread's stack, as recorded at its start (both 0 when unknown).
void StackBounds(uintptr_t& low, uintptr_t& high);

// Writes the whole text report to the file. signal 0: no signal (the C++ exception row).
void WriteErrorLog(int fd, int signal, const siginfo_t* info, const ucontext_t* context,
                   const char* where);

// Text to standard error, the nearest thing to a debugger's output.
void DebugOutput(const char* text);

}  // namespace talvox::platform::crash
