/*
 * Asks for a login and password, or for a PIN alone, and hands the answer back through plain
 * fields. The caller sets the fields before the dialog is shown; the first show copies them into
 * the controls, and OnOK copies the controls back once they pass its check. A setter called after
 * that first show changes only the field, not what is on the screen.
 */
#include "gui/dialogs/logindlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/settings.h"
#include "gui/dialogtext.h"
#include "gui/skin/skinkit.h"

using namespace dialogtext;

namespace {

constexpr const char* kLoginSection = "Windows::Login";

}  // namespace

CLoginDlg::CLoginDlg(QWidget* parent) : QDialog(parent) {
  setObjectName("loginDialog");
  frame = new QGroupBox(this);
  loginLabel = new QLabel(frame);
  loginField = new QLineEdit(frame);
  loginField->setObjectName("login");
  loginLabel->setObjectName("loginLabel");
  loginLabel->setBuddy(loginField);
  passwordLabel = new QLabel(frame);
  passwordLabel->setObjectName("passwordLabel");
  passwordField = new QLineEdit(frame);
  passwordField->setObjectName("password");
  passwordField->setEchoMode(QLineEdit::Password);
  passwordLabel->setBuddy(passwordField);
  rememberBox = new QCheckBox(frame);
  rememberBox->setObjectName("remember");
  auto* grid = new QGridLayout(frame);
  grid->addWidget(loginLabel, 0, 0);
  grid->addWidget(loginField, 0, 1);
  grid->addWidget(passwordLabel, 1, 0);
  grid->addWidget(passwordField, 1, 1);
  grid->addWidget(rememberBox, 2, 0, 1, 2);

  problem = new QLabel(this);
  problem->setObjectName("problem");
  problem->setTextFormat(Qt::PlainText);
  problem->setWordWrap(true);
  problem->hide();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  buttons->setObjectName("buttons");
  // Reaches the overridden accept(), so the button box ends in OnOK and its check instead of
  // closing the dialog directly.
  connect(buttons, &QDialogButtonBox::accepted, this, &CLoginDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CLoginDlg::reject);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(frame);
  layout->addWidget(problem);
  layout->addWidget(buttons);
}

void CLoginDlg::setVisible(bool visible) {
  // Only the first show fills the controls; showing a hidden dialog again must not overwrite what
  // the user has typed.
  if (visible && !initialised) {
    initialised = true;
    OnInitDialog();
  }
  QDialog::setVisible(visible);
}

void CLoginDlg::OnInitDialog() {
  RemoveSkinFromWindow(this);
  // pinMode is still false here, so the label gets "Login:" and the PIN branch below has to rename
  // it. A later language change finds pinMode set and picks "PIN:" itself.
  OnLanguageChanged();
  rememberBox->setChecked(remember);
  loginField->setText(ToQt(login));
  passwordField->setText(ToQt(password));
  problem->setText(ToQt(reason));
  problem->setVisible(!reason.IsEmpty());
  ApplyDialogSkin(this, "Dialog");
  Settings* settings = Settings::Instance();
  // Without a Settings instance the dialog keeps both fields.
  pinMode = settings != nullptr && !settings->GetShowSipPassword();
  if (pinMode) {
    passwordField->hide();
    passwordLabel->hide();
    loginLabel->setText(Tr(kLoginSection, "PIN:"));
  }
  loginField->setFocus();
}

void CLoginDlg::OnLanguageChanged() {
  setWindowTitle(Tr(kLoginSection, "Login"));
  frame->setTitle(Tr(kLoginSection, "Logon information"));
  loginLabel->setText(Tr(kLoginSection, pinMode ? "PIN:" : "Login:"));
  passwordLabel->setText(Tr(kLoginSection, "Password:"));
  SetVisibleText(rememberBox, Tr(kLoginSection, "Remember my account data on this computer"));
}

void CLoginDlg::OnOK() {
  const QString typedLogin = loginField->text().trimmed();
  const QString typedPassword = passwordField->text().trimmed();
  // The login is tested first, so it gets the focus when both texts are bad. In PIN mode the
  // hidden password is not tested, as the user could not correct it.
  QLineEdit* refused = HasControlCharacter(typedLogin)                  ? loginField
                       : !pinMode && HasControlCharacter(typedPassword) ? passwordField
                                                                        : nullptr;
  if (refused != nullptr) {
    problem->setText(Tr(
        kLoginSection, pinMode ? "The PIN may not contain control characters."
                               : "The login and the password may not contain control characters."));
    problem->show();
    refused->setFocus();
    return;
  }
  remember = rememberBox->isChecked();
  login = FromQt(typedLogin);
  if (!pinMode)
    password = FromQt(typedPassword);
  // The base class is called by name: accept() here would run OnOK again without end.
  QDialog::accept();
}
