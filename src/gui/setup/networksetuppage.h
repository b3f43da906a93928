// The Network page: NAT traversal off, or STUN with the built-in list of public servers or a
// ";"-separated list of the user's own.
//
// Apply stores Main/NatSupport (1 or 0) and Main/STUNServer (the own list; the built-in list when
// "Default STUN server" is chosen or the own list is empty), then, with a SIP endpoint, always
// posts the STUN list to use ("" with NAT off) and, for a registered account whose NAT choice or
// list changed, unregisters and registers it again with the stored account. The own list's text
// stays in its field for the rest of the run, whichever button is chosen.
#pragma once

#include "gui/setup/setuppage.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QRadioButton;

class CNetworkSetupPage : public CSetupPage {
public:
  explicit CNetworkSetupPage(SetupHost* main);

  void OnLanguageChanged() override;
  bool WearsDialogSkin() const override { return true; }
  void LoadValues() override;
  std::optional<Problem> Validate() const override;
  bool SaveValues(PString& reason) override;

  // The two choices follow NAT on or off; the own list's field only while it is chosen.
  void EnableNatControls(bool enable);

  QCheckBox* nat;
  QRadioButton* defaultServer;
  QRadioButton* ownServer;
  QLineEdit* stunText;

private:
  QGroupBox* group;
};
