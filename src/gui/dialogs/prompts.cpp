/*
 * Puts the main window's questions on the screen as message boxes and dialogs. The yes/no
 * questions, the login, the closing question and the warning run exec() and hold the caller until
 * they are closed; ShowNotice and OpenUrl return at once. A failure to open an address travels
 * from the opener's callback through openerResults to tellUser.
 */
#include "gui/dialogs/prompts.h"

#include <QDialog>
#include <QMessageBox>
#include <utility>

#include "gui/control/urlcommand.h"
#include "gui/dialogs/logindlg.h"
#include "gui/dialogs/minimizedlg.h"
#include "gui/dialogtext.h"
#include "gui/handoff.h"
#include "ptlib/ptrace.h"

using dialogtext::ToQt;

QtPrompts::QtPrompts(std::function<void(const PString& notice)> tellUser)
    : tellUser(std::move(tellUser)), openerResults(std::make_shared<HandOffPoint>()) {}

QtPrompts::~QtPrompts() {
  // After this a callback still under way can post its failure without tellUser being reached
  // through a destroyed object.
  openerResults->Close();
}

bool QtPrompts::AskYesNo(QWidget* owner, const PString& title, const PString& text) {
  QMessageBox box(QMessageBox::Question, ToQt(title), ToQt(text),
                  QMessageBox::Yes | QMessageBox::No, owner);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

void QtPrompts::ShowNotice(QWidget* owner, const PString& title, const PString& text) {
  // open() returns while the box is still on the screen, so the box lives on the heap and deletes
  // itself when closed.
  auto* box =
      new QMessageBox(QMessageBox::Information, ToQt(title), ToQt(text), QMessageBox::Ok, owner);
  box->setTextFormat(Qt::PlainText);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

bool QtPrompts::AskLogin(Login& login) {
  CLoginDlg dialog;
  dialog.SetRemember(login.remember);
  dialog.SetLogin(login.login);
  dialog.SetPassword(login.password);
  dialog.SetReason(login.reason);
  // On Cancel the caller's login is left untouched; the fields are copied back only after OK.
  if (dialog.exec() != QDialog::Accepted)
    return false;
  login.login = dialog.GetLogin();
  login.password = dialog.GetPassword();
  login.remember = dialog.GetRemember();
  return true;
}

Prompts::ClosingAnswer QtPrompts::AskMinimize(bool& remember) {
  CMinimizeDlg dialog;
  dialog.SetRemember(false);
  const bool minimise = dialog.exec() == QDialog::Accepted;
  remember = dialog.IsAnswered() && dialog.GetRemember();
  if (!dialog.IsAnswered())
    return ClosingAnswer::Unanswered;
  return minimise ? ClosingAnswer::Minimize : ClosingAnswer::Exit;
}

bool QtPrompts::AskWarningYesNo(QWidget* owner, const PString& title, const PString& text) {
  QMessageBox box(QMessageBox::Warning, ToQt(title), ToQt(text), QMessageBox::Yes | QMessageBox::No,
                  owner);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

void QtPrompts::ShowWarning(QWidget* owner, const PString& title, const PString& text) {
  QMessageBox box(QMessageBox::Warning, ToQt(title), ToQt(text), QMessageBox::Ok, owner);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void QtPrompts::OpenUrl(const PString& url, const PString& shown) {
  const PString named = shown.IsEmpty() ? url : shown;
  // The callback holds its own share of the hand-off point, so the point outlives these prompts if
  // the opener finishes later. Outside the posted function the callback must not use members
  // through this.
  OpenUrlAsync(url, [this, named, results = openerResults](const OpenerResult& result) {
    if (result.outcome == OpenerResult::Opened)
      return;
    const PString notice = OpenerFailureNotice(named, result);
    PTRACE(2, "Main\t" << notice);
    // Runs only while these prompts live: the point is closed when they go.
    results->Post([this, notice] {
      if (tellUser)
        tellUser(notice);
    });
  });
}
