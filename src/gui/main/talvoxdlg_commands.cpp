// The main window's commands: the command texts of the info buttons, the help key and the popup
// menu, the account re-login of "cmd:login", the setup sheet, the quick-dial window shown and
// hidden, and the tray icon's commands.
#include <QComboBox>
#include <QCursor>

#include "engine/opalmessages.h"
#include "engine/settings.h"
#include "engine/statustexts.h"
#include "gui/control/urlcommand.h"
#include "gui/dialogs/prompts.h"
#include "gui/dialogs/quickdial.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/main/maintexts.h"
#include "gui/main/talvoxdlg.h"
#include "gui/setup/setupsheet.h"
#include "ptlib/config.h"
#include "ptlib/process.h"
#include "ptlib/ptrace.h"

namespace {

PConfig MainStore() {
  return PConfig("Main", PConfig::Application, "Corrib", "Talvox");
}

// The window's side of the command texts.
class DialogCommands : public UrlCommandHandler {
public:
  // `shown`: how a notice names an address that cannot be opened (the text itself when empty).
  DialogCommands(CTalvoxDlg& dialog, Prompts& prompts, CCallHistory& history, const PString& shown)
      : dialog(dialog), prompts(prompts), history(history), shown(shown) {}

  void DialNumber(const PString& number) override { dialog.MakeCall(number); }
  void StartProgram(const PString& commandLine) override {
    StartDetachedProgram(commandLine, PProcess::Current().GetFile().GetDirectory());
  }
  void Login() override;
  void OpenSettings() override { dialog.OnBnClickedSetup(); }
  void ShowMenu() override {
    // The menu runs a loop of its own, which would hold an ending program up.
    if (dialog.IsEnding())
      return;
    const QPoint at = QCursor::pos();
    unsigned id = 0;
    dialog.PopupMenu().Track(at.x(), at.y(), &id);
    // Asked to end while the menu was open (which closed it): nothing chosen in it runs.
    if (dialog.IsEnding())
      return;
    const auto& commands = dialog.MenuCommands();
    // A copy: the command may change the language, which rebuilds the menu and its commands.
    if (id != 0 && id < commands.size() && !commands[id].IsEmpty())
      dialog.ExecuteUrlCommand(PString(commands[id]));
  }
  void ClearHistory() override {
    auto* box = qobject_cast<QComboBox*>(dialog.Control(IDC_NUMBER));
    if (box == nullptr)
      return;
    const QString edit = box->currentText();
    box->clear();
    box->setEditText(edit);
    history.RemoveAll();
  }
  void OpenWithShell(const PString& text) override { prompts.OpenUrl(text, shown); }

private:
  CTalvoxDlg& dialog;
  Prompts& prompts;
  CCallHistory& history;
  const PString shown;
};

void DialogCommands::Login() {
  dialog.AskLogin(PString());
}

}  // namespace

void CTalvoxDlg::AskLogin(const PString& reason) {
  if (IsEnding())
    return;
  Settings& settings = *Settings::Instance();
  const PString oldLogin = settings.GetLogin();
  const PString oldPassword = settings.GetPassword();
  Prompts::Login login;
  login.remember = settings.GetRememberAccount();
  login.login = oldLogin;
  login.password = oldPassword;
  login.reason = reason;
  if (!prompts->AskLogin(login))
    return;
  settings.SetRememberAccount(login.remember);
  // Before the engine has its SIP endpoint (or after it shut down) nothing is registered.
  const bool registered = engine->GetRegistrationsCount() > 0;
  const bool same = login.login == oldLogin && login.password == oldPassword;
  if (!same) {
    settings.SetLogin(login.login);
    settings.SetPassword(login.password);
  }
  // An open setup sheet shows what was stored, never the account it held before.
  if (setupSheet->isVisible())
    setupSheet->OnAccountStored();
  // Answered as the program was asked to end: stored, but the engine is shutting down.
  if ((same && registered) || IsEnding())
    return;
  const PString registrar = settings.GetSIPRegistrarAddress();
  const int port = settings.GetSipRegistrarPort();
  if (registered)
    engine->PostCommand(new SIPUnRegisterMsg(registrar, oldLogin, port));
  engine->PostCommand(
      new SIPRegisterMsg(registrar, login.login, login.login, login.password, "", port));
}

void CTalvoxDlg::ExecuteUrlCommand(const PString& text, const PString& madeFrom) {
  const bool carriesSecret = TemplateCarriesSecret(madeFrom);
  DialogCommands commands(*this, *prompts, callHistory, carriesSecret ? madeFrom : PString());
  RunUrlCommand(text, commands, carriesSecret);
}

void CTalvoxDlg::OnBnClickedInfo(int id) {
  const char* key = nullptr;
  switch (id) {
    case IDC_HISTORY: key = "HistoryUrl"; break;
    case IDC_INFO: key = "InfoUrl"; break;
    case IDC_INFO2: key = "Info2Url"; break;
    case IDC_INFO2 + 1: key = "Info3Url"; break;
    case IDC_INFO2 + 2: key = "Info4Url"; break;
    case IDC_INFO2 + 3: key = "Info5Url"; break;
    case IDC_INFO2 + 4: key = "Info6Url"; break;
    case IDC_INFO2 + 5: key = "Info7Url"; break;
    case IDC_INFO2 + 6: key = "Info8Url"; break;
    case IDC_INFO9: key = "Info9Url"; break;
    default: return;
  }
  RunCommandSetting(key);
}

void CTalvoxDlg::WinHelp(DWORD, UINT) {
  RunCommandSetting("HelpUrl");
}

void CTalvoxDlg::RunCommandSetting(const char* key) {
  const PString stored = MainStore().GetString(key, "");
  // A press that does nothing at all would look like a fault of the program.
  if (stored.Trim().IsEmpty()) {
    ShowNotice(NoCommandTextNotice(key));
    return;
  }
  ExecuteUrlCommand(Settings::Instance()->ExpandUrlTemplate(stored), stored);
}

bool CTalvoxDlg::BuildPopupMenu() {
  popupMenu.RemoveAll();
  menuCommands.assign(1, PString());
  for (const PopupMenuLine& line : ReadPopupMenu(MainStore())) {
    if (line.kind == PopupMenuLine::Separator) {
      popupMenu.AppendSeparator();
      continue;
    }
    popupMenu.AppendItem(true, false, false, false, nullptr,
                         dialogtext::ToQt(dialogtext::Translate("PopupMenu", line.caption)),
                         line.id);
    if (menuCommands.size() <= line.id)
      menuCommands.resize(line.id + 1);
    menuCommands[line.id] = line.command;
  }
  return true;
}

void CTalvoxDlg::OnBnClickedQuickdial() {
  if (quickDial == nullptr)
    return;
  if (!quickDial->isVisible()) {
    DockQuickDial();
    quickDial->show();
  } else {
    quickDial->hide();
  }
}

void CTalvoxDlg::OnBnClickedSetup() {
  // One sheet at a time: a second request while it is open (Setup, the tray, "cmd:settings")
  // does nothing; nor does one while the program ends.
  if (setupSheet->isVisible() || IsEnding())
    return;
  setupSheet->DoModal();
}

// ---- the tray icon

void CTalvoxDlg::OnTrayCommand(int command) {
  if (destroying || IsEnding())
    return;
  switch (command) {
    case CSystemTray::Click: OnTrayClick(); break;
    case CSystemTray::Show: OnTrayShow(); break;
    case CSystemTray::Settings: OnTraySettings(); break;
    case CSystemTray::Exit: OnTrayExit(); break;
    default: break;
  }
}

void CTalvoxDlg::OnTrayClick() {
  // The window on the screen goes to the tray; anywhere else it comes back.
  if (isVisible() && !isMinimized()) {
    if (quickDial != nullptr && quickDial->isVisible())
      quickDial->hide();
    MinimiseToTray();
  } else {
    BringToFront();
  }
}

void CTalvoxDlg::UpdateTrayTip(int registrationState) {
  const Settings& settings = *Settings::Instance();
  const PString tip = dialogtext::Translate("Windows::Main", settings.GetAppName()) + "\n" +
                      GetRegistrationStateText(unsigned(registrationState));
  PTRACE(4, "Main\tTray tip: " << tip);
  tray.SetTip(dialogtext::ToQt(tip));
}

void CTalvoxDlg::OnTrayShow() {
  BringToFront();
}

void CTalvoxDlg::OnTraySettings() {
  OnBnClickedSetup();
}

void CTalvoxDlg::OnTrayExit() {
  Exit();
}

void CTalvoxDlg::MinimiseToTray() {
  CSystemTray::AnimateToTray(this);
}
