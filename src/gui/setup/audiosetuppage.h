// The Audio page: the recording and playback devices, echo cancellation on or off and the echo
// canceller's far-end window (minimum and maximum in ms, 0 and 0 for its defaults of 80 and 160).
//
// A window is stored only in a form the canceller takes: both bounds 0, or both from 1 to 1000;
// a minimum not below the maximum makes the maximum the minimum + 60. Apply stores the devices
// (the default entry as ""), the echo choice and the window, hands the devices and the echo
// parameters (for later calls) to the engine and reopens the main window's mixers. Without a
// sound-card endpoint the page shows and stores nothing.
#pragma once

#include "gui/setup/setuppage.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;

class CAudioSetupPage : public CSetupPage {
public:
  explicit CAudioSetupPage(SetupHost* main);

  void OnLanguageChanged() override;
  void LoadValues() override;
  std::optional<Problem> Validate() const override;
  bool SaveValues(PString& reason) override;

  QComboBox* recordDevice;
  QComboBox* playDevice;
  QCheckBox* echo;
  QLineEdit* minBuffer;
  QLineEdit* maxBuffer;

private:
  QGroupBox* devicesGroup;
  QLabel* recordLabel;
  QLabel* playLabel;
};
