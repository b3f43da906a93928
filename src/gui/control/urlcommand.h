// The command texts of the info buttons, the help key and the popup menu. Prefixes compare
// exactly (letter case counts):
//   callto:<number>, call:<number>   dial the number (the make-call step cleans it)
//   exec:<command line>              start a program, split as a shell would split the words but
//                                    never through a shell, in the program's own folder
//   cmd:login | cmd:settings | cmd:menu | cmd:clear-history   the window's own commands; any
//                                    other cmd: text does nothing
//   script:...                       does nothing
//   anything else                    handed to the desktop's opener (xdg-open) as one argument
// A text with a known prefix is only acted on as that prefix says.
//
// The popup menu comes from settings section "PopupMenu": values "1", "2", ... read until the
// first empty or missing one. "caption = command" (split at the first "=", both trimmed) is an
// entry with the value's number as its id; a value of "-", "=" and blanks with at least one "-"
// is a separator; one of "=" and blanks only, or any text without "=", is skipped.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "ptlib/pstring.h"

class PConfig;

// What the interpreter does; the window fills these in, tests record them.
class UrlCommandHandler {
public:
  virtual ~UrlCommandHandler() = default;
  virtual void DialNumber(const PString& number) = 0;
  virtual void StartProgram(const PString& commandLine) = 0;
  virtual void Login() = 0;
  virtual void OpenSettings() = 0;
  virtual void ShowMenu() = 0;
  virtual void ClearHistory() = 0;
  virtual void OpenWithShell(const PString& text) = 0;
};

// `carriesSecret`: the text was made from a template with a password placeholder; such a text
// never becomes a program's argument list (every local user can read those), so its "exec:" is
// refused with a level-2 trace.
void RunUrlCommand(const PString& text, UrlCommandHandler& handler, bool carriesSecret = false);

// True when a settings template holds {PASSWORD}, {PASSWORD_MD5}, {PROXY_PASSWORD} or
// {WEB_PASSWORD} (also inside {PASSWORD_MD5_NONCE} and {PROXY_PASSWORD_MD5}).
bool TemplateCarriesSecret(const PString& text);

struct PopupMenuLine {
  enum Kind { Entry, Separator };
  Kind kind;
  unsigned id;      // the value's number (entries)
  PString caption;  // untranslated
  PString command;
};
// The menu as section "PopupMenu" of store describes it. Non-text values end the menu as an
// empty one would (with a level-2 trace).
std::vector<PopupMenuLine> ReadPopupMenu(const PConfig& store);
// One value classified; nothing for a skipped one. `value` need not be trimmed.
std::optional<PopupMenuLine> ClassifyPopupMenuValue(unsigned id, const PString& value);

// Starting a program for "exec:": the words of commandLine (quotes and backslashes as a shell
// reads them), the first being the program, started detached in folder. False (with a level-2
// trace) when there is nothing to run, the quotes are unbalanced or the program cannot start.
bool StartDetachedProgram(const PString& commandLine, const PString& folder);

// What became of a text handed to the desktop's opener.
struct OpenerResult {
  enum Outcome {
    Opened,      // the opener ended with status 0
    Refused,     // not handed over: empty, or starting with "-" (the opener reads it as an option)
    NotFound,    // no opener on the PATH
    NotStarted,  // the opener, or its thread, could not be started; detail: the errno
    Failed,      // the opener ended with a status other than 0 (detail), or by a signal (-detail)
  };
  Outcome outcome = Opened;
  int detail = 0;
};

// Hands text to the desktop's opener ("xdg-open <text>", no shell) on a short-lived thread of
// the lowest priority that nobody waits for; true when it was handed over. `done` receives the
// result on that thread, or at once on the caller's when the text was not handed over: a text
// the opener would misread (Refused) or a thread that could not start (NotStarted).
bool OpenUrlAsync(const PString& text, std::function<void(const OpenerResult&)> done = nullptr);

// The notice for an address that could not be opened (section "Main::Messages"): the address as
// `shown`, why, and what to install where something is missing.
PString OpenerFailureNotice(const PString& shown, const OpenerResult& result);
