/*
 * Puts the program's questions and notices on screen as Qt dialogs. The questions run a modal loop
 * and return only when answered, while a notice opens and lets its caller go on at once. Strings
 * come in as UTF-8 PStrings and pass through Text on their way to a widget; the fixed wording of
 * the login and minimize dialogs goes through Translated first.
 */
#include "gui/prompts.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "engine/translator.h"

namespace {

QString Text(const PString& text) {
  return QString::fromUtf8(text.c_str());
}

// Falls back to the English source text while no translator exists, so the dialogs work without
// one.
PString Translated(const char* section, const char* text) {
  Translator* translator = Translator::Instance();
  return translator != nullptr ? translator->Translate(section, text) : PString(text);
}

}  // namespace

bool QtPrompts::AskYesNo(QWidget* owner, const PString& title, const PString& text) {
  QMessageBox box(QMessageBox::Question, Text(title), Text(text),
                  QMessageBox::Yes | QMessageBox::No, owner);
  // Keeps Qt from detecting markup in the text and rendering it as rich text.
  box.setTextFormat(Qt::PlainText);
  return box.exec() == QMessageBox::Yes;
}

void QtPrompts::ShowNotice(QWidget* owner, const PString& title, const PString& text) {
  auto* box =
      new QMessageBox(QMessageBox::Information, Text(title), Text(text), QMessageBox::Ok, owner);
  box->setTextFormat(Qt::PlainText);
  // Nothing else keeps a pointer to this heap-allocated box, so closing it has to delete it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

bool QtPrompts::AskLogin(Login& login) {
  QDialog dialog;
  dialog.setWindowTitle(Text(Translated("Windows::Login", "Login")));
  auto* form = new QFormLayout(&dialog);
  auto* name = new QLineEdit(Text(login.login));
  auto* password = new QLineEdit(Text(login.password));
  password->setEchoMode(QLineEdit::Password);
  auto* remember = new QCheckBox(Text(Translated("Windows::Login", "Remember account")));
  remember->setChecked(login.remember);
  form->addRow(Text(Translated("Windows::Login", "Login:")), name);
  form->addRow(Text(Translated("Windows::Login", "Password:")), password);
  form->addRow(remember);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
  form->addRow(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  // On cancel the caller's login stays as it was; its fields are written only after OK.
  if (dialog.exec() != QDialog::Accepted)
    return false;
  login.login = PString(name->text().toUtf8().constData());
  login.password = PString(password->text().toUtf8().constData());
  login.remember = remember->isChecked();
  return true;
}

bool QtPrompts::AskMinimize(bool& remember) {
  QMessageBox box(QMessageBox::Question, Text(Translated("Windows::Minimize", "Close")),
                  Text(Translated("Windows::Minimize",
                                  "Minimize to the notification area instead of closing?")));
  box.setTextFormat(Qt::PlainText);
  QPushButton* minimize =
      box.addButton(Text(Translated("Windows::Minimize", "Minimize")), QMessageBox::AcceptRole);
  box.addButton(Text(Translated("Windows::Minimize", "Close")), QMessageBox::RejectRole);
  auto* check = new QCheckBox(Text(Translated("Windows::Minimize", "Remember my choice")));
  box.setCheckBox(check);
  box.exec();
  // Written however the box was closed, so the caller gets the tick even when the result is false.
  remember = check->isChecked();
  return box.clickedButton() == minimize;
}

void QtPrompts::OpenUrl(const PString& url) {
  QDesktopServices::openUrl(QUrl(Text(url)));
}
