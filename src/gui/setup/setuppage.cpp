/*
 * Carries a settings page through an opening of the sheet and reports its edits. The first show
 * event after BeginOpening applies the texts and loads the values; later ones, such as a return to
 * the tab, leave the user's edits in place. Edits then reach SetModified through the connections
 * made by MarkChangedOnEdits, and the sheet decides from the pages' flags whether Apply is
 * enabled.
 */
#include "gui/setup/setuppage.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSpinBox>

#include "engine/statustexts.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/setup/setuphost.h"
#include "gui/setup/setupsheet.h"
#include "gui/skin/skinkit.h"

CSetupPage::CSetupPage(SetupHost* main, const char* title, const char* section)
    : main(main), title(title), section(section) {
  // The title "Other" gives the object name "otherPage".
  setObjectName(QString(title).toLower() + "Page");
}

void CSetupPage::showEvent(QShowEvent* event) {
  if (!opened) {
    opened = true;
    // Tells ApplyTexts that the page is just coming on the screen, so it does not hide and show it
    // from within its own show event.
    showing = true;
    OnInitDialog();
    showing = false;
  }
  QWidget::showEvent(event);
}

void CSetupPage::OnInitDialog() {
  ApplyTexts();
  LoadValues();
}

void CSetupPage::ApplyTexts() {
  if (!WearsDialogSkin()) {
    OnLanguageChanged();
    return;
  }
  // A page coming on the screen is not hidden again: it is drawn once its texts are in.
  const bool hidden = isVisible() && !showing;
  if (hidden)
    hide();
  RemoveSkinFromWindow(this);
  OnLanguageChanged();
  ApplyDialogSkin(this, "Dialog");
  if (hidden)
    show();
}

void CSetupPage::SetModified(bool changed) {
  modified = changed;
  // A page has no sheet until the sheet's constructor or AddPage sets it; until then just the flag
  // is kept.
  if (sheet != nullptr)
    sheet->PageModified();
}

PString CSetupPage::Translate(const char* text) const {
  return *section == '\0' ? PString(text) : dialogtext::Translate(section, text);
}

bool CSetupPage::SetVisibleItemText(QWidget* item, const PString& text) {
  const QString shown = dialogtext::ToQt(text);
  if (auto* button = qobject_cast<QAbstractButton*>(item))
    return dialogtext::SetVisibleText(button, shown);
  if (auto* label = qobject_cast<QLabel*>(item))
    return dialogtext::SetVisibleText(label, shown);
  if (auto* edit = qobject_cast<QLineEdit*>(item))
    return dialogtext::SetVisibleText(edit, shown);
  // Group boxes are tested for being hidden here, since their title is set directly and not
  // through a dialogtext helper.
  if (auto* group = qobject_cast<QGroupBox*>(item); group != nullptr && !group->isHidden()) {
    group->setTitle(shown);
    return true;
  }
  return false;
}

bool CSetupPage::SetVisibleButtonText(QAbstractButton* button, const PString& text) {
  return dialogtext::SetVisibleText(button, dialogtext::ToQt(text));
}

void CSetupPage::UpdateLogonStatus() {
  if (logonStatus == nullptr || main == nullptr)
    return;
  logonStatus->setText(
      dialogtext::ToQt(GetRegistrationStateText(unsigned(main->Engine().GetRegistrationState()))));
}

void CSetupPage::MarkChangedOnEdits() {
  // textEdited, clicked and activated come from the user's actions, not from setText, setChecked
  // or setCurrentIndex, so loading values through those calls does not mark the page changed.
  auto changed = [this] { SetModified(true); };
  for (QLineEdit* edit : findChildren<QLineEdit*>())
    connect(edit, &QLineEdit::textEdited, this, changed);
  for (QAbstractButton* button : findChildren<QAbstractButton*>())
    connect(button, &QAbstractButton::clicked, this, changed);
  for (QComboBox* box : findChildren<QComboBox*>()) {
    connect(box, &QComboBox::activated, this, changed);
    if (box->isEditable())
      connect(box, &QComboBox::editTextChanged, this, changed);
  }
  for (QListWidget* list : findChildren<QListWidget*>())
    connect(list, &QListWidget::itemClicked, this, changed);
  // Comes when Enter is pressed or the focus leaves the box, not at each step of the value.
  for (QAbstractSpinBox* spin : findChildren<QAbstractSpinBox*>())
    connect(spin, &QAbstractSpinBox::editingFinished, this, changed);
}
