// The crash report: when the program dies of a fault (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP)
// or of SIGABRT, a text report of what happened is written before the process ends, and a
// separate report program is given the chance to deal with it.
//
// Where: $XDG_STATE_HOME/talvox/ (~/.local/state/talvox/ when the variable is unset or not
// absolute), a folder of mode 0700. Each report replaces the last:
//   Errorlog.txt  the exception, the machine, the registers, the bytes at the instruction, the
//                 stack and the loaded modules; mode 0600, since a stack may hold passwords in
//                 the clear. Nothing is ever sent anywhere.
//   Crash.dmp     left empty: there is no dump writer here; the system's core dump settings
//                 give a full dump.
// Then the last lines of the trace are written (SetCrashTraceWriter). Then, unless a debugger
// traces the process, "CrashReport" in the executable's folder (when
// there is one) is started with the executable's file name as its argument. Last, the signal's
// default action is restored and the signal raised again, so the process ends killed by it.
//
// Everything the handler does is async-signal-safe: no allocation, no stdio, no locks; memory
// is read with process_vm_readv, so an unreadable address gives "?? " or cuts the stack dump
// short instead of faulting again. What it needs to know (paths, user, system, processor
// count, time zone offset, stack bounds) is gathered beforehand, at install and at the start
// of each thread. Each thread gets an alternate signal stack, so a stack overflow is reported
// too. Only one report is written per run; a second thread that faults meanwhile waits for it
// (10 s at most) before the process ends.
#pragma once

#include <signal.h>
#include <ucontext.h>

#include <string>

namespace talvox::platform {

// Installs the handler for the six signals and an alternate stack for the calling thread, and
// makes the report's folder. True when a handler other than the default one was replaced.
bool InstallCrashHandler();

// Writes the report for the signal described (info and context from the handler; both null
// for a failure without a signal, such as a C++ exception that escaped: it is reported as a
// "Microsoft C++ Exception", code 0xe06d7363, with the registers at this call). Returns 1 when
// the report program was started; 0 when a report was already written in this run, the report
// file cannot be created, a debugger traces the process, or there is no report program.
int WriteCrashReport(const siginfo_t* info, const ucontext_t* context, const char* where);

// The signal handler that InstallCrashHandler installs.
void OnUnhandledException(int signal, siginfo_t* info, void* context);

// The alternate signal stack and the stack bounds of the calling thread; the tools layer's
// threads call these at their start and end. No effect before InstallCrashHandler.
void CrashHandlerThreadStart();
void CrashHandlerThreadEnd();

// The report's folder.
std::string CrashReportFolder();

// What the report runs once its files are written (or could not be), before the report program
// starts: the trace's writer of the lines it has not written yet. It must be as safe in a signal
// handler as the report itself. Null: nothing.
void SetCrashTraceWriter(void (*writer)());

}  // namespace talvox::platform
