// The behaviour every settings page shares: built once by its constructor, its texts and values
// put into the controls at its first showing in each opening of the sheet (OnInitDialog), marked
// changed by the user's edits, checked (Validate) and stored (SaveValues) by the sheet's Apply
// and OK. See gui/setup/setupsheet.h for the sheet's rules.
//
// The Settings, Other, SIP and Network pages wear the skin's "Dialog" look: their texts are
// applied (ApplyTexts) with the look taken off before and put on again after, the page hidden
// meanwhile when it was shown. The other pages change their texts without touching the skin.
#pragma once

#include <QWidget>
#include <optional>

#include "ptlib/pstring.h"

class SetupHost;
class CSetupSheet;
class QAbstractButton;
class QLabel;

class CSetupPage : public QWidget {
public:
  // `title` is the tab's English title, `section` the translator's section of its texts ("" for
  // none); both must outlive the page (string literals).
  CSetupPage(SetupHost* main, const char* title, const char* section);

  const char* Title() const { return title; }
  const char* Section() const { return section; }

  // Texts (ApplyTexts), then LoadValues.
  virtual void OnInitDialog();
  // Applies every text of the page through the translator; nothing by default.
  virtual void OnLanguageChanged() {}
  // OnLanguageChanged, wrapped in the skin's look on the pages that wear it.
  void ApplyTexts();
  // The page takes the skin's "Dialog" look around its text changes.
  virtual bool WearsDialogSkin() const { return false; }
  virtual void LoadValues() {}

  // A value that cannot be stored as it stands: the text says what is wrong, the field is the
  // control to correct.
  struct Problem {
    PString text;
    QWidget* field = nullptr;
  };
  // The first problem of the page's values, checked before any page stores anything.
  virtual std::optional<Problem> Validate() const { return std::nullopt; }
  // Stores the values and then acts on the engine; false, with the reason, when a setter could
  // not store (the engine is then left alone).
  virtual bool SaveValues(PString& /*reason*/) { return true; }

  // The login dialog stored an account while the sheet is open: a page that shows the account
  // shows the stored one, so that its Apply and OK store nothing the user has since replaced.
  virtual void OnAccountStored() {}

  // Marks the page changed, which enables the sheet's Apply.
  void SetModified(bool changed = true);
  bool IsModified() const { return modified; }
  // OnInitDialog has run during this opening of the sheet.
  bool IsOpened() const { return opened; }

  // The text of a control that exists and is not hidden; a check box or radio button keeps its
  // check state. False when nothing was set.
  static bool SetVisibleItemText(QWidget* item, const PString& text);
  static bool SetVisibleButtonText(QAbstractButton* button, const PString& text);

  // The registration state on the page's status label, when it has one.
  void UpdateLogonStatus();
  void SetLogonStatusLabel(QLabel* label) { logonStatus = label; }

  // The sheet tells the page when an opening begins.
  void BeginOpening() { opened = false; }

protected:
  // Makes every control now on the page mark it changed when the user changes it: text typed,
  // a button clicked, another entry chosen in a drop-down or list.
  void MarkChangedOnEdits();
  PString Translate(const char* text) const;
  void showEvent(QShowEvent* event) override;

  SetupHost* main;

private:
  friend class CSetupSheet;
  CSetupSheet* sheet = nullptr;
  const char* title;
  const char* section;
  QLabel* logonStatus = nullptr;
  bool opened = false;
  bool modified = false;
  bool showing = false;  // OnInitDialog runs as the page comes on the screen
};
