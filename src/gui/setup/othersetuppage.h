// The Other page: start at log-in, start minimised, check for updates, what the main window's
// close button does, and the preferred codecs.
//
// Apply stores the switches; the exit choice "Ask for action" sets Main/WarnAboutMinimize and
// leaves Main/MinimizeInsteadClosing as it was. The codec preference is offered only when the
// two codec orders differ; saving it re-applies the engine's codec order at once. The log-in
// entry (named after the program file's title) is written when the switch is on and there is
// none, removed when it is off; a failed write is reported, the switch stored all the same.
#pragma once

#include "gui/setup/setuppage.h"

class QCheckBox;
class QGroupBox;
class QRadioButton;

class COtherSetupPage : public CSetupPage {
public:
  explicit COtherSetupPage(SetupHost* main);

  void OnLanguageChanged() override;
  bool WearsDialogSkin() const override { return true; }
  void LoadValues() override;
  bool SaveValues(PString& reason) override;

  QCheckBox* autoStart;
  QCheckBox* minimizeDuringStart;
  QCheckBox* checkForUpdate;
  QRadioButton* exitMinimize;
  QRadioButton* exitClose;
  QRadioButton* exitAsk;
  QGroupBox* codecGroup;
  QRadioButton* lowBandwidth;
  QRadioButton* highBandwidth;

private:
  void ApplyAutoStart(bool on);

  QGroupBox* exitGroup;
};
