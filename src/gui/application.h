// The program's start and end: the process object, one running instance per executable path,
// the skin kit, the crash handler and the main window's run.
//
// Single instance: the first instance of an executable path holds a lock file named after the
// path's hash (gui/main/mainstore.h) in the control socket's folder, and serves a socket of its
// own beside it that takes notifications only. A later start of the same path finds the lock
// taken, sends the running one the notification "Corrib2.4.476Activate" through that socket (it
// comes to the front; a copy of the program installed elsewhere is another instance and is not
// disturbed) and ends at once without a window.
//
// Closing: once its window is gone the closing instance stops both its sockets and lets the lock
// go, although its engine may go on for seconds (an un-registration waiting for its answer): the
// next start runs at once. A start that finds the lock taken but cannot reach its holder (which
// is between those two steps, or hung) waits for the lock up to ClosingWait and then runs, with
// the lock or, when it never came, without the rule: a start always ends with a window or in the
// running one's.
//
// Without a usable runtime folder the program runs without the rule.
//
// Ended from outside: SIGTERM, SIGINT and SIGHUP (platform/endsignals.h) and the desktop
// session's end run the window's exit sequence as its close does (EndRequests below), so the
// program unregisters, stores the session's settings and lets the lock go before it ends with
// status 0.
//
// The command line goes to Qt only ("-platform offscreen" and the like); nothing else is read.
#pragma once

#include <QObject>
#include <functional>
#include <string>

class QSocketNotifier;

// The names of the process-wide notifications.
std::string ActivateMessageName();  // "Corrib2.4.476Activate"
std::string CloseMessageName();     // "Corrib_Close"

// What happened to the single-instance lock.
enum class InstanceLock { Taken, HeldByAnother, Unavailable };

// Takes the lock file at path (an empty path: Unavailable) and keeps it open until
// ReleaseInstanceLock or the end of the process.
InstanceLock TakeInstanceLock(const std::string& path);
// Lets go of a lock this process took; nothing when it holds none at path.
void ReleaseInstanceLock(const std::string& path);
// Tries to take the lock until it is taken or `limitMs` has passed on the process clock
// (PClock); the last answer.
InstanceLock WaitForInstanceLock(const std::string& path, int limitMs);

// How long a start waits for an instance that holds the lock but cannot be reached: its window's
// exit watchdog (10 s) and a few seconds more.
constexpr int ClosingWaitMs = 15000;

// What asks the running program to end from outside its window, heard on the window's loop:
// - the end signals, whose handler writes into a pipe that is watched here;
// - the desktop session's end: the session manager's last word ("die") reaches the application
//   as a Quit event, which is taken here, because Qt's own handling would close the windows one
//   by one (the main window asking whether to minimise) and then end every loop at once, before
//   the window has unregistered.
// Each calls `end` with what asked, for the trace. The session manager's request to save its
// clients' data comes at a log-out that another program may still cancel, and for a checkpoint
// of a session that goes on: it calls `save` only.
class EndRequests : public QObject {
public:
  EndRequests(std::function<void(const std::string& why)> end, std::function<void()> save);
  ~EndRequests() override;
  EndRequests(const EndRequests&) = delete;
  EndRequests& operator=(const EndRequests&) = delete;

  // False when the signals cannot be heard (they keep their default action and end the program
  // at once).
  bool HearsSignals() const { return notifier != nullptr; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void OnSignals();

  std::function<void(const std::string& why)> end;
  std::function<void()> save;
  QSocketNotifier* notifier = nullptr;
};

// The whole run; returns the exit code.
int RunTalvox(int argc, char** argv);
