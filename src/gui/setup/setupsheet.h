// The settings window: a modal sheet of tabbed pages (the pages: gui/setup/setuppage.h).
//
// The sheet holds nine pages for its whole life (Settings, Audio, SIP, Trace, Network, Skin,
// About, Language, Other) and shows three of them as tabs: Settings, Other, About. AddPage adds
// another page as a tab of its own (tests use it for the pages not shown).
//
// An opening (DoModal) wears the look the skin kit gives later dialogs (SetDefaultDialogSkin):
//   - a page runs OnInitDialog (texts, then LoadValues) the first time it is shown during the
//     opening; only such an "opened" page takes part in Apply and OK;
//   - a change on a page enables Apply (SetModified), and so does a phone that is not
//     registered: Apply then registers again at once;
//   - Apply and OK first ask every opened page, in tab order, whether its values can be stored
//     (Validate); the first problem shows its page, says what is wrong, focuses the field and
//     stores nothing at all. Otherwise every opened page saves (SaveValues), in tab order,
//     changed or not; a page whose setter fails stops the saving there with "Settings could not
//     be saved:" and the reason, and the sheet stays open. A complete save disables Apply and,
//     for OK, closes the sheet;
//   - Cancel, Esc and the close box store nothing (what an earlier Apply stored stays);
//   - F1 asks the main window for its help.
// The next opening loads every page's values afresh, with the sheet where the last one left it
// (the first is centred on the main window): the device lists do not widen it whatever names
// they hold, so it keeps one size and place from one opening to the next. While the sheet is open,
// engine events and the external-control commands still run (its modal loop serves them), and so
// may the login dialog: the account it stores replaces the one the pages show (OnAccountStored).
#pragma once

#include <QDialog>
#include <QPoint>
#include <optional>
#include <vector>

#include "gui/setup/setuppages.h"
#include "platform/window.h"
#include "ptlib/object.h"
#include "ptlib/pstring.h"

class SetupHost;
class Prompts;
class QDialogButtonBox;
class QPushButton;
class QTabWidget;

class CSetupSheet : public QDialog {
public:
  // `prompts` (not owned) puts the sheet's warnings to the user.
  CSetupSheet(SetupHost* main, Prompts& prompts, QWidget* parent = nullptr);
  ~CSetupSheet() override;

  // Adds the page as the last tab; its index. The page stays its owner's: it must outlive the
  // sheet, which lets it go when it ends.
  int AddPage(CSetupPage* page);
  // The page's tab index, -1 when the sheet does not show it.
  int GetPageIndex(const CSetupPage* page) const;
  bool SetTabText(int index, const PString& text);
  void OnLanguageChanged();

  // Runs the sheet modally: a new opening on the first tab.
  int DoModal();
  // Apply: validates, then saves every opened page; false (sheet open) on a problem.
  bool OnApply();
  void WinHelp(DWORD data, UINT command);
  // The registration state on the SIP page, then the Settings page, each when opened; Apply
  // follows it.
  void UpdateLogonStatus();
  // The login dialog stored an account: the opened pages show it.
  void OnAccountStored();
  // A page changed (or saved), or the registration state: Apply follows.
  void PageModified();

  void accept() override;
  void done(int result) override;

  QTabWidget* Tabs() const { return tabs; }
  QPushButton* ApplyButton() const { return applyButton; }

  CLightSetupPage settingsPage;
  CAudioSetupPage audioPage;
  CSipSetupPage sipPage;
  CTraceSetupPage tracePage;
  CNetworkSetupPage networkPage;
  CSkinSetupPage skinPage;
  CAboutSetupPage aboutPage;
  CLanguageSetupPage languagePage;
  COtherSetupPage otherPage;

protected:
  void keyPressEvent(QKeyEvent* event) override;

private:
  std::vector<CSetupPage*> OpenedPages() const;

  SetupHost* main;
  Prompts& prompts;
  QTabWidget* tabs;
  QDialogButtonBox* buttons;
  QPushButton* applyButton;
  // Where the last opening left the sheet.
  std::optional<QPoint> place;
};
