#include "gui/application.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

#include "gui/control/phoneapi.h"
#include "gui/main/mainstore.h"
#include "gui/main/talvoxdlg.h"
#include "gui/skin/skinkit.h"
#include "platform/controlsocket.h"
#include "platform/crashreport.h"
#include "platform/datafolder.h"
#include "platform/endsignals.h"
#include "ptlib/factory.h"
#include "ptlib/pluginmgr.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"
#include "ptlib/sound.h"
#include "ptlib/thread.h"

namespace {

// The tools library's process object of the program; its thread body is empty, Qt's loop runs
// the program.
class PWLibProcess : public PProcess {
public:
  PWLibProcess() : PProcess("Marbeck", "Talvox", 2, 4, ReleaseCode, 476) {
    // Skins and "logo.bmp" are found in the data folder: beside the program where it was
    // built, <prefix>/share/talvox where it is installed.
    const std::string folder = talvox::platform::ProgramDataFolder(GetFile().GetDirectory().str());
    if (!folder.empty() && ::chdir(folder.c_str()) != 0)
      PTRACE(1,
             "Main\tCannot change to the data folder " << folder << ": " << std::strerror(errno));
  }
  void Main() override {}
};

// Only DirectSound (here PortAudio) plays and records once it has a playback device: the
// wave-audio driver goes. With no wave-audio driver to drop, PortAudio's list is not asked for:
// reading it brings up PortAudio, which opens every ALSA device and loads its plug-in (and the
// libraries behind them) for the rest of the run, whatever device the settings name.
void ChooseSoundDriver() {
  if (!PSoundChannel::GetDriverNames().Contains("WindowsMultimedia") ||
      PSoundChannel::GetDeviceNames("PortAudio", PSoundChannel::Player).IsEmpty())
    return;
  PPluginManager::GetPluginManager().UnregisterService("WindowsMultimedia", "PSoundChannel");
  PFactory<PSoundChannel>::Unregister("WindowsMultimedia");
}

// The folder of the lock file exists, is the user's own and no one else's.
bool PrepareFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return false;
  const std::string folder = path.substr(0, slash);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return false;
  struct stat info;
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::getuid() && (info.st_mode & 0777) == 0700;
}

int ExitInstance() {
  StopSkinKit();
  return 0;
}

// Ends the process without running static destructors: something of the run (a web look-up
// that did not end, an engine that did not shut down) may still use them. The trace's exit
// handler does not run either: its writer is given its bounded time here.
[[noreturn]] void QuickExit(int code) {
  PTRACE(2, "Main\tThreads are still running: the process ends without cleaning up");
  PTrace::FinishForExit();
  std::_Exit(code);
}

// A later start: the running instance of this path is asked to come forward. True when it was
// reached; false when it holds the lock but cannot be reached (it is closing, or hung), in which
// case this start waits for the lock and runs.
bool ActivateRunningInstance(const std::string& socketPath) {
  std::string answer, error;
  if (talvox::platform::SendControlPacket(
          socketPath, talvox::platform::ControlNotification(ActivateMessageName()), 3000, answer,
          error))
    return true;
  PTRACE(2, "Main\tThe running instance cannot be told to come forward: " << error);
  return false;
}

int Run(int argc, char** argv) {
  new PWLibProcess;  // lives as long as the process

  // A second instance only asks the first to come forward: it starts nothing else (no sound
  // devices are looked at, no display is opened), so it ends at once.
  const std::string program = PProcess::Current().GetFile().c_str();
  const std::string lockPath = InstanceLockPath(program);
  switch (TakeInstanceLock(lockPath)) {
    case InstanceLock::HeldByAnother:
      if (ActivateRunningInstance(InstanceSocketPath(program)))
        return ExitInstance();
      PTRACE(2, "Main\tWaiting for the instance that holds the lock to end");
      if (WaitForInstanceLock(lockPath, ClosingWaitMs) != InstanceLock::Taken)
        PTRACE(1, "Main\tThe lock did not come: running without the single-instance rule");
      break;
    case InstanceLock::Unavailable:
      PTRACE(1, "Main\tNo runtime folder: running without the single-instance rule");
      break;
    case InstanceLock::Taken: break;
  }

  QApplication application(argc, argv);
  // Hiding the window into the tray must not end the program; only the window's end does.
  application.setQuitOnLastWindowClosed(false);
  ChooseSoundDriver();
  StartSkinKit("Talvox");
  talvox::platform::InstallCrashHandler();
  bool leftRunning = false;
  {
    CTalvoxDlg::Options options;
    options.instanceSocket = {InstanceSocketPath(program), ::getuid(), true};
    CTalvoxDlg dialog(std::move(options));
    QEventLoop loop;
    dialog.onDestroyed = [&loop] { loop.quit(); };
    // Closing: its sockets are stopped by then, so nothing can reach it any more.
    dialog.onClosing = [&lockPath] { ReleaseInstanceLock(lockPath); };
    EndRequests ends([&dialog](const std::string& why) { dialog.EndSession(why.c_str()); },
                     [&dialog] { dialog.SaveSettings(); });
    if (!ends.HearsSignals())
      PTRACE(1, "Main\tThe end signals cannot be heard: they end the program at once");
    if (dialog.OnInitDialog() && !dialog.IsDestroyed())
      loop.exec();
    leftRunning = dialog.LeftThreadsRunning();
  }
  const int code = ExitInstance();
  if (leftRunning)
    QuickExit(code);
  return code;
}

}  // namespace

EndRequests::EndRequests(std::function<void(const std::string& why)> end,
                         std::function<void()> save)
    : end(std::move(end)), save(std::move(save)) {
  const int fd = talvox::platform::WatchEndSignals();
  if (fd >= 0) {
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { OnSignals(); });
  }
  qApp->installEventFilter(this);
  if (auto* gui = qobject_cast<QGuiApplication*>(qApp))
    connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
      PTRACE(3, "Main\tThe session asks its programs to save: the window's place and the "
                "recent numbers are stored");
      this->save();
    });
}

EndRequests::~EndRequests() {
  qApp->removeEventFilter(this);
}

void EndRequests::OnSignals() {
  for (int number : talvox::platform::TakeEndSignals())
    end(talvox::platform::EndSignalName(number));
}

bool EndRequests::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Quit || watched != qApp)
    return false;
  end("The desktop session ends");
  return true;
}

std::string ActivateMessageName() {
  return ActivateNotificationName;
}

std::string CloseMessageName() {
  return CloseNotificationName;
}

namespace {

// The descriptors of the locks this process holds, by path.
std::map<std::string, int>& HeldLocks() {
  static std::map<std::string, int> held;
  return held;
}

}  // namespace

InstanceLock TakeInstanceLock(const std::string& path) {
  if (path.empty() || !PrepareFolder(path))
    return InstanceLock::Unavailable;
  if (HeldLocks().count(path) != 0)
    return InstanceLock::HeldByAnother;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return InstanceLock::Unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? InstanceLock::HeldByAnother : InstanceLock::Unavailable;
  }
  HeldLocks()[path] = fd;  // the descriptor stays open: the lock ends with it
  return InstanceLock::Taken;
}

void ReleaseInstanceLock(const std::string& path) {
  auto it = HeldLocks().find(path);
  if (it == HeldLocks().end())
    return;
  // The file stays: removing it would race with the next instance taking it.
  ::close(it->second);
  HeldLocks().erase(it);
  PTRACE(3, "Main\tThe single-instance lock is free for the next start");
}

InstanceLock WaitForInstanceLock(const std::string& path, int limitMs) {
  const PInt64 end = PClock::TickMilliseconds() + limitMs;
  for (;;) {
    const InstanceLock lock = TakeInstanceLock(path);
    if (lock != InstanceLock::HeldByAnother || PClock::TickMilliseconds() >= end)
      return lock;
    // The holder lets go when its window is gone; nothing tells this process when.
    PThread::Sleep(PTimeInterval(50));
  }
}

int RunTalvox(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (...) {
    if (talvox::platform::WriteCrashReport(nullptr, nullptr, "ExceptionAttacher - AfxWinMain") == 1)
      return 0;
    throw;
  }
}
