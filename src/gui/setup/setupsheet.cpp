/*
 * Holds the pages as members, shows some of them as tabs and runs them through a modal opening.
 * DoModal clears each tab's opened and modified flags, so a page loads again when it is first
 * shown. Apply and OK both go through OnApply, which works on the opened pages in two passes,
 * checking before storing. Whatever may alter the Apply button, an edit, a save or a new
 * registration state, ends in PageModified, which works the button out afresh.
 */
#include "gui/setup/setupsheet.h"

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <initializer_list>

#include "gui/dialogs/prompts.h"
#include "gui/dialogtext.h"
#include "gui/engineaccess.h"
#include "gui/setup/setuphost.h"
#include "gui/skin/skinkit.h"
#include "ptlib/ptrace.h"

using namespace dialogtext;

namespace {

constexpr const char* kSettingsSection = "Windows::Settings";

}  // namespace

CSetupSheet::CSetupSheet(SetupHost* main, Prompts& prompts, QWidget* parent)
    : QDialog(parent), settingsPage(main), audioPage(main), sipPage(main), tracePage(main),
      networkPage(main), skinPage(main), aboutPage(main), languagePage(main), otherPage(main),
      main(main), prompts(prompts) {
  setObjectName("setupSheet");
  tabs = new QTabWidget(this);
  tabs->setObjectName("tabs");
  buttons = new QDialogButtonBox(
      QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this);
  buttons->setObjectName("buttons");
  applyButton = buttons->button(QDialogButtonBox::Apply);
  applyButton->setEnabled(false);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSetupSheet::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSetupSheet::reject);
  connect(applyButton, &QPushButton::clicked, this, [this] { OnApply(); });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs);
  layout->addWidget(buttons);

  // Pages without a tab get their sheet pointer too, so a change on one of them can still call
  // PageModified.
  for (CSetupPage* page : std::initializer_list<CSetupPage*>{&settingsPage, &audioPage, &sipPage,
                                                             &tracePage, &networkPage, &skinPage,
                                                             &aboutPage, &languagePage, &otherPage})
    page->sheet = this;
  AddPage(&settingsPage);
  AddPage(&otherPage);
  AddPage(&aboutPage);
  OnLanguageChanged();
}

CSetupSheet::~CSetupSheet() {
  // The pages belong to the sheet's members or to whoever added them, never to the tabs.
  while (tabs->count() > 0) {
    QWidget* page = tabs->widget(0);
    tabs->removeTab(0);
    // removeTab does not delete the page. It must also lose its parent, or a page owned elsewhere
    // could be deleted together with the tabs.
    page->setParent(nullptr);
  }
}

int CSetupSheet::AddPage(CSetupPage* page) {
  page->sheet = this;
  return tabs->addTab(page, Tr(kSettingsSection, page->Title()));
}

int CSetupSheet::GetPageIndex(const CSetupPage* page) const {
  return tabs->indexOf(const_cast<CSetupPage*>(page));
}

bool CSetupSheet::SetTabText(int index, const PString& text) {
  if (index < 0 || index >= tabs->count())
    return false;
  tabs->setTabText(index, ToQt(text));
  return true;
}

void CSetupSheet::OnLanguageChanged() {
  setWindowTitle(Tr(kSettingsSection, "Settings"));
  for (CSetupPage* page : std::initializer_list<CSetupPage*>{
           &aboutPage, &settingsPage, &sipPage, &tracePage, &networkPage, &skinPage, &languagePage,
           &audioPage, &otherPage}) {
    // A page without a tab gives -1 and is passed over. The texts inside the pages are not touched
    // here; each page applies its own when first shown.
    const int index = GetPageIndex(page);
    if (index >= 0)
      SetTabText(index, Translate(kSettingsSection, page->Title()));
  }
}

int CSetupSheet::DoModal() {
  for (int i = 0; i < tabs->count(); ++i)
    if (auto* page = static_cast<CSetupPage*>(tabs->widget(i))) {
      page->BeginOpening();
      // Written directly, not through SetModified, so the button is worked out once after the loop
      // and not for each page.
      page->modified = false;
    }
  PageModified();
  OnLanguageChanged();
  // The look the main window gave later dialogs.
  RemoveSkinFromWindow(this);
  ApplyDialogSkin(this, GetDefaultDialogSkin());
  // Done while the sheet is still hidden, so the first tab is the page that exec shows and thereby
  // loads.
  tabs->setCurrentIndex(0);
  // Shown again where the user last saw it, not centred anew: a window manager's frame, unknown
  // to the first opening, would otherwise move it.
  if (place)
    move(*place);
  return exec();
}

// Pages come in tab order, which is also the order of checking and saving. An unopened page has
// not loaded its values in this opening, so saving it could store stale ones.
std::vector<CSetupPage*> CSetupSheet::OpenedPages() const {
  std::vector<CSetupPage*> pages;
  for (int i = 0; i < tabs->count(); ++i)
    if (auto* page = static_cast<CSetupPage*>(tabs->widget(i)); page->IsOpened())
      pages.push_back(page);
  return pages;
}

bool CSetupSheet::OnApply() {
  const std::vector<CSetupPage*> pages = OpenedPages();
  // Checking is a pass of its own: were each page checked and saved in turn, a problem on the
  // second would leave the first already stored.
  for (CSetupPage* page : pages) {
    if (auto problem = page->Validate()) {
      tabs->setCurrentWidget(page);
      prompts.ShowWarning(this, Translate(kSettingsSection, "Settings"), problem->text);
      if (problem->field != nullptr)
        problem->field->setFocus();
      return false;
    }
  }
  for (CSetupPage* page : pages) {
    PString reason;
    if (!page->SaveValues(reason)) {
      PTRACE(2, "Setup\tThe " << page->Title() << " page could not store its settings");
      tabs->setCurrentWidget(page);
      prompts.ShowWarning(this, Translate(kSettingsSection, "Settings"),
                          Translate(kSettingsSection, "Settings could not be saved:") + "\n" +
                              reason);
      // Pages saved before this one stay stored and count as unchanged. If Settings succeeds and
      // Other fails, Other keeps its modified flag.
      return false;
    }
    page->modified = false;
  }
  PageModified();
  return true;
}

void CSetupSheet::accept() {
  if (OnApply())
    QDialog::accept();
}

// QDialog's accept and reject both end here, so the place is noted for OK and Cancel alike, before
// the base class hides the window.
void CSetupSheet::done(int result) {
  place = pos();
  QDialog::done(result);
}

// With registration state 0 the button is enabled even when no page is modified, so it also stays
// enabled after a complete save. In another state it needs at least one modified page.
void CSetupSheet::PageModified() {
  // While the phone is not registered, Apply is the way to register again at once.
  bool any = main != nullptr && main->Engine().GetRegistrationState() == 0;
  for (int i = 0; i < tabs->count(); ++i)
    any = any || static_cast<CSetupPage*>(tabs->widget(i))->IsModified();
  applyButton->setEnabled(any);
}

void CSetupSheet::WinHelp(DWORD data, UINT command) {
  if (main != nullptr)
    main->WinHelp(data, command);
}

void CSetupSheet::UpdateLogonStatus() {
  for (CSetupPage* page : std::initializer_list<CSetupPage*>{&sipPage, &settingsPage})
    if (page->IsOpened())
      page->UpdateLogonStatus();
  // Needed even when neither page is opened, because the registration state itself counts towards
  // the button.
  PageModified();
}

void CSetupSheet::OnAccountStored() {
  // Unopened pages are left out; they load their values when first shown.
  for (CSetupPage* page : OpenedPages())
    page->OnAccountStored();
}

void CSetupSheet::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F1) {
    WinHelp(0, 0);
    return;
  }
  // The base class must get the other keys, as it handles Esc and Enter for the dialog.
  QDialog::keyPressEvent(event);
}
