// The Skin and Language pages: each a list choosing one name, stored for the next start of the
// program (the Language page also switches the translator).
//
// Skins are the files in "skins" below the working folder whose extension is "smf" in any letter
// case, listed by title (name without extension), sorted case-blind; a name that is not UTF-8 is
// left out. The entry equal to the stored name, ignoring case, is selected; saving stores the
// selected entry when it differs from the stored name (so a change of case alone is stored).
#pragma once

#include "gui/setup/setuppage.h"

class QLabel;
class QGroupBox;
class QListWidget;

class CSkinSetupPage : public CSetupPage {
public:
  explicit CSkinSetupPage(SetupHost* main);

  void OnLanguageChanged() override;
  void LoadValues() override;
  bool SaveValues(PString& reason) override;

  QListWidget* list;

private:
  QGroupBox* group;
  QLabel* restart;
};

class CLanguageSetupPage : public CSetupPage {
public:
  explicit CLanguageSetupPage(SetupHost* main);

  void LoadValues() override;
  bool SaveValues(PString& reason) override;

  QListWidget* list;
};

// The skin titles found in `folder`, sorted case-blind.
QStringList FindSkinTitles(const std::string& folder);
