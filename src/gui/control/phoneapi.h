// External control: other programs of the same user drive the phone through the control socket
// (platform/controlsocket.h says how a packet travels and is answered).
//
// A packet of at most 1024 bytes is read as text up to its first NUL byte; a longer one is
// refused (traced) and answered all the same. Words are split at blanks (0x20) only; runs of
// blanks make no empty words, and every other byte, a line feed too, belongs to its word.
// Keywords are compared without regard to letter case, arguments exactly:
//
//   SHOW ...                                 bring the main window to the front
//   CALL <number>                            the main window dials the number
//   ANSWER <token>   or CALL <token> ANSWER  answer that call
//   REJECT <token>   or CALL <token> REJECT  reject that call
//   HANGUP <token>   or CALL <token> HANGUP  hang up that call; token 0 clears every call
//
// Anything else is traced as an unknown command. A call token is the engine's identifier of a
// call. A packet whose first byte is NUL is a notification: the name after the NUL
// "Corrib2.4.476Activate" brings the window to the front (a second start of the program sends
// it), "Corrib_Close" makes the program exit; other names are traced and ignored.
//
// Engine commands go straight into the engine's command queue. Requests for the main window
// itself (front, exit, sound devices changed, dialling) are posted to it through the
// engine-to-window bridge, so they run on the window thread in the order they came.
//
// A socket may serve notifications only (the instance's own socket, through which a later start
// of the same program reaches it): its text commands are traced and ignored, and it hears no
// device events.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/window.h"
#include "ptlib/mutex.h"
#include "ptlib/pstring.h"
#include "ptlib/safecoll.h"
#include "ptlib/thread.h"
#include "ptlibex/msgqueue.h"

// The registered notifications that reach the running program.
extern const char ActivateNotificationName[];  // "Corrib2.4.476Activate"
extern const char CloseNotificationName[];     // "Corrib_Close"

// What the main window does for other programs; runs on the window thread.
class PhoneApiWindow {
public:
  virtual ~PhoneApiWindow() = default;
  virtual void BringToFront() = 0;
  virtual void Exit() = 0;
  virtual void OnDeviceChange() = 0;
};

// A request of another program (or of the system) for the main window.
class PhoneApiWindowMessage : public PMessage {
  PCLASSINFO(PhoneApiWindowMessage, PMessage);

public:
  enum Request { BringToFront, Exit, DeviceChange };

  // pending, when given, is cleared when the message goes (run or dropped).
  explicit PhoneApiWindowMessage(Request request,
                                 std::shared_ptr<std::atomic<bool>> pending = nullptr);
  ~PhoneApiWindowMessage() override;
  // Runs the request on a target that is a PhoneApiWindow; any other target is traced.
  void Process(PObject* target) override;

  const Request request;

private:
  std::shared_ptr<std::atomic<bool>> pending;
};

// Reads packets and command texts and hands out what they ask for. Called on one thread.
class PhoneApiCommands {
public:
  static constexpr std::size_t MaxTextSize = 1024;

  // engine: the engine's command queue (not owned); window: the main window's handle.
  PhoneApiCommands(PMsgQueueProcessor* engine, HWND window, bool notificationsOnly = false);

  // One packet as the socket delivered it: its first bytes and its true size.
  void OnPacket(std::string_view bytes, std::size_t size);
  void OnCommandText(const PString& text);
  // A sound device came or went; while one such request waits for the window, more are absorbed.
  void OnDeviceChange();

private:
  // A command word (its letter case aside) and what it does with the packet's words; false when
  // the words do not make a command of it.
  struct CommandWord {
    const char* word;
    bool (PhoneApiCommands::*handler)(const PStringArray& words);
  };
  static const CommandWord commandWords[];

  bool OnShow(const PStringArray& words);
  bool OnCall(const PStringArray& words);
  bool OnCallAction(const PStringArray& words);
  // ANSWER, REJECT or HANGUP for the call with that token; false for another word.
  bool PostCallAction(const PString& action, const PString& token);

  void OnNotification(const PString& name);
  void PostToWindow(PMessage* message);
  void PostToEngine(PMessage* message);

  PMsgQueueProcessor* engine;
  PMsgQueueToMFC bridge;
  bool notificationsOnly;
  std::shared_ptr<std::atomic<bool>> deviceChangePending;
};

class CPhoneAPI : public PSafeObject {
  PCLASSINFO(CPhoneAPI, PSafeObject);

public:
  struct Socket {
    std::string path;  // "" for no socket
    uid_t allowedUid;  // the only user served
    bool notificationsOnly = false;
  };
  // The user's own socket ($XDG_RUNTIME_DIR/talvox/TalvoxApi), for this user only.
  static Socket DefaultSocket();

  // engine: the engine's command queue; window: the main window's handle (bridge target).
  CPhoneAPI(PMsgQueueProcessor* engine, HWND window, const Socket& socket = DefaultSocket());
  // Stops the thread.
  ~CPhoneAPI() override;

  // Ends a running thread, then starts the thread "PhoneAPI:%x" and waits until it has tried to
  // open the socket. True when the socket is served.
  bool Start();
  // Ends the thread (waiting up to 3 s, then leaving it to end on its own) and lets go of it,
  // whether or not it got a socket. False when there was no socket.
  bool Stop();

  // Interprets one command text (on the calling thread).
  void OnCommandText(const PString& text);
  // Keeps and traces the peer window setting's text (nothing reads it).
  void SetPhoneApiWindow(const PString& name);

protected:
  PDECLARE_NOTIFIER(PThread, CPhoneAPI, OnWinThread);

private:
  struct Context;

  PCriticalSection windowLock;
  PSyncPoint windowReady;
  PThread* windowThread = nullptr;   // guarded by windowLock
  std::shared_ptr<Context> context;  // guarded by windowLock; shared with the thread
  PMsgQueueProcessor* engine;
  HWND window;
  Socket socket;
  PString phoneApiWindow;  // guarded by windowLock
  PhoneApiCommands commands;
};
