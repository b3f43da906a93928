// Quick dial: named numbers ("users": a title and a number) kept in the settings section
// "SpeedDial", one text value per entry, the title as the value's name and the number as its
// data, both as typed. Titles are unique without regard to letter case, as value names are; the
// entries are listed in the order the store keeps them (the order in which each title was first
// stored), and only the first 13 are offered.
//
// CQuickDialDialog is the small window beside the main window, a narrow column as tall as the
// main window's frame (the main window places it): an Edit button and 13 entry buttons, the k-th
// showing the k-th title; a click dials that entry's number through the main
// window's make-call step. Edit opens CQuickDialEditDialog (in the look the skin gives later
// dialogs), which adds, replaces and deletes entries, each after a question; after it closes the
// buttons are filled again and the main window rebuilds its contacts from the same section.
//
// The store is read afresh for every operation. Nothing is reported as done unless the store
// took it: a refused write gives a warning, and replacing an entry stores the new one before
// the old one goes, so no failure loses an entry. Titles and numbers holding control characters
// are refused.
#pragma once

#include <QDialog>
#include <QWidget>
#include <array>

#include "gui/dialogs/quickdialhost.h"
#include "ptlib/config.h"
#include "ptlib/pstring.h"

class Prompts;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

// The section the entries live in.
PConfig QuickDialStore();
// The first `limit` titles of the section, in the store's order.
PStringArray QuickDialTitles(PINDEX limit = 13);

class CQuickDialEditDialog : public QDialog {
public:
  explicit CQuickDialEditDialog(Prompts& prompts, QWidget* parent = nullptr);

  void OnInitDialog();
  void OnLanguageChanged();
  void LoadList();

  void OnBnClickedAdd();
  void OnBnClickedReplace();
  void OnBnClickedDelete();
  void OnSelectionChanged();

  void setVisible(bool visible) override;

private:
  bool Refused(const PString& title, const PString& number);
  bool AskOverwrite(const PString& title, const PString& oldNumber, const PString& newNumber);
  void Warn(const PString& text);

  Prompts& prompts;
  bool initialised = false;
  QComboBox* list;
  QLineEdit* titleField;
  QLineEdit* numberField;
  QPushButton* addButton;
  QPushButton* replaceButton;
  QPushButton* deleteButton;
  QPushButton* closeButton;
  std::array<QLabel*, 3> labels;
};

class CQuickDialDialog : public QWidget {
public:
  static constexpr int ButtonCount = 13;
  // The window's inner width: a column of buttons beside the main window.
  static constexpr int ColumnWidth = 180;
  // Ids of the entry buttons from the top (1044 and 1046 are the editor's fields).
  static constexpr std::array<int, ButtonCount> ButtonIds = {
      1034, 1035, 1036, 1037, 1038, 1039, 1040, 1041, 1042, 1043, 1045, 1047, 1048};

  // The main window dials and reloads its contacts; neither is owned.
  CQuickDialDialog(QuickDialHost* main, Prompts& prompts);

  void OnLanguageChanged();
  void LoadButtons();
  // A click on the entry button with this id.
  void OnEntryClicked(int id);
  void OnBnClickedEdit();

  QPushButton* EntryButton(int index) const { return entries[size_t(index)]; }

private:
  QuickDialHost* main;
  Prompts& prompts;
  QPushButton* editButton;
  std::array<QPushButton*, ButtonCount> entries;
};
