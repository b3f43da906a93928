// The SIP page: how DTMF digits are sent, the registrar and the outbound proxy (address, login,
// password, each behind a "use" box), whether the account is remembered, and the logon status.
//
// DTMF list and SIP/DTMFInputType: "SIP INFO Tone" 2, "SIP INFO String" 1, "RFC2833" any other
// value, saved as 5.
//
// Apply stores the values (logins and passwords trimmed; the addresses and the two "use" boxes
// have no stored form, so they act on the running engine only) and then, with a SIP endpoint:
// sets the DTMF mode and the outbound proxy (cleared when unticked) and decides:
//   registered, registrar unticked   unregister (stored address and login)
//   registered, registrar ticked     unregister and register again when the registrar's
//                                    address, login or password, the proxy box or (ticked) the
//                                    proxy's address, login or password changed
//   not registered, ticked           register
//   not registered, unticked         registration state "not registered", code 200, at once
// Without a SIP endpoint the values are stored and the engine reads them at its start.
#pragma once

#include "gui/setup/setuppage.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class CSipSetupPage : public CSetupPage {
public:
  explicit CSipSetupPage(SetupHost* main);

  void OnInitDialog() override;
  void OnLanguageChanged() override;
  bool WearsDialogSkin() const override { return true; }
  void LoadValues() override;
  std::optional<Problem> Validate() const override;
  bool SaveValues(PString& reason) override;

  void EnableRegistrarFields(bool enable);
  void EnableProxyFields(bool enable);

  QComboBox* dtmf;
  QCheckBox* useRegistrar;
  QLineEdit* registrarAddress;
  QLineEdit* registrarLogin;
  QLineEdit* registrarPassword;
  QCheckBox* useProxy;
  QLineEdit* proxyAddress;
  QLineEdit* proxyLogin;
  QLineEdit* proxyPassword;
  QCheckBox* remember;

private:
  bool Store(PString& reason);

  QLabel* dtmfLabel;
  QLabel* labels[7];
};
