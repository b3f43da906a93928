// The login dialog: the account's login and password, and whether the computer remembers them.
// It stores and sends nothing: its caller fills the fields, runs it, and on OK reads them back
// and applies them (the first start and "cmd:login" do so through Prompts::AskLogin).
//
// When the setting ShowSipPassword is off the dialog asks for one PIN instead, which comes back
// as the login; the password field is hidden and the preset password comes back as it was set.
// OK trims both texts; a text holding a control character is refused with a message and the
// dialog stays open (a line break would end up in the SIP headers). Cancel, Esc and the close
// box leave the fields as they were set.
//
// The password is never shown: its field only echoes dots, and Qt refuses to copy or cut from it.
#pragma once

#include <QDialog>

#include "ptlib/pstring.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;

class CLoginDlg : public QDialog {
public:
  explicit CLoginDlg(QWidget* parent = nullptr);

  void SetLogin(const PString& value) { login = value; }
  void SetPassword(const PString& value) { password = value; }
  void SetRemember(bool value) { remember = value; }
  // Why the dialog asks (the registrar refused the login): shown above the buttons.
  void SetReason(const PString& value) { reason = value; }
  const PString& GetLogin() const { return login; }
  const PString& GetPassword() const { return password; }
  bool GetRemember() const { return remember; }

  // Fills the controls from the fields; runs when the dialog is first shown.
  void OnInitDialog();
  void OnLanguageChanged();
  // OK: takes the controls into the fields and closes, unless a text is refused.
  void OnOK();

  void accept() override { OnOK(); }
  void setVisible(bool visible) override;

private:
  bool pinMode = false;
  bool initialised = false;
  PString login;
  PString password;
  bool remember = false;
  PString reason;

  QGroupBox* frame;
  QLabel* loginLabel;
  QLineEdit* loginField;
  QLabel* passwordLabel;
  QLineEdit* passwordField;
  QCheckBox* rememberBox;
  QLabel* problem;
};
