/*
 * Interprets the command texts behind buttons and menu lines, reads the popup menu from the
 * settings, and starts outside programs. RunUrlCommand sorts a text by its prefix and calls the
 * matching method of a UrlCommandHandler, so it has no effect of its own. ReadPopupMenu passes
 * each numbered value through ClassifyPopupMenuValue to build the lines. OpenUrlAsync reports
 * through an OpenerResult, which OpenerFailureNotice turns into the text for the user.
 */
#include "gui/control/urlcommand.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QProcess>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "gui/dialogtext.h"
#include "platform/registry.h"
#include "ptlib/config.h"
#include "ptlib/ptrace.h"

// POSIX leaves this declaration to the program; it is passed on so that the opener runs with this
// process's environment.
extern char** environ;

namespace {

// Searching backwards from position 0 tries that one position, so a long text is not scanned.
bool StartsWith(const PString& text, const char* prefix) {
  return text.str().rfind(prefix, 0) == 0;
}

}  // namespace

// The numbers given to Mid are the prefix lengths: "callto:100" loses 7 characters and "call:100"
// loses 5, both leaving "100". Unknown cmd: texts and script: end here without reaching
// OpenWithShell, which gets what has no known prefix; "Call:100" with a capital is such a text.
void RunUrlCommand(const PString& text, UrlCommandHandler& handler, bool carriesSecret) {
  if (text.IsEmpty())
    return;
  if (StartsWith(text, "callto:")) {
    handler.DialNumber(text.Mid(7));
  } else if (StartsWith(text, "call:")) {
    handler.DialNumber(text.Mid(5));
  } else if (StartsWith(text, "exec:")) {
    if (carriesSecret) {
      PTRACE(2, "Main\tA program is not started with a password in its arguments");
      return;
    }
    handler.StartProgram(text.Mid(5));
  } else if (StartsWith(text, "cmd:")) {
    if (text == "cmd:login")
      handler.Login();
    else if (text == "cmd:settings")
      handler.OpenSettings();
    else if (text == "cmd:menu")
      handler.ShowMenu();
    else if (text == "cmd:clear-history")
      handler.ClearHistory();
  } else if (!StartsWith(text, "script:")) {
    handler.OpenWithShell(text);
  }
}

// Must be asked of the template, because the placeholders are gone once filled in. The names are
// left without a closing brace so that "{PASSWORD" also finds {PASSWORD_MD5}; the proxy and web
// ones need their own entries, as the brace stands before a different word.
bool TemplateCarriesSecret(const PString& text) {
  for (const char* placeholder : {"{PASSWORD", "{PROXY_PASSWORD", "{WEB_PASSWORD"})
    if (text.Find(placeholder) != P_MAX_INDEX)
      return true;
  return false;
}

// The order of the tests matters: "==" would also pass the separator test, so it is sorted out
// first. "- = -" is a separator, though it has a "=". "Help = page?a=1" splits at the first "="
// into caption "Help" and command "page?a=1".
std::optional<PopupMenuLine> ClassifyPopupMenuValue(unsigned id, const PString& value) {
  const std::string v = value.Trim().str();
  if (v.empty())
    return std::nullopt;
  if (v.find_first_not_of("= \t") == std::string::npos)
    return std::nullopt;
  if (v.find_first_not_of("-= \t") == std::string::npos)
    return PopupMenuLine{PopupMenuLine::Separator, id, PString(), PString()};
  const size_t equals = v.find('=');
  if (equals == std::string::npos)
    return std::nullopt;
  return PopupMenuLine{PopupMenuLine::Entry, id, PString(v.substr(0, equals)).Trim(),
                       PString(v.substr(equals + 1)).Trim()};
}

// Numbers must run without a gap: with values 1, 2 and 4, the fourth is not read. A skipped value
// does not end the menu but uses up its number, so entries at 1 and 3 around a skipped 2 keep the
// ids 1 and 3.
std::vector<PopupMenuLine> ReadPopupMenu(const PConfig& store) {
  static const char* const section = "PopupMenu";
  std::vector<PopupMenuLine> lines;
  for (unsigned n = 1;; ++n) {
    const PString key(n);
    talvox::platform::RegistryValue value;
    if (!store.GetValue(section, key, value))
      break;
    if (value.type != talvox::platform::RegistryValue::Type::String) {
      PTRACE(2, "Main\tPopup menu value " << n << " is not text: the menu ends there");
      break;
    }
    const PString text = PString(value.text).Trim();
    if (text.IsEmpty())
      break;
    if (auto line = ClassifyPopupMenuValue(n, text))
      lines.push_back(*line);
    else
      PTRACE(4, "Main\tPopup menu value " << n << " skipped");
  }
  return lines;
}

// The quotes are counted beforehand because splitCommand reports no error for an unclosed one. The
// line "my tool" -x, with its quotes, gives the program my tool and the argument -x. True means
// the program was started, not that it succeeded.
bool StartDetachedProgram(const PString& commandLine, const PString& folder) {
  const QString line = QString::fromUtf8(commandLine.c_str());
  if (line.count('"') % 2 != 0) {
    PTRACE(2, "Main\tCommand line with unbalanced quotes not started");
    return false;
  }
  QStringList words = QProcess::splitCommand(line);
  if (words.isEmpty()) {
    PTRACE(2, "Main\tEmpty command line: nothing started");
    return false;
  }
  const QString program = words.takeFirst();
  if (!QProcess::startDetached(program, words, QString::fromUtf8(folder.c_str()))) {
    PTRACE(2, "Main\tProgram " << program.toStdString() << " could not be started");
    return false;
  }
  return true;
}

// True says that the thread was started; whether the address opened is known later, through done.
// As done may run on either thread, it must not assume the caller's.
bool OpenUrlAsync(const PString& text, std::function<void(const OpenerResult&)> done) {
  auto tell = [&done](OpenerResult::Outcome outcome, int detail) {
    if (done)
      done(OpenerResult{outcome, detail});
  };
  if (text.IsEmpty()) {
    tell(OpenerResult::Refused, 0);
    return false;
  }
  if (text.str()[0] == '-') {
    PTRACE(2, "Main\tA text starting with '-' is not handed to the opener");
    tell(OpenerResult::Refused, 0);
    return false;
  }
  try {
    // The thread is detached and can outlive the call, so it holds its own copies of text and
    // done.
    std::thread([copy = text.str(), done] {
      char program[] = "xdg-open";
      // The captured copy is const inside the lambda, while argv needs writable characters, hence
      // a second string.
      std::string argument = copy;
      char* argv[] = {program, argument.data(), nullptr};
      pid_t child = 0;
      OpenerResult result;
      // The posix_spawn family returns the error number instead of setting errno, so the return
      // value is what gets tested and stored.
      const int error = posix_spawnp(&child, program, nullptr, nullptr, argv, environ);
      if (error == ENOENT) {
        result = {OpenerResult::NotFound, 0};
      } else if (error != 0) {
        result = {OpenerResult::NotStarted, error};
      } else {
        // Lowered after the start, so the opener and the browser it starts keep their own.
        setpriority(PRIO_PROCESS, id_t(gettid()), 19);
        int status = 0;
        // A wait interrupted by a signal is repeated; otherwise status would still be 0 and the
        // opener would count as successful before it had ended.
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        // The sign keeps the two kinds of failure apart in one field: signal 15 is stored as -15,
        // exit status 3 as 3. With status 0, result keeps its initial Opened.
        if (WIFSIGNALED(status))
          result = {OpenerResult::Failed, -WTERMSIG(status)};
        else if (WEXITSTATUS(status) != 0)
          result = {OpenerResult::Failed, WEXITSTATUS(status)};
      }
      if (done)
        done(result);
    }).detach();
  } catch (const std::system_error& error) {
    // done was copied into the thread's function, not moved, so it can still be called here.
    tell(OpenerResult::NotStarted, error.code().value());
    return false;
  }
  return true;
}

// Picks an English sentence with placeholders, has it translated and then fills it in. Failed with
// detail -9 reads "ended by signal 9", and Opened gives an empty text, meaning there is nothing to
// show.
PString OpenerFailureNotice(const PString& shown, const OpenerResult& result) {
  const char* english = "";
  PString detail;
  switch (result.outcome) {
    case OpenerResult::Opened: return PString();
    case OpenerResult::Refused:
      english = "The address {ADDRESS} could not be opened: a text starting with '-' or an "
                "empty one is not handed to the program that opens web addresses.";
      break;
    case OpenerResult::NotFound:
      english = "The address {ADDRESS} could not be opened. No program to open web addresses "
                "was found (xdg-utils).";
      break;
    case OpenerResult::NotStarted:
      english = "The address {ADDRESS} could not be opened: xdg-open could not be started "
                "({DETAIL}).";
      detail = std::strerror(result.detail);
      break;
    case OpenerResult::Failed:
      // xdg-open's own statuses: 2 a file that does not exist, 3 no program for it found.
      if (result.detail < 0) {
        english = "The address {ADDRESS} could not be opened: xdg-open was ended by signal "
                  "{DETAIL}.";
        detail = PString(PString::Signed, -result.detail);
      } else if (result.detail == 3) {
        english = "The address {ADDRESS} could not be opened: xdg-open found no program to open "
                  "it. Install a web browser, or set one as the desktop's default.";
      } else if (result.detail == 2) {
        english = "The address {ADDRESS} could not be opened: xdg-open found no such file.";
      } else {
        english = "The address {ADDRESS} could not be opened: xdg-open ended with status "
                  "{DETAIL}.";
        detail = PString(PString::Signed, result.detail);
      }
      break;
  }
  // Translated with the placeholders still in place, so the lookup text is the same for every
  // address.
  PString text = dialogtext::Translate("Main::Messages", english);
  // The address goes in last, so that an address which itself contains "{DETAIL}" is shown
  // unchanged.
  text.Replace("{DETAIL}", detail, TRUE);
  text.Replace("{ADDRESS}", shown, TRUE);
  return text;
}
