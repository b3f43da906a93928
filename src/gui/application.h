// The program's start and end: the process object, one running instance per executable path,
// the skin kit, the crash handler and the main window's run.
//
// Single instance: the first instance of an executable path holds a lock file named after the
// path's hash (gui/main/mainstore.h) in the control socket's folder for its whole life. A later
// start of the same path finds the lock taken, sends the running one the notification
// "Corrib2.4.476Activate" through the control socket (it comes to the front) and ends at once
// without a window. Without a usable runtime folder the program runs without the rule.
//
// The command line goes to Qt only ("-platform offscreen" and the like); nothing else is read.
#pragma once

#include <string>

// The names of the process-wide notifications.
std::string ActivateMessageName();  // "Corrib2.4.476Activate"
std::string CloseMessageName();     // "Corrib_Close"

// What happened to the single-instance lock.
enum class InstanceLock { Taken, HeldByAnother, Unavailable };

// Takes the lock file at path (an empty path: Unavailable) and keeps it open for the life of
// the process when taken.
InstanceLock TakeInstanceLock(const std::string& path);

// The whole run; returns the exit code.
int RunTalvox(int argc, char** argv);
