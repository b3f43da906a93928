// The About page: the program's icon, a title line (company name, application name, version),
// the contact text and the contact address, all from the settings so a provider can brand the
// program. A click on the address opens it ("http://" put in front of an address with neither
// "http://" nor "https://"; an empty one does nothing). The page stores nothing.
#pragma once

#include "gui/setuppage.h"

class QLabel;
class QPushButton;

class CAboutSetupPage : public CSetupPage {
public:
  explicit CAboutSetupPage(CTalvoxDlg* main);

  void OnInitDialog() override;
  void OnLanguageChanged() override;

  QLabel* icon;
  QLabel* title;
  QLabel* details;
  // The contact address; a flat push button until the shared hyperlink control is in place.
  QPushButton* link;

private:
  void OpenContact();
};
