#include "gui/dialogs/prompts.h"

#include <QDialog>
#include <QMessageBox>

#include "gui/control/urlcommand.h"
#include "gui/dialogs/logindlg.h"
#include "gui/dialogs/minimizedlg.h"
#include "gui/dialogtext.h"

using dialogtext::ToQt;

bool QtPrompts::AskYesNo(QWidget* owner, const PString& title, const PString& text) {
  QMessageBox box(QMessageBox::Question, ToQt(title), ToQt(text),
                  QMessageBox::Yes | QMessageBox::No, owner);
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

void QtPrompts::ShowNotice(QWidget* owner, const PString& title, const PString& text) {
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

void QtPrompts::OpenUrl(const PString& url) {
  OpenUrlAsync(url);
}
