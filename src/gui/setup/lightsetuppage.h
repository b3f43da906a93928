// The Settings page, the sheet's first tab: the account login and password, whether to remember
// them, the logon status, NAT traversal on or off, the sound devices and echo cancellation.
//
// Apply stores the values and puts them into effect in the running engine, in this order:
//   - Main/RememberAccount first, so the credential writes follow the new choice;
//   - NAT, login and password (trimmed); with a SIP endpoint: a changed NAT choice posts the
//     configured STUN server list (Main/STUNServer) or "" for off; with one registrar address
//     the outbound proxy is set to the default proxy (cleared when there is none) with the new
//     credentials; a registered account is unregistered (stored login) and registered again
//     when NAT, login or password changed, an unregistered one is registered;
//   - with a sound-card endpoint, the chosen devices ("" stands for the system default);
//   - echo cancellation with the stored window (Audio/MinEchoBuffer, Audio/MaxEchoBuffer);
//   - the main window's mixers reopen.
// Without a SIP endpoint the values are stored all the same and the engine reads them at start.
// An account the login dialog stores while the sheet is open replaces the page's account fields
// (and whatever was typed there), so Apply and OK then store the dialog's account.
#pragma once

#include "gui/setup/setuppage.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

class CLightSetupPage : public CSetupPage {
public:
  explicit CLightSetupPage(SetupHost* main);

  void OnLanguageChanged() override;
  bool WearsDialogSkin() const override { return true; }
  void LoadValues() override;
  std::optional<Problem> Validate() const override;
  bool SaveValues(PString& reason) override;
  // Login, password and whether to remember them, as stored.
  void OnAccountStored() override;

  QLineEdit* login;
  QLineEdit* password;
  QCheckBox* remember;
  QCheckBox* nat;
  QComboBox* recordDevice;
  QComboBox* playDevice;
  QCheckBox* echo;

private:
  bool SaveAccount(PString& reason);

  QWidget* loginLabel;
  QWidget* passwordLabel;
  QWidget* logonLabel;
  QWidget* accountGroup;
  QWidget* devicesGroup;
  QWidget* recordLabel;
  QWidget* playLabel;
};
