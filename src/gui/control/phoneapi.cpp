/*
 * Turns packets from a local socket into messages for two queues: call actions go to the engine's,
 * while bringing to front, exit, dialling and device changes go to the main window's.
 * CPhoneAPI::Start builds a Context, which pairs a command reader with a socket server, and serves
 * it on a thread of its own. The server's callbacks feed OnPacket, which tells notifications from
 * command texts, and OnDeviceChange, which shares an atomic flag with the message it posts. Stop
 * takes thread and Context out under windowLock before it stops the server, and Start calls it
 * first, so a restart gets a fresh Context.
 */
#include "gui/control/phoneapi.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>

#include "engine/guimessages.h"
#include "engine/opalmessages.h"
#include "gui/web/refreshstate.h"
#include "platform/controlsocket.h"
#include "ptlib/ptrace.h"

// Compared whole with the name in a packet, so a later start of the program has to send exactly
// this text to be understood.
const char ActivateNotificationName[] = "Corrib2.4.476Activate";
const char CloseNotificationName[] = "Corrib_Close";

namespace {

const char* RequestName(PhoneApiWindowMessage::Request request) {
  switch (request) {
    case PhoneApiWindowMessage::BringToFront: return "PhoneApiBringToFront";
    case PhoneApiWindowMessage::Exit: return "PhoneApiExit";
    case PhoneApiWindowMessage::DeviceChange: return "PhoneApiDeviceChange";
  }
  return "PhoneApiRequest";
}

// Makes a text copy of a message for the trace, usable after the message itself has been handed to
// a queue.
std::string Describe(const PObject& object) {
  std::ostringstream text;
  text << object;
  return text.str();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// PhoneApiWindowMessage

PhoneApiWindowMessage::PhoneApiWindowMessage(Request request,
                                             std::shared_ptr<std::atomic<bool>> pending)
    : PMessage(RequestName(request)), request(request), pending(std::move(pending)) {}

// Covers a message that is dropped before Process ran: if the flag stayed set, OnDeviceChange
// would absorb every later change and the window would hear of none.
PhoneApiWindowMessage::~PhoneApiWindowMessage() {
  if (pending)
    pending->store(false);
}

// The cast goes from PObject across to the PhoneApiWindow interface, so the target must implement
// both; a null target fails the cast too and ends in the trace.
void PhoneApiWindowMessage::Process(PObject* target) {
  auto* window = dynamic_cast<PhoneApiWindow*>(target);
  if (window == nullptr) {
    PTRACE(0, "PhoneAPI\t[" << name << "::Process] CTalvox dialog is NULL");
    return;
  }
  switch (request) {
    case BringToFront: window->BringToFront(); break;
    case Exit: window->Exit(); break;
    case DeviceChange:
      // Cleared first: a change reported while the window reacts needs a reaction of its own.
      if (pending)
        pending->store(false);
      window->OnDeviceChange();
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// PhoneApiCommands

PhoneApiCommands::PhoneApiCommands(PMsgQueueProcessor* engine, HWND window, bool notificationsOnly)
    : engine(engine), bridge(window, RefreshState::BridgeMessage),
      notificationsOnly(notificationsOnly),
      deviceChangePending(std::make_shared<std::atomic<bool>>(false)) {}

// size is the packet's true length and may exceed the bytes delivered, so the limit is checked on
// size: 1024 passes, 1025 is refused. The cut at the first NUL lets senders include a terminator,
// and without a NUL the whole text counts. NUL "Corrib_Close" NUL thus gives the name
// "Corrib_Close".
void PhoneApiCommands::OnPacket(std::string_view bytes, std::size_t size) {
  if (size > MaxTextSize) {
    PTRACE(3, "PhoneAPI\tError: Received WM_COPYDATA is too big: " << size);
    return;
  }
  bytes = bytes.substr(0, size);
  if (!bytes.empty() && bytes.front() == '\0') {
    bytes.remove_prefix(1);
    OnNotification(PString(bytes.substr(0, bytes.find('\0'))));
    return;
  }
  // Tested after the notification branch, so that a socket limited to notifications still gets
  // those through.
  if (notificationsOnly) {
    PTRACE(3, "PhoneAPI\tA command on the instance's socket ignored: it takes notifications only");
    return;
  }
  OnCommandText(PString(bytes.substr(0, bytes.find('\0'))));
}

void PhoneApiCommands::OnNotification(const PString& name) {
  if (name == ActivateNotificationName)
    PostToWindow(new PhoneApiWindowMessage(PhoneApiWindowMessage::BringToFront));
  else if (name == CloseNotificationName)
    PostToWindow(new PhoneApiWindowMessage(PhoneApiWindowMessage::Exit));
  else
    PTRACE(3, "PhoneAPI\tUnknown notification ignored: " << name);
}

const PhoneApiCommands::CommandWord PhoneApiCommands::commandWords[] = {
    {"SHOW", &PhoneApiCommands::OnShow},          // SHOW ...
    {"CALL", &PhoneApiCommands::OnCall},          // CALL <number>, CALL <token> <action>
    {"ANSWER", &PhoneApiCommands::OnCallAction},  // ANSWER <token>
    {"REJECT", &PhoneApiCommands::OnCallAction},  // REJECT <token>
    {"HANGUP", &PhoneApiCommands::OnCallAction},  // HANGUP <token>
};

// Looks the first word up in commandWords and calls the row's handler with all the words. A
// handler that returns false has posted nothing, and its text gets the same trace as an unknown
// word. An empty or blank text is dropped without that trace.
void PhoneApiCommands::OnCommandText(const PString& text) {
  PTRACE(5, "PhoneAPI\tReceived command: " << text);
  const PStringArray words = text.Tokenise(" ", FALSE);
  if (words.GetSize() == 0)
    return;
  // On PString, *= is a comparison that ignores letter case, not an assignment: "call" finds the
  // CALL row.
  const CommandWord* command =
      std::find_if(std::begin(commandWords), std::end(commandWords),
                   [&](const CommandWord& row) { return words[0] *= row.word; });
  if (command == std::end(commandWords) || !(this->*command->handler)(words))
    PTRACE(3, "PhoneAPI\tUnknown command: " << text);
}

bool PhoneApiCommands::OnShow(const PStringArray&) {
  PostToWindow(new PhoneApiWindowMessage(PhoneApiWindowMessage::BringToFront));
  return true;
}

// The word count decides the meaning. "CALL 100" dials 100 and "CALL 7 ANSWER" answers call 7, but
// "CALL 555 1234" has 1234 in the action's place and is rejected, so a number must come without
// blanks.
bool PhoneApiCommands::OnCall(const PStringArray& words) {
  switch (words.GetSize()) {
    case 2: PostToWindow(new MakeCallMessage(words[1])); return true;
    case 3: return PostCallAction(words[2], words[1]);
    default: return false;
  }
}

// The command word doubles as the action: "HANGUP 7" becomes PostCallAction("HANGUP", "7"), just
// as "CALL 7 HANGUP" does.
bool PhoneApiCommands::OnCallAction(const PStringArray& words) {
  return words.GetSize() == 2 && PostCallAction(words[0], words[1]);
}

bool PhoneApiCommands::PostCallAction(const PString& action, const PString& token) {
  static const struct {
    const char* word;
    CallMsg::Command command;
  } actions[] = {{"ANSWER", CallMsg::AnswerCall},
                 {"REJECT", CallMsg::RejectCall},
                 {"HANGUP", CallMsg::HangupCall}};
  for (const auto& row : actions) {
    if (!(action *= row.word))
      continue;
    // Hanging up token 0 clears every call.
    if (row.command == CallMsg::HangupCall && token == "0")
      PostToEngine(new CallMsg(CallMsg::ClearAllCalls, PString()));
    else
      PostToEngine(new CallMsg(row.command, token));
    return true;
  }
  return false;
}

// The exchange tests and sets the flag in one step. If three changes come before the window
// handles the first, one message is posted and two are absorbed.
void PhoneApiCommands::OnDeviceChange() {
  if (deviceChangePending->exchange(true)) {
    PTRACE(5, "PhoneAPI\tSound device change joins the one still waiting");
    return;
  }
  PostToWindow(new PhoneApiWindowMessage(PhoneApiWindowMessage::DeviceChange, deviceChangePending));
}

// The description is taken first because the message is given up to the bridge by PostMsg and must
// not be read afterwards, even when it was not taken.
void PhoneApiCommands::PostToWindow(PMessage* message) {
  const std::string what = Describe(*message);
  if (!bridge.PostMsg(message))
    PTRACE(2, "PhoneAPI\tThe main window did not take " << what);
}

// Without an engine no queue receives the message, so it is deleted here; otherwise it is handed
// over as in PostToWindow.
void PhoneApiCommands::PostToEngine(PMessage* message) {
  if (engine == nullptr) {
    PTRACE(2, "PhoneAPI\tNo engine for " << *message);
    delete message;
    return;
  }
  const std::string what = Describe(*message);
  if (!engine->PostMsg(message))
    PTRACE(2, "PhoneAPI\tThe engine did not take " << what);
}

// ---------------------------------------------------------------------------------------------
// CPhoneAPI

// What the thread uses: shared with it, so that a thread that does not end in time never
// touches the object that started it.
struct CPhoneAPI::Context {
  // The callbacks capture this, so a Context must stay where it was made; it is held by shared_ptr
  // and not copied. An empty device callback is given for a socket that takes notifications only.
  Context(PMsgQueueProcessor* engine, HWND window, const Socket& socket)
      : commands(engine, window, socket.notificationsOnly),
        server(
            socket.path, socket.allowedUid,
            {[this](std::string_view bytes, std::size_t size) { commands.OnPacket(bytes, size); },
             socket.notificationsOnly ? std::function<void()>() : std::function<void()>([this] {
               commands.OnDeviceChange();
             }),
             [](int level, const std::string& text) { PTRACE(level, "PhoneAPI\t" << text); }}) {}

  // Declared before server, so it is built earlier and destroyed later than the server whose
  // callbacks use it.
  PhoneApiCommands commands;
  talvox::platform::ControlSocketServer server;
  bool open = false;  // written before the thread signals ready
};

CPhoneAPI::Socket CPhoneAPI::DefaultSocket() {
  return {talvox::platform::ControlSocketPath(), ::getuid()};
}

// The commands member serves OnCommandText on the caller's thread; the socket thread has a
// separate reader in its Context, with its own pending flag.
CPhoneAPI::CPhoneAPI(PMsgQueueProcessor* engine, HWND window, const Socket& socket)
    : engine(engine), window(window), socket(socket), commands(engine, window) {}

CPhoneAPI::~CPhoneAPI() {
  Stop();
}

bool CPhoneAPI::Start() {
  Stop();
  auto started = std::make_shared<Context>(engine, window, socket);
  {
    PWaitAndSignal lock(windowLock);
    context = started;
    windowThread = PThread::Create(PCREATE_NOTIFIER(OnWinThread), 0, PThread::NoAutoDeleteThread,
                                   PThread::NormalPriority, "PhoneAPI:%x", 65536);
  }
  // Besides making open readable, this wait keeps the caller here while the new thread still uses
  // windowLock, context and windowReady of this object.
  windowReady.Wait();
  return started->open;
}

// Exchanging both members for null under the lock means one caller gets the thread to release; a
// repeated call, such as the destructor's after an explicit Stop, finds null and returns false.
bool CPhoneAPI::Stop() {
  PThread* thread;
  std::shared_ptr<Context> running;
  {
    PWaitAndSignal lock(windowLock);
    thread = std::exchange(windowThread, nullptr);
    running = std::exchange(context, nullptr);
  }
  if (thread == nullptr)
    return false;

  if (running)
    running->server.Stop();
  // It holds what it uses: one that outlives the wait is left to delete itself when it ends.
  PThreadStop stop;
  stop.wait = PTimeInterval(3000);
  stop.policy = PThreadStop::LeaveRunning;
  stop.what = "PhoneAPI thread";
  stop.Release(thread);
  // open is not reset when the server closes, so it still tells whether this run had a socket.
  return running && running->open;
}

// Takes its own reference to the Context first, which keeps server and commands alive if Stop
// gives up waiting. Ready is signalled after a failed Open too, or Start would wait for ever.
void CPhoneAPI::OnWinThread(PThread&, INT) {
  PTRACE(5, "PhoneAPI\tThread Started");
  std::shared_ptr<Context> mine;
  {
    PWaitAndSignal lock(windowLock);
    mine = context;
  }
  std::string error;
  mine->open = mine->server.Open(error);
  if (!mine->open)
    PTRACE(1, "PhoneAPI\tNo control socket: " << error);
  windowReady.Signal();  // from here on the thread touches only what it holds

  if (mine->open) {
    mine->server.Run();
    mine->server.Close();
  }
  PTRACE(5, "PhoneAPI\tThread Finished");
}

void CPhoneAPI::OnCommandText(const PString& text) {
  commands.OnCommandText(text);
}

// An empty name clears the setting and leaves no trace.
void CPhoneAPI::SetPhoneApiWindow(const PString& name) {
  PWaitAndSignal lock(windowLock);
  phoneApiWindow = name;
  if (!name.IsEmpty())
    PTRACE(5, "PhoneApiWindow is '" << name << "'");
}
